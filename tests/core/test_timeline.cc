/*
 * Checks a zoom timeline through its public calls: the interpolated curve, edits to the waypoint
 * list, the playback clock, time formatting, CSV exchange and depth limits. Tests mostly run a
 * table of rows: each builds a timeline, makes one call, then compares the answer and the whole
 * waypoint list, so that a refused edit or import must also prove that it changed nothing. Some
 * tables apply their rows to one shared timeline, where row order matters. The CSV tests work in a
 * scratch directory made for each test, and the locale test changes process-wide settings that it
 * must put back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "resource.h"
#include "run.h"
#include "scratch_dir.h"
#include "timeline.h"
#include "timeline_fixture.h"

namespace fs = std::filesystem;

namespace
{

// Curves shared by several tests. A waypoint's mode shapes the segment that starts there:
// step_linear_cubic holds 0 up to fraction 0.5, then runs in a line from 4 to 10. The last
// waypoint's mode shapes no segment between waypoints.
const std::vector<timestep> rise = { { 0, 0, C }, { 1, 10, C } };
const std::vector<timestep> step_linear_cubic = { { 0, 0, S }, { 0.5, 4, L }, { 1, 10, C } };
// Rises by 4 and falls by 4, so the middle waypoint is a local extreme and the curve has to be
// flat there.
const std::vector<timestep> peak = { { 0, 0, C }, { 0.5, 4, C }, { 1, 0, C } };
// The two segments have slopes 1 / 0.5 = 2 and 9 / 0.5 = 18. This uneven pair brings the tangent
// limit into play, which an even curve such as rise would not.
const std::vector<timestep> knee = { { 0, 0, C }, { 0.5, 1, C }, { 1, 10, C } };
const std::vector<timestep> linear_then_step = { { 0, 0, L }, { 0.5, 4, S }, { 1, 10, C } };
// Two waypoints share fraction 0.5, so the segment between them has width 0 and a slope computed
// from it would divide by zero.
const std::vector<timestep> twins = { { 0, 0, C }, { 0.5, 2, C }, { 0.5, 4, C }, { 1, 10, C } };

} // namespace

// [SECTION] Waypoints and interpolation

TEST(Interpolate, KnownCurves)
{
  // A fraction exactly on a waypoint belongs to the segment that ends there: step_linear_cubic at
  // 0.5 still gives the held 0, and 1e-9 later it gives 4 plus slope 12 times 1e-9. Fractions
  // outside the range are clamped to the first or last waypoint, and NaN goes to the first.
  const struct
  {
    const char *name;
    std::vector<timestep> steps;  // empty: a new timeline
    double fraction;
    // Midpoints of a cubic segment follow from its end slopes a and b: the mean of the two depths
    // plus width * (a - b) / 8. For "knee left", slopes 2 and 10 give 0.5 + 0.5 * (2 - 10) / 8 =
    // 0; for "knee right", slopes 6 and 18 give 5.5 - 0.75 = 4.75. On "peak left", slopes 8 and 0
    // give 2 + 0.5 = 2.5.
    timestep expected;
  } cases[] = {
    { "new", {}, 0.0, { 0, 0, C } },
    { "new", {}, 0.4, { 0.4, 0, C } },
    { "new", {}, 1.0, { 1, 0, C } },
    { "straight line", rise, 0.3, { 0.3, 3.0, C } },
    { "straight line", rise, 0.5, { 0.5, 5.0, C } },
    { "held start", step_linear_cubic, 0.25, { 0.25, 0.0, S } },
    { "linear middle", step_linear_cubic, 0.75, { 0.75, 7.0, L } },
    { "peak left", peak, 0.25, { 0.25, 2.5, C } },
    { "peak right", peak, 0.75, { 0.75, 2.5, C } },
    { "knee left", knee, 0.25, { 0.25, 0.0, C } },
    { "knee centre", knee, 0.5, { 0.5, 1.0, C } },
    { "knee right", knee, 0.75, { 0.75, 4.75, C } },
    { "below range", step_linear_cubic, -3, { 0, 0, S } },
    { "above range", step_linear_cubic, 7, { 1, 10, C } },
    { "not a number", step_linear_cubic, NAN, { 0, 0, S } },
    { "on a waypoint after a step", step_linear_cubic, 0.5, { 0.5, 0, S } },
    { "on a waypoint after a line", linear_then_step, 0.5, { 0.5, 4, L } },
    { "just after a step waypoint", linear_then_step, 0.5 + 1e-12, { 0.5 + 1e-12, 4, S } },
    { "held to the end", linear_then_step, 0.999, { 0.999, 4, S } },
    { "step jumps just after", step_linear_cubic, 0.5 + 1e-9, { 0.5 + 1e-9, 4 + 12e-9, L } },
    // Two waypoints at one fraction: the zero-width segment counts as a step.
    { "before twins", twins, 0.25, { 0.25, 1.25, C } },
    { "on twins", twins, 0.5, { 0.5, 2, C } },
    { "after twins", twins, 0.75, { 0.75, 6.25, C } },
  };
  for (const auto &c : cases)
  {
    Timeline fresh;
    Timeline listed(c.steps);
    const timeline *tl = c.steps.empty() ? fresh.tl : listed.tl;
    const timestep got = timeline_interpolate(tl, c.fraction);
    EXPECT_DOUBLE_EQ(got.fraction, c.expected.fraction) << c.name;
    // The tolerance must stay far below the 12e-9 that the "step jumps just after" row expects on
    // top of 4, or that row would no longer tell a sloping line from a held value.
    EXPECT_NEAR(got.phase, c.expected.phase, 1e-12) << c.name;
    EXPECT_EQ(got.mode, c.expected.mode) << c.name;
  }
}

// The slope at a waypoint may differ between its two sides, so it is measured from each side
// separately. At the knee the mean of the slopes 2 and 18 is 10, which is what the left side
// shows; the right side shows 6, three times the smaller slope.
TEST(Interpolate, TangentsAreLimitedOnEachSide)
{
  Timeline tl(knee);
  // A difference quotient is off by about h / 2 times the second derivative. Just right of the
  // knee that derivative is 96, so the error is about 4.8e-5, within the 1e-4 allowed; an h of
  // 1e-5 would already miss it.
  const double h = 1e-6;
  const double at = timeline_interpolate(tl, 0.5).phase;
  EXPECT_NEAR((timeline_interpolate(tl, 0.5 + h).phase - at) / h, 6.0, 1e-4);
  EXPECT_NEAR((at - timeline_interpolate(tl, 0.5 - h).phase) / h, 10.0, 1e-4);
  // A local extreme gets tangent 0 on both sides.
  Timeline top(peak);
  const double summit = timeline_interpolate(top, 0.5).phase;
  EXPECT_NEAR((timeline_interpolate(top, 0.5 + h).phase - summit) / h, 0.0, 1e-4);
  EXPECT_NEAR((summit - timeline_interpolate(top, 0.5 - h).phase) / h, 0.0, 1e-4);
}

TEST(Interpolate, StaysFiniteNextToWaypointsOfEqualFraction)
{
  // The lists put zero-width segments where neighbouring tangents could pick up an infinity or 0 /
  // 0: under mixed modes, three waypoints deep, at both ends of the range, and between two
  // identical waypoints beside a level segment.
  const std::vector<std::vector<timestep>> lists = {
    twins,
    { { 0, 0, L }, { 0.5, 2, L }, { 0.5, 4, L }, { 1, 10, L } },
    { { 0, 0, C }, { 0.5, 2, L }, { 0.5, 4, C }, { 1, 10, C } },
    { { 0, 0, C }, { 0.5, 2, C }, { 0.5, 4, C }, { 0.5, 7, C }, { 1, 10, C } },
    { { 0, 0, C }, { 0, 3, C }, { 1, 10, C }, { 1, 20, C } },
    { { 0, 0, C }, { 0.25, 1, C }, { 0.25, 1, C }, { 0.75, 1, C }, { 1, -5, C } },
  };
  for (const auto &steps : lists)
  {
    Timeline tl(steps);
    // Runs from -0.01 to 1.01 to cover the clamped ends too. Dividing an integer by 1000.0 lands
    // exactly on 0.25, 0.5 and 0.75, where the equal waypoints lie; adding up steps of 0.001 could
    // miss them by a rounding error.
    for (int i = -10; i <= 1010; ++i)
    {
      const double f = i / 1000.0;
      EXPECT_TRUE(std::isfinite(timeline_interpolate(tl, f).phase)) << describe(steps) << " at " << f;
    }
  }
}

TEST(Timeline, TimeAndDurationSetters)
{
  Timeline tl;
  EXPECT_EQ(timeline_get_duration(tl), 1);
  EXPECT_EQ(timeline_get_time(tl), 0);
  ASSERT_TRUE(timeline_set_duration(tl, 10));
  const struct
  {
    // With a duration of 10 the time is clamped to 0 ... 10, and NaN becomes 0. The setter returns
    // true for a clamped value as well, so its result does not tell whether the time was taken as
    // given.
    double set, stored;
  } times[] = { { -5, 0 }, { 2.5, 2.5 }, { 10, 10 }, { 11, 10 }, { NAN, 0 }, { INFINITY, 10 }, { -INFINITY, 0 } };
  for (const auto &t : times)
  {
    EXPECT_TRUE(timeline_set_time(tl, t.set));
    EXPECT_EQ(timeline_get_time(tl), t.stored) << t.set;
  }
  // A time other than 0 is needed here, so that a refused duration that still reset or rescaled
  // the time would show.
  timeline_set_time(tl, 5);
  // NaN compares false with everything, so a plain test for "at most 0" would let it through; it
  // has its own place in this list. Zero is refused with either sign.
  for (const double refused : { 0.0, -1.0, double(NAN), -0.0 })
  {
    EXPECT_FALSE(timeline_set_duration(tl, refused)) << refused;
    EXPECT_EQ(timeline_get_duration(tl), 10);
    EXPECT_EQ(timeline_get_time(tl), 5);
  }
  // Shortening the timeline below the current time pulls the time along: 5 becomes 2, the new end.
  EXPECT_TRUE(timeline_set_duration(tl, 2));
  EXPECT_EQ(timeline_get_time(tl), 2);
  EXPECT_EQ(timeline_get_duration(nullptr), 0);
  EXPECT_EQ(timeline_get_time(nullptr), 0);
  EXPECT_EQ(timeline_get_count(nullptr), 0);
}

// Speed is in keyframes per second: rise covers 10 keyframes in 10 seconds, so it reads 1
// throughout. The times 9.989 and 9.995 lie on either side of the point 10 ms before the end.
TEST(Timeline, SpeedAtTheCurrentTime)
{
  Timeline tl(rise);
  timeline_set_duration(tl, 10);
  // Near the end and at it, the last 10 ms: a steady zoom reads steady to
  // its last frame.
  const struct
  {
    double time, speed;
  } cases[] = { { 0, 1 }, { 2.5, 1 }, { 9.989, 1 }, { 9.995, 1 }, { 10, 1 } };
  for (const auto &c : cases)
  {
    timeline_set_time(tl, c.time);
    EXPECT_NEAR(timeline_get_speed(tl), c.speed, 1e-9) << c.time;
  }
  timeline_set_time(tl, 2.5);
  char line[64];
  // One keyframe per second is one doubling per second, so multiplying by log10(2) gives powers of
  // ten per second: 0.301.
  std::snprintf(line, sizeof(line), "%.3f", timeline_get_speed(tl) * std::log10(2.0));
  EXPECT_STREQ(line, "0.301");
  // The time of a new timeline is 0, inside a segment that holds its value, so the speed is 0
  // although the next waypoint is deeper.
  Timeline held({ { 0, 4, S }, { 1, 10, C } });
  EXPECT_EQ(timeline_get_speed(held), 0);
  EXPECT_EQ(timeline_get_speed(nullptr), 0);
}

TEST(Timeline, InsertRemoveClearReset)
{
  Timeline tl({ { 0, 0, C }, { 0.5, 1, C }, { 1, 0, C } });
  // A waypoint inserted at a fraction already taken goes after the one that is there and does not
  // replace it: { 0.5, 1 } stays ahead of { 0.5, 3 }. The other insertions arrive out of order and
  // are sorted in.
  timeline_insert_timestep(tl, { 0.5, 3, L });
  timeline_insert_timestep(tl, { 0.25, 7, S });
  timeline_insert_timestep(tl, { 1.5, 9, S });   // outside 0 ... 1: accepted
  timeline_insert_timestep(tl, { -0.5, 8, S });
  expect_waypoints(tl, { { -0.5, 8, S }, { 0, 0, C }, { 0.25, 7, S }, { 0.5, 1, C }, { 0.5, 3, L }, { 1, 0, C },
                         { 1.5, 9, S } });
  // Removal goes by fraction, not by index, so this one call takes both waypoints at 0.5.
  timeline_remove_timestep(tl, 0.5);
  timeline_remove_timestep(tl, 0.3);  // nothing there
  expect_waypoints(tl, { { -0.5, 8, S }, { 0, 0, C }, { 0.25, 7, S }, { 1, 0, C }, { 1.5, 9, S } });
  // Waypoints outside 0 ... 1 are accepted in the list but make it invalid, since the first no
  // longer lies at 0 nor the last at 1. Removing the two outsiders makes it valid again.
  EXPECT_FALSE(timeline_is_valid(tl));
  timeline_remove_timestep(tl, -0.5);
  timeline_remove_timestep(tl, 1.5);
  EXPECT_TRUE(timeline_is_valid(tl));
  // Clearing leaves an empty list, which is not a valid timeline; resetting restores the two
  // waypoints that a new one starts with.
  EXPECT_TRUE(timeline_clear(tl));
  EXPECT_EQ(timeline_get_count(tl), 0);
  EXPECT_TRUE(timeline_reset(tl));
  expect_waypoints(tl, { { 0, 0, C }, { 1, 0, C } });
  Timeline fresh;
  expect_waypoints(fresh, { { 0, 0, C }, { 1, 0, C } });
}

// The rows of the Timeline window edit through these: a waypoint changes in
// place, its twin stays, and every edit taken moves the timeline's
// generation, a refused one does not.
TEST(Timeline, SetPhaseAndModeInPlace)
{
  // One timeline serves all rows of both tables, so the edits add up: each expected list contains
  // the changes of the rows before it, and rows cannot be reordered or dropped on their own.
  Timeline tl(twins);
  const struct
  {
    const char *name;
    int ix;
    double phase;
    bool taken;
    std::vector<timestep> after;
  } cases[] = {
    { "phase of a twin", 2, 5, true, { { 0, 0, C }, { 0.5, 2, C }, { 0.5, 5, C }, { 1, 10, C } } },
    { "same phase again", 2, 5, true, { { 0, 0, C }, { 0.5, 2, C }, { 0.5, 5, C }, { 1, 10, C } } },
    { "phase of the last", 3, 33, true, { { 0, 0, C }, { 0.5, 2, C }, { 0.5, 5, C }, { 1, 33, C } } },
    { "phase of the first", 0, -4, true, { { 0, -4, C }, { 0.5, 2, C }, { 0.5, 5, C }, { 1, 33, C } } },
    { "index past the end", 4, 1, false, { { 0, -4, C }, { 0.5, 2, C }, { 0.5, 5, C }, { 1, 33, C } } },
    { "negative index", -1, 1, false, { { 0, -4, C }, { 0.5, 2, C }, { 0.5, 5, C }, { 1, 33, C } } },
  };
  for (const auto &c : cases)
  {
    const long long generation = timeline_get_generation(tl);
    EXPECT_EQ(timeline_set_phase(tl, c.ix, c.phase), c.taken) << c.name;
    // Setting the phase a waypoint already has still counts as an edit and moves the generation;
    // only the two bad indices leave it alone.
    EXPECT_EQ(timeline_get_generation(tl) != generation, c.taken) << c.name;
    expect_waypoints(tl, c.after, c.name);
  }

  const struct
  {
    const char *name;
    int ix;
    // Kept as a plain int so that the rows can carry 3 and -1, which name no mode; the cast
    // happens at the call.
    int mode;
    bool taken;
    interpolation_mode stored;
  } modes[] = {
    { "step", 1, S, true, S },
    { "step again", 1, S, true, S },
    { "linear", 1, L, true, L },
    { "no such mode", 1, 3, false, L },
    { "negative mode", 1, -1, false, L },
    { "index past the end", 4, C, false, L },
  };
  for (const auto &m : modes)
  {
    const long long generation = timeline_get_generation(tl);
    EXPECT_EQ(timeline_set_mode(tl, m.ix, interpolation_mode(m.mode)), m.taken) << m.name;
    EXPECT_EQ(timeline_get_generation(tl) != generation, m.taken) << m.name;
    // Reads waypoint 1 whatever index the row used, so the last row checks that a call with index
    // 4 left the earlier linear mode in place.
    EXPECT_EQ(timeline_get_timestep(tl, 1).mode, m.stored) << m.name;
    EXPECT_EQ(timeline_get_timestep(tl, 2).mode, C) << m.name << ": the twin stays";
  }

  // A depth that is not a number is kept as it comes.
  EXPECT_TRUE(timeline_set_phase(tl, 2, NAN));
  // NaN does not compare equal to itself, so this cannot be an ordinary equality check on the
  // list.
  EXPECT_TRUE(std::isnan(timeline_get_timestep(tl, 2).phase));
  EXPECT_TRUE(timeline_set_phase(tl, 2, NAN));
  EXPECT_FALSE(timeline_set_phase(nullptr, 0, 1));
  EXPECT_FALSE(timeline_set_mode(nullptr, 0, C));
}

// Depths stay within 2^30 keyframes: the drawing and the keyframe window
// count keyframes in an int. A deeper one is refused with a message by
// both setters, and the list stays as it was.
TEST(Timeline, DepthsBeyondTwoToTheThirtyAreRefused)
{
  Timeline tl({ { 0, 0, C }, { 1, 5, C } });
  const double limit = 1073741824.0;
  EXPECT_EQ(timeline_depth_limit, limit);
  // limit + 1 is exact in a double, so the first two values are just past the limit on either
  // side. 2147483648 is the first whole number beyond a 32-bit int, and HUGE_VAL is infinity.
  for (const double depth : { limit + 1, -limit - 1, 2147483648.0, 1e300, HUGE_VAL, -HUGE_VAL })
  {
    SCOPED_TRACE(depth);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(timeline_insert_timestep(tl, { 0.5, depth, L }));
    EXPECT_FALSE(timeline_set_phase(tl, 1, depth));
    const std::string err = testing::internal::GetCapturedStderr();
    // Two line ends mean one message from each setter; a setter that refused silently would leave
    // a count of 1.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(err.rfind("pelmora: error: zoom depth ", 0), 0u) << err;
    EXPECT_NE(err.find(" refused: depths lie within 1073741824 keyframes of 0\n"), std::string::npos) << err;
    expect_waypoints(tl, { { 0, 0, C }, { 1, 5, C } });
  }
  // The limit itself is allowed, with either sign. This insertion lands between the two waypoints,
  // so the last one moves from index 1 to index 2, which the next call uses.
  EXPECT_TRUE(timeline_insert_timestep(tl, { 0.5, -limit, L }));
  EXPECT_TRUE(timeline_set_phase(tl, 2, limit));
  expect_waypoints(tl, { { 0, 0, C }, { 0.5, -limit, L }, { 1, limit, C } });
}

TEST(Timeline, Validity)
{
  // Valid means that the first waypoint lies exactly at 0 and the last exactly at 1, which takes
  // at least two of them. Nearly there, as 0.001 or 0.999, is not enough, while a twin at the end
  // and a negative zero at the start are fine.
  const struct
  {
    std::vector<timestep> steps;
    bool valid;
  } cases[] = {
    { { { 0, 0, C }, { 1, 0, C } }, true },
    { { { 0, 0, C }, { 0.5, 0, S }, { 1, 0, C } }, true },
    { { { 0, 0, C }, { 1, 0, C }, { 1, 3, C } }, true },
    { { { 0, 0, C } }, false },
    { { { 1, 0, C } }, false },
    { {}, false },
    { { { 0.001, 0, C }, { 1, 0, C } }, false },
    { { { 0, 0, C }, { 0.999, 0, C } }, false },
    { { { -0.0, 0, C }, { 1, 0, C } }, true },
  };
  for (const auto &c : cases)
  {
    Timeline tl(c.steps);
    EXPECT_EQ(timeline_is_valid(tl), c.valid) << describe(c.steps);
  }
  EXPECT_FALSE(timeline_is_valid(nullptr));
  // The CSV files use these same words in their third column, so changing one would also change
  // the file format.
  EXPECT_STREQ(interpolation_mode_string[interpolation_step], "Step");
  EXPECT_STREQ(interpolation_mode_string[interpolation_linear], "Linear");
  EXPECT_STREQ(interpolation_mode_string[interpolation_cubic], "Cubic");
}

// A caller's broken index is told and answered with a harmless step; the
// program goes on.
TEST(Timeline, WaypointIndexOutOfRangeIsToldNotFatal)
{
  // A new timeline has two waypoints, indices 0 and 1, so 2 is the first index past the end.
  Timeline tl;
  for (int ix : { 2, -1 })
  {
    testing::internal::CaptureStderr();
    const timestep ts = timeline_get_timestep(tl, ix);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pelmora: internal error: waypoint index out of range\n");
    EXPECT_EQ(ts.fraction, 0);
    EXPECT_EQ(ts.phase, 0);
  }
}

// [SECTION] Time formatting

TEST(FormatTime, Fields)
{
  // Milliseconds are rounded, not cut off: 0.0004 gives 0.000 and 0.0005 gives 0.001. Minutes and
  // hours appear only when needed, and fields after the first are padded: 3725.5 is 3600 + 2 * 60
  // + 5.5, shown as 1:02:05.500.
  const struct
  {
    double seconds;
    const char *text;
  } cases[] = {
    { 0, "0.000" },
    { 59.5, "59.500" },
    { 61.25, "1:01.250" },
    { 3725.5, "1:02:05.500" },
    { 36000.001, "10:00:00.001" },
    { 1.5, "1.500" },
    { 600, "10:00.000" },
    { 3600, "1:00:00.000" },
    { 0.0004, "0.000" },
    { 0.0005, "0.001" },
    // Rounding up to a whole second carries instead of showing 1000 ms.
    { 59.9996, "1:00.000" },
    { 3599.9999, "1:00:00.000" },
    { 9.9999, "10.000" },
    { -1.5, "-1.500" },
    { NAN, "0.000" },
  };
  for (const auto &c : cases)
    EXPECT_EQ(format_time(c.seconds), c.text) << c.seconds;
  time_fields fields;
  seconds_to_timespec(3725.5, fields);
  EXPECT_EQ(fields.hours, 1);
  EXPECT_EQ(fields.minutes, 2);
  EXPECT_EQ(fields.seconds, 5);
  EXPECT_EQ(fields.milliseconds, 500);
  EXPECT_EQ(format_timespec({ 0, 0, 7, 5 }), "7.005");
  // No 64-bit count could hold this many hours, so the test asks only that some text comes back.
  EXPECT_FALSE(format_time(1e300).empty());
}

// [SECTION] CSV exchange

namespace
{

// Gives each CSV test its own scratch directory, made before the test body and removed after it,
// so files written under the same name in different tests cannot meet.
class Csv : public ::testing::Test
{
protected:
  fs::path root;

  void SetUp() override
  {
    root = scratch_dir_make("pelmora-timeline");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to write
    // below an empty path.
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override { scratch_dir_remove(root); }

  // Returns the full path so that a test can write a file and hand it to the import in one
  // expression. A name used again, as in the table loops, replaces the file of the row before.
  fs::path write(const std::string &name, const std::string &content)
  {
    const fs::path file = root / name;
    write_file(file, content);
    return file;
  }

  static std::string read(const fs::path &file) { return read_file(file); }
};

// -3.7 and 0.1 have no exact binary form, so they show the rounding to single precision in a round
// trip; the fractions and the other depths come back exactly.
const std::vector<timestep> sample = { { 0, 0, C }, { 0.125, -3.7, S }, { 0.5, 12.25, C }, { 0.75, 0.1, L },
                                       { 1, 31, C } };

} // namespace

TEST_F(Csv, WaypointExportText)
{
  Timeline tl({ { 0, 0, S }, { 0.5, 12.25, C }, { 1, -3.5, L } });
  // Rows end in CR LF and numbers carry six decimals. Leaving out the header drops the first line
  // and nothing else.
  EXPECT_EQ(timeline_csv_text(tl, false, false, 60),
            "Fraction,Z,Interpolation\r\n0.000000,0.000000,Step\r\n0.500000,12.250000,Cubic\r\n"
            "1.000000,-3.500000,Linear\r\n");
  EXPECT_EQ(timeline_csv_text(tl, false, true, 60),
            "0.000000,0.000000,Step\r\n0.500000,12.250000,Cubic\r\n1.000000,-3.500000,Linear\r\n");
}

TEST_F(Csv, InterpolatedExportHasOneRowPerFrame)
{
  Timeline tl(knee);
  // 2 seconds at 25 frames per second make 50 frames, numbered 0 to 49. Frame k is sampled at
  // fraction k / 50, so the last row stands at 0.98 and the waypoint at 1 gets no row. At 0.4
  // frames per second only 0.8 of a frame fits, hence the bare header.
  ASSERT_TRUE(timeline_set_duration(tl, 2));
  const std::string text = timeline_csv_text(tl, true, false, 25);
  std::istringstream in(text);
  std::string line;
  // Splitting at LF leaves the CR at the end of each line, so the expected texts carry it too.
  ASSERT_TRUE(std::getline(in, line, '\n'));
  EXPECT_EQ(line, "Frame,Z\r");
  int frame = 0;
  while (std::getline(in, line, '\n'))
  {
    ASSERT_EQ(line.back(), '\r');
    char expected[64];
    std::snprintf(expected, sizeof(expected), "%d,%.6f\r", frame, timeline_interpolate(tl, frame / 50.0).phase);
    EXPECT_EQ(line, expected);
    ++frame;
  }
  EXPECT_EQ(frame, 50);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  const std::string headerless = timeline_csv_text(tl, true, true, 25);
  EXPECT_EQ(headerless.substr(0, 11), "0,0.000000\r");
  EXPECT_EQ(text, "Frame,Z\r\n" + headerless);
  // Frame rates that give no frames give only the header.
  for (const double fps : { 0.0, -25.0, double(NAN), 0.4 })
    EXPECT_EQ(timeline_csv_text(tl, true, false, fps), "Frame,Z\r\n") << fps;
}

TEST_F(Csv, RoundTripsToSinglePrecision)
{
  for (const bool headerless : { false, true })
  {
    Timeline source(sample);
    const fs::path file = root / (headerless ? "headerless.csv" : "headered.csv");
    std::string error;
    ASSERT_TRUE(timeline_export_csv(source, file, false, headerless, 60, error)) << error;
    Timeline target;
    ASSERT_TRUE(timeline_import_csv(target, file, headerless, error)) << error;
    ASSERT_EQ(timeline_get_count(target), int(sample.size()));
    for (int i = 0; i < int(sample.size()); ++i)
    {
      const timestep got = timeline_get_timestep(target, i);
      // Import parses numbers as float, so the expected value is the original rounded to float and
      // widened again. Six decimals are enough for these values to reach the same float.
      EXPECT_EQ(got.fraction, double(float(sample[i].fraction))) << i;
      EXPECT_EQ(got.phase, double(float(sample[i].phase))) << i;
      EXPECT_EQ(got.mode, sample[i].mode) << i;
    }
    // Importing with the other header setting fails and changes nothing.
    EXPECT_FALSE(timeline_import_csv(target, file, !headerless, error));
    // The two mismatches fail at different stages: a first data row is not the expected header,
    // while a header read as data fails when "Fraction" is parsed as a number.
    EXPECT_EQ(error, headerless ? "invalid data" : "stof");
    EXPECT_EQ(timeline_get_count(target), int(sample.size()));
  }
}

TEST_F(Csv, ImportsFilesOfOtherPrograms)
{
  // Numbers are read as std::stof reads them: leading blanks are skipped and text after the number
  // is ignored, so "  0.5abc" is 0.5 and "0x" is 0. Rows are sorted by fraction, with equal
  // fractions kept in file order. 1.000000001 becomes exactly 1 as a float, so it passes as the
  // last waypoint.
  const struct
  {
    const char *name;
    std::string text;
    bool headerless;
    std::vector<timestep> expected;
  } cases[] = {
    { "lines in any order", "Fraction,Z,Interpolation\r\n1,5,Linear\r\n0,0,Step\r\n", false,
      { { 0, 0, S }, { 1, 5, L } } },
    { "LF", "Fraction,Z,Interpolation\n0,0,Step\n0.5,2,Cubic\n1,5,Linear\n", false,
      { { 0, 0, S }, { 0.5, 2, C }, { 1, 5, L } } },
    { "CR", "Fraction,Z,Interpolation\r0,0,Step\r1,5,Linear\r", false, { { 0, 0, S }, { 1, 5, L } } },
    { "no final line end", "0,0,Step\r\n1,5,Linear", true, { { 0, 0, S }, { 1, 5, L } } },
    { "blank lines", "\r\n0,0,Step\r\n\r\n\n1,5,Linear\r\n\r\n", true, { { 0, 0, S }, { 1, 5, L } } },
    { "byte order mark", "\xEF\xBB\xBF" "Fraction,Z,Interpolation\n0,0,Step\n1,5,Linear\n", false,
      { { 0, 0, S }, { 1, 5, L } } },
    { "number prefixes", "0,  0.5abc,Step\n\t1e0x,+2.5e1,Cubic\n", true, { { 0, 0.5, S }, { 1, 25, C } } },
    { "single precision", "0,0.1,Step\n1,1.000000001,Step\n", true,
      { { 0, double(0.1f), S }, { 1, 1, S } } },
    { "equal fractions keep line order", "0,0,Step\n0.5,1,Cubic\n1,9,Cubic\n0.5,2,Linear\n0.5,3,Step\n", true,
      { { 0, 0, S }, { 0.5, 1, C }, { 0.5, 2, L }, { 0.5, 3, S }, { 1, 9, C } } },
    { "negative zero", "-0,0,Step\n1,5,Linear\n", true, { { -0.0, 0, S }, { 1, 5, L } } },
    { "hexadecimal", "0x0,0x1p3,Cubic\n0x1p0,0x,Cubic\n", true, { { 0, 8, C }, { 1, 0, C } } },
  };
  for (const auto &c : cases)
  {
    Timeline tl;
    std::string error;
    const fs::path file = write("other.csv", c.text);
    EXPECT_TRUE(timeline_import_csv(tl, file, c.headerless, error)) << c.name << ": " << error;
    expect_waypoints(tl, c.expected, c.name);
  }
}

TEST_F(Csv, BadFilesLeaveTheWaypointsAlone)
{
  const std::string header = "Fraction,Z,Interpolation\r\n";
  // A proper last waypoint, added to most rows so that the fault named in the row is the only
  // thing wrong with the file.
  const std::string good_end = "1,5,Cubic\r\n";
  const struct
  {
    const char *name;
    std::string text;
    bool headerless;
    // "stof" marks a field that does not parse or does not fit a float, such as 1e40 or 1e-50.
    // "nan" and "inf" do parse, so they are turned away by a later check and give "invalid data",
    // as do faults in the layout, the mode or the range of fractions.
    const char *message;
  } cases[] = {
    { "empty file", "", false, "invalid data" },
    { "empty headerless file", "", true, "invalid data" },
    { "only a header", header, false, "invalid data" },
    { "wrong header", "Fraction,Z\r\n0,0,Step\r\n" + good_end, false, "invalid data" },
    { "header with blanks", "Fraction, Z, Interpolation\r\n0,0,Step\r\n" + good_end, false, "invalid data" },
    { "header read as data", header + "0,0,Step\r\n" + good_end, true, "stof" },
    { "no comma", header + "0\r\n" + good_end, false, "invalid data" },
    { "one comma", header + "0,0\r\n" + good_end, false, "invalid data" },
    { "unknown mode", header + "0,0,Smooth\r\n" + good_end, false, "invalid data" },
    { "mode in lower case", header + "0,0,cubic\r\n" + good_end, false, "invalid data" },
    { "mode with a blank", header + "0,0,Cubic \r\n" + good_end, false, "invalid data" },
    { "fourth field", header + "0,0,Cubic,1\r\n" + good_end, false, "invalid data" },
    { "fraction too large", header + "0,0,Step\r\n1e40,1,Cubic\r\n" + good_end, false, "stof" },
    { "phase too large", header + "0,1e40,Step\r\n" + good_end, false, "stof" },
    { "phase too small", header + "0,1e-50,Step\r\n" + good_end, false, "stof" },
    { "fraction not a number", header + "abc,0,Step\r\n" + good_end, false, "stof" },
    { "phase missing", header + "0,,Step\r\n" + good_end, false, "stof" },
    { "doubled sign", header + "0,+-1,Step\r\n" + good_end, false, "stof" },
    { "nan fraction", header + "0,0,Step\r\nnan,3,Cubic\r\n" + good_end, false, "invalid data" },
    { "infinite fraction", header + "0,0,Step\r\ninf,3,Cubic\r\n" + good_end, false, "invalid data" },
    { "nan phase", header + "0,nan,Step\r\n" + good_end, false, "invalid data" },
    { "infinite phase", header + "0,-infinity,Step\r\n" + good_end, false, "invalid data" },
    { "one waypoint", header + "0,0,Step\r\n", false, "invalid data" },
    { "first not at 0", header + "0.01,0,Step\r\n" + good_end, false, "invalid data" },
    { "last not at 1", header + "0,0,Step\r\n0.99,5,Cubic\r\n", false, "invalid data" },
    { "beyond 1", header + "0,0,Step\r\n" + good_end + "1.5,3,Cubic\r\n", false, "invalid data" },
    { "interpolated export", "Frame,Z\r\n0,0.000000\r\n1,0.500000\r\n", false, "invalid data" },
    { "headerless interpolated export", "0,0.000000\r\n1,0.500000\r\n", true, "invalid data" },
  };
  for (const auto &c : cases)
  {
    Timeline tl(sample);
    const std::vector<timestep> before = waypoints(tl);
    std::string error;
    const fs::path file = write("bad.csv", c.text);
    EXPECT_FALSE(timeline_import_csv(tl, file, c.headerless, error)) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
    expect_waypoints(tl, before, c.name);
    EXPECT_TRUE(timeline_is_valid(tl)) << c.name;
  }
  // A path that does not exist and a directory get the same message as a malformed file.
  for (const fs::path &unreadable : { root / "missing.csv", root })
  {
    Timeline tl(sample);
    std::string error;
    EXPECT_FALSE(timeline_import_csv(tl, unreadable, false, error)) << unreadable;
    EXPECT_EQ(error, "invalid data");
    expect_waypoints(tl, sample, unreadable.string());
  }
}

// Depths beyond 2^30 keyframes would overflow the int the drawing counts
// keyframes in: the line names them; a pipe is never opened.
TEST_F(Csv, DepthsBeyondTheLimitAndPipesAreRefused)
{
  const std::string header = "Fraction,Z,Interpolation\r\n";
  const struct
  {
    const char *name;
    // Depths are checked after the rounding to float. Near 2^30 floats lie 128 apart, so
    // -1073741952 is the first one past the limit; -1073741825 would round to the limit itself and
    // pass.
    std::string text;
    const char *message;
  } cases[] = {
    { "deep", header + "0,0,Step\r\n0.5,2147483648,Cubic\r\n1,1,Cubic\r\n",
      "invalid data: line 3: depth 2.14748e+09 is beyond 1073741824 keyframes" },
    { "shallow", header + "0,-1073741952,Step\r\n1,1,Cubic\r\n",
      "invalid data: line 2: depth -1.07374e+09 is beyond 1073741824 keyframes" },
  };
  for (const auto &c : cases)
  {
    Timeline tl(sample);
    std::string error;
    EXPECT_FALSE(timeline_import_csv(tl, write(std::string(c.name) + ".csv", c.text), false, error)) << c.name;
    EXPECT_EQ(error, c.message);
    expect_waypoints(tl, sample, c.name);
  }
  // Exactly at the limit is a depth like any other.
  Timeline tl(sample);
  std::string error;
  EXPECT_TRUE(timeline_import_csv(tl, write("edge.csv", header + "0,-1073741824,Step\r\n1,1073741824,Cubic\r\n"),
                                  false, error))
    << error;
  const fs::path pipe = root / "pipe.csv";
  // Nothing writes to this pipe, so an ordinary open for reading would block and the test would
  // hang instead of failing.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  Timeline piped(sample);
  EXPECT_FALSE(timeline_import_csv(piped, pipe, false, error));
  EXPECT_EQ(error, "'" + pipe.string() + "' is not a regular file");
  expect_waypoints(piped, sample);
}

TEST_F(Csv, ImportedTwinsAreKeptAndInterpolateFinitely)
{
  Timeline tl;
  std::string error;
  ASSERT_TRUE(timeline_import_csv(tl, write("twins.csv", "0,0,Cubic\n0.5,2,Cubic\n0.5,4,Cubic\n1,10,Cubic\n"),
                                  true, error))
    << error;
  // File order decides which twin comes first, and with it the curve: the segment after them
  // starts from 4, so at 0.75 it passes 7 - 0.75 = 6.25, as in the table of known curves.
  expect_waypoints(tl, twins);
  EXPECT_NEAR(timeline_interpolate(tl, 0.75).phase, 6.25, 1e-12);
}

TEST_F(Csv, ExportFailuresAreReportedAndLoseNothing)
{
  Timeline tl(sample);
  std::string error;
  // A missing parent directory is an error; the export does not create it.
  EXPECT_FALSE(timeline_export_csv(tl, root / "no-such-dir" / "out.csv", false, false, 60, error));
  EXPECT_NE(error.find("no-such-dir"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(root / "no-such-dir"));

  fs::create_directory(root / "a-directory");
  // Emptied so that the check below sees the message of the second export, not one left from the
  // first.
  error.clear();
  EXPECT_FALSE(timeline_export_csv(tl, root / "a-directory", false, false, 60, error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(fs::is_directory(root / "a-directory"));

  // An existing file is replaced whole, and nothing is left beside it.
  const fs::path file = write("existing.csv", "old contents that are longer than the new ones\r\n"
                                              "old contents that are longer than the new ones\r\n"
                                              "old contents that are longer than the new ones\r\n"
                                              "old contents that are longer than the new ones\r\n");
  Timeline small;
  ASSERT_TRUE(timeline_export_csv(small, file, false, true, 60, error)) << error;
  EXPECT_EQ(read(file), "0.000000,0.000000,Cubic\r\n1.000000,0.000000,Cubic\r\n");
  // Counts regular files only, since a-directory also lies in root. A temporary file left behind
  // by the export would make it 2.
  int entries = 0;
  for (const auto &entry : fs::directory_iterator(root))
    entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST_F(Csv, NumbersStayInTheCFormatUnderAnyLocale)
{
  // A German locale made for the test: decimal comma for the C library.
  const fs::path locales = root / "locales";
  fs::create_directory(locales);
  const run_result made = run_program({ "localedef", "-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.UTF-8").string() });
  ASSERT_EQ(made.status, 0) << made.err;
  // The C library looks for locales in this directory, so the test does not depend on which ones
  // the machine has installed.
  setenv("LOCPATH", locales.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof(probe), "%.1f", 1.5);
  // Proves that the decimal comma is really in force; without it the checks below could pass
  // without testing anything.
  ASSERT_STREQ(probe, "1,5");
  // And one with a decimal comma for the C++ streams.
  struct comma : std::numpunct<char>
  {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Groups digits by three, so a stream using this locale would print 1234 as 1.234.
    std::string do_grouping() const override { return "\3"; }
  };
  // The new locale takes ownership of the facet, so nothing here deletes it. The previous global
  // locale is kept for putting back.
  const std::locale old = std::locale::global(std::locale(std::locale::classic(), new comma));

  Timeline tl({ { 0, 0, C }, { 0.5, 1234.5, L }, { 1, 10, C } });
  timeline_set_duration(tl, 1);
  const std::string text = timeline_csv_text(tl, false, false, 60);
  // 2000 rows in one second take the frame numbers past 999, where digit grouping would show; the
  // check below looks for a plain 1234 at the start of a row.
  const std::string interpolated = timeline_csv_text(tl, true, true, 2000);
  const fs::path file = root / "locale.csv";
  std::string error;
  const bool exported = timeline_export_csv(tl, file, false, false, 60, error);
  Timeline back;
  const bool imported = timeline_import_csv(back, file, false, error);

  // Both locales and the environment are put back before the results are compared, because they
  // belong to the whole process and would reach the tests that run later.
  std::locale::global(old);
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");

  EXPECT_EQ(text, "Fraction,Z,Interpolation\r\n0.000000,0.000000,Cubic\r\n0.500000,1234.500000,Linear\r\n"
                  "1.000000,10.000000,Cubic\r\n");
  EXPECT_NE(interpolated.find("\r\n1234,"), std::string::npos);
  EXPECT_TRUE(exported);
  EXPECT_TRUE(imported) << error;
  expect_waypoints(back, { { 0, 0, C }, { 0.5, 1234.5, L }, { 1, 10, C } });
}

// The centre of a view reads keyframes down to half its diagonal below the
// depth shown: 28 strips at 640x360 leave about 19.5 doublings.
TEST(Timeline, KeyframeDepthLimit)
{
  // The limit is the strip count less log2 of half the diagonal. For 640x360 half the diagonal is
  // about 367 pixels, or 8.52 doublings, which leaves 19.48 of 28. A 2x0 view has half a diagonal
  // of 1 and loses nothing; with all zeros the logarithm would be minus infinity, yet the answer
  // must be 0.
  const struct
  {
    int count, width, height;
    double limit;
  } cases[] = {
    { 28, 640, 360, 28 - std::log2(std::hypot(640.0, 360.0) / 2) },
    { 28, 1920, 1080, 28 - std::log2(std::hypot(1920.0, 1080.0) / 2) },
    { 10, 2, 0, 10 },
    { 0, 0, 0, 0 },
  };
  for (const auto &c : cases)
    EXPECT_NEAR(timeline_keyframe_depth_limit(c.count, c.width, c.height), c.limit, 1e-12)
      << c.count << " " << c.width << "x" << c.height;
  // The table repeats the formula, so this line also holds the result against a number written
  // out.
  EXPECT_NEAR(timeline_keyframe_depth_limit(28, 640, 360), 19.48, 0.01);
}

// The warning names the limit and the deepest waypoint, only past the limit.
TEST(Timeline, DepthWarningPastTheKeyframesOfTheCentre)
{
  timeline *tl = timeline_new();
  // A new timeline already holds two waypoints; they are cleared so that only the three below
  // count.
  timeline_clear(tl);
  timeline_insert_timestep(tl, { 0, 0, interpolation_linear });
  // The deepest waypoint stands in the middle, so a warning that looked only at the last one would
  // report 21 instead of 22.
  timeline_insert_timestep(tl, { 0.5, 22, interpolation_cubic });
  timeline_insert_timestep(tl, { 1, 21, interpolation_linear });
  const struct
  {
    int width, height;
    const char *warning;
  } cases[] = {
    // 28 strips: 640x360 leaves 19.48 doublings, 1920x1080 only 17.89.
    { 640, 360, "the centre runs out of keyframes past Z = 19.48 (the timeline goes to Z = 22.00)" },
    { 1920, 1080, "the centre runs out of keyframes past Z = 17.89 (the timeline goes to Z = 22.00)" },
    { 16, 9, "" }, // 24.80: the deepest waypoint is within reach
  };
  for (const auto &c : cases)
    EXPECT_EQ(timeline_depth_warning(tl, timeline_keyframe_depth_limit(28, c.width, c.height)), c.warning)
      << c.width << "x" << c.height;
  EXPECT_EQ(timeline_depth_warning(tl, 22), ""); // at the limit is not past it
  EXPECT_EQ(timeline_depth_warning(tl, HUGE_VAL), "");
  EXPECT_EQ(timeline_depth_warning(tl, std::nan("")), "");
  EXPECT_EQ(timeline_depth_warning(nullptr, 0), "");
  // This timeline comes straight from timeline_new, without the fixture's wrapper, so it has to be
  // released here. The checks above do not return early on failure, so this line is still reached.
  timeline_delete(tl);
}
