// The Colour window: the colouring file and its watch, the build's status
// and messages, samples, shutter, projection and rotation.
#pragma once

#include <filesystem>
#include <string>

struct colour;
struct colour_window;

// Needs a current Dear ImGui context.
colour_window *colour_window_new();
void colour_window_delete(colour_window *win);

// Draws the window; the Colour button opens the file dialog. The status is
// the last build's, with the compiler's lines placed in the file when it
// failed; channel_warning (app_channel_warning), when not empty, is shown
// under it. The dialog opens in the colouring's folder, else in that of
// session_file.
void colour_display_early(colour_window *win, colour *clr, const std::string &channel_warning = std::string(),
                          const std::filesystem::path &session_file = {});
// Shows the file dialog; true when a file was just picked and must be
// loaded (the reload of colour_compile_shader).
bool colour_display_late(colour_window *win, colour *clr);
