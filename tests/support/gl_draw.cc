/*
 * Makes textures and framebuffers for drawing tests; the caller owns the returned names and
 * deletes them.
 */
#include "gl_draw.h"

#include "resource.h"

void gl_render_target(GLint internal, int w, int h, GLenum format, GLenum type, GLuint &texture, GLuint &fbo)
{
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
}

void gl_output_image(int w, int h, GLuint &texture, GLuint &fbo)
{
  glGenTextures(1, &texture);
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // Only level 0 has storage here, so sampling with this filter needs glGenerateMipmap first;
  // drawing into level 0 does not.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glActiveTexture(GL_TEXTURE0);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
}

GLuint gl_array_texture(int unit, GLint internal, GLenum format, GLenum type, int w, int h, int l, const void *data)
{
  GLuint t = 0;
  glGenTextures(1, &t);
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D_ARRAY, t);
  // The default minifying filter wants mipmaps, and with level 0 alone the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // The default alignment of 4 expects padded rows: 7 two-byte values take 14 bytes but would be
  // read as 16. The setting stays at 1 afterwards.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, internal, w, h, l, 0, format, type, data);
  glActiveTexture(GL_TEXTURE0);
  return t;
}
