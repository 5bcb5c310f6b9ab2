// The Colour window: the colouring file and its watch, the build's status
// and messages, samples, shutter, projection and rotation.
#pragma once

#include <filesystem>

struct colour;
struct colour_window;

// Needs a current Dear ImGui context.
colour_window *colour_window_new();
void colour_window_delete(colour_window *win);

// Draws the window; the Colour button opens the file dialog, in the
// colouring's folder, else in that of session_file.
void colour_display_early(colour_window *win, colour *clr, const std::filesystem::path &session_file = {});
// Shows the file dialog; true when a file was just picked and must be
// loaded (the reload of colour_compile_shader).
bool colour_display_late(colour_window *win, colour *clr);
