// The output image: an RGBA8 texture on TEXTURE_OUTPUT_RGB with its
// framebuffer, and the ring of four pixel-pack buffers that carries
// recorded frames to the encoder without stalling. The Output window is the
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
#include "resource.h"

namespace
{

// Readback buffers, and the delay in frames between reading a frame and
// handing it on.
constexpr int pipeline = 4;

int nearest(double x) { return int(std::lround(x)); }

// A frame is read four frames before it is mapped, so its read has long
// finished on any working GL; past this the GL is taken for hung.
const GLuint64 read_timeout_ns = GLuint64(60) * 1000 * 1000 * 1000;

} // namespace

// [SECTION] The record

struct output
{
  // GL objects
  GLuint tex = 0;
  GLuint fbo = 0;

  // Readback ring: frame i goes through buffer i mod pipeline
  GLuint pbo[pipeline] = {};               // all 0 until the first resize
  // Signalled once the frame read into the buffer of the same index has
  // landed there; null while that buffer has no read in flight.
  GLsync read_done[pipeline] = {};
  std::ptrdiff_t bytes = 0;                // of each buffer and of one frame
  int buffer_width = 0, buffer_height = 0; // size of the texture and the buffers

  // The largest width and height the GL can draw, found once
  int size_limit = 0;
};

namespace
{

void forget_reads(output *out)
{
  for (GLsync &fence : out->read_done)
  {
    if (fence)
      glDeleteSync(fence);
    fence = nullptr;
  }
}

} // namespace

output *output_new()
{
  output *out = new (std::nothrow) output;
  if (!out)
    return nullptr;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glGenTextures(1, &out->tex);
  glBindTexture(GL_TEXTURE_2D, out->tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glGenFramebuffers(1, &out->fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, out->fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, out->tex, 0);
  GLint max_texture = 0, max_renderbuffer = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_renderbuffer);
  out->size_limit = std::max(0, std::min(max_texture, max_renderbuffer));
  return out;
}

int output_get_size_limit(const output *out) { return out ? out->size_limit : 0; }

void output_delete(output *out)
{
  if (!out)
    return;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteTextures(1, &out->tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &out->fbo);
  forget_reads(out);
  if (out->pbo[0])
    glDeleteBuffers(pipeline, out->pbo);
  delete out;
}

void output_bind_framebuffer(output *out)
{
  if (out)
    glBindFramebuffer(GL_FRAMEBUFFER, out->fbo);
}

int output_get_pipeline() { return pipeline; }

bool output_buffers_fit(const output *out, int width, int height)
{
  return out && out->buffer_width == width && out->buffer_height == height && out->pbo[0] != 0;
}

// [SECTION] Readback ring

namespace
{

// Starts copying the reading framebuffer's pixels into buffer k, which is
// bound as the pixel-pack buffer, and marks when the copy is done. Returns
// at once where the GL copies in the background.
void start_read(output *out, int k, int width, int height)
{
  // Mesa's llvmpipe makes the copy on the processor here and first waits
  // for pending drawing into the image, but it misses the frame's drawing
  // when the display blit, which samples the image, was queued after it:
  // it then copies the frame before. It never misses drawing into the
  // framebuffer bound for drawing, so the one read from is bound for both
  // while the read is queued. Other drivers order the read after the
  // drawing by themselves and pay only for two bindings.
  GLint reading = 0, drawing = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &reading);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawing);
  if (drawing != reading)
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(reading));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
  if (drawing != reading)
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawing));
  if (out->read_done[k])
    glDeleteSync(out->read_done[k]);
  out->read_done[k] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

// Waits until the read into buffer k has landed; false when the GL fails
// or does not finish it in time. A buffer without a fence (none could be
// made) is left to the mapping to wait for.
bool finish_read(output *out, int k)
{
  if (!out->read_done[k])
    return true;
  const GLenum waited = glClientWaitSync(out->read_done[k], GL_SYNC_FLUSH_COMMANDS_BIT, read_timeout_ns);
  glDeleteSync(out->read_done[k]);
  out->read_done[k] = nullptr;
  return waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED;
}

} // namespace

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
  GLint proxy_width = 0;
  glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &proxy_width);
  // The proxy accepts sizes whose buffers could not be addressed here.
  const double frame_bytes = 3.0 * double(width) * double(height);
  if (proxy_width == 0 || frame_bytes > double(PTRDIFF_MAX) / 2)
    return output_resize_too_big;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glBindTexture(GL_TEXTURE_2D, out->tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenerateMipmap(GL_TEXTURE_2D);
  out->bytes = std::ptrdiff_t(width) * height * 3;
  forget_reads(out);
  out->buffer_width = width;
  out->buffer_height = height;
  if (out->pbo[0])
  {
    glDeleteBuffers(pipeline, out->pbo);
    for (GLuint &name : out->pbo)
      name = 0;
  }
  glGenBuffers(pipeline, out->pbo);
  for (GLuint name : out->pbo)
  {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, name);
    glBufferData(GL_PIXEL_PACK_BUFFER, out->bytes, nullptr, GL_DYNAMIC_READ);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  ffmpeg_set_width(enc, width);
  ffmpeg_set_height(enc, height);
  return output_resize_done;
}

int output_record(output *out, ffmpeg *enc, int output_frame_index, bool draining)
{
  const int width = ffmpeg_get_width(enc);
  const int height = ffmpeg_get_height(enc);
  const int k = output_frame_index % pipeline;
  // Without buffers of the encoder's frame size a read would go to client
  // memory or past a buffer's end.
  if (!out || !out->pbo[k] || out->bytes != std::ptrdiff_t(width) * height * 3)
  {
    std::fprintf(stderr, "OUTPUT ERROR: could not map buffer\n");
    return 1;
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, out->pbo[k]);
  if (output_frame_index >= pipeline)
  {
    if (!finish_read(out, k))
    {
      std::fprintf(stderr, "OUTPUT ERROR: frame %d was not read back within %d seconds\n",
                   output_frame_index - pipeline, int(read_timeout_ns / 1000000000));
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      return 1;
    }
    const void *data = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, out->bytes, GL_MAP_READ_BIT);
    if (!data)
    {
      std::fprintf(stderr, "OUTPUT ERROR: could not map buffer\n");
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      return 1;
    }
    int written = ffmpeg_write(enc, data, size_t(out->bytes));
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    // The last steps wait for the encoder, so that a frame lost at the very
    // end still fails its step instead of vanishing in the encoder's queue.
    if (written == 0 && draining)
      written = ffmpeg_flush(enc);
    if (written != 0)
    {
      std::fprintf(stderr, "OUTPUT ERROR: could not write buffer\n");
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      return 1;
    }
  }
  if (!draining)
    start_read(out, k, width, height);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return 0;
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
