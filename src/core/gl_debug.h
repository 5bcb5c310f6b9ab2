// OpenGL's errors and warnings on standard error, each distinct message
// once: through the debug-message callback where the context offers one,
// else by polling the error flag.
#pragma once

#include <cstddef>
#include <set>
#include <string>

struct gl_debug
{
  // Settings
  bool callback = false; // the debug-message callback is installed

  // State: the messages already reported, at most `most` of them
  std::set<std::string> seen;
  static constexpr std::size_t most = 256;
  bool overflowed = false;
};

// Installs the callback on the current context when it offers one, with
// synchronous output; the record must outlive the context's use.
gl_debug *gl_debug_new();
void gl_debug_delete(gl_debug *debug);

// Debug output off (paused) or on again, as around the interface's own
// drawing. Does nothing without the callback.
void gl_debug_pause(gl_debug *debug, bool paused);
// Without the callback: reads the error flag until it is clear and reports
// each error as "OpenGL error %d". Does nothing with the callback.
void gl_debug_poll(gl_debug *debug);

// What the callback does with one message: errors become "OpenGL error:
// <message>", undefined, deprecated and unportable behaviour "OpenGL
// warning: <message>", anything else of high severity a warning too; the
// rest is ignored, and so is the shader compiler, whose reports the
// colouring's own log shows. Each distinct line is printed once. True when
// printed.
bool gl_debug_report(gl_debug *debug, unsigned source, unsigned type, unsigned severity, const std::string &message);
