// Tracks drawn: a track is read at each sample's own instant, so a frame
// whose shutter is one instant equals the frame of a session that holds
// the track's value there as its setting, and a frame redraws when a track
// moves what it shows.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "colour.h"
#include "audio.h"
#include "gl_context.h"
#include "keyframe_strips.h"
#include "resource.h"
#include "scratch_dir.h"
#include "session.h"
#include "settings.h"
#include "report.h"
#include "track.h"

namespace fs = std::filesystem;

namespace
{

// Each strip texel's column, row and strip as red, green and blue, so that
// a turn of the view moves every colour.
const char colour_glsl[] =
  "vec3 colour(void) { float r = getRGB().r; return vec3(fract(r / 8.0), fract(r / 64.0), fract(r / 2048.0)); }\n";

class TrackFrames : public ::testing::Test
{
protected:
  void SetUp() override
  {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    ASSERT_TRUE(gl_context_create(ctx)) << "no OpenGL context";
    dir = scratch_dir_make("pelmora-track-frames");
    ASSERT_FALSE(dir.empty());
    write_file(dir / "colour.glsl", colour_glsl);
    a = app_new(ctx.glsl_version);
    ASSERT_NE(a, nullptr);
    base.audio.duration = 4;
    base.input.folder = strip_directory("track-frames", 6);
    base.colour.file = dir / "colour.glsl";
    // One sample at one instant: the shutter closed to a point.
    base.colour.samples = 1;
    base.colour.shutter = 0;
    base.waypoints = { { 0, 0, interpolation_linear }, { 1, 3, interpolation_linear } };
    base.output.width = 48;
    base.output.height = 32;
  }
  void TearDown() override
  {
    app_delete(a);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  // The frame of a record at a time, as RGBA bytes.
  std::vector<uint8_t> frame(const session_settings &s, double time)
  {
    EXPECT_TRUE(app_apply(a, s));
    audio *au = app_get_audio(a);
    audio_set_time(au, time);
    for (int i = 0; i < 400 && audio_get_time(au) != time; ++i)
    {
      audio_nrt(au);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(audio_get_time(au), time);
    EXPECT_TRUE(app_frame(a));
    std::vector<uint8_t> pixels(size_t(s.output.width) * s.output.height * 4);
    glReadPixels(0, 0, s.output.width, s.output.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  }

  gl_context ctx;
  fs::path dir;
  app *a = nullptr;
  session_settings base;
};

} // namespace

// An angle track of one turn over the video, read at the halfway time, 2 s
// of 4: Step still holds 0; Linear, and Cubic whose tangents at both ends
// are the segment's own slope, are half a turn; a Cubic into a last
// waypoint that is a Step ends flat, which puts it at 0.125 * 360 + 0.5 *
// 360 = 225 degrees.
TEST_F(TrackFrames, AnAngleTrackHalfwayIsTheAngleItReaches)
{
  const struct
  {
    interpolation_mode first, last;
    double angle;
  } cases[] = {
    { interpolation_step, interpolation_step, 0 },
    { interpolation_linear, interpolation_linear, 180 },
    { interpolation_cubic, interpolation_cubic, 180 },
    { interpolation_cubic, interpolation_step, 225 },
  };
  session_settings still = base;
  const std::vector<uint8_t> unturned = frame(still, 2);
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::string(interpolation_mode_string[c.first]) + " to " + interpolation_mode_string[c.last]);
    session_settings turning = base;
    turning.tracks = { { "angle", { { 0, { 0 }, c.first }, { 1, { 360 }, c.last } } } };
    const std::vector<uint8_t> tracked = frame(turning, 2);
    still.colour.angle = c.angle;
    EXPECT_TRUE(tracked == frame(still, 2)) << "the frame of a track at " << c.angle << " degrees";
    EXPECT_EQ(tracked == unturned, c.angle == 0) << "a turn moves the picture";
  }
}

// The 360 view's direction turns after its fixed axis: a yaw track reads
// as the same yaw set still, and the yaw moves the picture.
TEST_F(TrackFrames, AYawTrackIsTheYawItReaches)
{
  base.colour.projection = projection_equirectangular360;
  base.colour.axis[0] = 0.2;
  base.colour.axis[1] = 1;
  base.colour.angle = 30;
  session_settings still = base;
  const std::vector<uint8_t> ahead = frame(still, 1);
  session_settings turning = base;
  turning.tracks = { { "yaw", { { 0, { 0 } }, { 0.5, { 90 } } } },
                     { "pitch", { { 0, { -10 } }, { 1, { 10 } } } } };
  const std::vector<uint8_t> tracked = frame(turning, 1);
  still.colour.yaw = 45;
  still.colour.pitch = -5;
  EXPECT_TRUE(tracked == frame(still, 1));
  EXPECT_FALSE(tracked == ahead);
}

// Motion blur blurs a turn: with the shutter open over a quarter turn, the
// samples fall at angles between, so the frame is neither the picture at
// the opening nor the one at the closing.
TEST_F(TrackFrames, MotionBlurBlursATurn)
{
  base.colour.samples = 16;
  base.colour.shutter = 1;
  base.output.fps = 1; // the shutter open for one second of four
  base.waypoints = { { 0, 1, interpolation_linear }, { 1, 1, interpolation_linear } };
  session_settings turning = base;
  turning.tracks = { { "angle", { { 0, { 0 } }, { 0.5, { 180 } } } } };
  const std::vector<uint8_t> blurred = frame(turning, 1);
  session_settings still = base;
  still.colour.angle = 90;
  EXPECT_FALSE(blurred == frame(still, 1)) << "the shutter's opening";
  still.colour.angle = 180;
  EXPECT_FALSE(blurred == frame(still, 1)) << "the shutter's closing";
}

// A track's edit redraws when it moves the picture shown, and only then.
TEST_F(TrackFrames, ATrackEditRedrawsWhenItMovesThePicture)
{
  base.tracks = { { "angle", { { 0, { 0 } }, { 1, { 90 } } } } };
  frame(base, 2);
  const struct
  {
    const char *name;
    std::vector<track> tracks;
    bool redraws;
  } cases[] = {
    { "the same tracks", base.tracks, false },
    { "a waypoint moved", { { "angle", { { 0, { 0 } }, { 1, { 100 } } } } }, true },
    { "a track the program cannot drive added",
      { { "angle", { { 0, { 0 } }, { 1, { 100 } } } }, { "wobble", { { 0, { 7 } } } } }, false },
    { "the same, in another order",
      { { "wobble", { { 0, { 7 } } } }, { "angle", { { 0, { 0 } }, { 1, { 100 } } } } }, false },
    { "a roll, which the flat view does not show",
      { { "angle", { { 0, { 0 } }, { 1, { 100 } } } }, { "roll", { { 0, { 7 } } } } }, false },
    { "the angle's track removed", {}, true },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    app_frame(a);
    session_settings s = app_settings(a);
    s.tracks = c.tracks;
    ASSERT_TRUE(app_apply(a, s));
    const long long draws = app_get_draws(a);
    ASSERT_TRUE(app_frame(a));
    EXPECT_EQ(app_get_draws(a) - draws, c.redraws ? 1 : 0);
    EXPECT_TRUE(track_lists_equal(app_settings(a).tracks, c.tracks));
  }
}

namespace
{

// A colouring of two parameters over the strips' colours.
const char param_glsl[] = "uniform float hue; // param 0 1 = 0.25\n"
                          "uniform vec3 tint; // param colour = 1 0.5 0.25\n"
                          "vec3 colour(void) { return tint * fract(getRGB().r / 8.0) + vec3(hue); }\n";

// The warnings told meanwhile.
struct told_warnings
{
  std::vector<std::string> lines;
  int handle = 0;
  told_warnings()
  {
    handle = report_listen(
      [](void *user, const report_message &m) {
        if (m.level == REPORT_WARNING)
          static_cast<told_warnings *>(user)->lines.push_back(m.text);
      },
      this);
  }
  ~told_warnings() { report_unlisten(handle); }
  int count(const std::string &part) const
  {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &l) { return l.find(part) != std::string::npos; }));
  }
};

class ParamFrames : public TrackFrames
{
protected:
  void SetUp() override
  {
    TrackFrames::SetUp();
    write_file(dir / "params.glsl", param_glsl);
    base.colour.file = dir / "params.glsl";
  }
};

} // namespace

// A parameter's track at the halfway time, 2 s of 4, draws the frame of a
// session that holds the track's value there: Step still 0, Linear and
// Cubic half way; a track past the declared range is clamped to it, and a
// vector's components each follow their own curve.
TEST_F(ParamFrames, AParameterTrackDrawsTheStillValueItReaches)
{
  const struct
  {
    const char *name;
    track tr;
    std::map<std::string, std::vector<double>> still;
  } cases[] = {
    { "Step", { "param.hue", { { 0, { 0 }, interpolation_step }, { 1, { 1 } } } }, { { "hue", { 0 } } } },
    { "Linear", { "param.hue", { { 0, { 0 } }, { 1, { 1 } } } }, { { "hue", { 0.5 } } } },
    { "Cubic", { "param.hue", { { 0, { 0 }, interpolation_cubic }, { 1, { 1 }, interpolation_cubic } } },
      { { "hue", { 0.5 } } } },
    { "past the range", { "param.hue", { { 0, { 0 } }, { 1, { 4 } } } }, { { "hue", { 1 } } } },
    { "a colour", { "param.tint", { { 0, { 0, 1, 0.5 } }, { 1, { 1, 0, 0.5 } } } }, { { "tint", { 0.5, 0.5, 0.5 } } } },
  };
  const std::vector<uint8_t> plain = frame(base, 2);
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    session_settings tracked = base;
    tracked.tracks = { c.tr };
    const std::vector<uint8_t> moving = frame(tracked, 2);
    session_settings still = base;
    still.colour.params = c.still;
    EXPECT_TRUE(moving == frame(still, 2));
    EXPECT_FALSE(moving == plain) << "the track moves the picture";
  }
}

// A saved value of a parameter the colouring does not declare, and a track
// of one, are kept for the next save, each told once however often the
// settings are applied; so is a track past the declared range.
TEST_F(ParamFrames, UndeclaredParametersAreKeptAndToldOnce)
{
  told_warnings told;
  session_settings s = base;
  s.colour.params = { { "gone", { 1 } }, { "hue", { 0.5 } } };
  s.tracks = { { "param.nope", { { 0, { 1 } } } }, { "param.hue", { { 0, { 0 } }, { 0.5, { 3 } } } } };
  frame(s, 1);
  s.colour.samples = 2;
  ASSERT_TRUE(app_apply(a, s));
  s.colour.params["hue"] = { 0.75 };
  ASSERT_TRUE(app_apply(a, s));
  EXPECT_EQ(told.count("'gone' is kept"), 1) << testing::PrintToString(told.lines);
  EXPECT_EQ(told.count("declares no parameter 'nope'"), 1) << testing::PrintToString(told.lines);
  EXPECT_EQ(told.count("the waypoint at t = 0.5 is outside 0 ... 1"), 1) << testing::PrintToString(told.lines);
  const session_settings kept = app_settings(a);
  EXPECT_EQ(kept.colour.params.count("gone"), 1u);
  EXPECT_TRUE(track_lists_equal(kept.tracks, s.tracks));
}

// The shipped demo session with tracks reads without a word, its preset
// declares every parameter it names, and its glow flashes on a beat: the
// frame at a beat is not the frame just before it.
TEST_F(ParamFrames, TheTracksDemoSessionDrivesThePresetToTheBeat)
{
  const fs::path demo = fs::path(PELMORA_SOURCE_DIR) / "examples" / "demo" / "tracks.toml";
  session_settings s;
  std::string lines;
  ASSERT_EQ(session_parse(read_file(demo), demo, s, nullptr, &lines), session_parsed) << lines;
  EXPECT_EQ(lines, "");
  ASSERT_EQ(s.tracks.size(), 2u);
  EXPECT_EQ(s.tracks[0].key, "angle");
  EXPECT_EQ(s.tracks[1].key, "param.glow");
  EXPECT_EQ(s.tracks[1].points.size(), 41u);
  EXPECT_EQ(s.colour.file.filename(), "lit-bands.glsl");
  // Its own zoom and colouring, on the small strips and without its
  // soundtrack, at the duration of the beat.
  s.input = base.input;
  s.output.width = base.output.width;
  s.output.height = base.output.height;
  s.audio = base.audio;
  s.audio.duration = 10;
  s.colour.samples = 1;
  told_warnings told;
  const std::vector<uint8_t> before = frame(s, 0.96);
  EXPECT_TRUE(told.lines.empty()) << testing::PrintToString(told.lines);
  std::set<std::string> declared;
  for (const colour_param &p : colour_get_params(app_get_colour(a)))
    declared.insert(p.name);
  EXPECT_EQ(declared, (std::set<std::string>{ "hue_shift", "band_density", "glow" }));
  EXPECT_FALSE(frame(s, 1.0) == before) << "the glow flashes on the beat at 1 s";
}
