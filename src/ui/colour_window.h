// The Colour window: the colouring file and its watch, the build's status
// and messages, samples, shutter, projection, rotation and the colouring's
// own parameters.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "settings.h"
#include "track.h"

struct colour;
struct colour_window;

// Needs a current Dear ImGui context.
colour_window *colour_window_new();
void colour_window_delete(colour_window *win);

// Draws the window over edit, a copy of the settings' colour part, which
// its widgets change; the caller hands it to the apply step
// (app_apply_edit), which builds a newly chosen file at once. The colour
// record is only read (the build's status and messages). The Colour button
// opens the file dialog. The status is
// the last build's, with the compiler's lines placed in the file when it
// failed; channel_warning (app_channel_warning), when not empty, is shown
// under it. The dialog opens in the colouring's folder, else in that of
// session_file. Below, one control per parameter the colouring declares
// (colour_get_params) over edit's params; one that a track among tracks
// drives is shown as driven and takes no edit.
void colour_display_early(colour_window *win, const colour *clr, session_settings::colour_part &edit,
                          const std::vector<track> &tracks = {}, const std::string &channel_warning = std::string(),
                          const std::filesystem::path &session_file = {});
// Shows the file dialog; true when a file was just picked into edit.
bool colour_display_late(colour_window *win, session_settings::colour_part &edit);
