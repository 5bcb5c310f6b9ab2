// The output image: an RGBA8 texture on TEXTURE_OUTPUT_RGB with its
// framebuffer, and the ring that carries recorded frames to the encoder
// without stalling: four copies of the image and four pixel-pack buffers.
// The Output window is the interface's (output_window.h).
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

// Slots of the readback ring, and the delay in frames between drawing a
// frame and handing it on.
constexpr int pipeline = 4;
// Steps between copying a frame within the GL and reading the copy into
// its buffer.
constexpr int read_delay = 2;
// A frame's copy and read have long finished on any working GL when they
// are waited for; past this the GL is taken for hung.
constexpr GLuint64 wait_timeout_ns = GLuint64(60) * 1000 * 1000 * 1000;

// The copy of the output image into a slot of the ring is drawn: a draw is
// ordered after the frame's drawing by every GL, llvmpipe included, whose
// framebuffer blits and image copies run on the processor at once and may
// take the image before the frame's drawing has landed in it.
const char copy_vertex_source[] = R"(#version 330 core
void main()
{
  vec2 p = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
)";
const char copy_fragment_source[] = R"(#version 330 core
uniform sampler2D image;
layout(location = 0) out vec4 colour;
void main()
{
  colour = texelFetch(image, ivec2(gl_FragCoord.xy), 0);
}
)";

int nearest(double x) { return int(std::lround(x)); }

} // namespace

// [SECTION] The record

struct output
{
  // GL objects
  GLuint tex = 0;
  GLuint fbo = 0;
  GLuint copy_program = 0;                 // draws the output image into a slot of the ring
  GLuint copy_vao = 0;
  GLuint copy_sampler = 0;                 // level 0 only, whatever the texture's own filter

  // Readback ring: frame i goes through slot i mod pipeline, copied into
  // the slot's renderbuffer when drawn, read from there into the slot's
  // pixel-pack buffer read_delay steps later, and handed to the encoder
  // pipeline steps after it was drawn
  GLuint pbo[pipeline] = {};               // all 0 until the first resize
  GLuint copy[pipeline] = {};              // RGBA8 renderbuffers
  GLuint copy_fbo[pipeline] = {};          // with a framebuffer each
  GLsync copied[pipeline] = {};            // signalled once the copy has landed; null before
  GLsync read_done[pipeline] = {};         // signalled once the read into the buffer has landed
  bool copy_pending[pipeline] = {};        // the copy holds a frame not read yet
  std::ptrdiff_t bytes = 0;                // of each buffer and of one frame
  int buffer_width = 0, buffer_height = 0; // size of the texture and the buffers

  // The largest width and height the GL can draw, found once
  int size_limit = 0;
};

namespace
{

void forget_fences(output *out)
{
  for (int k = 0; k < pipeline; ++k)
  {
    for (GLsync *fence : { &out->copied[k], &out->read_done[k] })
    {
      if (*fence)
        glDeleteSync(*fence);
      *fence = nullptr;
    }
    out->copy_pending[k] = false;
  }
}

void delete_ring(output *out)
{
  forget_fences(out);
  if (!out->pbo[0])
    return;
  glDeleteBuffers(pipeline, out->pbo);
  glDeleteFramebuffers(pipeline, out->copy_fbo);
  glDeleteRenderbuffers(pipeline, out->copy);
  for (int k = 0; k < pipeline; ++k)
    out->pbo[k] = out->copy_fbo[k] = out->copy[k] = 0;
}

GLuint compile(GLenum type, const char *source)
{
  const GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  return shader;
}

// False when the copy program does not build, which only a broken GL does.
bool make_copy_program(output *out)
{
  out->copy_program = glCreateProgram();
  const GLuint vertex = compile(GL_VERTEX_SHADER, copy_vertex_source);
  const GLuint fragment = compile(GL_FRAGMENT_SHADER, copy_fragment_source);
  glAttachShader(out->copy_program, vertex);
  glAttachShader(out->copy_program, fragment);
  glLinkProgram(out->copy_program);
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint linked = 0;
  glGetProgramiv(out->copy_program, GL_LINK_STATUS, &linked);
  if (!linked)
    return false;
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  glUseProgram(out->copy_program);
  glUniform1i(glGetUniformLocation(out->copy_program, "image"), TEXTURE_OUTPUT_RGB);
  glUseProgram(GLuint(current));
  glGenVertexArrays(1, &out->copy_vao);
  glGenSamplers(1, &out->copy_sampler);
  glSamplerParameteri(out->copy_sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glSamplerParameteri(out->copy_sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  return true;
}

} // namespace

output *output_new()
{
  output *out = new (std::nothrow) output;
  if (!out)
    return nullptr;
  if (!make_copy_program(out))
  {
    std::fprintf(stderr, "OUTPUT ERROR: the readback's copy program does not build\n");
    glDeleteProgram(out->copy_program);
    delete out;
    return nullptr;
  }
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
  delete_ring(out);
  glDeleteProgram(out->copy_program);
  glDeleteVertexArrays(1, &out->copy_vao);
  glDeleteSamplers(1, &out->copy_sampler);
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
  out->buffer_width = width;
  out->buffer_height = height;
  delete_ring(out);
  glGenBuffers(pipeline, out->pbo);
  glGenRenderbuffers(pipeline, out->copy);
  glGenFramebuffers(pipeline, out->copy_fbo);
  GLint reading = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &reading);
  for (int k = 0; k < pipeline; ++k)
  {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, out->pbo[k]);
    glBufferData(GL_PIXEL_PACK_BUFFER, out->bytes, nullptr, GL_DYNAMIC_READ);
    glBindRenderbuffer(GL_RENDERBUFFER, out->copy[k]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, out->copy_fbo[k]);
    glFramebufferRenderbuffer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, out->copy[k]);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(reading));
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  ffmpeg_set_width(enc, width);
  ffmpeg_set_height(enc, height);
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

// Queues a copy of the output image into slot k's renderbuffer. The copy
// is the GL's own work, drawn after the frame; nothing here waits.
void copy_frame(output *out, int k, int width, int height)
{
  GLint drawing = 0, program = 0, vao = 0, viewport[4] = {};
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawing);
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
  glGetIntegerv(GL_VIEWPORT, viewport);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, out->copy_fbo[k]);
  glViewport(0, 0, width, height);
  glUseProgram(out->copy_program);
  glBindVertexArray(out->copy_vao);
  glBindSampler(TEXTURE_OUTPUT_RGB, out->copy_sampler);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindSampler(TEXTURE_OUTPUT_RGB, 0);
  glBindVertexArray(GLuint(vao));
  glUseProgram(GLuint(program));
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawing));
  if (out->copied[k])
    glDeleteSync(out->copied[k]);
  out->copied[k] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  out->copy_pending[k] = true;
}

// Starts reading slot k's copy into its pixel-pack buffer, once the copy
// has landed: the image read is then no longer drawn into, so that even a
// GL that reads on the processor (Mesa's llvmpipe) copies it at once
// instead of first waiting for the frames drawn since. Waiting for the
// fence also matters for correctness there: llvmpipe's read does not wait
// for drawing into an image that is no longer bound, and would copy what
// the image held before.
bool read_copy(output *out, int k, int width, int height)
{
  out->copy_pending[k] = false;
  if (!wait_fence(out->copied[k]))
    return false;
  GLint reading = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &reading);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, out->copy_fbo[k]);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, out->pbo[k]);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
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
    std::fprintf(stderr, "OUTPUT ERROR: frame %d was not read back within %d seconds\n", frame_index,
                 int(wait_timeout_ns / 1000000000));
    return 1;
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, out->pbo[k]);
  const void *data = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, out->bytes, GL_MAP_READ_BIT);
  if (!data)
  {
    std::fprintf(stderr, "OUTPUT ERROR: could not map buffer\n");
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return 1;
  }
  int written = ffmpeg_write(enc, data, size_t(out->bytes));
  glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // The last steps wait for the encoder, so that a frame lost at the very
  // end still fails its step instead of vanishing in the encoder's queue.
  if (written == 0 && draining)
    written = ffmpeg_flush(enc);
  if (written != 0)
  {
    std::fprintf(stderr, "OUTPUT ERROR: could not write buffer\n");
    return 1;
  }
  return 0;
}

} // namespace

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
  // A recording starts with an empty ring, whatever an earlier one that
  // was stopped left in it.
  if (output_frame_index == 0)
    forget_fences(out);
  // This frame is copied first, so that the GL works on it while the older
  // frames are read and handed on here.
  if (!draining)
    copy_frame(out, k, width, height);
  const int to_read = output_frame_index - read_delay;
  if (to_read >= 0 && out->copy_pending[to_read % pipeline] && !read_copy(out, to_read % pipeline, width, height))
  {
    std::fprintf(stderr, "OUTPUT ERROR: frame %d was not copied within %d seconds\n", to_read,
                 int(wait_timeout_ns / 1000000000));
    return 1;
  }
  if (output_frame_index >= pipeline)
    return hand_on(out, enc, k, output_frame_index - pipeline, draining);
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
