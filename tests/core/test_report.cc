// The message sink: prefixes per module and level, listeners, thresholds.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "report.h"

namespace
{

struct capture
{
  std::vector<report_message> messages;
  int handle = 0;
  capture() { handle = report_listen(keep, this); }
  ~capture() { report_unlisten(handle); }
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
  };
  report_set_stderr(false);
  capture got;
  for (const auto &c : cases)
    report(c.module, c.level, "%s\n", "x");
  report_set_stderr(true);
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
  report_level before = report_get_stderr_level();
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

TEST(Report, RecentKeepsTheLatestErrorsAndWarningsFromEveryThread)
{
  report_set_stderr(false);
  report_recent *recent = report_recent_new(3);
  ASSERT_NE(recent, nullptr);
  unsigned generation = report_recent_generation(recent);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i)
        report(REPORT_AUDIO, REPORT_WARNING, "thread %d line %d", t, i);
    });
  for (auto &t : threads)
    t.join();
  report(REPORT_AUDIO, REPORT_INFO, "not kept");
  report(REPORT_AUDIO, REPORT_ERROR, "last");
  report_set_stderr(true);
  EXPECT_EQ(report_recent_count(recent), 3);
  EXPECT_EQ(report_recent_line(recent, 2), "pelmora: error: last");
  EXPECT_EQ(report_recent_level(recent, 2), REPORT_ERROR);
  EXPECT_EQ(report_recent_generation(recent), generation + 401);
  EXPECT_EQ(report_recent_line(recent, 3), "");
  report_recent_delete(recent);
}
