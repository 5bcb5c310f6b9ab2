/*
 * Counts and times chosen GL calls by swapping libepoxy's function pointers for wrappers that
 * update shared totals and then call the saved originals. Starting first makes libepoxy resolve
 * those pointers, then saves them, then installs the wrappers; stopping puts the saved pointers
 * back. The totals and the pointers are plain globals without a lock, so starting, stopping and
 * the counted GL calls belong on one thread.
 */
#include "gl_call_count.h"

#include <epoxy/gl.h>

#include <chrono>

namespace
{

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// libepoxy's entry points are plain function pointers taking no user data,
// so the counts and the wrapped functions can only live here.
gl_call_counts counts;
// True while the wrappers are installed. Without it a second start would save the wrappers as the
// originals, and each would then call itself without end.
bool counting = false;

decltype(epoxy_glFinish) real_finish = nullptr;
decltype(epoxy_glGenerateMipmap) real_generate_mipmap = nullptr;
decltype(epoxy_glReadPixels) real_read_pixels = nullptr;
decltype(epoxy_glGetTexImage) real_get_tex_image = nullptr;
decltype(epoxy_glClientWaitSync) real_client_wait_sync = nullptr;

// An entry point libepoxy has not resolved yet resolves itself on its first
// call, and only while it is still in place: each is called once, doing
// nothing, before it is wrapped. The GL state is left as it was.
void resolve_entry_points()
{
  glFinish();
  GLint bound = 0, pack_buffer = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
  // With a pack buffer bound, the pointers given to the reads below would be taken as offsets into
  // it instead of as the address of pixel.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  unsigned char pixel[4] = {};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  glGenerateMipmap(GL_TEXTURE_2D);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  // An area of 0 x 0 resolves the entry point without writing a pixel.
  glReadPixels(0, 0, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  glBindTexture(GL_TEXTURE_2D, GLuint(bound));
  glDeleteTextures(1, &texture);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(pack_buffer));
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // A timeout of 0 makes this return at once whether or not the fence is signalled.
  glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 0);
  glDeleteSync(fence);
}

void EPOXY_CALLSPEC finish()
{
  counts.finish += 1;
  real_finish();
}

void EPOXY_CALLSPEC generate_mipmap(GLenum target)
{
  counts.generate_mipmap += 1;
  real_generate_mipmap(target);
}

void EPOXY_CALLSPEC read_pixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                                void *pixels)
{
  GLint pack_buffer = 0;
  // The binding tells where the pixels go: 0 means client memory. It is asked for before the clock
  // starts, so the query is not part of the measured time.
  epoxy_glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
  counts.read_pixels += 1;
  counts.read_to_client += pack_buffer == 0;
  const auto start = std::chrono::steady_clock::now();
  real_read_pixels(x, y, width, height, format, type, pixels);
  counts.read_pixels_seconds += seconds_since(start);
}

void EPOXY_CALLSPEC get_tex_image(GLenum target, GLint level, GLenum format, GLenum type, void *pixels)
{
  counts.get_tex_image += 1;
  real_get_tex_image(target, level, format, type, pixels);
}

GLenum EPOXY_CALLSPEC client_wait_sync(GLsync sync, GLbitfield flags, GLuint64 timeout)
{
  counts.client_wait_sync += 1;
  const auto start = std::chrono::steady_clock::now();
  const GLenum result = real_client_wait_sync(sync, flags, timeout);
  counts.client_wait_seconds += seconds_since(start);
  return result;
}

} // namespace

void gl_call_count_start()
{
  // Cleared before the test below, so starting again during a count resets the totals and leaves
  // the wrappers in place.
  counts = gl_call_counts();
  if (counting)
    return;
  counting = true;
  // Has to come before the pointers are saved: a saved resolver would overwrite the libepoxy
  // pointer on its first call and so drop the wrapper.
  resolve_entry_points();
  real_finish = epoxy_glFinish;
  real_generate_mipmap = epoxy_glGenerateMipmap;
  real_read_pixels = epoxy_glReadPixels;
  real_get_tex_image = epoxy_glGetTexImage;
  real_client_wait_sync = epoxy_glClientWaitSync;
  epoxy_glFinish = &finish;
  epoxy_glGenerateMipmap = &generate_mipmap;
  epoxy_glReadPixels = &read_pixels;
  epoxy_glGetTexImage = &get_tex_image;
  epoxy_glClientWaitSync = &client_wait_sync;
}

// Works after stopping too, as the totals stay until the next start.
gl_call_counts gl_call_count_get() { return counts; }

void gl_call_count_stop()
{
  if (!counting)
    return;
  counting = false;
  epoxy_glFinish = real_finish;
  epoxy_glGenerateMipmap = real_generate_mipmap;
  epoxy_glReadPixels = real_read_pixels;
  epoxy_glGetTexImage = real_get_tex_image;
  epoxy_glClientWaitSync = real_client_wait_sync;
}
