// A working session driven through its settings record: app_apply touches
// only what differs, app_settings gives back what was applied, the rules
// between subsystems hold after each kind of edit, and a frame redraws
// exactly when what it is drawn from changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "input.h"
#include "keyframe_strips.h"
#include "recorder.h"
#include "report.h"
#include "resource.h"
#include "scratch_dir.h"
#include "session.h"
#include "settings.h"
#include "timeline.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

const char colour_glsl[] = "vec3 colour(void) { return vec3(getZoomLog2() / 8.0, 0.5, 0.25); }\n";

// An app on real strips and a real colouring, with a record that names
// them: six strips in one folder, three in another.
class AppSettings : public ::testing::Test
{
protected:
  void SetUp() override
  {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    ASSERT_TRUE(gl_context_create(ctx)) << "no OpenGL context";
    dir = scratch_dir_make("pelmora-app-settings");
    ASSERT_FALSE(dir.empty());
    six = strip_directory("app-six", 6);
    three = strip_directory("app-three", 3);
    write_file(dir / "colour.glsl", colour_glsl);
    write_file(dir / "other.glsl", "vec3 colour(void) { return vec3(1.0); }\n");
    a = app_new(ctx.glsl_version);
    ASSERT_NE(a, nullptr);
    base.audio.duration = 4;
    base.input.folder = six;
    base.colour.file = dir / "colour.glsl";
    base.output.width = 64;
    base.output.height = 36;
    base.output.output = dir / "frames.ppm";
  }
  void TearDown() override
  {
    app_delete(a);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  long reads() const { return input_get_reads(app_get_input(a)); }
  std::vector<timestep> waypoints() const { return app_settings(a).waypoints; }

  gl_context ctx;
  fs::path dir, six, three;
  app *a = nullptr;
  session_settings base;
};

} // namespace

// [SECTION] Applying a record

TEST_F(AppSettings, WhatIsAppliedIsWhatTheAppGivesBack)
{
  ASSERT_TRUE(app_apply(a, base));
  session_settings s = base;
  s.waypoints = settings_waypoints(base, 6);
  EXPECT_TRUE(app_settings(a) == s) << "the default timeline reaches the last of the six keyframes";
  EXPECT_EQ(input_get_count(app_get_input(a)), 6);
  EXPECT_TRUE(colour_get_compiled(app_get_colour(a)));

  // Every key away from its default, and back.
  s.audio.duration = 2.5;
  s.audio.speed = -1;
  s.audio.volume = 0.5;
  s.audio.mute = s.audio.loop = true;
  s.input.channels = { "N", "NF", "T" };
  s.input.reverse = false;
  s.input.flip = s.input.invert = s.input.vram_override = true;
  s.input.layers = 4;
  s.colour.file = dir / "other.glsl";
  s.colour.watch = true;
  s.colour.samples = 3;
  s.colour.shutter = 0.25;
  s.colour.projection = projection_equirectangular360;
  s.colour.angle = 45;
  s.colour.axis[1] = 1;
  s.waypoints = { { 0, 1, interpolation_step }, { 0.5, 2, interpolation_linear }, { 1, 3, interpolation_cubic } };
  s.output.width = 48;
  s.output.height = 24;
  s.output.fps = 12;
  s.output.overwrite = true;
  s.output.video_crf = 30;
  s.output.audio_kbps = 96;
  ASSERT_TRUE(app_apply(a, s));
  EXPECT_TRUE(app_settings(a) == s);
  EXPECT_EQ(timeline_get_duration(app_get_timeline(a)), 2.5);
  const session_settings taken = app_settings(a);
  ASSERT_TRUE(app_apply(a, base));
  ASSERT_TRUE(app_apply(a, taken));
  EXPECT_TRUE(app_settings(a) == s) << "an earlier state applies back";
}

// A waypoint moved rereads no strip and rebuilds no colouring; each kind
// of edit costs only its own work.
TEST_F(AppSettings, OnlyWhatDiffersIsTouched)
{
  ASSERT_TRUE(app_apply(a, base));
  const long loaded = reads();
  EXPECT_GT(loaded, 0);
  const struct
  {
    const char *name;
    std::function<void(session_settings &)> edit;
    bool rereads, rebuilds;
  } cases[] = {
    { "nothing", [](session_settings &) {}, false, false },
    { "a waypoint moved", [](session_settings &s) { s.waypoints[1].phase = 4.5; }, false, false },
    { "a waypoint added",
      [](session_settings &s) { s.waypoints.insert(s.waypoints.begin() + 1, { 0.5, 1, interpolation_linear }); }, false,
      false },
    { "the duration", [](session_settings &s) { s.audio.duration = 3; }, false, false },
    { "the output size", [](session_settings &s) { s.output.width = 32; }, false, false },
    { "the samples", [](session_settings &s) { s.colour.samples = 2; }, false, false },
    { "the colouring", [&](session_settings &s) { s.colour.file = dir / "other.glsl"; }, false, true },
    { "the flip", [](session_settings &s) { s.input.flip = true; }, false, false },
    { "the channels", [](session_settings &s) { s.input.channels = { "N" }; }, true, false },
    { "the folder", [&](session_settings &s) { s.input.folder = three; }, true, false },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    session_settings s = app_settings(a);
    c.edit(s);
    const long before = reads();
    const int keyframes = input_get_count(app_get_input(a));
    const std::string log = colour_get_shader_log(app_get_colour(a));
    const long long colour_before = colour_get_generation(app_get_colour(a));
    ASSERT_TRUE(app_apply(a, s));
    EXPECT_EQ(reads() != before, c.rereads) << reads() - before << " strips read";
    EXPECT_TRUE(colour_get_compiled(app_get_colour(a)));
    // A new sample count moves the colouring's generation too, without a
    // rebuild.
    EXPECT_EQ(colour_get_generation(app_get_colour(a)) != colour_before,
              c.rebuilds || std::string(c.name) == "the samples")
      << log;
    // The last waypoint follows a new keyframe count.
    if (input_get_count(app_get_input(a)) != keyframes)
      s.waypoints.back().phase = input_get_count(app_get_input(a));
    EXPECT_TRUE(app_settings(a) == s);
  }
}

// Every input key changed at once reads the strips once: the keyframes'
// layout changes as often as at a fresh app's first load of the same
// settings, not once per key.
TEST_F(AppSettings, InputKeysChangedTogetherReadTheStripsOnce)
{
  ASSERT_TRUE(app_apply(a, base));
  session_settings s = app_settings(a);
  s.input.folder = three;
  s.input.layers = 4;
  s.input.channels = { "N", "T" };
  s.input.reverse = false;
  s.input.vram_override = true;
  const long long before = input_get_generation(app_get_input(a));
  ASSERT_TRUE(app_apply(a, s));
  const long long changed = input_get_generation(app_get_input(a)) - before;
  EXPECT_EQ(input_get_count(app_get_input(a)), 3);

  app *fresh = app_new(ctx.glsl_version);
  ASSERT_NE(fresh, nullptr);
  const long long made = input_get_generation(app_get_input(fresh));
  ASSERT_TRUE(app_apply(fresh, s));
  const long long first = input_get_generation(app_get_input(fresh)) - made;
  app_delete(fresh);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(changed, first) << "reloads for five input keys changed together";
}

// A refused value is told, at its line when the record came from a file,
// and fails the apply; the rest is applied.
TEST_F(AppSettings, RefusalsAreToldWhereTheyStood)
{
  std::string lines;
  report_set_stderr(false);
  const int handle = report_listen([](void *user, const report_message &m)
                                   { *static_cast<std::string *>(user) += m.line + "\n"; }, &lines);
  session_settings s = base;
  s.input.folder = dir / "nowhere";
  s.output.fps = 0;
  s.colour.samples = 2;
  EXPECT_FALSE(app_apply(a, s));
  // A value outside its key's range is refused with the key's reason before
  // anything is applied.
  EXPECT_EQ(lines, "pelmora: error: [output] key fps: 0 was refused: the frame rate must be above 0 and at most 1000\n"
                   "pelmora: error: [input] key input: no folder '" + (dir / "nowhere").string() + "'\n");
  EXPECT_EQ(colour_get_samples(app_get_colour(a)), 2) << "the rest is applied";

  // The same refused folder again is tried, and told, again.
  lines.clear();
  const fs::path file = dir / "s.toml";
  write_file(file, "[input]\ninput = 'nowhere'\n[colour]\ncolour = 'colour.glsl'\n[audio]\nduration = 1\n"
                   "[output]\nfps = 0.0\n");
  EXPECT_FALSE(app_load_session(a, file));
  // The reading refuses the rate at its line; the apply then the folder.
  EXPECT_EQ(lines, file.string() + ":8: [output] key fps: 0.0 was refused: the frame rate must be above 0 and at most 1000\n" +
                     file.string() + ":2: [input] key input: no folder '" + (dir / "nowhere").string() + "'\n");
  report_unlisten(handle);
  report_set_stderr(true);
}

// The session's beats: a label file kept by the app, written relative to
// the session and read back; one that is not a label file is refused at
// its line, and the one in use stays.
TEST_F(AppSettings, TheSessionsBeatsAreALabelFile)
{
  write_file(dir / "beats.txt", "0.5\t0.5\n1.0\t1.0\n");
  write_file(dir / "bad.txt", "0.5\t0.5\n1.0 1.0\n");
  session_settings s = base;
  s.audio.beats = dir / "beats.txt";
  ASSERT_TRUE(app_apply(a, s));
  EXPECT_EQ(app_get_beat_labels(a), dir / "beats.txt");
  EXPECT_EQ(app_settings(a).audio.beats, dir / "beats.txt");
  const fs::path file = dir / "beats.toml";
  ASSERT_TRUE(app_save_session(a, file));
  EXPECT_NE(read_file(file).find("beats = 'beats.txt'\n"), std::string::npos) << read_file(file);
  s.audio.beats.clear();
  ASSERT_TRUE(app_apply(a, s));
  EXPECT_EQ(app_get_beat_labels(a), fs::path());
  ASSERT_TRUE(app_load_session(a, file));
  EXPECT_EQ(app_get_beat_labels(a), dir / "beats.txt");

  std::string lines;
  report_set_stderr(false);
  const int handle = report_listen([](void *user, const report_message &m)
                                   { *static_cast<std::string *>(user) += m.line + "\n"; }, &lines);
  write_file(file, "[input]\ninput = '" + six.string() + "'\n[colour]\ncolour = 'colour.glsl'\n[audio]\n"
                   "duration = 4.0\nbeats = 'bad.txt'\n");
  EXPECT_FALSE(app_load_session(a, file));
  EXPECT_EQ(lines, file.string() + ":7: [audio] key beats: " + (dir / "bad.txt").string() +
                     ":2: not a label (start, end and text separated by tabs, in seconds, the end not before the "
                     "start)\n");
  EXPECT_EQ(app_get_beat_labels(a), dir / "beats.txt") << "the file in use stays";
  report_unlisten(handle);
  report_set_stderr(true);
}

// [SECTION] The rules between subsystems

TEST_F(AppSettings, TheTimelineLastsAsLongAsTheSound)
{
  ASSERT_TRUE(app_apply(a, base));
  timeline *tl = app_get_timeline(a);
  EXPECT_EQ(timeline_get_duration(tl), 4);
  // Through a record.
  session_settings s = app_settings(a);
  s.audio.duration = 7.5;
  ASSERT_TRUE(app_apply(a, s));
  EXPECT_EQ(timeline_get_duration(tl), 7.5);
  // Through the audio's own setter, as the Audio window sets it: the next
  // frame follows.
  ASSERT_TRUE(audio_set_silence(app_get_audio(a), 2));
  app_frame(a);
  EXPECT_EQ(timeline_get_duration(tl), 2);
  EXPECT_EQ(app_get_frame_times(a).duration, 2);
}

TEST_F(AppSettings, TheLastWaypointFollowsTheKeyframeCount)
{
  ASSERT_TRUE(app_apply(a, base));
  EXPECT_EQ(waypoints().back().phase, 6) << "the default timeline";
  // Another folder picked in the Input window: the next frame follows it.
  ASSERT_TRUE(input_set_input(app_get_input(a), three));
  app_frame(a);
  EXPECT_EQ(waypoints().back().phase, 3);
  // The same count again, after the user moved the end: it stays.
  timeline_set_phase(app_get_timeline(a), 1, 2.5);
  app_frame(a);
  EXPECT_EQ(waypoints().back().phase, 2.5);
  // A record with another folder and the same waypoints: they follow.
  session_settings s = app_settings(a);
  s.input.folder = six;
  ASSERT_TRUE(app_apply(a, s));
  EXPECT_EQ(waypoints().back().phase, 6);
  // A record that places the waypoints itself with the folder: they stay.
  s = app_settings(a);
  s.input.folder = three;
  s.waypoints = { { 0, 0, interpolation_linear }, { 1, 1.5, interpolation_linear } };
  ASSERT_TRUE(app_apply(a, s));
  app_frame(a);
  EXPECT_EQ(waypoints().back().phase, 1.5);
  // Waypoints set by a program of its own together with a new folder stay
  // too.
  ASSERT_TRUE(input_set_input(app_get_input(a), six));
  timeline_set_phase(app_get_timeline(a), 1, 0.75);
  app_frame(a);
  EXPECT_EQ(waypoints().back().phase, 0.75);
  // A session file's waypoints are the file's, whatever the folder holds.
  const fs::path file = dir / "s.toml";
  write_file(file, "[input]\ninput = '" + three.string() +
                     "'\n[colour]\ncolour = 'colour.glsl'\n[audio]\nduration = 1\n[timeline]\ntimeline = ["
                     " { t = 0, Z = 0, interpolation = 'Step' }, { t = 1, Z = 9, interpolation = 'Step' } ]\n");
  ASSERT_TRUE(app_load_session(a, file));
  app_frame(a);
  EXPECT_EQ(waypoints().back().phase, 9);
}

// The default timeline ends where the strips still fill the centre, and
// follows the strips there: six strips at 16x9 fill it down to 2.80.
TEST_F(AppSettings, TheDefaultTimelineEndsWhereTheStripsFillTheCentre)
{
  session_settings s = base;
  s.output.width = 16;
  s.output.height = 9;
  ASSERT_TRUE(app_apply(a, s));
  EXPECT_NEAR(waypoints().back().phase, 6 - std::log2(0.5 * std::hypot(16.0, 9.0)), 1e-9);
  EXPECT_NEAR(waypoints().back().phase, 2.8017, 1e-4);
  // Three strips fill it nowhere a doubling deep: the zoom runs through
  // them all.
  ASSERT_TRUE(input_set_input(app_get_input(a), three));
  app_frame(a);
  EXPECT_EQ(waypoints().back().phase, 3);
}

// A session without a size whose strips are fine enough for a larger video
// says which: strips 4614 wide have one texel per pixel of 1280x720.
TEST_F(AppSettings, ASessionWithoutASizeIsToldTheSizeItsStripsAllow)
{
  const fs::path wide = strip_directory("app-wide", 2, strip_spec{ 4614, 2, 0, 0, all_channels });
  std::string lines;
  report_set_stderr(false);
  const int handle = report_listen([](void *user, const report_message &m)
                                   { *static_cast<std::string *>(user) += m.line + "\n"; }, &lines);
  const std::string needed = "[colour]\ncolour = 'colour.glsl'\n[audio]\nduration = 1.0\n";
  const struct
  {
    const char *name, *input, *output;
    bool told;
  } cases[] = {
    { "no size", "wide", "", true },
    { "a size given", "wide", "[output]\nwidth = 640\nheight = 360\n", false },
    { "strips as fine as 640x360 needs", "six", "", false },
  };
  for (const auto &c : cases)
  {
    lines.clear();
    const fs::path file = dir / (std::string(c.input) + "-size.toml");
    write_file(file, "[input]\ninput = '" + (std::string(c.input) == "wide" ? wide : six).string() + "'\n" + needed +
                       c.output);
    EXPECT_TRUE(app_load_session(a, file)) << c.name << "\n" << lines;
    const std::string told = file.string() + ": [output] gives no size, so the video is 640x360; its strips, 4614 "
                                             "wide, have one texel per pixel of 1280x720 (width = 1280, height = 720)\n";
    EXPECT_EQ(lines.find(told) != std::string::npos, c.told) << c.name << "\n" << lines;
  }
  report_unlisten(handle);
  report_set_stderr(true);
}

// [SECTION] Redraw decisions

// After a frame has drawn, an edit redraws when it changes what the image
// is drawn from, and only then.
TEST_F(AppSettings, EditsRedrawExactlyWhenThePictureChanges)
{
  // At the play head, 0 s of 4, the segment from the first waypoint to
  // the second is shown.
  base.waypoints = { { 0, 1, interpolation_linear }, { 0.5, 2, interpolation_linear },
                     { 1, 3, interpolation_linear } };
  ASSERT_TRUE(app_apply(a, base));
  const struct
  {
    const char *name;
    std::function<void()> edit;
    bool redraws;
  } cases[] = {
    { "nothing", [] {}, false },
    { "the volume", [&] { audio_set_volume(app_get_audio(a), 0.5); }, false },
    { "the output file", [&] { configure_change(app_get_ffmpeg(a), [&](session_settings::output_part &o) { o.output = dir / "other.ppm"; }); }, false },
    { "the quality", [&] { configure_change(app_get_ffmpeg(a), [&](session_settings::output_part &o) { o.video_crf = 30; }); }, false },
    { "the watch", [&] { colour_set_watch(app_get_colour(a), true); }, false },
    { "a waypoint past the segment shown", [&] { timeline_set_phase(app_get_timeline(a), 2, 2.5); }, false },
    { "the interpolation past the segment shown",
      [&] { timeline_set_mode(app_get_timeline(a), 1, interpolation_step); }, false },
    { "the waypoint the segment starts at", [&] { timeline_set_phase(app_get_timeline(a), 0, 1.5); }, true },
    { "the samples", [&] { colour_set_samples(app_get_colour(a), 2); }, true },
    { "the samples, to the same", [&] { colour_set_samples(app_get_colour(a), 2); }, false },
    { "the angle", [&] { colour_set_rotation_angle(app_get_colour(a), 10); }, true },
    { "the flip", [&] { input_set_flip(app_get_input(a), true); }, true },
    { "the width", [&] { apply_output(a, [](session_settings::output_part &o) { o.width = 48; }); }, true },
    { "the frame rate, which shortens the shutter", [&] { apply_output(a, [](session_settings::output_part &o) { o.fps = 50; }); }, true },
    { "the layers", [&] { input_set_layers(app_get_input(a), 4); }, true },
    { "the preview's samples", [&] { app_set_preview(a, { 1, 1 }); }, true },
    { "the preview's size", [&] { app_set_preview(a, { 1, 4 }); }, true },
    { "the preview's samples, to more than the setting's",
      [&] {
        app_set_preview(a, { 1024, 4 });
        app_frame(a);
        app_set_preview(a, { 2, 4 });
      },
      false },
    { "the preview, back in full", [&] { app_set_preview(a, { colour_samples_limit, 1 }); }, true },
    { "a record with another colouring",
      [&] {
        session_settings s = app_settings(a);
        s.colour.file = dir / "other.glsl";
        app_apply(a, s);
      },
      true },
    { "the play head, to another segment",
      [&] {
        // The play head reaches the frame through the realtime side.
        audio *au = app_get_audio(a);
        audio_set_time(au, 2.5);
        for (int i = 0; i < 400 && audio_get_time(au) != 2.5; ++i)
        {
          audio_nrt(au);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      },
      true },
    { "a record that moves the waypoint before the segment shown",
      [&] {
        session_settings s = app_settings(a);
        s.waypoints[0].phase = 0.5;
        app_apply(a, s);
      },
      false },
  };
  ASSERT_TRUE(app_frame(a));
  EXPECT_FALSE(app_needs_redraw(a));
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Settle: a frame for anything the case before left, then one that
    // draws nothing.
    app_frame(a);
    app_frame_time(a);
    ASSERT_FALSE(app_needs_redraw(a));
    c.edit();
    const long long draws = app_get_draws(a);
    ASSERT_TRUE(app_frame(a));
    EXPECT_EQ(app_get_draws(a) - draws, c.redraws ? 1 : 0);
    EXPECT_FALSE(app_needs_redraw(a)) << "drawn once, it stands";
  }
}

// A recording draws every frame with the session's samples at its size,
// whatever the preview: the frames are the same bytes as without one.
TEST_F(AppSettings, RecordedFramesIgnoreThePreview)
{
  base.colour.samples = 4;
  base.waypoints = { { 0, 0, interpolation_linear }, { 1, 4, interpolation_linear } };
  base.audio.duration = 0.2;
  const auto record = [&](const fs::path &folder) {
    fs::create_directories(folder);
    session_settings s = base;
    s.output.output = folder / "frame.ppm";
    EXPECT_TRUE(app_apply(a, s));
    configure_change(app_get_ffmpeg(a), [&](session_settings::output_part &o) { o.overwrite = true; });
    recorder *rec = app_get_recorder(a);
    EXPECT_TRUE(app_record(a, 0)) << app_record_problem(a);
    for (int step = 0; recorder_get_running(rec) && step < 10000; ++step)
    {
      app_frame(a);
      recorder_step(rec);
    }
    EXPECT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_reason(rec) << recorder_get_error(rec);
    std::vector<std::string> frames;
    for (const fs::directory_entry &e : fs::directory_iterator(folder))
      frames.push_back(e.path().filename().string());
    std::sort(frames.begin(), frames.end());
    std::string bytes;
    for (const std::string &f : frames)
      bytes += read_file(folder / f);
    return std::make_pair(frames.size(), bytes);
  };
  const auto full = record(dir / "full");
  ASSERT_TRUE(app_set_preview(a, { 1, 4 }));
  const auto previewed = record(dir / "previewed");
  EXPECT_EQ(full.first, 5u) << "0.2 s at 25 frames a second";
  EXPECT_EQ(previewed.first, full.first);
  EXPECT_TRUE(previewed.second == full.second) << "a recorded frame took the preview's level";
  // Yet a frame not recorded takes it.
  app_frame(a);
  EXPECT_EQ(app_get_draw_key(a).preview_divisor, 4);
  EXPECT_EQ(app_get_draw_key(a).preview_samples, 1);
}
