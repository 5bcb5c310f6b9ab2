// An OpenGL core context with no window and no display server, through EGL:
// a rendering device first (GPU drivers and Mesa list theirs), then Mesa's
// surfaceless platform. Drawing goes only to framebuffer objects.
#pragma once

#include <string>

struct gl_headless;

// Creates a 4.0 core context, or 3.3 core where 4.0 is refused, and makes it
// current on the calling thread. With force_330 only 3.3 is asked for. On
// failure returns none and sets error to one line naming the ways tried.
gl_headless *gl_headless_new(bool force_330, std::string &error);
void gl_headless_delete(gl_headless *gl);

// "#version 400 core" or "#version 330 core", matching the context made.
std::string gl_headless_get_glsl_version(const gl_headless *gl);
