// The program's window with its OpenGL core context, through GLFW: 4.0 core
// first, 3.3 core where 4.0 is refused.
#pragma once

#include <string>

struct GLFWwindow;
struct gl_window;

// Starts GLFW (its errors go to standard error as "glfw error %d: %s"),
// opens a resizable window of 1024 × 576 screen units titled "pelmora" and
// makes its context current with a swap interval of 1. None when GLFW
// cannot start or no window could be made; GLFW is then shut down again.
gl_window *gl_window_new();
// Destroys the window and shuts GLFW down.
void gl_window_delete(gl_window *win);

GLFWwindow *gl_window_get_glfw(const gl_window *win);
// "#version 400 core" or "#version 330 core", matching the context made.
std::string gl_window_get_glsl_version(const gl_window *win);
