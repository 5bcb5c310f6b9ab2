// GL objects the colouring tests and benchmarks draw with: images to draw
// into and keyframe channels to read from. A context must be current.
#pragma once

#include <epoxy/gl.h>

// A w × h colour texture without mipmaps, bound on the active unit, and a
// framebuffer drawing into it, left bound.
void gl_render_target(GLint internal, int w, int h, GLenum format, GLenum type, GLuint &texture, GLuint &fbo);

// The output image as the program makes it: RGBA8, filtered through its
// mipmaps when copied to the window, on the output unit; its framebuffer
// is left bound and unit 0 active.
void gl_output_image(int w, int h, GLuint &texture, GLuint &fbo);

// A w × h × l texture array of one keyframe channel on a unit, sampled
// nearest, from tightly packed data; unit 0 is left active.
GLuint gl_array_texture(int unit, GLint internal, GLenum format, GLenum type, int w, int h, int l, const void *data);
