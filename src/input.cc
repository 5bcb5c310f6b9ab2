/*
 * Remembers a keyframe folder and a layer count of 16; the other getters answer with constants, 0
 * or false.
 */
#include "input.h"

struct input
{
  std::filesystem::path keyframe_dir;
  int layers = 16;
};

input *input_new() { return new input; }
void input_delete(input *in) { delete in; }
// The folder is stored although the answer is false, so input_get_input returns it afterwards.
bool input_set_input(input *in, const std::filesystem::path &dir) { in->keyframe_dir = dir; return false; }
std::filesystem::path input_get_input(const input *in) { return in ? in->keyframe_dir : std::filesystem::path(); }
int input_get_count(const input *) { return 0; }
int input_get_width(const input *) { return 0; }
int input_get_height(const input *) { return 0; }
int input_get_layers(const input *in) { return in ? in->layers : 0; }
bool input_get_flip(const input *) { return false; }
bool input_get_invert(const input *) { return false; }
double input_get_invert_radius(const input *) { return 0; }
// Only 0 means accepted, so 1 turns the phase down.
int input_set_phase(input *, double, double) { return 1; }
void input_display_early(input *) {}
void input_display_late(input *) {}
