// The message sink: prefixes per module and level, listeners, thresholds.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "report.h"

namespace
{

// Collects messages for as long as it lives: the constructor registers it as a listener and the
// destructor removes it. The listener holds this object's address, so the object must stay where
// it was built until then.
struct capture
{
  std::vector<report_message> messages;
  int handle = 0;
  capture() { handle = report_listen(keep, this); }
  ~capture() { report_unlisten(handle); }
  // Static because the sink takes a plain function; the object comes back through the user pointer
  // given at registration.
  static void keep(void *user, const report_message &message)
  {
    static_cast<capture *>(user)->messages.push_back(message);
  }
};

} // namespace

TEST(Report, PrefixesKeepTheTextsUsersKnow)
{
  struct
  {
    report_module module;
    report_level level;
    const char *line;
  } cases[] = {
    { REPORT_PROGRAM, REPORT_ERROR, "pelmora: error: x" },
    { REPORT_INPUT, REPORT_WARNING, "pelmora: warning: x" },
    { REPORT_OUTPUT, REPORT_ERROR, "OUTPUT ERROR: x" },
    { REPORT_ENCODER, REPORT_ERROR, "FFMPEG ERROR: x" },
    { REPORT_SESSION, REPORT_ERROR, "x" },
    { REPORT_PROGRAM, REPORT_INFO, "x" },
    { REPORT_FARM, REPORT_ERROR, "pelmora-farm: error: x" },
    { REPORT_FARM, REPORT_INFO, "pelmora-farm: x" },
    { REPORT_RECORDER, REPORT_ERROR, "pelmora: error: x" },
    { REPORT_TIMELINE, REPORT_DEBUG, "pelmora: debug: timeline: x" },
    { REPORT_ENCODER, REPORT_DEBUG, "pelmora: debug: encoder: x" },
    { REPORT_FARM, REPORT_DEBUG, "pelmora-farm: debug: farm: x" },
  };
  // Switching standard error off keeps the table's lines out of the test output, while listeners
  // still receive each message.
  report_set_stderr(false);
  capture got;
  // The format ends in a newline but the expected line and text do not, so this also checks that
  // the sink drops it.
  for (const auto &c : cases)
    report(c.module, c.level, "%s\n", "x");
  report_set_stderr(true);
  // Fatal on a mismatch, because the loop below indexes the messages by case number.
  ASSERT_EQ(got.messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
  {
    EXPECT_EQ(got.messages[i].line, cases[i].line);
    EXPECT_EQ(got.messages[i].text, "x");
    EXPECT_EQ(got.messages[i].level, cases[i].level);
  }
}

TEST(Report, StderrThresholdLetsThroughItsLevelAndAbove)
{
  // The threshold outlives this test, so the value found here is put back at the end.
  report_level before = report_get_stderr_level();
  // A value outside the levels must be refused and leave the threshold as it was.
  EXPECT_FALSE(report_set_stderr_level(report_level(7)));
  EXPECT_EQ(report_get_stderr_level(), before);
  ASSERT_TRUE(report_set_stderr_level(REPORT_ERROR));
  testing::internal::CaptureStderr();
  report(REPORT_PROGRAM, REPORT_WARNING, "hidden");
  report(REPORT_PROGRAM, REPORT_ERROR, "shown %d", 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "pelmora: error: shown 1\n");
  ASSERT_TRUE(report_set_stderr_level(before));
}

TEST(Report, FixedTextsAreWholeLines)
{
  capture got;
  testing::internal::CaptureStderr();
  // Unlike report(), report_line() adds no prefix, so line and text are equal even for an error.
  report_line(REPORT_RECORDER, REPORT_ERROR, "record error\n");
  report_line(REPORT_WINDOW, REPORT_ERROR, "glfw error %d: %s", 65543, "no context");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "record error\nglfw error 65543: no context\n");
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[0].line, "record error");
  EXPECT_EQ(got.messages[0].text, "record error");
  EXPECT_EQ(got.messages[1].module, REPORT_WINDOW);
}

// A line rewritten in place is ended before a message, and only a message
// that standard error shows asks for that.
TEST(Report, StderrHookRunsBeforeEachShownLine)
{
  struct counter
  {
    int calls = 0;
    static void before(void *user) { ++static_cast<counter *>(user)->calls; }
  } count;
  const report_level before = report_get_stderr_level();
  ASSERT_TRUE(report_set_stderr_level(REPORT_WARNING));
  report_set_stderr_hook(counter::before, &count);
  testing::internal::CaptureStderr();
  report(REPORT_INPUT, REPORT_INFO, "not shown");
  report(REPORT_INPUT, REPORT_WARNING, "shown");
  // With standard error off the listeners would still be served, but the hook must stay quiet even
  // for an error.
  report_set_stderr(false);
  report(REPORT_INPUT, REPORT_ERROR, "captured elsewhere");
  report_set_stderr(true);
  report_set_stderr_hook(nullptr, nullptr);
  report(REPORT_INPUT, REPORT_ERROR, "after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pelmora: warning: shown\npelmora: error: after\n");
  // Of the four messages only "shown" counts: the first is below the threshold, the third comes
  // while standard error is off, and the last after the hook was removed.
  EXPECT_EQ(count.calls, 1);
  ASSERT_TRUE(report_set_stderr_level(before));
}

TEST(Report, RecentKeepsTheLatestErrorsAndWarningsFromEveryThread)
{
  report_set_stderr(false);
  // Room for three lines, far fewer than the 401 that qualify, so older ones must be pushed out.
  report_recent *recent = report_recent_new(3);
  ASSERT_NE(recent, nullptr);
  unsigned generation = report_recent_generation(recent);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i)
        report(REPORT_AUDIO, REPORT_WARNING, "thread %d line %d", t, i);
    });
  // Joining first makes "last" certain to be the newest entry, at index 2.
  for (auto &t : threads)
    t.join();
  report(REPORT_AUDIO, REPORT_INFO, "not kept");
  report(REPORT_AUDIO, REPORT_ERROR, "last");
  report_set_stderr(true);
  EXPECT_EQ(report_recent_count(recent), 3);
  EXPECT_EQ(report_recent_line(recent, 2), "pelmora: error: last");
  EXPECT_EQ(report_recent_level(recent, 2), REPORT_ERROR);
  // The generation rises once per kept message, including those since pushed out: 4 threads times
  // 100 warnings plus one error is 401, and the info message adds nothing.
  EXPECT_EQ(report_recent_generation(recent), generation + 401);
  // An index past the end gives an empty line.
  EXPECT_EQ(report_recent_line(recent, 3), "");
  report_recent_delete(recent);
}
