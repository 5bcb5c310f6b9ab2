// The Input window: the keyframe directory, what was found there, the
// channels to load, the video-memory estimate, and Override, Reverse, Flip,
// Invert and the layer count. It works through the input module's public
// functions only.
#pragma once

#include <filesystem>

struct input;
struct input_window;

// The window's own state: the directory dialog. Null when it cannot be made.
input_window *input_window_new();
void input_window_delete(input_window *w);

// Draws the window and may open the dialog. Numbers missing among the
// strips' names and the strips that cannot be read are told in coloured
// lines until the directory is scanned again.
// The dialog opens beside the keyframe directory, else in the folder of
// session_file.
void input_display_early(input_window *w, input *in, const std::filesystem::path &session_file = {});
// Shows the dialog; a chosen directory is scanned and loaded at once.
void input_display_late(input_window *w, input *in);
