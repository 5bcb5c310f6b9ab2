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
bool counting = false;

decltype(epoxy_glFinish) real_finish = nullptr;
decltype(epoxy_glGenerateMipmap) real_generate_mipmap = nullptr;
decltype(epoxy_glReadPixels) real_read_pixels = nullptr;
decltype(epoxy_glGetTexImage) real_get_tex_image = nullptr;
decltype(epoxy_glClientWaitSync) real_client_wait_sync = nullptr;

// An entry point libepoxy has not resolved yet resolves itself on its first
// call and writes the real function over the wrapper: the wrapper takes
// the real one and puts itself back.
template <class F> void keep_wrapper(F &entry, F &real, F wrapper)
{
  if (entry != wrapper)
  {
    real = entry;
    entry = wrapper;
  }
}

void EPOXY_CALLSPEC finish()
{
  counts.finish += 1;
  real_finish();
  keep_wrapper(epoxy_glFinish, real_finish, &finish);
}

void EPOXY_CALLSPEC generate_mipmap(GLenum target)
{
  counts.generate_mipmap += 1;
  real_generate_mipmap(target);
  keep_wrapper(epoxy_glGenerateMipmap, real_generate_mipmap, &generate_mipmap);
}

void EPOXY_CALLSPEC read_pixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                                void *pixels)
{
  GLint pack_buffer = 0;
  epoxy_glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
  counts.read_pixels += 1;
  counts.read_to_client += pack_buffer == 0;
  const auto start = std::chrono::steady_clock::now();
  real_read_pixels(x, y, width, height, format, type, pixels);
  counts.read_pixels_seconds += seconds_since(start);
  keep_wrapper(epoxy_glReadPixels, real_read_pixels, &read_pixels);
}

void EPOXY_CALLSPEC get_tex_image(GLenum target, GLint level, GLenum format, GLenum type, void *pixels)
{
  counts.get_tex_image += 1;
  real_get_tex_image(target, level, format, type, pixels);
  keep_wrapper(epoxy_glGetTexImage, real_get_tex_image, &get_tex_image);
}

GLenum EPOXY_CALLSPEC client_wait_sync(GLsync sync, GLbitfield flags, GLuint64 timeout)
{
  counts.client_wait_sync += 1;
  const auto start = std::chrono::steady_clock::now();
  const GLenum result = real_client_wait_sync(sync, flags, timeout);
  counts.client_wait_seconds += seconds_since(start);
  keep_wrapper(epoxy_glClientWaitSync, real_client_wait_sync, &client_wait_sync);
  return result;
}

} // namespace

void gl_call_count_start()
{
  counts = gl_call_counts();
  if (counting)
    return;
  counting = true;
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
