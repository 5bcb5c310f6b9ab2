// The Audio window: the sound source (silence of a duration, or a soundtrack
// picked in a file dialog), its format, the transport controls and the health
// of the realtime protocol. It edits a copy of the settings and reads the
// audio module's public getters.
#pragma once

#include <filesystem>

#include "settings.h"

struct audio;
struct audio_window;

// The window's own state: the soundtrack dialog. Null when it cannot be made.
audio_window *audio_window_new();
void audio_window_delete(audio_window *w);

// Draws the window over edit, a copy of the settings' audio part, which
// its widgets change; the caller hands it to the apply step
// (app_apply_edit), which opens a new source and moves the transport. The
// audio record is only read (the source's format, the realtime health,
// whose error counts the window may reset). True when the source combo or
// the duration field chose a silence in this frame. The dialog opens in
// the soundtrack's folder, else in that of session_file.
bool audio_display_early(audio_window *w, audio *au, session_settings::audio_part &edit,
                         const std::filesystem::path &session_file = {});
// Shows the dialog; true when a file was chosen, as the soundtrack of edit.
bool audio_display_late(audio_window *w, session_settings::audio_part &edit);
