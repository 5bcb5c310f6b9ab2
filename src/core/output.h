// The offscreen output image, its asynchronous readback while recording,
// and the Output window.
#pragma once

struct ffmpeg;
struct output;

// Creates the output texture (left bound on TEXTURE_OUTPUT_RGB) and its
// framebuffer; needs a current GL context.
output *output_new();
void output_delete(output *out);

// Binds the output framebuffer for drawing and reading.
void output_bind_framebuffer(output *out);

// Frames in flight in the readback ring.
int output_get_pipeline();

// One readback step of a recording; 0 on success. Step i starts reading the
// bound reading framebuffer into buffer i mod 4 (unless draining) and first
// hands the frame read four steps earlier to the encoder, once that read's
// fence says it has landed. Nothing here waits for the drawing.
int output_record(ffmpeg *enc, int output_frame_index, bool draining);

enum output_resize_result
{
  output_resize_done = 0,
  output_resize_too_small = 1,
  output_resize_too_big = 2,
};

// Sizes the output texture and the readback buffers to width × height and
// sets the encoder's size; nothing changes when the size is impossible.
output_resize_result output_resize(ffmpeg *enc, int width, int height);

// Whether the texture and the buffers have the size width x height.
bool output_buffers_fit(int width, int height);

// Draws the window; true when Record was pressed. Sets emergency_stop when
// the interface runs below 2 frames per second.
bool output_display_early(ffmpeg *enc, int keyframe_width, bool can_record, int projection,
                          bool &emergency_stop);
void output_display_late(ffmpeg *enc);

// How finely the keyframes are sampled at an output size, and the sizes
// that would sample them once per pixel.
struct output_antialiasing
{
  double texels_per_pixel = 0;
  int keyframe_width = 0, keyframe_height = 0; // keyframes for AA = 1
  int output_width = 0, output_height = 0;     // output for AA = 1
};
output_antialiasing output_estimate_antialiasing(int width, int height, int keyframe_width, int projection);

// The entry a value selects in a preset table whose entry 0 is the custom
// one: the first equal entry, counting the custom entry first; else 0.
int output_preset_index(const double *values, int count, double value);
int output_size_preset_index(const int *widths, const int *heights, int count, int width, int height);
