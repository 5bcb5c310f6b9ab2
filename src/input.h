// Keyframe input: a directory of EXR strips, resident in texture arrays
// around the current zoom depth.
#pragma once

#include <filesystem>

struct input;

input *input_new();
void input_delete(input *in);

bool input_set_input(input *in, const std::filesystem::path &dir);
std::filesystem::path input_get_input(const input *in);
int input_get_count(const input *in);
int input_get_width(const input *in);
int input_get_height(const input *in);
int input_get_layers(const input *in);
bool input_get_flip(const input *in);
bool input_get_invert(const input *in);
double input_get_invert_radius(const input *in);

// Keeps the keyframes from floor(phase) on resident; 0 when accepted.
int input_set_phase(input *in, double phase, double speed);

void input_display_early(input *in);
void input_display_late(input *in);
