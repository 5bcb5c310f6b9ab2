// Tracks drawn: a track is read at each sample's own instant, so a frame
// whose shutter is one instant equals the frame of a session that holds
// the track's value there as its setting, and a frame redraws when a track
// moves what it shows.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "gl_context.h"
#include "keyframe_strips.h"
#include "message_catcher.h"
#include "report.h"
#include "resource.h"
#include "scratch_dir.h"
#include "session.h"
#include "settings.h"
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

// A colouring whose picture is its parameters: the hue's red over the
// strips' columns, the tint as it is.
const char params_glsl[] = "uniform float hue; // param 0.0 1.0 = 0.3\n"
                           "uniform vec3 tint; // param colour = 1.0 0.8 0.6\n"
                           "vec3 colour(void) { float r = getRGB().r; return vec3(hue * fract(r / 8.0), tint.yz); }\n";

} // namespace

// A parameter's track draws, at each time, the frame of a session that
// holds the track's value there as the parameter's saved value.
TEST_F(TrackFrames, AParameterTrackIsTheValueItReaches)
{
  write_file(dir / "params.glsl", params_glsl);
  base.colour.file = dir / "params.glsl";
  session_settings tracked = base;
  tracked.tracks = { { "param.hue", { { 0, { 0.0 } }, { 1, { 1.0 } } } },
                     { "param.tint", { { 0, { 1, 0, 0 }, interpolation_step }, { 0.5, { 0, 1, 0.5 } } } } };
  const struct
  {
    double time;
    double hue;
    std::vector<double> tint;
  } cases[] = {
    { 1, 0.25, { 1, 0, 0 } },
    { 2, 0.5, { 0, 1, 0.5 } },
    { 3, 0.75, { 0, 1, 0.5 } },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.time);
    const std::vector<uint8_t> moving = frame(tracked, c.time);
    session_settings still = base;
    still.colour.params = { { "hue", { c.hue } }, { "tint", c.tint } };
    EXPECT_TRUE(moving == frame(still, c.time));
    still.colour.params["hue"] = { c.hue + 0.125 };
    EXPECT_FALSE(moving == frame(still, c.time)) << "the hue moves the picture";
  }
}

// A track the colouring cannot take is told once at its line, kept, and
// drives nothing; a value past the declared range is clamped as it is
// drawn, with one warning that names the track and the time.
TEST_F(TrackFrames, TracksTheColouringCannotTakeAreTold)
{
  write_file(dir / "params.glsl", params_glsl);
  const fs::path file = dir / "session.toml";
  write_file(file, "[input]\ninput = '" + base.input.folder.string() +
                     "'\n[colour]\ncolour = 'params.glsl'\nsamples = 1\nshutter = 0.0\n[audio]\nduration = 4.0\n"
                     "[output]\nwidth = 48\nheight = 32\n"
                     "[tracks]\n"
                     "'param.glow' = [ { t = 0, value = 1 } ]\n"
                     "'param.tint' = [ { t = 0, value = 1 } ]\n"
                     "'param.hue' = [ { t = 0, value = 0.5 }, { t = 0.75, value = 1.5 }, { t = 1, value = 2 } ]\n");
  message_catcher c;
  ASSERT_TRUE(app_load_session(a, file));
  const std::string at = file.string() + ":";
  EXPECT_EQ(c.lines, at + "13: [tracks] key param.glow: 'params.glsl' declares no parameter \"glow\"; the track is "
                          "kept for the next save\n" +
                       at + "14: [tracks] key param.tint: its waypoints hold 1 values, but tint in 'params.glsl' has "
                            "3; the track is kept and the value without it is used\n" +
                       at + "15: [tracks] key param.hue: 1.5 at t = 0.75 (3.000 s) is outside 0 ... 1; clamped\n");
  EXPECT_EQ(app_settings(a).tracks.size(), 3u) << "kept for the next save";
  // Applied again, the same tracks say nothing more.
  c.lines.clear();
  ASSERT_TRUE(app_apply(a, app_settings(a)));
  EXPECT_EQ(c.lines, "");

  // From t = 0.875 on the hue is past 1, drawn as 1.
  session_settings tracked = app_settings(a);
  const std::vector<uint8_t> clamped = frame(tracked, 3.5);
  session_settings still = tracked;
  still.tracks.clear();
  still.colour.params = { { "hue", { 1.0 } } };
  EXPECT_TRUE(clamped == frame(still, 3.5));
}

// A saved value of a parameter the colouring does not declare is kept for
// the next save, told once however often the settings are applied.
TEST_F(TrackFrames, AnUndeclaredSavedParameterIsKeptAndToldOnce)
{
  write_file(dir / "params.glsl", params_glsl);
  base.colour.file = dir / "params.glsl";
  base.colour.params = { { "gone", { 1 } }, { "hue", { 0.5 } } };
  message_catcher c;
  frame(base, 1);
  session_settings s = app_settings(a);
  s.colour.samples = 2;
  ASSERT_TRUE(app_apply(a, s));
  s.colour.params["hue"] = { 0.75 };
  ASSERT_TRUE(app_apply(a, s));
  EXPECT_EQ(c.lines, "pelmora: warning: [colour] key params: 'gone' is kept, but '" + (dir / "params.glsl").string() +
                       "' declares no such parameter\n");
  EXPECT_EQ(app_settings(a).colour.params.count("gone"), 1u);
}

// The shipped demo session with tracks reads without a word, its preset
// declares every parameter it names, and its glow flashes on a beat: the
// frame at a beat is not the frame just before it.
TEST_F(TrackFrames, TheTracksDemoSessionDrivesThePresetToTheBeat)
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
  message_catcher c;
  const std::vector<uint8_t> before = frame(s, 0.96);
  EXPECT_EQ(c.lines, "");
  std::set<std::string> declared;
  for (const colour_param &p : colour_get_params(app_get_colour(a)))
    declared.insert(p.name);
  EXPECT_EQ(declared, (std::set<std::string>{ "hue_shift", "band_density", "glow" }));
  EXPECT_FALSE(frame(s, 1.0) == before) << "the glow flashes on the beat at 1 s";
}
