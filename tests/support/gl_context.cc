/*
 * Fills a gl_context from a headless context and derives the version numbers from its GLSL version
 * line.
 */
#include "gl_context.h"

#include <epoxy/gl.h>

#include <cstdio>

#include "gl_headless.h"

bool gl_context_create(gl_context &ctx, bool force_330, int, int)
{
  std::string error;
  ctx.headless = gl_headless_new(force_330, error);
  if (!ctx.headless)
  {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  ctx.glsl_version = gl_headless_get_glsl_version(ctx.headless);
  ctx.major = ctx.glsl_version == "#version 400 core" ? 4 : 3;
  ctx.minor = ctx.major == 4 ? 0 : 3;
  // Takes an error flag that may be left from setting up, so a later check does not report it.
  glGetError();
  return true;
}

void gl_context_destroy(gl_context &ctx)
{
  gl_headless_delete(ctx.headless);
  ctx.headless = nullptr;
}
