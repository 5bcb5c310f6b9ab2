// Colouring: the colouring program, drawing the output image and copying
// it to the window.
#pragma once

#include <filesystem>
#include <string>

struct colour;

colour *colour_new(const std::string &version);
void colour_delete(colour *clr);

void colour_compile_shader(colour *clr, bool reload);
bool colour_get_compiled(const colour *clr);
std::filesystem::path colour_get_colour(const colour *clr);
bool colour_set_colour(colour *clr, const std::filesystem::path &path);
// A fraction of the frame interval: app_frame_time divides it by the frame rate, so 0.5 at 25 fps
// is 0.02 s.
double colour_get_shutter(const colour *clr);
int colour_get_projection(const colour *clr);

void colour_draw(colour *clr, double phase_start, double phase_end, double time_start, double time_end,
                 bool flip, double invert, double aspect_x, double aspect_y, int keyframe_count,
                 int NUMBER_OF_LAYERS, int width, int height);
void colour_blit(colour *clr);

void colour_display_early(colour *clr);
bool colour_display_late(colour *clr);
