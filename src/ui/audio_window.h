// The Audio window: the sound source (silence of a duration, or a soundtrack
// picked in a file dialog), its format, the transport controls and the health
// of the realtime protocol. It works through the audio module's public
// functions only.
#pragma once

#include <filesystem>

struct audio;
struct audio_window;

// The window's own state: the soundtrack dialog. Null when it cannot be made.
audio_window *audio_window_new();
void audio_window_delete(audio_window *w);

// Draws the window and may open the dialog; true when the source combo or
// the duration field opened a silence source in this frame (also when that
// open failed). The dialog opens in the soundtrack's folder, else in that
// of session_file.
bool audio_display_early(audio_window *w, audio *au, const std::filesystem::path &session_file = {});
// Shows the dialog and opens a chosen file as the soundtrack; true when a
// source is open afterwards, false with nothing chosen or a missing record.
bool audio_display_late(audio_window *w, audio *au);
