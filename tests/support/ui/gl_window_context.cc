#include "gl_window_context.h"

#include <epoxy/gl.h>
#include <GLFW/glfw3.h>

#include <dlfcn.h>

namespace
{

// An X server without -noreset (as xvfb-run starts it) resets whenever its
// last client leaves, and a test that opens the next window meanwhile finds
// no display. One connection kept for the life of the process prevents that.
void keep_display_open()
{
  static void *display = []() -> void *
  {
    void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    auto open_display = x11 ? reinterpret_cast<void *(*)(const char *)>(dlsym(x11, "XOpenDisplay")) : nullptr;
    return open_display ? open_display(nullptr) : nullptr;
  }();
  (void)display;
}

} // namespace

bool gl_window_context_create(gl_context &ctx, bool force_330, int width, int height)
{
  keep_display_open();
  if (!glfwInit())
    return false;
  const int versions[2][2] = { { 4, 0 }, { 3, 3 } };
  for (int i = force_330 ? 1 : 0; i < 2; ++i)
  {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, versions[i][0]);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, versions[i][1]);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    ctx.window = glfwCreateWindow(width, height, "pelmora test", nullptr, nullptr);
    if (ctx.window)
    {
      ctx.major = versions[i][0];
      ctx.minor = versions[i][1];
      ctx.glsl_version = i == 0 ? "#version 400 core" : "#version 330 core";
      break;
    }
  }
  if (!ctx.window)
    return false;
  glfwMakeContextCurrent(ctx.window);
  glGetError();
  return true;
}

void gl_window_context_destroy(gl_context &ctx)
{
  if (ctx.window)
    glfwDestroyWindow(ctx.window);
  ctx.window = nullptr;
  glfwTerminate();
}
