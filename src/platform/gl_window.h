// The program's window with its OpenGL core context, through GLFW: 4.0 core
// first, 3.3 core where 4.0 is refused.
#pragma once

#include <string>

struct GLFWwindow;
struct gl_window;

// Starts GLFW (its errors go to standard error as "glfw error %d: %s"),
// opens a resizable window titled "pelmora" and makes its context current
// with a swap interval of 1. The window has the last run's size in screen
// units while that fits the primary monitor's work area, else about 80 % of
// the work area; never less than 600 x 360. None when GLFW cannot start or
// no window could be made; GLFW is then shut down again.
gl_window *gl_window_new(int last_width = 0, int last_height = 0);
// Destroys the window and shuts GLFW down.
void gl_window_delete(gl_window *win);

GLFWwindow *gl_window_get_glfw(const gl_window *win);
// "#version 400 core" or "#version 330 core", matching the context made.
std::string gl_window_get_glsl_version(const gl_window *win);
