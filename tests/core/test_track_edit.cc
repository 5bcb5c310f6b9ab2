// A track's CSV: written and read back to the very same numbers, for a number
// and for a vector; a file that cannot be read named by its line and left
// unread; and the values the Timeline offers a track for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "resource.h"
#include "scratch_dir.h"
#include "track_edit.h"

namespace fs = std::filesystem;

namespace
{

using points = std::vector<track_point>;
// The short names keep each waypoint in the tables below on one line: fraction, values,
// interpolation.
constexpr interpolation_mode S = interpolation_step, L = interpolation_linear, C = interpolation_cubic;

} // namespace

// Each case is exported with a header and again without one, then read back under the same flag.
// The points are compared exactly, so values such as 0.30000000000000004 and 1e-300 must be
// written with enough digits to give the same double back.
TEST(TrackCsv, RoundTripsToTheSameNumbers)
{
  struct round_trip
  {
    const char *what;
    track tr;
    const char *header;
  } cases[] = {
    { "a number", { "angle", { { 0, { 0 }, C }, { 0.1, { -33.333333333333336 }, S }, { 1, { 1e-300 }, L } } },
      "Fraction,Value,Interpolation" },
    // Twins at one time keep their order.
    { "twins", { "angle", { { 0, { 1 }, L }, { 0.5, { 2 }, S }, { 0.5, { 3 }, C }, { 1, { 4 }, L } } },
      "Fraction,Value,Interpolation" },
    { "a colour", { "param.tint", { { 0, { 1, 0.8, 0.6 }, L }, { 2.0 / 3, { 0.1, 0.2, 0.30000000000000004 }, C } } },
      "Fraction,X,Y,Z,Interpolation" },
    { "a vec2", { "param.centre", { { 0.25, { -0.0, 7e12 }, S } } }, "Fraction,X,Y,Interpolation" },
  };
  const fs::path dir = scratch_dir_of_process();
  for (const round_trip &c : cases)
  {
    // The two flags are interpolated and headerless, and the last argument is the frame count,
    // which is 0 here because the waypoints themselves are written.
    const std::string text = track_csv_text(c.tr, false, false, 0);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), c.header) << c.what;
    for (const bool headerless : { false, true })
    {
      // Both angle cases produce the same file name, so the second export has to replace what the
      // first one left.
      const fs::path file = dir / (std::string("track-") + (headerless ? "bare-" : "") + c.tr.key + ".csv");
      std::string error;
      ASSERT_TRUE(track_export_csv(c.tr, file, false, headerless, 0, error)) << c.what << ": " << error;
      // The list starts with a waypoint that is in none of the cases, so a read that appended
      // instead of replacing would fail the comparison.
      points read = { { 0.5, { 9 }, S } };
      // A headerless file does not say what its columns are, so the caller passes the component
      // count: 1 for angle, 3 for the tint, 2 for the centre.
      ASSERT_TRUE(track_read_csv(file, headerless, track_components(c.tr), read, error)) << c.what << ": " << error;
      EXPECT_EQ(read, c.tr.points) << c.what << (headerless ? ", headerless" : "");
    }
  }
}

TEST(TrackCsv, InterpolatedRowsFollowTheFrames)
{
  const track tr = { "angle", { { 0, { 0 }, L }, { 1, { 100 }, L } } };
  // Frame n of 4 is sampled at fraction n / 4, so the last row is frame 3 at 0.75, giving 75; the
  // waypoint at fraction 1 gets no row of its own.
  EXPECT_EQ(track_csv_text(tr, true, false, 4), "Frame,Value\r\n0,0\r\n1,25\r\n2,50\r\n3,75\r\n");
  const track tint = { "param.tint", { { 0, { 0, 1, 2 }, S }, { 1, { 1, 1, 1 }, S } } };
  // Step holds the first waypoint until the next is reached, so frame 1 of 2, at fraction 0.5,
  // still has 0,1,2.
  EXPECT_EQ(track_csv_text(tint, true, true, 2), "0,0,1,2\r\n1,0,1,2\r\n");
}

TEST(TrackCsv, ABadLineIsNamedAndNothingIsRead)
{
  struct bad
  {
    const char *text;
    int components;
    const char *error;
  } cases[] = {
    { "Fraction,Value,Interpolation\r\n0,nan,Linear\r\n", 1, "line 2: the value nan is not finite" },
    { "Fraction,Value,Interpolation\r\n0,1,Linear\r\n1,-inf,Linear\r\n", 1, "line 3: the value -inf is not finite" },
    { "Fraction,Value,Interpolation\r\n0,1,Linear\r\n1.5,2,Linear\r\n", 1,
      "line 3: the fraction 1.5 lies outside 0 ... 1" },
    { "Fraction,Value,Interpolation\r\nnan,1,Linear\r\n", 1, "line 2: the fraction nan lies outside 0 ... 1" },
    { "Fraction,Value,Interpolation\r\n0,1\r\n", 1,
      "line 2: wanted 3 fields (the fraction, the value, the interpolation), found 2" },
    { "Fraction,X,Y,Z,Interpolation\r\n0,1,2,Linear\r\n", 3,
      "line 2: wanted 5 fields (the fraction, 3 values, the interpolation), found 4" },
    { "Fraction,Value,Interpolation\r\n0,12abc,Linear\r\n", 1, "line 2: the value \"12abc\" is not a number" },
    { "Fraction,Value,Interpolation\r\n0,1,Smooth\r\n", 1,
      "line 2: the interpolation \"Smooth\" is none of Step, Linear and Cubic" },
    // The depth's file is not a track's.
    { "Fraction,Z,Interpolation\r\n0,1,Linear\r\n", 1,
      "line 1: the header is not \"Fraction,Value,Interpolation\"" },
    { "Fraction,Value,Interpolation\r\n", 1, "no waypoint in it" },
  };
  for (const bad &c : cases)
  {
    std::istringstream in(c.text);
    // A waypoint already in the list shows that a failed read leaves the caller's points alone,
    // even when a good row came before the bad one.
    points read = { { 0.5, { 9 }, S } };
    const points before = read;
    std::string error;
    EXPECT_FALSE(track_read_csv(in, false, c.components, read, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(read, before) << c.text;
  }

  // From a file, the message names it and the line; a folder is refused.
  const fs::path file = scratch_dir_of_process() / "track-bad.csv";
  write_file(file, "0,1,Linear\n0.5,inf,Cubic\n");
  points read;
  std::string error;
  EXPECT_FALSE(track_read_csv(file, true, 1, read, error));
  EXPECT_EQ(error, file.string() + ":2: the value inf is not finite");
  EXPECT_FALSE(track_read_csv(scratch_dir_of_process(), true, 1, read, error));
  EXPECT_NE(error.find(scratch_dir_of_process().string()), std::string::npos) << error;
  EXPECT_TRUE(read.empty());
}

// The view's own values come first, then the parameters in the order they are passed in. The
// current value comes from the settings when its count matches the components, otherwise from the
// declared default.
TEST(TrackChoices, TheViewsValuesThenTheColouringsParameters)
{
  session_settings s;
  s.colour.angle = 30;
  s.colour.params["hue"] = { 0.7 };
  s.colour.params["tint"] = { 1, 2 }; // saved with the wrong count: the default holds
  const std::vector<track_choice> params = {
    { "param.hue", 1, false, true, 0, 1, { 0.3 } },
    { "param.tint", 3, true, false, 0, 0, { 1, 0.8, 0.6 } },
    { "param.bands", 1, false, true, 1, 16, { 4 } },
  };
  // With the projection left at its default the view offers one value, the angle, so three
  // parameters make four choices.
  const std::vector<track_choice> flat = track_choices(s, params);
  ASSERT_EQ(flat.size(), 4u);
  EXPECT_EQ(flat[0].key, "angle");
  EXPECT_EQ(flat[0].now, (std::vector<double>{ 30 }));
  EXPECT_EQ(flat[1].key, "param.hue");
  EXPECT_EQ(flat[1].now, (std::vector<double>{ 0.7 }));
  EXPECT_TRUE(flat[1].ranged);
  EXPECT_EQ(flat[2].key, "param.tint");
  EXPECT_EQ(flat[2].components, 3);
  EXPECT_EQ(flat[2].now, (std::vector<double>{ 1, 0.8, 0.6 }));
  EXPECT_EQ(flat[3].key, "param.bands");

  // The 360 projection offers yaw, pitch and roll in place of the angle.
  s.colour.projection = projection_equirectangular360;
  s.colour.pitch = -12;
  const std::vector<track_choice> round = track_choices(s, {});
  ASSERT_EQ(round.size(), 3u);
  EXPECT_EQ(round[0].key, "yaw");
  EXPECT_EQ(round[1].key, "pitch");
  EXPECT_EQ(round[1].now, (std::vector<double>{ -12 }));
  EXPECT_EQ(round[2].key, "roll");

  // The colouring's declarations: a bool has no curve.
  std::vector<colour_param> declared(3);
  declared[0] = { "hue", colour_param_float, false, true, 0, 1, { 0.3 }, 3 };
  declared[1] = { "glow", colour_param_bool, false, false, 0, 0, { 1 }, 4 };
  declared[2] = { "centre", colour_param_vec2, false, false, 0, 0, { 0.5, -1 }, 5 };
  // The bool is skipped, so the third declaration becomes the second choice. Each key gains the
  // "param." prefix, and the component count follows from the type, 2 for a vec2.
  const std::vector<track_choice> offered = track_param_choices(declared);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].key, "param.hue");
  EXPECT_TRUE(offered[0].ranged);
  EXPECT_EQ(offered[0].max, 1);
  EXPECT_EQ(offered[1].key, "param.centre");
  EXPECT_EQ(offered[1].components, 2);
  EXPECT_EQ(offered[1].now, (std::vector<double>{ 0.5, -1 }));

  // A new track holds the value as it is, within the range.
  EXPECT_EQ(track_new(flat[2]).points, (points{ { 0, { 1, 0.8, 0.6 }, L }, { 1, { 1, 0.8, 0.6 }, L } }));
  // The hue is declared over 0 to 1, so a current value of 4 is clamped and both waypoints of the
  // new track hold 1.
  track_choice wide = flat[1];
  wide.now = { 4 };
  EXPECT_EQ(track_new(wide).points, (points{ { 0, { 1 }, L }, { 1, { 1 }, L } }));
  // The second argument is the component's index. The flag picks colour letters over x, y, z, so
  // index 1 of the tint is g, and a track with one component keeps its bare key.
  EXPECT_EQ(track_curve_name("param.tint", 1, 3, true), "param.tint.g");
  EXPECT_EQ(track_curve_name("param.centre", 0, 2, false), "param.centre.x");
  EXPECT_EQ(track_curve_name("angle", 0, 1, false), "angle");
}
