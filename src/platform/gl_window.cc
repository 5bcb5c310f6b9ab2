// The window through GLFW.
// Implemented: 4.0 core with a 3.3 core fallback, forward compatible,
// resizable down to 600 x 360, scaled to the monitor, sized after the last
// run or the monitor's work area; GLFW's errors on standard error.
// Issues: the first failed attempt is reported by GLFW too, before the
// fallback succeeds.
#include "gl_window.h"

#include <GLFW/glfw3.h>

#include <algorithm>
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

// Below this the tool windows and the curve no longer fit beside the
// picture.
constexpr int min_width = 600;
constexpr int min_height = 360;

void glfw_error_callback(int error, const char *description)
{
  report_line(REPORT_WINDOW, REPORT_ERROR, "glfw error %d: %s", error, description);
}

GLFWwindow *create_window(int major, int minor, int width, int height)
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
  return glfwCreateWindow(width, height, "pelmora", nullptr, nullptr);
}

// The last size while it fits the primary monitor's work area, else about
// 80 % of the work area (1024 x 576 where no monitor tells its own).
void start_size(int last_width, int last_height, int &width, int &height)
{
  int work_x = 0, work_y = 0, work_w = 0, work_h = 0;
  if (GLFWmonitor *monitor = glfwGetPrimaryMonitor())
    glfwGetMonitorWorkarea(monitor, &work_x, &work_y, &work_w, &work_h);
  if (work_w <= 0 || work_h <= 0)
  {
    work_w = 1280;
    work_h = 720;
  }
  if (last_width >= min_width && last_height >= min_height && last_width <= work_w && last_height <= work_h)
  {
    width = last_width;
    height = last_height;
    return;
  }
  width = std::max(min_width, (work_w * 4 + 2) / 5);
  height = std::max(min_height, (work_h * 4 + 2) / 5);
}

} // namespace

gl_window *gl_window_new(int last_width, int last_height)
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
  int width = 0, height = 0;
  start_size(last_width, last_height, width, height);
  win->window = create_window(4, 0, width, height);
  win->glsl_version = "#version 400 core";
  if (!win->window)
  {
    win->window = create_window(3, 3, width, height);
    win->glsl_version = "#version 330 core";
  }
  if (!win->window)
  {
    delete win;
    glfwTerminate();
    return nullptr;
  }
  glfwSetWindowSizeLimits(win->window, min_width, min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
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
