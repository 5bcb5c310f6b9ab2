// Tracks on their own: values read through the depth's interpolation, a
// component's curve edited and put back, and the [tracks] and
// [colour.params] tables read and written with messages at their lines.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "message_catcher.h"
#include "report.h"
#include "session.h"
#include "settings.h"
#include "track.h"

namespace fs = std::filesystem;

namespace
{


const fs::path file = "/projects/zoom/session.toml";

// A session of the needed keys (lines 1 to 6), then the text given.
std::string session_with(const std::string &more)
{
  return "[input]\ninput = 'strips'\n[colour]\ncolour = 'c.glsl'\n[audio]\nduration = 4.0\n" + more;
}

} // namespace

// [SECTION] Values

// A turn from 0 to 360 degrees, read halfway: Step holds the first value;
// Linear, and Cubic whose end tangents are the segment's own slope, give
// half a turn; a Cubic start into a last waypoint that is a Step ends flat
// (tangents 360 and 0): 0.5 * 0 + 0.125 * 360 + 0.5 * 360 - 0.125 * 0 = 225.
TEST(TrackValue, HalfwayThroughATurn)
{
  const struct
  {
    interpolation_mode first, last;
    double halfway;
  } cases[] = {
    { interpolation_step, interpolation_step, 0 },
    { interpolation_linear, interpolation_linear, 180 },
    { interpolation_cubic, interpolation_cubic, 180 },
    { interpolation_cubic, interpolation_step, 225 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::string(interpolation_mode_string[c.first]) + " to " + interpolation_mode_string[c.last]);
    const track turn{ "angle", { { 0, { 0 }, c.first }, { 1, { 360 }, c.last } } };
    EXPECT_EQ(track_value(turn, 0, 0.5), c.halfway);
    // Before the first and after the last waypoint the track holds.
    EXPECT_EQ(track_value(turn, 0, -1), 0);
    EXPECT_EQ(track_value(turn, 0, 2), 360);
  }
}

// Each component of a vector is its own curve; a waypoint of one t holds
// everywhere, and a track of none, or a component it lacks, gives 0.
TEST(TrackValue, ComponentsAndShortTracks)
{
  const track tint{ "param.tint", { { 0.25, { 1, 0, 0.5 } }, { 0.75, { 0, 1, 0.5 } } } };
  EXPECT_EQ(track_components(tint), 3);
  EXPECT_EQ(track_value(tint, 0, 0.5), 0.5);
  EXPECT_EQ(track_value(tint, 1, 0.625), 0.75);
  EXPECT_EQ(track_value(tint, 2, 0.9), 0.5);
  EXPECT_EQ(track_value(tint, 3, 0.5), 0);
  EXPECT_EQ(track_value(track{ "angle", { { 0.5, { 30 } } } }, 0, 0.1), 30);
  EXPECT_EQ(track_value(track{ "angle", {} }, 0, 0.5), 0);
}

// An edit of one component's curve (as the Timeline makes it) keeps the
// other components: one for one when the waypoints stay as many, and at
// their own curve's value where a waypoint is added.
TEST(TrackCurve, EditingOneComponentKeepsTheOthers)
{
  track tint{ "param.tint", { { 0, { 1, 0 }, interpolation_step }, { 1, { 0, 2 }, interpolation_linear } } };
  std::vector<timestep> green = track_curve(tint, 1);
  ASSERT_EQ(green.size(), 2u);
  EXPECT_EQ(green[1].phase, 2);
  EXPECT_EQ(green[0].mode, interpolation_step);

  green[1].fraction = 0.5; // dragged
  track_set_curve(tint, 1, green);
  ASSERT_EQ(tint.points.size(), 2u);
  EXPECT_EQ(tint.points[1].t, 0.5);
  EXPECT_EQ(tint.points[1].value, (std::vector<double>{ 0, 2 }));

  green.insert(green.begin() + 1, timestep{ 0.25, 5, interpolation_linear }); // added
  track_set_curve(tint, 1, green);
  ASSERT_EQ(tint.points.size(), 3u);
  // The red curve steps at 0, so it still holds 1 at 0.25.
  EXPECT_EQ(tint.points[1].value, (std::vector<double>{ 1, 5 }));
}

// A waypoint added to or removed from one component's curve leaves the
// others of every waypoint still there exactly as they were: a Step segment
// gives the value before a waypoint at its time, a Linear one may round.
TEST(TrackCurve, AnAddedOrRemovedWaypointKeepsTheOthersOfEveryOther)
{
  const track start{ "param.tint", { { 0, { 1, 0.1, 7 }, interpolation_step },
                                     { 0.5, { 2, 0.7, 8 }, interpolation_linear },
                                     { 0.75, { 3, 0.3, 9 }, interpolation_step },
                                     { 1, { 4, 0.9, 6 }, interpolation_step } } };
  track tint = start;
  std::vector<timestep> red = track_curve(tint, 0);
  red.erase(red.begin() + 2); // removed
  track_set_curve(tint, 0, red);
  ASSERT_EQ(tint.points.size(), 3u);
  EXPECT_EQ(tint.points[0], start.points[0]);
  EXPECT_EQ(tint.points[1], start.points[1]);
  EXPECT_EQ(tint.points[2], start.points[3]);

  tint = start;
  red = track_curve(tint, 0);
  red.insert(red.begin() + 1, timestep{ 0.25, 10, interpolation_linear }); // added
  track_set_curve(tint, 0, red);
  ASSERT_EQ(tint.points.size(), 5u);
  EXPECT_EQ(tint.points[1].value, (std::vector<double>{ 10, 0.1, 7 })); // the others step at 0
  EXPECT_EQ(tint.points[0], start.points[0]);
  for (size_t i = 2; i < 5; ++i)
    EXPECT_EQ(tint.points[i], start.points[i - 1]) << i;
}

// [SECTION] The session format

// Tracks and parameter values go through a save and a load unchanged, in
// the file's order, and a session without them writes neither table.
TEST(TrackSession, RoundTrip)
{
  const std::string text = session_with("[colour.params]\nhue = 0.3\ntint = [1.0, 0.8, 0.6]\nglow = 1\n"
                                        "[tracks]\n"
                                        "roll = [ { t = 0, value = 0.0, interpolation = 'Cubic' }, { t = 1, value = 90 } ]\n"
                                        "'param.tint' = [ { t = 0.5, value = [1, 0, 0], interpolation = 'Step' } ]\n"
                                        "angle = [ { t = 1, value = -720.0 }, { t = 0, value = 0.0 } ]\n");
  session_settings s;
  message_catcher c;
  ASSERT_EQ(session_parse(text, file, s), session_parsed) << c.lines;
  EXPECT_EQ(c.lines, "");
  EXPECT_EQ(s.colour.params.at("hue"), std::vector<double>{ 0.3 });
  EXPECT_EQ(s.colour.params.at("tint"), (std::vector<double>{ 1.0, 0.8, 0.6 }));
  EXPECT_EQ(s.colour.params.at("glow"), std::vector<double>{ 1 });
  ASSERT_EQ(s.tracks.size(), 3u);
  EXPECT_EQ(s.tracks[0].key, "roll");
  EXPECT_EQ(s.tracks[1].key, "param.tint");
  EXPECT_EQ(s.tracks[2].key, "angle");
  const track roll{ "roll", { { 0, { 0 }, interpolation_cubic }, { 1, { 90 }, interpolation_linear } } };
  EXPECT_EQ(s.tracks[0], roll);
  // Sorted by t, as the depth's waypoints are.
  EXPECT_EQ(s.tracks[2].points[0].t, 0);
  EXPECT_EQ(s.tracks[2].points[1].value, std::vector<double>{ -720 });

  std::string out, error;
  ASSERT_TRUE(session_format(s, file, out, error)) << error;
  session_settings back;
  ASSERT_EQ(session_parse(out, file, back), session_parsed) << out;
  EXPECT_EQ(c.lines, "");
  // In the order the save wrote them, which is by name: the same record.
  EXPECT_TRUE(settings_equal(back, s, "tracks") && settings_equal(back, s, "colour")) << out;
  EXPECT_EQ(back.tracks[0].key, "angle");
  EXPECT_NE(out.find("[[tracks.'param.tint']]\ninterpolation = 'Step'\nt = 0.5\nvalue = [ 1.0, 0.0, 0.0 ]\n"),
            std::string::npos)
    << out;
  back.tracks[2].points[1].value[0] = 91;
  EXPECT_FALSE(settings_equal(back, s, "tracks"));

  session_settings plain;
  ASSERT_EQ(session_parse(session_with(""), file, plain), session_parsed);
  ASSERT_TRUE(session_format(plain, file, out, error)) << error;
  EXPECT_EQ(out.find("tracks"), std::string::npos) << out;
  EXPECT_EQ(out.find("params"), std::string::npos) << out;
}

// A track this program cannot drive is kept, with a warning at its line,
// and written back as it came.
TEST(TrackSession, UnknownValuesAreKeptForTheNextSave)
{
  session_settings s;
  message_catcher c;
  ASSERT_EQ(session_parse(session_with("[tracks]\nwobble = [ { t = 0.5, value = [2, 3] } ]\n"), file, s),
            session_parsed);
  EXPECT_EQ(c.lines, "/projects/zoom/session.toml:8: [tracks] \"wobble\" drives no value this program knows "
                     "(angle, yaw, pitch, roll or \"param.NAME\"); kept for the next save\n");
  ASSERT_EQ(s.tracks.size(), 1u);
  std::string out, error;
  ASSERT_TRUE(session_format(s, file, out, error)) << error;
  EXPECT_NE(out.find("[[tracks.wobble]]\ninterpolation = 'Linear'\nt = 0.5\nvalue = [ 2.0, 3.0 ]\n"), std::string::npos)
    << out;
}

// Waypoints that cannot be taken fail the reading, each told by its track,
// its waypoint and its key; a NaN or an infinity is refused by name.
TEST(TrackSession, FaultsAreToldByTrackAndWaypoint)
{
  const char *at = "/projects/zoom/session.toml:8: ";
  const struct
  {
    const char *name;
    std::string tracks;
    std::string line;
  } cases[] = {
    { "a NaN", "angle = [ { t = 0, value = nan } ]",
      "[tracks] angle, waypoint 1, key value: nan was refused: it must be a finite number" },
    { "an infinity in a vector", "'param.tint' = [ { t = 0, value = [1, -inf, 0] } ]",
      "[tracks] param.tint, waypoint 1, key value: -inf was refused: it must be a finite number" },
    { "a t past the end", "angle = [ { t = 0, value = 1 }, { t = 1.5, value = 2 } ]",
      "[tracks] angle, waypoint 2, key t: expected a number from 0 to 1, found 1.5" },
    { "no value", "yaw = [ { t = 0 } ]", "[tracks] yaw, waypoint 1, key value: missing, expected a number or an "
                                         "array of numbers" },
    { "an unknown interpolation", "pitch = [ { t = 0, value = 1, interpolation = 'Smooth' } ]",
      "[tracks] pitch, waypoint 1, key interpolation: expected \"Step\", \"Linear\" or \"Cubic\", found the text "
      "\"Smooth\"" },
    { "an angle of three numbers", "angle = [ { t = 0, value = [1, 2, 3] } ]",
      "[tracks] angle, waypoint 1, key value: expected a number, found an array: angle is one number" },
    { "components that change", "'param.tint' = [ { t = 0, value = [1, 2, 3] }, { t = 1, value = [1, 2] } ]",
      "[tracks] param.tint, waypoint 2, key value: expected 3 numbers as the track's first waypoint has, found 2" },
    { "a value in words", "roll = [ { t = 0, value = 'up' } ]",
      "[tracks] roll, waypoint 1, key value: expected a number or an array of numbers, found the text \"up\"" },
    { "no waypoints", "angle = []", "[tracks] key angle: expected waypoints, found an empty array" },
    { "not an array", "angle = 22.5", "[tracks] key angle: expected an array of waypoint tables, found 22.5" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    session_settings s;
    message_catcher caught;
    EXPECT_EQ(session_parse(session_with("[tracks]\n" + c.tracks + "\n"), file, s), session_parse_faults);
    EXPECT_EQ(caught.lines, at + c.line + "\n");
    EXPECT_TRUE(s.tracks.empty());
  }
  // The same words for the values of [colour.params].
  session_settings s;
  message_catcher caught;
  EXPECT_EQ(session_parse(session_with("[colour.params]\nhue = inf\ntint = [1, 'x']\n"), file, s),
            session_parse_faults);
  EXPECT_EQ(caught.lines, "/projects/zoom/session.toml:8: [colour.params] key hue: inf was refused: it must be a "
                          "finite number\n"
                          "/projects/zoom/session.toml:9: [colour.params] key tint: expected a number as element 2, "
                          "found the text \"x\"\n");
  EXPECT_TRUE(s.colour.params.empty());
}
