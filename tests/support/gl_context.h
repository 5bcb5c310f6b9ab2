// An OpenGL core context for tests and benchmarks. The core's tests draw
// into framebuffer objects only and take a headless EGL context, which needs
// no display server; interface tests that read the window's own framebuffer
// take a hidden GLFW window instead (support/ui/gl_window_context.h).
#pragma once

#include <string>

struct gl_headless;
struct GLFWwindow;

struct gl_context
{
  gl_headless *headless = nullptr;
  GLFWwindow *window = nullptr;
  std::string glsl_version; // "#version 400 core" or "#version 330 core"
  int major = 0, minor = 0;
  // Whether a context was made and is current.
  explicit operator bool() const { return headless || window; }
};

// Makes a headless 4.0 core context (3.3 core as fallback) current; false
// when none can be had. With force_330 only 3.3 is asked for. The size is
// that of a window context and means nothing here.
bool gl_context_create(gl_context &ctx, bool force_330 = false, int width = 64, int height = 64);
void gl_context_destroy(gl_context &ctx);
