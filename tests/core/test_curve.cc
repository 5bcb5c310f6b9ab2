// The curve view's pure parts: sampling equals the interpolation at every
// column and the speed equals the speed lines' measure, the mapping between
// pixels and the timeline, the depth range, the handle hit test, snapping and
// where a dragged waypoint may go, moving a waypoint in place, zoom and pan,
// and the label steps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "curve.h"
#include "resource.h"
#include "timeline.h"
#include "timeline_fixture.h"

namespace
{

// The curves are drawn over ten seconds unless a test says otherwise.
constexpr double seconds = 10;

const std::vector<timestep> all_modes = { { 0, 0, S }, { 0.2, 3, L }, { 0.4, 7, C }, { 0.55, 2, C },
                                          { 0.7, 9, S }, { 0.85, 12, C }, { 1, 12.5, L } };

} // namespace

// [SECTION] Sampling

TEST(CurveSample, EqualsTheInterpolationAtEveryColumn)
{
  struct Case
  {
    const char *name;
    std::vector<timestep> steps;
    double start, end;
    int columns;
  };
  const std::vector<Case> cases = {
    { "step", { { 0, 0, S }, { 0.5, 4, S }, { 1, 10, S } }, 0, 1, 1600 },
    { "linear", { { 0, 0, L }, { 0.3, 4, L }, { 1, -2, L } }, 0, 1, 640 },
    { "cubic", { { 0, 0, C }, { 0.25, 1, C }, { 0.5, 8, C }, { 0.75, 7, C }, { 1, 20, C } }, 0, 1, 997 },
    { "every mode", all_modes, 0, 1, 1600 },
    { "every mode, zoomed", all_modes, 0.38, 0.42, 800 },
    { "a sliver at the end", all_modes, 0.999, 1, 50 },
  };
  std::vector<curve_column> out;
  for (const Case &c : cases)
  {
    Timeline tl(c.steps, seconds);
    curve_sample(tl, c.start, c.end, c.columns, 10, out);
    ASSERT_EQ(out.size(), size_t(c.columns)) << c.name;
    for (int i = 0; i < c.columns; ++i)
    {
      const double centre = c.start + (i + 0.5) * (c.end - c.start) / c.columns;
      ASSERT_NEAR(out[i].fraction, centre, 1e-15) << c.name << " column " << i;
      ASSERT_EQ(out[i].phase, timeline_interpolate(tl, out[i].fraction).phase) << c.name << " column " << i;
    }
  }
}

// The speed is what the speed lines show at that time, except across a
// step's jump, which is no speed.
TEST(CurveSample, SpeedIsTheSpeedLinesMeasureAndStepJumpsAreGaps)
{
  Timeline tl(all_modes, 20);
  std::vector<curve_column> out;
  curve_sample(tl, 0, 1, 1600, 20, out);
  int gaps = 0;
  for (const curve_column &c : out)
  {
    timeline_set_time(tl, c.fraction * 20);
    // A jump lies within the next 10 ms after the steps at 0 and 0.7.
    const double h = 0.01 / 20;
    const bool straddles = (c.fraction <= 0.2 && 0.2 < c.fraction + h) || (c.fraction <= 0.85 && 0.85 < c.fraction + h);
    if (straddles)
    {
      EXPECT_TRUE(std::isnan(c.speed)) << c.fraction;
      ++gaps;
    }
    else
      ASSERT_NEAR(c.speed, timeline_get_speed(tl), 1e-9) << c.fraction;
  }
  EXPECT_GE(gaps, 2);

  // A steady rise of 10 keyframes over 10 s is one doubling a second, in
  // the last column too.
  Timeline rise({ { 0, 0, L }, { 1, 10, L } }, seconds);
  curve_sample(rise, 0, 1, 1000, 10, out);
  for (const curve_column &c : out)
    EXPECT_NEAR(c.speed, 1.0, 1e-9);
  // No duration, no speed; no columns, nothing.
  curve_sample(rise, 0, 1, 10, 0, out);
  EXPECT_TRUE(std::isnan(out[3].speed));
  curve_sample(rise, 0, 1, 0, 10, out);
  EXPECT_TRUE(out.empty());
}

TEST(CurveView, MapsBothWaysAndDepthGrowsUpwards)
{
  const curve_view v = { 0.25, 0.75, -2, 18, 100, 40, 800, 200 };
  EXPECT_DOUBLE_EQ(curve_x(v, 0.25), 100);
  EXPECT_DOUBLE_EQ(curve_x(v, 0.75), 900);
  EXPECT_DOUBLE_EQ(curve_y(v, 18), 40);
  EXPECT_DOUBLE_EQ(curve_y(v, -2), 240);
  EXPECT_LT(curve_y(v, 10), curve_y(v, 5));
  for (const double x : { 100.0, 345.5, 900.0 })
    EXPECT_NEAR(curve_x(v, curve_fraction_at(v, x)), x, 1e-9);
  for (const double y : { 40.0, 123.25, 240.0 })
    EXPECT_NEAR(curve_y(v, curve_phase_at(v, y)), y, 1e-9);
}

TEST(CurveView, DepthRangeCoversWaypointsAndBulges)
{
  // The cubic segment before a falling line arrives going down, so it
  // rises past its end first.
  Timeline bulge({ { 0, 0, S }, { 0.5, 0, C }, { 0.6, 10, L }, { 1, 0, C } }, seconds);
  const curve_range r = curve_phase_range(bulge, 400);
  EXPECT_EQ(r.lo, 0);
  EXPECT_GT(r.hi, 10.04);
  Timeline flat({ { 0, 3, C }, { 1, 3, C } }, seconds);
  EXPECT_NEAR(curve_phase_range(flat, 100).lo, 3, 1e-12);
  EXPECT_NEAR(curve_phase_range(flat, 100).hi, 3, 1e-12);
  Timeline nothing({ { 0, NAN, C }, { 1, NAN, C } }, seconds);
  EXPECT_EQ(curve_phase_range(nothing, 100).lo, 0);
  EXPECT_EQ(curve_phase_range(nothing, 100).hi, 0);
}

// [SECTION] Handles

TEST(CurveHandles, HitTestFindsTheNearestWithinTheRadius)
{
  // 1000 pixels for the whole video, 100 for ten keyframes.
  const curve_view v = { 0, 1, 0, 10, 0, 0, 1000, 100 };
  Timeline tl({ { 0, 0, C }, { 0.5, 5, L }, { 0.505, 5, C }, { 0.8, 2, S }, { 1, 10, C } }, seconds);
  struct Case
  {
    double x, y;
    int expected;
  };
  const Case cases[] = {
    { 0, 100, 0 },      // the first, on its handle
    { 499, 51, 1 },     // nearer to 0.5 than to 0.505
    { 504, 50, 2 },     // nearer to 0.505
    { 502.5, 50, 2 },   // as near to both: the later, drawn on top
    { 800, 88, 3 },     // 8 pixels below the handle at depth 2
    { 800, 89, -1 },    // 9 pixels: outside
    { 650, 50, -1 },    // nothing near
    { 1000, 0, 4 },     // the last
  };
  for (const Case &c : cases)
    EXPECT_EQ(curve_hit_handle(tl, v, c.x, c.y, 8), c.expected) << c.x << ", " << c.y;
  // Zoomed in on 0.4 ... 0.6, the handle at 0.8 is far out of view.
  const curve_view zoomed = { 0.4, 0.6, 0, 10, 0, 0, 1000, 100 };
  EXPECT_EQ(curve_hit_handle(tl, zoomed, 500, 50, 8), 1);
  EXPECT_EQ(curve_hit_handle(tl, zoomed, 525, 50, 8), 2);
  EXPECT_EQ(curve_hit_handle(tl, zoomed, 999, 80, 8), -1);
  EXPECT_EQ(curve_waypoint_from(tl, 0.5), 1);
  EXPECT_EQ(curve_waypoint_from(tl, 0.501), 2);
  EXPECT_EQ(curve_waypoint_from(tl, 1.5), 5);
}

TEST(CurveHandles, SnapToTheNearestFrame)
{
  struct Case
  {
    double fraction, duration, fps, expected;
  };
  const Case cases[] = {
    { 0.5, 10, 25, 0.5 },
    { 0.5013, 10, 25, 0.5 },          // 5.013 s: frame 125
    { 0.5021, 10, 25, 126.0 / 250 },  // 5.021 s: frame 126
    { 1.2, 10, 25, 1 },               // never past the end
    { -0.1, 10, 25, 0 },
    { 0.3333, 3, 0, 0.3333 },         // no frame rate: unchanged
    { 0.3333, 0, 25, 0.3333 },
  };
  for (const Case &c : cases)
    EXPECT_DOUBLE_EQ(curve_snap_to_frame(c.fraction, c.duration, c.fps), c.expected) << c.fraction;
}

TEST(CurveHandles, DraggedWaypointsKeepTheirOrderAndTheEndsTheirTime)
{
  Timeline tl({ { 0, 0, C }, { 0.3, 2, C }, { 0.5, 4, L }, { 0.5, 5, L }, { 1, 10, C } }, seconds);
  // The ends keep their fraction wherever they are dragged.
  EXPECT_EQ(curve_drag_fraction(tl, 0, 0.2, 10, 0), 0);
  EXPECT_EQ(curve_drag_fraction(tl, 4, 0.7, 10, 25), 1);
  // Between the neighbours freely, and strictly inside them.
  EXPECT_EQ(curve_drag_fraction(tl, 1, 0.37, 10, 0), 0.37);
  EXPECT_EQ(curve_drag_fraction(tl, 1, 0.9, 10, 0), std::nextafter(0.5, 0.0));
  EXPECT_EQ(curve_drag_fraction(tl, 1, -3, 10, 0), std::nextafter(0.0, 1.0));
  EXPECT_EQ(curve_drag_fraction(tl, 1, NAN, 10, 0), 0.3);
  // Snapped: the nearest frame of 10 s at 25 fps, and the frame next to a
  // neighbour instead of the neighbour's own.
  EXPECT_DOUBLE_EQ(curve_drag_fraction(tl, 1, 0.3713, 10, 25), 93.0 / 250);
  EXPECT_DOUBLE_EQ(curve_drag_fraction(tl, 1, 0.6, 10, 25), 124.0 / 250);
  EXPECT_DOUBLE_EQ(curve_drag_fraction(tl, 1, 0.0001, 10, 25), 1.0 / 250);
  // Twins from a file come apart, each on its own side.
  EXPECT_EQ(curve_drag_fraction(tl, 2, 0.4, 10, 0), 0.4);
  EXPECT_EQ(curve_drag_fraction(tl, 3, 0.4, 10, 0), std::nextafter(0.5, 1.0));
  // With no frame between its neighbours a snapped waypoint stays.
  Timeline close({ { 0, 0, C }, { 0.501, 2, C }, { 0.5015, 3, C }, { 0.502, 4, C }, { 1, 10, C } }, seconds);
  EXPECT_EQ(curve_drag_fraction(close, 2, 0.6, 10, 25), 0.5015);
  EXPECT_EQ(curve_drag_fraction(close, 2, 0.50175, 10, 0), 0.50175);
  EXPECT_TRUE(std::isnan(curve_drag_fraction(close, 7, 0.6, 10, 25)));
}

TEST(CurveHandles, SetFractionMovesAWaypointInPlace)
{
  Timeline tl({ { 0, 0, C }, { 0.3, 2, S }, { 0.5, 4, L }, { 1, 10, C } }, seconds);
  struct Case
  {
    int ix;
    double fraction;
    bool taken;
  };
  const Case cases[] = {
    { 1, 0.4, true },  { 1, 0.5, false }, { 1, 0.0, false }, { 1, NAN, false }, { 2, 0.45, true },
    { 0, 0.1, false }, { 0, 0.0, true },  { 3, 0.9, false }, { 3, 1.0, true },  { 4, 0.5, false },
    { -1, 0.5, false },
  };
  for (const Case &c : cases)
  {
    const std::vector<timestep> before = waypoints(tl);
    EXPECT_EQ(timeline_set_fraction(tl, c.ix, c.fraction), c.taken) << c.ix << " to " << c.fraction;
    const std::vector<timestep> after = waypoints(tl);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i)
    {
      const bool moved = c.taken && int(i) == c.ix;
      EXPECT_EQ(after[i].fraction, moved ? c.fraction : before[i].fraction) << i;
      EXPECT_EQ(after[i].phase, before[i].phase);
      EXPECT_EQ(after[i].mode, before[i].mode);
    }
  }
  EXPECT_TRUE(timeline_is_valid(tl));
}

// [SECTION] Zoom, pan and labels

TEST(CurveZoom, ZoomKeepsTheAnchorAndPanStaysInside)
{
  double a = 0, b = 1;
  curve_zoom(a, b, 0.5, 0.5, 0.01);
  EXPECT_DOUBLE_EQ(a, 0.25);
  EXPECT_DOUBLE_EQ(b, 0.75);
  // The fraction under the mouse stays under it.
  curve_zoom(a, b, 0.3, 0.2, 0.01);
  EXPECT_NEAR((0.3 - a) / (b - a), (0.3 - 0.25) / 0.5, 1e-12);
  EXPECT_NEAR(b - a, 0.1, 1e-15);
  // Never below the smallest span, never past the whole video.
  curve_zoom(a, b, 0.3, 1e-6, 0.01);
  EXPECT_NEAR(b - a, 0.01, 1e-15);
  curve_zoom(a, b, 0.3, 1e6, 0.01);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  // Zooming out near an end moves the view back inside.
  a = 0.9, b = 1;
  curve_zoom(a, b, 0.99, 4, 0.01);
  EXPECT_DOUBLE_EQ(b, 1);
  EXPECT_DOUBLE_EQ(a, 0.6);
  curve_zoom(a, b, 0.5, NAN, 0.01);
  EXPECT_DOUBLE_EQ(a, 0.6);

  a = 0.2, b = 0.4;
  curve_pan(a, b, 0.1);
  EXPECT_DOUBLE_EQ(a, 0.3);
  EXPECT_DOUBLE_EQ(b, 0.5);
  curve_pan(a, b, 5);
  EXPECT_DOUBLE_EQ(b, 1);
  EXPECT_DOUBLE_EQ(a, 0.8);
  curve_pan(a, b, -5);
  EXPECT_DOUBLE_EQ(a, 0);
  EXPECT_NEAR(b, 0.2, 1e-12);
}

TEST(CurveZoom, LabelSteps)
{
  struct Case
  {
    double span, pixels, min_pixels, seconds, step;
  };
  const Case cases[] = {
    { 10, 1000, 90, 1, 1 },         // 0.9 s wanted
    { 600, 1600, 90, 60, 50 },      // 33.75 s wanted: a minute, or 50 for depths
    { 3, 1600, 90, 0.2, 0.2 },      // 0.169 s wanted
    { 0.1, 1600, 90, 0.01, 0.01 },  // 0.0056 s wanted
    { 7200, 500, 90, 1800, 2000 },  // 1296 s wanted
    { 0, 500, 90, 1, 1 },           // nothing shown
  };
  for (const Case &c : cases)
  {
    EXPECT_DOUBLE_EQ(curve_tick_seconds(c.span, c.pixels, c.min_pixels), c.seconds) << c.span;
    EXPECT_DOUBLE_EQ(curve_tick_step(c.span, c.pixels, c.min_pixels), c.step) << c.span;
  }
}

TEST(CurveZoom, TimeLabelsKeepTheDecimalsTheStepNeeds)
{
  struct Case
  {
    double seconds, tick;
    const char *label;
  };
  const Case cases[] = {
    { 4, 1, "4" },        { 62, 15, "1:02" },        { 3725, 300, "1:02:05" },
    { 4.5, 0.5, "4.5" },  { 0.25, 0.05, "0.25" },    { 61.004, 0.002, "1:01.004" },
    { 0, 2, "0" },
  };
  for (const Case &c : cases)
    EXPECT_EQ(curve_time_label(c.seconds, c.tick), c.label) << c.seconds;
}
