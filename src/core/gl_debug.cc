/*
 * Passes OpenGL's complaints on to the report functions by one of two paths, chosen once when the
 * record is made. With debug output, the driver calls back with the record as its user pointer,
 * and the message is classified, flattened, checked against those seen and printed. Otherwise the
 * caller has to poll, and polled errors skip that filtering.
 */
#include "gl_debug.h"

#include <epoxy/gl.h>

#include <cstdio>
#include <new>

#include "report.h"

namespace
{

void GLAPIENTRY callback(GLenum source, GLenum type, GLuint, GLenum severity, GLsizei length, const GLchar *message,
                         const void *user)
{
  if (!message || !user)
    return;
  // A negative length means the message is null-terminated; otherwise it counts the characters
  // without a terminator.
  const std::string text = length >= 0 ? std::string(message, size_t(length)) : std::string(message);
  gl_debug_report(const_cast<gl_debug *>(static_cast<const gl_debug *>(user)), source, type, severity, text);
}

} // namespace

gl_debug *gl_debug_new()
{
  gl_debug *debug = new (std::nothrow) gl_debug;
  if (!debug)
    return nullptr;
  glGetError(); // what the context's making left behind
  debug->callback = epoxy_gl_version() >= 43 || epoxy_has_gl_extension("GL_KHR_debug");
  if (debug->callback)
  {
    glDebugMessageCallback(callback, debug);
    glEnable(GL_DEBUG_OUTPUT);
    // Makes the driver call back on the thread that made the GL call, before that call returns, so
    // `seen` needs no lock against driver threads.
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
  }
  return debug;
}

void gl_debug_delete(gl_debug *debug)
{
  if (!debug)
    return;
  if (debug->callback)
  {
    // The GL holds a raw pointer to the record, so it must let go before the delete.
    glDisable(GL_DEBUG_OUTPUT);
    glDebugMessageCallback(nullptr, nullptr);
  }
  delete debug;
}

void gl_debug_pause(gl_debug *debug, bool paused)
{
  if (!debug || !debug->callback)
    return;
  if (paused)
    glDisable(GL_DEBUG_OUTPUT);
  else
    glEnable(GL_DEBUG_OUTPUT);
}

void gl_debug_poll(gl_debug *debug)
{
  if (!debug || debug->callback)
    return;
  for (GLenum e; (e = glGetError()) != GL_NO_ERROR;)
    report_line(REPORT_GL, REPORT_ERROR, "OpenGL error %d", int(e));
}

bool gl_debug_report(gl_debug *debug, unsigned source, unsigned type, unsigned severity, const std::string &message)
{
  if (!debug || source == GL_DEBUG_SOURCE_SHADER_COMPILER)
    return false;
  const char *kind = nullptr;
  switch (type)
  {
  case GL_DEBUG_TYPE_ERROR:
    kind = "error";
    break;
  case GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR:
  case GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR:
  case GL_DEBUG_TYPE_PORTABILITY:
    kind = "warning";
    break;
  default:
    if (severity == GL_DEBUG_SEVERITY_HIGH)
      kind = "warning";
    break;
  }
  if (!kind)
    return false;
  // One line, whatever the driver's text ends with.
  std::string text = message;
  for (char &c : text)
    if (c == '\n' || c == '\r')
      c = ' ';
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  std::string line = std::string("OpenGL ") + kind + ": " + text;
  // Compared after the clean-up: "x\n" and "x" of the same kind are one line.
  if (debug->seen.count(line))
    return false;
  // A driver that puts numbers into its messages could fill the set.
  if (debug->seen.size() >= gl_debug::most)
  {
    // With 256 lines stored, the 257th distinct one prints this notice; later new ones are dropped
    // silently.
    if (!debug->overflowed)
      report_line(REPORT_GL, REPORT_WARNING, "OpenGL: more distinct messages than %zu; no more are shown",
                  gl_debug::most);
    debug->overflowed = true;
    return false;
  }
  debug->seen.insert(line);
  report_line(REPORT_GL, type == GL_DEBUG_TYPE_ERROR ? REPORT_ERROR : REPORT_WARNING, "%s", line.c_str());
  return true;
}
