// The Input window: the keyframe directory, what was found there, the
// channels to load, the video-memory estimate, and Override, Reverse, Flip,
// Invert and the layer count. It edits a copy of the settings and reads the
// input module's public getters.
#pragma once

#include <filesystem>

#include "settings.h"

struct input;
struct input_window;

// The window's own state: the directory dialog. Null when it cannot be made.
input_window *input_window_new();
void input_window_delete(input_window *w);

// Draws the window over edit, a copy of the settings' input part, which
// its widgets change; the caller hands it to the apply step (app_apply_edit),
// which reads the strips once for every change of a pass. The input record
// is only read (what was found, the channels the strips hold, the video
// memory). Draws nothing without a window or an input record, and may open
// the dialog. Numbers missing among the
// strips' names and the strips that cannot be read are told in coloured
// lines until the directory is scanned again.
// The dialog opens beside the keyframe directory, else in the folder of
// session_file.
void input_display_early(input_window *w, const input *in, session_settings::input_part &edit,
                         const std::filesystem::path &session_file = {});
// Shows the dialog; a chosen directory goes into edit.
void input_display_late(input_window *w, session_settings::input_part &edit);
