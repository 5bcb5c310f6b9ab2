// A hidden GLFW window with a 4.0 core context (3.3 core as fallback), for
// interface tests that draw into or read the window's own framebuffer; needs
// a display (Xvfb under `make test`).
#pragma once

#include "gl_context.h"

bool gl_window_context_create(gl_context &ctx, bool force_330 = false, int width = 64, int height = 64);
void gl_window_context_destroy(gl_context &ctx);
