// The window through GLFW.
// Implemented: 4.0 core with a 3.3 core fallback, forward compatible,
// resizable, scaled to the monitor; GLFW's errors on standard error.
// Issues: the first failed attempt is reported by GLFW too, before the
// fallback succeeds.
#include "gl_window.h"

#include <GLFW/glfw3.h>

#include <cstdio>
#include <new>

#include "report.h"

struct gl_window
{
  GLFWwindow *window = nullptr;
  std::string glsl_version;
};

namespace
{

void glfw_error_callback(int error, const char *description)
{
  report_line(REPORT_WINDOW, REPORT_ERROR, "glfw error %d: %s", error, description);
}

GLFWwindow *create_window(int major, int minor)
{
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, major);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, minor);
  if (major > 3 || (major == 3 && minor >= 2))
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  return glfwCreateWindow(1024, 576, "pelmora", nullptr, nullptr);
}

} // namespace

gl_window *gl_window_new()
{
  glfwSetErrorCallback(glfw_error_callback);
  if (!glfwInit())
    return nullptr;
  gl_window *win = new (std::nothrow) gl_window;
  if (!win)
  {
    glfwTerminate();
    return nullptr;
  }
  win->window = create_window(4, 0);
  win->glsl_version = "#version 400 core";
  if (!win->window)
  {
    win->window = create_window(3, 3);
    win->glsl_version = "#version 330 core";
  }
  if (!win->window)
  {
    delete win;
    glfwTerminate();
    return nullptr;
  }
  glfwMakeContextCurrent(win->window);
  glfwSwapInterval(1);
  return win;
}

void gl_window_delete(gl_window *win)
{
  if (!win)
    return;
  glfwDestroyWindow(win->window);
  glfwTerminate();
  delete win;
}

GLFWwindow *gl_window_get_glfw(const gl_window *win) { return win ? win->window : nullptr; }
std::string gl_window_get_glsl_version(const gl_window *win) { return win ? win->glsl_version : std::string(); }
