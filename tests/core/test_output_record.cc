// Recording real colourings of a real zoom: pelmora-strips keyframes, the
// colouring program, the readback ring and Debian's ffmpeg, driven through
// the app's frames and the recorder exactly as the program's loops drive
// them, on a headless GL context.

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "dying_encoder.h"
#include "ffmpeg.h"
#include "gl_call_count.h"
#include "gl_context.h"
#include "gl_draw.h"
#include "input.h"
#include "output.h"
#include "recorder.h"
#include "recording_fixture.h"
#include "resource.h"
#include "run.h"
#include "made_once_suite.h"
#include "scratch_dir.h"
#include "timeline.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
// One zoom and one soundtrack for the whole suite; each test gets a GL
// context and an app whose zoom runs linearly from depth 0 to 4.
class Recorder : public zoom_and_tone_suite<Recorder>
{
protected:
  gl_context ctx;
  app *a = nullptr;
  ffmpeg *enc = nullptr;
  recorder *rec = nullptr;


  void SetUp() override
  {
    ASSERT_TRUE(sigpipe_ignored);
    ASSERT_EQ(setup_error, "");
    ASSERT_TRUE(gl_context_create(ctx)) << "no headless GL context";
    a = app_new(ctx.glsl_version);
    ASSERT_NE(a, nullptr);
    enc = app_get_ffmpeg(a);
    rec = app_get_recorder(a);
    ASSERT_TRUE(input_set_input(app_get_input(a), dir / "strips"));
    ASSERT_EQ(input_get_count(app_get_input(a)), 6);
    colour *clr = app_get_colour(a);
    ASSERT_TRUE(colour_set_colour(clr, fs::path(PELMORA_SOURCE_DIR) / "presets" / "rgb-passthrough.glsl"));
    colour_compile_shader(clr, false);
    ASSERT_TRUE(colour_get_compiled(clr)) << colour_get_shader_log(clr);
    timeline *tl = app_get_timeline(a);
    timeline_clear(tl);
    timeline_insert_timestep(tl, { 0, 0, interpolation_linear });
    timeline_insert_timestep(tl, { 1, 4, interpolation_linear });
  }
  void TearDown() override
  {
    app_delete(a);
    gl_context_destroy(ctx);
  }

  void set_video(double seconds, double fps, int width, int height)
  {
    ASSERT_TRUE(audio_set_silence(app_get_audio(a), seconds));
    timeline_set_duration(app_get_timeline(a), seconds);
    ASSERT_TRUE(apply_video(a, width, height, fps));
    ASSERT_EQ(output_resize(app_get_output(a), enc, width, height), output_resize_done);
  }

  // What was drawn, read at once (a test may wait; the recording never does).
  std::string read_now()
  {
    const int w = app_get_video(a).width, h = app_get_video(a).height;
    std::string pixels(size_t(3) * w * h, '\0');
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  }

  // The loop of the program without its interface; the pictures drawn for
  // the frames read, in order, and the passes seen at each step.
  struct run
  {
    std::vector<std::string> drawn;
    std::vector<int> passes;
    int steps = 0;
  };
  run record_all(bool keep_pictures)
  {
    run r;
    EXPECT_TRUE(app_record(a, 0)) << ffmpeg_get_log(enc);
    while (recorder_get_running(rec) && r.steps < 100000)
    {
      const bool needs = recorder_get_needs_frame(rec);
      EXPECT_TRUE(app_frame(a));
      if (needs && keep_pictures)
        r.drawn.push_back(read_now());
      r.passes.push_back(recorder_get_pass(rec));
      recorder_step(rec);
      r.steps += 1;
    }
    return r;
  }

  // Frame k drawn on its own, with no recording: the zoom depths and times
  // of its shutter interval computed here from the timeline's two waypoints.
  std::string draw_alone(int k, double fps, double seconds)
  {
    const double time = k / fps, dt = colour_get_shutter(app_get_colour(a)) / fps;
    const double phase_start = 4 * std::min(time / seconds, 1.0), phase_end = 4 * std::min((time + dt) / seconds, 1.0);
    return draw_at(phase_start, phase_end, time, time + dt);
  }

  // A picture drawn on its own over the shutter interval from depth
  // phase_start at time_start to phase_end at time_end.
  std::string draw_at(double phase_start, double phase_end, double time_start, double time_end)
  {
    const int w = app_get_video(a).width, h = app_get_video(a).height;
    input *in = app_get_input(a);
    input_set_phase(in, phase_start, phase_end - phase_start);
    output_bind_framebuffer(app_get_output(a));
    glViewport(0, 0, w, h);
    glClear(GL_COLOR_BUFFER_BIT);
    const double diag = std::hypot(double(w), double(h));
    colour_draw(app_get_colour(a), phase_start, phase_end, time_start, time_end, input_get_flip(in), 0.0, w / diag,
                h / diag, input_get_count(in), input_get_layers(in), w, h);
    return read_now();
  }
};


TEST_F(Recorder, ImageSequenceHoldsEachFrameAtItsOwnDepth)
{
  const double fps = 2, seconds = 1.5; // frames far apart, so that they differ
  set_video(seconds, fps, 1001, 57);
  const fs::path pattern = dir / "seq" / "zoom.ppm";
  fs::create_directories(pattern.parent_path());
  configure_change(enc, [&](session_settings::output_part &o) { o.output = pattern; });
  const run r = record_all(true);
  ASSERT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec);
  const int count = 3;
  ASSERT_EQ(int(r.drawn.size()), count);
  EXPECT_EQ(r.steps, count + output_get_pipeline());
  EXPECT_NE(r.drawn[0], r.drawn[2]) << "the zoom moved";
  std::set<char> values(r.drawn[0].begin(), r.drawn[0].end());
  EXPECT_GT(values.size(), 16u) << "a picture, not a cleared frame";
  for (int k = 0; k < count; ++k)
  {
    const std::string file = read_file(ffmpeg_image_filename(pattern, k));
    EXPECT_TRUE(file == "P6\n1001 57\n255\n" + r.drawn[k]) << "frame " << k << " is not the picture drawn for it";
    EXPECT_TRUE(file == "P6\n1001 57\n255\n" + draw_alone(k, fps, seconds))
      << "frame " << k << " is not at its own depth";
  }
  // The same depths worked out by hand: 4 keyframes in 1.5 s are 8/3 a
  // second, and the shutter is open half of a frame's 0.5 s.
  const struct
  {
    double time_start, time_end, phase_start, phase_end;
  } frames[count] = { { 0.0, 0.25, 0.0, 2.0 / 3 }, { 0.5, 0.75, 4.0 / 3, 2.0 }, { 1.0, 1.25, 8.0 / 3, 10.0 / 3 } };
  for (int k = 0; k < count; ++k)
  {
    const auto &f = frames[k];
    EXPECT_TRUE(read_file(ffmpeg_image_filename(pattern, k)) ==
                "P6\n1001 57\n255\n" + draw_at(f.phase_start, f.phase_end, f.time_start, f.time_end))
      << "frame " << k << " is not at depth " << f.phase_start;
  }
  EXPECT_FALSE(fs::exists(ffmpeg_image_filename(pattern, count))) << "the drain records nothing";
}

TEST_F(Recorder, MovieWithSoundtrack)
{
  set_video(2, 25, 320, 180);
  ASSERT_TRUE(audio_set_soundtrack(app_get_audio(a), dir / "tone.wav"));
  const fs::path movie = dir / "zoom.mp4";
  configure_change(enc, [&](session_settings::output_part &o) { o.output = movie; });
  configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = true; });
  ASSERT_TRUE(app_ready_to_record(a));
  const run r = record_all(false);
  EXPECT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec) << ffmpeg_get_log(enc);
  EXPECT_EQ(recorder_get_frames_read(rec), 50);
  EXPECT_EQ(r.steps, 54);
  EXPECT_EQ(probe_movie_with_sound(movie),
            "width=320\nheight=180\nr_frame_rate=25/1\nnb_read_frames=50\ncodec_type=audio\n");
}

TEST_F(Recorder, TwoPassesEachTakeEveryFrame)
{
  set_video(0.4, 25, 64, 36); // 10 frames
  // The advanced arguments name the file each pass writes.
  const fs::path program = write_fake_encoder(dir / "two-pass", "cat > \"$1\"\n");
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }));
  configure_change(enc, [&](session_settings::output_part &o) { o.advanced = true; });
  configure_change(enc, [&](session_settings::output_part &o) { o.twopass = true; });
  configure_change(enc, [&](session_settings::output_part &o) { o.pass1 = (dir / "pass1.raw").string(); });
  configure_change(enc, [&](session_settings::output_part &o) { o.pass2 = (dir / "pass2.raw").string(); });
  const run r = record_all(true);
  ASSERT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec);
  EXPECT_EQ(recorder_get_passes(rec), 2);
  // Pass 2 starts at the step after pass 1's last; both take N + 4 steps.
  std::vector<int> passes(14, 1);
  passes.resize(28, 2);
  EXPECT_EQ(r.passes, passes);
  EXPECT_EQ(recorder_get_frames_read(rec), 20);
  const std::string frame_bytes = ffmpeg_ppm_header(64, 36);
  std::string expected;
  for (int k = 0; k < 10; ++k)
    expected += frame_bytes + r.drawn[size_t(k)];
  EXPECT_TRUE(read_file(dir / "pass1.raw") == expected);
  EXPECT_TRUE(read_file(dir / "pass2.raw") == expected) << "pass 2 records the same frames again";
  EXPECT_DOUBLE_EQ(recorder_get_progress(rec, 1).fraction, 1.0);
}

TEST_F(Recorder, ProgressOverTwoPasses)
{
  set_video(0.4, 25, 64, 36);
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = write_fake_encoder(dir / "sink", "exec cat > /dev/null\n"); }));
  configure_change(enc, [&](session_settings::output_part &o) { o.advanced = true; });
  configure_change(enc, [&](session_settings::output_part &o) { o.twopass = true; });
  ASSERT_TRUE(app_record(a, 100));
  struct
  {
    int steps;     // taken before looking
    int pass, frame;
    double fraction;
  } cases[] = {
    { 0, 1, 0, 0.0 }, { 5, 1, 5, 0.25 }, { 12, 1, 10, 0.5 }, { 14, 2, 0, 0.5 }, { 19, 2, 5, 0.75 },
  };
  int taken = 0;
  for (const auto &c : cases)
  {
    for (; taken < c.steps; ++taken)
    {
      app_frame(a);
      recorder_step(rec);
    }
    const recorder_progress p = recorder_get_progress(rec, 102);
    EXPECT_EQ(p.pass, c.pass) << c.steps;
    EXPECT_EQ(p.passes, 2);
    EXPECT_EQ(p.frame, c.frame) << c.steps;
    EXPECT_EQ(p.frames, 10);
    EXPECT_DOUBLE_EQ(p.fraction, c.fraction) << c.steps;
    EXPECT_DOUBLE_EQ(p.elapsed, 2);
  }
  EXPECT_TRUE(recorder_stop(rec));
  EXPECT_EQ(recorder_get_status(rec), recorder_idle);
  EXPECT_FALSE(ffmpeg_recording(enc));
}

// A start-up before the first frame (its strips) counts in the elapsed
// time, not in the rate: a slow start must not show a slow rate.
TEST_F(Recorder, RateIsMeasuredFromTheEndOfTheStartUp)
{
  set_video(0.4, 25, 64, 36);
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = write_fake_encoder(dir / "sink", "exec cat > /dev/null\n"); }));
  configure_change(enc, [&](session_settings::output_part &o) { o.advanced = true; });
  EXPECT_FALSE(recorder_set_rate_start(rec, 100)) << "no recording runs";
  ASSERT_TRUE(app_record(a, 100));
  EXPECT_FALSE(recorder_set_rate_start(rec, 99)) << "before the recording started";
  ASSERT_TRUE(recorder_set_rate_start(rec, 103));
  for (int k = 0; k < 8; ++k)
  {
    app_frame(a);
    recorder_step(rec);
  }
  const long long read = recorder_get_frames_read(rec);
  ASSERT_GT(read, 0);
  // Three seconds of start-up, half a second of frames: not judged yet.
  recorder_progress p = recorder_get_progress(rec, 103.5);
  EXPECT_DOUBLE_EQ(p.elapsed, 3.5);
  EXPECT_FALSE(p.judged);
  EXPECT_EQ(p.fps, 0);
  p = recorder_get_progress(rec, 105);
  EXPECT_DOUBLE_EQ(p.elapsed, 5);
  ASSERT_TRUE(p.judged);
  EXPECT_DOUBLE_EQ(p.fps, double(read) / 2);
  // 8 of 10 frames in 2 s of frames: half a second to go, not the 1.25 s
  // the start-up would add.
  EXPECT_DOUBLE_EQ(p.remaining, 0.5);
  EXPECT_TRUE(recorder_stop(rec));
}

TEST_F(Recorder, PassOfNoFramesEndsAtItsFirstStep)
{
  set_video(0.01, 25, 64, 36); // less than one frame
  const fs::path pattern = dir / "none" / "zoom.ppm";
  fs::create_directories(pattern.parent_path());
  configure_change(enc, [&](session_settings::output_part &o) { o.output = pattern; });
  const run r = record_all(true);
  EXPECT_EQ(recorder_get_status(rec), recorder_finished);
  EXPECT_EQ(r.steps, 1);
  EXPECT_TRUE(r.drawn.empty());
  EXPECT_FALSE(ffmpeg_recording(enc));
  EXPECT_TRUE(fs::is_empty(pattern.parent_path()));
}

TEST_F(Recorder, FailuresEndTheRecordingWithTheirMessage)
{
  struct
  {
    const char *name;
    encoder_death death;
    const char *message;
  } cases[] = {
    { "dies", dies_after(20000), "FFMPEG ERROR: could not record frame" },
    { "fails-at-the-end", fails_at_the_end(), "FFMPEG ERROR: encoder failed" },
    { "killed-at-the-end", killed_at_the_end(SIGKILL), "FFMPEG ERROR: encoder failed" },
  };
  set_video(2, 25, 160, 90);
  for (const auto &c : cases)
  {
    ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = write_dying_encoder(dir / c.name, c.death); }));
    // Two passes asked for: a failure in the first ends the recording.
    configure_change(enc, [&](session_settings::output_part &o) { o.advanced = true; });
    configure_change(enc, [&](session_settings::output_part &o) { o.twopass = true; });
    testing::internal::CaptureStderr();
    const run r = record_all(false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(recorder_get_status(rec), recorder_failed) << c.name;
    EXPECT_EQ(recorder_get_error(rec), c.message) << c.name;
    EXPECT_NE(err.find(std::string(c.message) + "\n"), std::string::npos) << c.name << "\n" << err;
    EXPECT_EQ(recorder_get_pass(rec), 1) << c.name << ": no second pass";
    EXPECT_FALSE(ffmpeg_recording(enc)) << c.name;
    EXPECT_LE(r.steps, 54) << c.name;
  }
}

// The steps of a pass count its frames and the ring's four extra steps in
// an int: a video of more frames is refused before any encoder starts,
// instead of ending after one frame as an encoder failure.
TEST_F(Recorder, MoreFramesThanAPassCanCountAreRefused)
{
  set_video(1e300, 1000, 64, 36); // the longest silence there is: 2^64 frames at most
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "endless" / "zoom.ppm"; });
  fs::create_directories(dir / "endless");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(app_record(a, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" frames a second are more frames than a recording can count\nrecord error\n"), std::string::npos)
    << err;
  EXPECT_EQ(recorder_get_status(rec), recorder_failed);
  EXPECT_EQ(recorder_get_error(rec), "record error");
  EXPECT_FALSE(ffmpeg_recording(enc));
  EXPECT_TRUE(fs::is_empty(dir / "endless"));
  // The most frames that fit still start: 2^31 - 1 - 4 at one a second.
  ASSERT_TRUE(apply_video(a, app_get_video(a).width, app_get_video(a).height, 1));
  EXPECT_TRUE(recorder_start(rec, app_get_output(a), enc, app_get_video(a), "", INT_MAX - 4, 0)) << recorder_get_error(rec);
  EXPECT_EQ(recorder_get_frame_count(rec), INT_MAX - 4);
  recorder_stop(rec);
}

TEST_F(Recorder, EncoderThatCannotStartIsARecordError)
{
  set_video(1, 25, 64, 36);
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.avi"; }); // no encoder is started for this
  EXPECT_FALSE(app_record(a, 0)) << "not ready";
  EXPECT_EQ(recorder_get_status(rec), recorder_idle);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(recorder_start(rec, app_get_output(a), enc, app_get_video(a), "", 1, 0));
  // Why, and then the message.
  const std::string why = "the output '" + (dir / "movie.avi").string() + "' does not end in .mp4, .m4v, .mkv, .mov, .webm, .ppm, .png or .exr\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), why + "record error\n");
  EXPECT_EQ(recorder_get_reason(rec), why);
  EXPECT_EQ(recorder_get_status(rec), recorder_failed);
  EXPECT_EQ(recorder_get_error(rec), "record error");
  recorder_step(rec); // nothing runs
  EXPECT_EQ(recorder_get_frame_index(rec), 0);
}

} // namespace

namespace
{

TEST_F(Recorder, RangeRecordsTheFramesOfTheWholeVideoUnderTheirNumbers)
{
  const double fps = 4, seconds = 1.5; // six frames
  set_video(seconds, fps, 96, 54);
  const fs::path whole = dir / "range-whole" / "zoom.ppm", part = dir / "range-part" / "zoom.ppm";
  fs::create_directories(whole.parent_path());
  fs::create_directories(part.parent_path());
  configure_change(enc, [&](session_settings::output_part &o) { o.output = whole; });
  record_all(false);
  ASSERT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec);

  configure_change(enc, [&](session_settings::output_part &o) { o.output = part; });
  std::string error;
  ASSERT_TRUE(app_set_frames(a, { 2, 99 }, error)) << error;
  EXPECT_TRUE(app_get_segment(a));
  const run r = record_all(false);
  ASSERT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec);
  EXPECT_EQ(recorder_get_frame_count(rec), 4) << "clipped to the video's last frame";
  EXPECT_EQ(r.steps, 4 + output_get_pipeline());
  for (int k = 0; k < 6; ++k)
  {
    const fs::path file = ffmpeg_image_filename(part, k);
    if (k < 2)
      EXPECT_FALSE(fs::exists(file)) << file;
    else
      EXPECT_TRUE(read_file(file) == read_file(ffmpeg_image_filename(whole, k))) << "frame " << k;
  }
  EXPECT_FALSE(read_file(ffmpeg_image_filename(part, 2)) == read_file(ffmpeg_image_filename(part, 5)));
}

TEST_F(Recorder, RangeOfAMovieIsVideoOnly)
{
  set_video(2, 25, 160, 90);
  ASSERT_TRUE(audio_set_soundtrack(app_get_audio(a), dir / "tone.wav"));
  const fs::path movie = dir / "segment.mp4";
  configure_change(enc, [&](session_settings::output_part &o) { o.output = movie; });
  configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = true; });
  std::string error;
  ASSERT_TRUE(app_set_frames(a, { 10, 19 }, error)) << error;
  record_all(false);
  ASSERT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec) << ffmpeg_get_log(enc);
  EXPECT_EQ(probe_stream(movie, "v:0", "width,height,nb_read_frames"), "width=160\nheight=90\nnb_read_frames=10\n");
  EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "") << "the soundtrack waits for the join";
  EXPECT_EQ(ffmpeg_get_log(enc).find(" -i " + (dir / "tone.wav").string()), std::string::npos) << ffmpeg_get_log(enc);
}

TEST_F(Recorder, RangesThatCannotBeRecordedAreRefused)
{
  set_video(1, 25, 64, 36);
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "refused.mp4"; });
  std::string error;
  EXPECT_FALSE(app_set_frames(a, { 25, 30 }, error));
  EXPECT_EQ(error, "frames 25-30: the video has 25 frames (0-24)");
  EXPECT_FALSE(app_get_segment(a));
  configure_change(enc, [&](session_settings::output_part &o) { o.advanced = true; });
  configure_change(enc, [&](session_settings::output_part &o) { o.twopass = true; });
  EXPECT_FALSE(app_set_frames(a, { 0, 9 }, error));
  EXPECT_NE(error.find("two-pass encoding needs the whole video in both passes"), std::string::npos) << error;
  EXPECT_FALSE(app_get_segment(a));
}

// The recorder as the headless loop drives it never makes the processor
// wait for the GL in a recorded frame: no glFinish, no mipmaps, no read
// into client memory; each frame is read once into a pixel-pack buffer, and
// its copy and its read are waited for at most once each.
TEST_F(Recorder, HeadlessFramesNeverWaitForTheDrawing)
{
  const struct
  {
    const char *preset;
    int samples;
  } cases[] = { { "rgb-passthrough", 1 }, { "cycling-waves", 4 } };
  const int count = 20;
  set_video(count / 25.0, 25, 160, 90);
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = write_fake_encoder(dir / "sink", std::string("cat > /dev/null\n") + fake_encoder_movie); }));
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "discarded.mp4"; });
  configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = true; });
  colour *clr = app_get_colour(a);
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.preset);
    ASSERT_TRUE(colour_set_colour(clr, fs::path(PELMORA_SOURCE_DIR) / "presets" / (std::string(c.preset) + ".glsl")));
    ASSERT_TRUE(colour_set_samples(clr, c.samples));
    app_frame(a); // builds the colouring, as the headless loop's first frame does
    ASSERT_TRUE(colour_get_compiled(clr)) << colour_get_shader_log(clr);
    ASSERT_TRUE(app_record(a, 0)) << ffmpeg_get_log(enc);
    gl_call_count_start();
    while (recorder_get_running(rec))
    {
      app_frame(a);
      recorder_step(rec);
    }
    const gl_call_counts calls = gl_call_count_get();
    gl_call_count_stop();
    ASSERT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec);
    EXPECT_EQ(recorder_get_frames_read(rec), count);
    EXPECT_EQ(calls.finish, 0);
    EXPECT_EQ(calls.generate_mipmap, 0);
    EXPECT_EQ(calls.read_to_client, 0);
    EXPECT_EQ(calls.get_tex_image, 0);
    EXPECT_EQ(calls.read_pixels, count);
    EXPECT_LE(calls.client_wait_sync, 2 * count);
  }
}

TEST(SequenceFrame, NumbersTheNextFileAndTellsWhetherItExists)
{
  ffmpeg *enc = ffmpeg_new();
  const fs::path folder = scratch_dir_make("pelmora-sequence");
  const fs::path pattern = folder / "zoom.ppm";
  write_file(ffmpeg_image_filename(pattern, 0), "x");
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.output = pattern; }));
  EXPECT_TRUE(ffmpeg_get_output_exists(enc));
  EXPECT_TRUE(ffmpeg_set_sequence_frame(enc, 100));
  EXPECT_EQ(ffmpeg_get_sequence_frame(enc), 100);
  EXPECT_FALSE(ffmpeg_get_output_exists(enc)) << "file 100 is the first to be written";
  EXPECT_FALSE(ffmpeg_set_sequence_frame(enc, -1));
  EXPECT_EQ(ffmpeg_get_sequence_frame(enc), 100);
  ASSERT_EQ(ffmpeg_record(enc, { 640, 360, 25 }, "", 1), 0);
  const std::string pixels(4 * 640 * 360, '\x7f'); // RGBA, as read back
  EXPECT_EQ(ffmpeg_write_rgba(enc, pixels.data(), pixels.size()), 0);
  EXPECT_FALSE(ffmpeg_set_sequence_frame(enc, 0)) << "refused while recording";
  ffmpeg_stop(enc);
  EXPECT_TRUE(fs::exists(ffmpeg_image_filename(pattern, 100)));
  EXPECT_EQ(ffmpeg_get_sequence_frame(enc), 101);
  ffmpeg_delete(enc);
  scratch_dir_remove(folder);
}

// Many frames in a row, each showing its own zoom depth as its red, go
// through the recorder with nothing waiting for the drawing: each image file
// must hold its own frame, never the one before. The windowed loop copies
// each shown frame to the window between drawing and reading it, and that
// copy, which samples the image, is what once made the read miss the
// drawing.
TEST_F(Recorder, EveryFrameIsItsOwnNeverTheOneBefore)
{
  const fs::path fragment = dir / "depth.glsl";
  std::ofstream(fragment) << depth_as_red_colouring;
  colour *clr = app_get_colour(a);
  ASSERT_TRUE(colour_set_colour(clr, fragment));
  colour_compile_shader(clr, false);
  ASSERT_TRUE(colour_get_compiled(clr)) << colour_get_shader_log(clr);
  const int count = 48;
  const double fps = 25;
  set_video(count / fps, fps, 64, 36);

  // A window-sized image stands in for the window.
  GLuint window_texture = 0, window = 0;
  glActiveTexture(GL_TEXTURE0);
  gl_render_target(GL_RGBA8, 1024, 576, GL_RGBA, GL_UNSIGNED_BYTE, window_texture, window);

  const struct
  {
    const char *loop;
    bool display_blit;
  } loops[] = {
    { "headless: draw, read", false },
    { "windowed: draw, copy to the window, read", true },
  };
  const std::string header = "P6\n64 36\n255\n";
  int first = 0; // the sequence's numbers go on from one recording to the next
  for (const auto &loop : loops)
  {
    SCOPED_TRACE(loop.loop);
    const fs::path pattern = dir / (loop.display_blit ? "windowed" : "headless") / "frame.ppm";
    fs::create_directories(pattern.parent_path());
    configure_change(enc, [&](session_settings::output_part &o) { o.output = pattern; });
    configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = true; });
    ASSERT_TRUE(app_record(a, 0)) << ffmpeg_get_log(enc);
    for (int steps = 0; recorder_get_running(rec) && steps < 1000; ++steps)
    {
      const bool needs = recorder_get_needs_frame(rec);
      ASSERT_TRUE(app_frame(a));
      if (needs && loop.display_blit)
      {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, window);
        glViewport(0, 0, 1024, 576);
        glClear(GL_COLOR_BUFFER_BIT);
        colour_blit(clr);
      }
      recorder_step(rec);
    }
    ASSERT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec);
    int copies = 0;
    std::string previous;
    for (int k = 0; k < count; ++k)
    {
      const std::string file = read_file(ffmpeg_image_filename(pattern, first + k));
      ASSERT_EQ(file.size(), header.size() + 64 * 36 * 3) << "frame " << k;
      copies += file == previous;
      previous = file;
      // Frame k is drawn at depth 4 k / count.
      EXPECT_EQ(depth_as_red_problem(file, 64, 36, 4.0 * k / count), "") << "frame " << k;
    }
    EXPECT_EQ(copies, 0) << "frames that repeat the one before";
    first += count;
  }
  glDeleteFramebuffers(1, &window);
  glDeleteTextures(1, &window_texture);
}

} // namespace
