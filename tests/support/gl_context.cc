#include "gl_context.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>
#include <thread>

bool gl_context_create(gl_context &ctx, bool force_330, int width, int height)
{
  // A busy X server may refuse a connection for a moment (EAGAIN while its
  // queue of new clients is full); a few tries a little apart get through.
  bool initialised = false;
  for (int attempt = 0; attempt < 10 && !initialised; ++attempt)
  {
    if (attempt > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    initialised = glfwInit();
  }
  if (!initialised)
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
  glewExperimental = GL_TRUE;
  if (glewInit() != GLEW_OK)
  {
    gl_context_destroy(ctx);
    return false;
  }
  glGetError();
  return true;
}

void gl_context_destroy(gl_context &ctx)
{
  if (ctx.window)
    glfwDestroyWindow(ctx.window);
  ctx.window = nullptr;
  glfwTerminate();
}
