// The offscreen output image and its asynchronous readback while
// recording. The Output window is the interface's (output_window.h).
#pragma once

#include "ffmpeg.h"

struct ffmpeg;
struct output;

// Creates the output images, the one shown left bound on
// TEXTURE_OUTPUT_RGB, and their framebuffers; needs a current GL context of
// 3.3 core or later.
output *output_new();
void output_delete(output *out);

// Binds the framebuffer of the image the next frame is drawn into, for
// drawing and reading.
void output_bind_framebuffer(output *out);

// Whether a display shows the images (true for a new record). The images of
// a ring that nothing displays get no mipmaps; the next output_prepare
// makes them anew when this changes.
bool output_set_displayed(output *out, bool displayed);
bool output_get_displayed(const output *out);

// Frames in flight in the readback ring.
int output_get_pipeline();

// One readback step of a recording; 0 on success. Step i takes the frame
// just drawn into the bound framebuffer (unless draining), shows it on
// TEXTURE_OUTPUT_RGB and binds the next image of the ring for the next
// frame; it hands the frame of four steps earlier to the encoder, then
// starts reading the frame of two steps earlier into its pixel-pack
// buffer. It waits only for a drawing or a read that has not landed yet,
// never for this frame's drawing. Fails, with a message, when the buffers
// do not have the frame size of the pass's video and the encoder's format.
int output_record(output *out, ffmpeg *enc, const ffmpeg_video &video, int output_frame_index, bool draining);
// Ends a recording's use of the ring: frames are drawn again into the
// image shown.
void output_end_record(output *out);

enum output_resize_result
{
  output_resize_done = 0,
  output_resize_too_small = 1,
  output_resize_too_big = 2,
};

// Sizes the output texture and the readback buffers to width × height, in
// the encoder's frame format; nothing changes when the size is impossible.
// The size itself is the video settings' (ffmpeg_video), and only read
// here: a resize never writes it. Sizes above
// output_get_size_limit, or whose frame bytes cannot be counted, are
// refused before any GL call.
output_resize_result output_resize(output *out, ffmpeg *enc, int width, int height);

// The largest width and height of the output image: the smaller of the
// GL's largest texture and renderbuffer, found when the record was made.
int output_get_size_limit(const output *out);

// Whether the texture and the buffers have the size width x height; false
// before the first resize and for a missing record.
bool output_buffers_fit(const output *out, int width, int height);
// The frame format of the images and the buffers (ffmpeg.h), as the last
// resize took it from the encoder; whether they hold linear light, which
// the colouring then draws and the display copy encodes for the screen.
ffmpeg_format output_get_format(const output *out);
bool output_get_linear(const output *out);
// Resizes when the images do not have the video's size and the encoder's
// frame format;
// true when they have them afterwards. A recording prepares its ring so
// before its first frame is drawn.
bool output_prepare(output *out, ffmpeg *enc, const ffmpeg_video &video);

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
