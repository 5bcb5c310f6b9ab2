// The offscreen output image, its asynchronous readback while recording,
// and the Output window.
#pragma once

struct ffmpeg;
struct output;

output *output_new();
void output_delete(output *out);

// Binds the output framebuffer for drawing and reading.
void output_bind_framebuffer(output *out);

// Frames in flight in the readback ring.
int output_get_pipeline();

// One readback step of a recording; 0 on success.
int output_record(ffmpeg *enc, int output_frame_index, bool draining);

// Draws the window; true when Record was pressed. Sets emergency_stop when
// the interface runs below 2 frames per second.
bool output_display_early(ffmpeg *enc, int keyframe_width, bool can_record, int projection,
                          bool &emergency_stop);
void output_display_late(ffmpeg *enc);
