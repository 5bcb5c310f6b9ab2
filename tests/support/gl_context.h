// An OpenGL core context in a hidden window for tests and benchmarks
// (under Xvfb when there is no display).
#pragma once

#include <string>

struct GLFWwindow;

struct gl_context
{
  GLFWwindow *window = nullptr;
  std::string glsl_version; // "#version 400 core" or "#version 330 core"
  int major = 0, minor = 0;
};

// Makes a 4.0 core context (3.3 core as fallback) current; false when no
// display or no context can be had. With force_330 only 3.3 is asked for.
bool gl_context_create(gl_context &ctx, bool force_330 = false, int width = 64, int height = 64);
void gl_context_destroy(gl_context &ctx);
