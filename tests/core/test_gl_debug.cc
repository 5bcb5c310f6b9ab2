// The GL's errors and warnings on standard error, once each, from a real
// headless context and from the report itself.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <string>

#include "gl_context.h"
#include "gl_debug.h"

// Hand-made messages go straight to gl_debug_report with no context created, and captured standard
// error is compared with the expected text or line count. The last test instead provokes an error
// in a real context and lets gl_debug_poll bring it out. Repeats are judged against what a
// gl_debug has already seen, so each test starts with its own.
TEST(GlDebug, ErrorsAndWarningsOnceEachTheRestIgnored)
{
  // Shared by all rows, so their order matters: the second "bad enum" expects nothing only because
  // the first was printed.
  gl_debug debug;
  struct
  {
    GLenum source, type, severity;
    const char *message;
    const char *printed; // "" for nothing
  } cases[] = {
    { GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, GL_DEBUG_SEVERITY_HIGH, "bad enum\n", "OpenGL error: bad enum\n" },
    { GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, GL_DEBUG_SEVERITY_HIGH, "bad enum\n", "" },
    { GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, GL_DEBUG_SEVERITY_HIGH, "bad value", "OpenGL error: bad value\n" },
    { GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR, GL_DEBUG_SEVERITY_MEDIUM, "two\nlines",
      "OpenGL warning: two lines\n" },
    { GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR, GL_DEBUG_SEVERITY_LOW, "old", "OpenGL warning: old\n" },
    { GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_PORTABILITY, GL_DEBUG_SEVERITY_LOW, "odd", "OpenGL warning: odd\n" },
    { GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_PERFORMANCE, GL_DEBUG_SEVERITY_MEDIUM, "slow copy", "" },
    { GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_OTHER, GL_DEBUG_SEVERITY_NOTIFICATION, "info", "" },
    { GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_OTHER, GL_DEBUG_SEVERITY_HIGH, "lost", "OpenGL warning: lost\n" },
    { GL_DEBUG_SOURCE_SHADER_COMPILER, GL_DEBUG_TYPE_ERROR, GL_DEBUG_SEVERITY_HIGH, "0:1: syntax error", "" },
  };
  for (const auto &c : cases)
  {
    testing::internal::CaptureStderr();
    const bool printed = gl_debug_report(&debug, c.source, c.type, c.severity, c.message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.message;
    // The return value must agree with the output: true exactly when the row expects a line.
    EXPECT_EQ(printed, *c.printed != '\0') << c.message;
  }
}

TEST(GlDebug, ManyDistinctMessagesStopAtALimitWithOneLine)
{
  gl_debug debug;
  testing::internal::CaptureStderr();
  // Numbering makes every message distinct, so the limit stops them and not the check for repeats.
  for (size_t k = 0; k < gl_debug::most + 10; ++k)
    gl_debug_report(&debug, GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, GL_DEBUG_SEVERITY_HIGH,
                    "error " + std::to_string(k));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(debug.seen.size(), gl_debug::most);
  // One line for each remembered message plus the closing notice; the other nine calls past the
  // limit print nothing.
  EXPECT_EQ(size_t(std::count(err.begin(), err.end(), '\n')), gl_debug::most + 1);
  EXPECT_NE(err.find("no more are shown"), std::string::npos);
}

TEST(GlDebug, ARealErrorOfTheContextIsReportedOnce)
{
  gl_context ctx;
  ASSERT_TRUE(gl_context_create(ctx)) << "no headless GL context";
  gl_debug *debug = gl_debug_new();
  ASSERT_NE(debug, nullptr);
  testing::internal::CaptureStderr();
  for (int k = 0; k < 3; ++k)
  {
    glEnable(GL_TEXTURE_2D); // no such capability in a core profile
    gl_debug_poll(debug);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // With the callback, three identical errors collapse into one line. Without it, each poll prints
  // the bare code, 1280 being GL_INVALID_ENUM, and repeats are kept.
  if (debug->callback)
  {
    EXPECT_EQ(err.rfind("OpenGL error: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  else
    EXPECT_EQ(err, "OpenGL error 1280\nOpenGL error 1280\nOpenGL error 1280\n");
  gl_debug_delete(debug);
  gl_context_destroy(ctx);
}
