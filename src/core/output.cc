// The output image and the ring that carries recorded frames to the
// encoder without stalling: four images, each with its framebuffer and its
// pixel-pack buffer, as deep as the encoder's frames (RGBA8, RGB10_A2,
// RGBA16, or RGBA16F in linear light), so that no frame passes through 8
// bits on its way. The image shown is bound on
// TEXTURE_OUTPUT_RGB; while recording, each frame is drawn into the next
// image of the ring and read from there. The Output window is the
// interface's (output_window.h).
//
// [SECTION] The record
// [SECTION] Readback ring
// [SECTION] Estimates and preset choice

#include "output.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "ffmpeg.h"
#include "interrupt.h"
#include "report.h"
#include "resource.h"

namespace
{

// Slots of the readback ring, and the delay in frames between drawing a
// frame and handing it on.
constexpr int pipeline = 4;
// Steps between drawing a frame and reading it into its buffer.
constexpr int read_delay = 2;
// A frame's drawing and read have long finished on any working GL when
// they are waited for; past this the GL is taken for hung.
constexpr GLuint64 wait_timeout_ns = GLuint64(60) * 1000 * 1000 * 1000;

int nearest(double x) { return int(std::lround(x)); }

// How the images of each frame format are stored and read.
struct image_layout
{
  GLint internal;
  GLenum format, type;
};

image_layout layout_of(ffmpeg_format format)
{
  switch (format)
  {
  case ffmpeg_format_rgb10:
    // Read in the image's own order, red lowest: FFmpeg's x2bgr10le.
    return { GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV };
  case ffmpeg_format_rgb16:
    return { GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT };
  case ffmpeg_format_linear_half:
    return { GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT };
  default:
    return { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE };
  }
}

} // namespace

// [SECTION] The record

struct output
{
  // The images of the ring, each the colour of its framebuffer. Frames are
  // drawn into the image of slot `target`, and the one of slot `shown` is
  // bound on TEXTURE_OUTPUT_RGB for the display; outside a recording both
  // are the same image. A recording draws each frame into an image of its
  // own, so that no frame has to be copied out of the way of the next one:
  // a copy that samples the image (or a blit) makes llvmpipe wait for the
  // whole drawing, or copy before the drawing has landed.
  GLuint image[pipeline] = {};
  GLuint fbo[pipeline] = {};
  int target = 0;
  int shown = 0;
  bool displayed = true;       // a display samples the images, through their mipmaps
  bool sized_displayed = true; // whether the images were sized with mipmaps

  // Readback ring: frame i of a recording goes through slot
  // (ring_start + i) mod pipeline, drawn into the slot's image, read from
  // there into the slot's pixel-pack buffer read_delay steps later, and
  // handed to the encoder pipeline steps after it was drawn
  int ring_start = 0;
  GLuint pbo[pipeline] = {};               // all 0 until the first resize
  GLsync drawn[pipeline] = {};             // signalled once the frame's drawing has landed; null before
  GLsync read_done[pipeline] = {};         // signalled once the read into the buffer has landed
  bool read_pending[pipeline] = {};        // the image holds a frame not read yet
  std::ptrdiff_t bytes = 0;                // of each buffer: one frame as read
  int buffer_width = 0, buffer_height = 0; // size of the images and the buffers
  ffmpeg_format format = ffmpeg_format_srgb8; // of the images and the buffers

  // The largest width and height the GL can draw, found once
  int size_limit = 0;
};

namespace
{

void forget_fences(output *out)
{
  for (int k = 0; k < pipeline; ++k)
  {
    for (GLsync *fence : { &out->drawn[k], &out->read_done[k] })
    {
      if (*fence)
        glDeleteSync(*fence);
      *fence = nullptr;
    }
    out->read_pending[k] = false;
  }
}

void delete_buffers(output *out)
{
  forget_fences(out);
  if (!out->pbo[0])
    return;
  glDeleteBuffers(pipeline, out->pbo);
  for (GLuint &pbo : out->pbo)
    pbo = 0;
}

// Binds slot k's image on TEXTURE_OUTPUT_RGB, for the display to show.
void show(output *out, int k)
{
  out->shown = k;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glBindTexture(GL_TEXTURE_2D, out->image[k]);
}

// Gives every image the size width x height. For a display its mipmaps are
// made once, so that the display's filter finds them complete; an image
// nothing displays has its first level only (at 4K the four images'
// mipmaps cost a start-up a tenth of a second).
void size_images(output *out, int width, int height, ffmpeg_format format)
{
  const image_layout l = layout_of(format);
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  for (int k = 0; k < pipeline; ++k)
  {
    glBindTexture(GL_TEXTURE_2D, out->image[k]);
    glTexImage2D(GL_TEXTURE_2D, 0, l.internal, width, height, 0, l.format, l.type, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, out->displayed ? 1000 : 0);
    if (out->displayed)
      glGenerateMipmap(GL_TEXTURE_2D);
  }
  out->sized_displayed = out->displayed;
  out->target = 0;
  show(out, 0);
}

} // namespace


output *output_new()
{
  output *out = new (std::nothrow) output;
  if (!out)
    return nullptr;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glGenTextures(pipeline, out->image);
  glGenFramebuffers(pipeline, out->fbo);
  for (int k = 0; k < pipeline; ++k)
  {
    glBindTexture(GL_TEXTURE_2D, out->image[k]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, out->fbo[k]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, out->image[k], 0);
  }
  show(out, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, out->fbo[0]);
  GLint max_texture = 0, max_renderbuffer = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_renderbuffer);
  out->size_limit = std::max(0, std::min(max_texture, max_renderbuffer));
  return out;
}

int output_get_size_limit(const output *out) { return out ? out->size_limit : 0; }

bool output_set_displayed(output *out, bool displayed)
{
  if (!out)
    return false;
  out->displayed = displayed;
  return true;
}

bool output_get_displayed(const output *out) { return out && out->displayed; }

void output_delete(output *out)
{
  if (!out)
    return;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  delete_buffers(out);
  glDeleteFramebuffers(pipeline, out->fbo);
  glDeleteTextures(pipeline, out->image);
  delete out;
}

void output_bind_framebuffer(output *out)
{
  if (out)
    glBindFramebuffer(GL_FRAMEBUFFER, out->fbo[out->target]);
}

int output_get_pipeline() { return pipeline; }

bool output_buffers_fit(const output *out, int width, int height)
{
  return out && out->buffer_width == width && out->buffer_height == height && out->pbo[0] != 0;
}

ffmpeg_format output_get_format(const output *out) { return out ? out->format : ffmpeg_format_srgb8; }

bool output_get_linear(const output *out) { return out && out->format == ffmpeg_format_linear_half; }

bool output_prepare(output *out, ffmpeg *enc, const ffmpeg_video &video)
{
  if (!out)
    return false;
  const int w = video.width, h = video.height;
  if (output_buffers_fit(out, w, h) && out->format == ffmpeg_get_format(enc) && out->sized_displayed == out->displayed)
    return true;
  return output_resize(out, enc, w, h) == output_resize_done;
}

// [SECTION] Readback ring

output_resize_result output_resize(output *out, ffmpeg *enc, int width, int height)
{
  assert(out);
  if (width <= 0 || height <= 0)
    return output_resize_too_small;
  // Checked before the GL sees the size: drivers have failed on sizes far
  // beyond their limits instead of refusing them.
  std::string reason;
  if (!ffmpeg_size_allowed(width, height, out->size_limit, reason))
    return output_resize_too_big;
  const ffmpeg_format format = ffmpeg_get_format(enc);
  const image_layout l = layout_of(format);
  GLint proxy_width = 0;
  glTexImage2D(GL_PROXY_TEXTURE_2D, 0, l.internal, width, height, 0, l.format, l.type, nullptr);
  glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &proxy_width);
  // The proxy accepts sizes whose buffers could not be addressed here.
  const double frame_bytes = 8.0 * double(width) * double(height);
  if (proxy_width == 0 || frame_bytes > double(PTRDIFF_MAX) / 2)
    return output_resize_too_big;
  size_images(out, width, height, format);
  out->format = format;
  out->bytes = std::ptrdiff_t(ffmpeg_format_frame_bytes(format, width, height));
  out->buffer_width = width;
  out->buffer_height = height;
  delete_buffers(out);
  glGenBuffers(pipeline, out->pbo);
  for (int k = 0; k < pipeline; ++k)
  {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, out->pbo[k]);
    glBufferData(GL_PIXEL_PACK_BUFFER, out->bytes, nullptr, GL_DYNAMIC_READ);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return output_resize_done;
}

namespace
{

// Waits for a fence of the ring and deletes it; false when the GL fails or
// does not get there in time. A missing fence (none could be made) is left
// to the call that needs the data, which then waits by itself.
bool wait_fence(GLsync &fence)
{
  if (!fence)
    return true;
  const GLenum waited = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, wait_timeout_ns);
  glDeleteSync(fence);
  fence = nullptr;
  return waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED;
}

// Starts reading slot k's image into its pixel-pack buffer, once the
// frame's drawing has landed: the image is then no longer drawn into, so
// that even a GL that reads on the processor (Mesa's llvmpipe) copies it at
// once instead of first waiting for the frames drawn since. Waiting for the
// fence also matters for correctness there: llvmpipe's read does not wait
// for drawing into an image that is no longer bound, and would copy what
// the image held before. RGBA is read, the layout the image has, which
// such a GL copies row by row; the encoder's writer drops the alpha.
bool read_frame(output *out, int k, int width, int height)
{
  out->read_pending[k] = false;
  if (!wait_fence(out->drawn[k]))
    return false;
  GLint reading = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &reading);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, out->fbo[k]);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, out->pbo[k]);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  const image_layout l = layout_of(out->format);
  glReadPixels(0, 0, width, height, l.format, l.type, nullptr);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(reading));
  if (out->read_done[k])
    glDeleteSync(out->read_done[k]);
  out->read_done[k] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  return true;
}

// Hands the frame in slot k's buffer to the encoder once its read has
// landed; 0 on success.
int hand_on(output *out, ffmpeg *enc, int k, int frame_index, bool draining)
{
  if (!wait_fence(out->read_done[k]))
  {
    report(REPORT_OUTPUT, REPORT_ERROR, "frame %d was not read back within %d seconds", frame_index,
           int(wait_timeout_ns / 1000000000));
    return 1;
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, out->pbo[k]);
  const void *data = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, out->bytes, GL_MAP_READ_BIT);
  if (!data)
  {
    report(REPORT_OUTPUT, REPORT_ERROR, "could not map buffer");
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return 1;
  }
  int written = ffmpeg_write_rgba(enc, data, size_t(out->bytes));
  glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // The last steps wait for the encoder, so that a frame lost at the very
  // end still fails its step instead of vanishing in the encoder's queue.
  if (written == 0 && draining)
    written = ffmpeg_flush(enc);
  if (written != 0)
  {
    // A frame that a request to end cut short is no fault of the output.
    if (!interrupt_get_signal())
      report(REPORT_OUTPUT, REPORT_ERROR, "could not write buffer");
    return 1;
  }
  return 0;
}

} // namespace

int output_record(output *out, ffmpeg *enc, const ffmpeg_video &video, int output_frame_index, bool draining)
{
  const int width = video.width;
  const int height = video.height;
  // Without buffers of the pass's frame size a read would go to client
  // memory or past a buffer's end.
  const ffmpeg_format format = ffmpeg_get_format(enc);
  if (!out || !out->pbo[0] || out->format != format ||
      out->bytes != std::ptrdiff_t(ffmpeg_format_frame_bytes(format, width, height)) || output_frame_index < 0)
  {
    report(REPORT_OUTPUT, REPORT_ERROR, "could not map buffer");
    return 1;
  }
  // A recording starts with an empty ring, whatever an earlier one that
  // was stopped left in it, at the image its first frame was drawn into.
  if (output_frame_index == 0)
  {
    forget_fences(out);
    out->ring_start = out->target;
  }
  auto slot = [out](int frame) { return (out->ring_start + frame % pipeline) % pipeline; };
  const int k = slot(output_frame_index);
  if (!draining)
  {
    // This frame is shown, and the next one is drawn into the next image,
    // which holds no frame that is still to be read.
    if (out->drawn[k])
      glDeleteSync(out->drawn[k]);
    out->drawn[k] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    out->read_pending[k] = true;
    show(out, k);
  }
  // A drawing during the drain goes to an image already read, never to one
  // of the last frames.
  out->target = slot(output_frame_index + 1);
  // The oldest frame is handed on first, while the GL still draws: its read
  // has long landed. The read comes last, for a GL that reads on the
  // processor (llvmpipe) first finishes every drawing queued, and the next
  // frame is drawn as soon as it returns.
  if (output_frame_index >= pipeline && hand_on(out, enc, k, output_frame_index - pipeline, draining) != 0)
    return 1;
  const int to_read = output_frame_index - read_delay;
  if (to_read >= 0 && out->read_pending[slot(to_read)] && !read_frame(out, slot(to_read), width, height))
  {
    report(REPORT_OUTPUT, REPORT_ERROR, "frame %d was not drawn within %d seconds", to_read,
           int(wait_timeout_ns / 1000000000));
    return 1;
  }
  return 0;
}

void output_end_record(output *out)
{
  if (out)
    out->target = out->shown;
}

// [SECTION] Estimates and preset choice

output_antialiasing output_estimate_antialiasing(int width, int height, int keyframe_width, int projection)
{
  output_antialiasing aa;
  const double W = width, H = height, K = keyframe_width;
  if (projection == projection_equirectangular360)
  {
    const double a = W > 0 ? K / W : 0;
    aa.texels_per_pixel = a * a;
    aa.keyframe_width = width;
    aa.keyframe_height = 16 * nearest(W / 9 / 16);
    aa.output_width = keyframe_width;
    aa.output_height = keyframe_width / 2;
    return aa;
  }
  const double D = std::hypot(W, H);
  const double C = M_PI * D;
  const double a = C > 0 ? K / C : 0;
  aa.texels_per_pixel = a * a;
  aa.keyframe_width = nearest(C);
  aa.keyframe_height = nearest(C / 9);
  const double d = K / M_PI;
  aa.output_width = D > 0 ? nearest(d * W / D) : 0;
  aa.output_height = D > 0 ? nearest(d * H / D) : 0;
  return aa;
}

int output_preset_index(const double *values, int count, double value)
{
  for (int k = 0; k < count; ++k)
    if (values[k] == value)
      return k;
  return 0;
}

int output_size_preset_index(const int *widths, const int *heights, int count, int width, int height)
{
  for (int k = 0; k < count; ++k)
    if (widths[k] == width && heights[k] == height)
      return k;
  return 0;
}
