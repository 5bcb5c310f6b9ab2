// When an unattended recording reports, and what its lines say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "progress.h"

// One pacer goes through the rows in order, so each answer depends on the last accepted time. A
// report is due once 0.25 s have passed: 0.3 fails against 0.25, 0.9 is accepted, and 1.2 passes
// against 0.9 but not against itself.
TEST(ProgressPacing, OnATerminalAtMostFourTimesASecond)
{
  progress_pacer pacer;
  pacer.terminal = true;
  struct
  {
    double now;
    bool due;
  } cases[] = {
    { 0.0, true },  { 0.1, false }, { 0.24, false }, { 0.25, true }, { 0.3, false },
    { 0.9, true },  { 1.0, false }, { 1.2, true },   { 1.2, false },
  };
  for (const auto &c : cases)
    EXPECT_EQ(progress_due(pacer, c.now, 0.5), c.due) << c.now;
}

// A jump from 0.1 to 0.3 gives one report, not one for each tenth skipped. Falling back to 0.25 or
// running on to 1.5 gives none.
TEST(ProgressPacing, ElsewhereOnceAtEveryTenth)
{
  progress_pacer pacer;
  struct
  {
    double fraction;
    bool due;
  } cases[] = {
    { 0.0, true },   { 0.05, false }, { 0.0999, false }, { 0.1, true }, { 0.15, false }, { 0.3, true },
    { 0.3, false },  { 0.25, false }, { 0.95, true },    { 1.0, true }, { 1.0, false },  { 1.5, false },
  };
  // Time plays no part: many reports may fall into one second.
  for (const auto &c : cases)
    EXPECT_EQ(progress_due(pacer, 7.0, c.fraction), c.due) << c.fraction;
}

TEST(ProgressText, LinesSayWhereTheRecordingIs)
{
  recorder_progress p;
  p.pass = 2;
  p.passes = 2;
  p.frame = 120;
  p.frames = 250;
  p.fraction = 0.74;
  p.elapsed = 65.4;
  p.fps = 31.25;
  p.remaining = 3725;
  p.judged = true;
  EXPECT_EQ(progress_line(p), "pass 2/2  frame 120/250   74.0 %  31.2 fps  elapsed 1:05  remaining 1:02:05");
  p.remaining = -1; // an estimate of nothing yet
  EXPECT_NE(progress_line(p).find("remaining 0:00"), std::string::npos);
  // The rate is the second argument over the seconds, 500 / 20 = 25.0, not frames written over
  // seconds.
  EXPECT_EQ(progress_summary(250, 500, 20, "/tmp/zoom.mp4"), "recorded 250 frames in 20.0 s (25.0 fps): /tmp/zoom.mp4");
  // Zero seconds must give a rate of 0.0 instead of a division by zero.
  EXPECT_EQ(progress_summary(0, 0, 0, "z.ppm"), "recorded 0 frames in 0.0 s (0.0 fps): z.ppm");
  EXPECT_EQ(progress_interrupted(96, 250, 1, "zoom.mp4"),
            "recording interrupted at frame 96 of 250 (pass 1): zoom.mp4 holds the frames before it");
}
