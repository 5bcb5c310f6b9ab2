// The output image and its readback ring against real GL (llvmpipe under
// a headless context), real encoders, and the Output window's arithmetic.

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dying_encoder.h"
#include "ffmpeg.h"
#include "gl_call_count.h"
#include "gl_context.h"
#include "output.h"
#include "recorder.h"
#include "resource.h"
#include "run.h"
#include "scratch_dir.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);

// A GL context, an output and an encoder, and a scratch directory.
class Output : public ::testing::Test
{
protected:
  ffmpeg_video video{ 640, 360, 25 }; // the video settings a recording is given
  gl_context ctx;
  output *out = nullptr;
  ffmpeg *enc = nullptr;
  recorder *rec = nullptr;
  fs::path dir;

  void SetUp() override
  {
    ASSERT_TRUE(sigpipe_ignored);
    ASSERT_TRUE(gl_context_create(ctx)) << "no GL context (the tests run under Xvfb)";
    out = output_new();
    enc = ffmpeg_new();
    rec = recorder_new();
    dir = scratch_dir_make("pelmora-output");
    ASSERT_FALSE(dir.empty());
  }
  // The video's size, and the buffers sized to it; a size the buffers
  // refuse is not the video's either.
  output_resize_result size_to(int width, int height)
  {
    const output_resize_result r = output_resize(out, enc, width, height);
    if (r == output_resize_done)
      video = { width, height, video.fps };
    return r;
  }
  void TearDown() override
  {
    recorder_delete(rec);
    ffmpeg_delete(enc);
    output_delete(out);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  // Draws a picture by uploading its RGBA pixels, row 0 (the picture's top)
  // first, into the image the output framebuffer draws into; returns the
  // same picture as RGB bytes.
  std::string draw_pattern(int width, int height, int seed)
  {
    std::vector<unsigned char> rgba(size_t(4) * width * height);
    std::string rgb(size_t(3) * width * height, '\0');
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
      {
        const size_t p = size_t(y) * width + x;
        const unsigned char c[3] = { (unsigned char)(x * 7 + seed * 40), (unsigned char)(y * 13 + seed),
                                     (unsigned char)((x ^ y) + seed * 3) };
        for (int k = 0; k < 3; ++k)
        {
          rgba[4 * p + k] = c[k];
          rgb[3 * p + k] = char(c[k]);
        }
        rgba[4 * p + 3] = 255;
      }
    output_bind_framebuffer(out);
    GLint image = 0;
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &image);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, GLuint(image));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return rgb;
  }

  // Records a video of `frames` frames at the encoder's rate through the
  // recorder, as the program's loops do, with the pictures drawn here:
  // draw(k) draws frame k into the output framebuffer whenever the
  // recorder needs one, and draw(-1) before each step that needs none (a
  // picture that must never reach the encoder). after(step) looks after
  // each step; stop_after ends the recording after that many steps, with
  // its frames in flight.
  void record(int frames, const std::function<void(int)> &draw, const std::function<void(int)> &after = {},
              int stop_after = -1)
  {
    // Half a frame more, so that the frame count never truncates below.
    const double seconds = (frames + 0.5) / video.fps;
    ASSERT_TRUE(recorder_start(rec, out, enc, video, "", seconds, 0)) << recorder_get_reason(rec);
    for (int step = 0; recorder_get_running(rec) && step < 10000; ++step)
    {
      if (step == stop_after)
      {
        recorder_stop(rec);
        return;
      }
      output_bind_framebuffer(out);
      draw(recorder_get_needs_frame(rec) ? recorder_get_frame_index(rec) : -1);
      recorder_step(rec);
      if (after)
        after(step);
    }
  }

  // Draws a picture of one colour with the GL itself.
  void draw_clear(int width, int height, float r, float g, float b)
  {
    output_bind_framebuffer(out);
    glViewport(0, 0, width, height);
    glClearColor(r, g, b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
};

TEST_F(Output, ImageSequenceIsByteIdenticalToThePicturesDrawn)
{
  const int width = 1001, height = 7; // rows of 3003 bytes: no padding may creep in
  ASSERT_EQ(size_to(width, height), output_resize_done);
  const fs::path pattern = dir / "zoom.ppm";
  configure_change(enc, [&](session_settings::output_part &o) { o.output = pattern; });
  const int count = 3;
  std::string drawn[count];
  int steps = 0;
  record(
    count,
    [&](int k)
    {
      if (k >= 0)
        drawn[k] = draw_pattern(width, height, k);
      else
        draw_pattern(width, height, 99); // must never reach the encoder
    },
    [&](int step)
    {
      steps = step + 1;
      // Steps 0 ... 3 deliver nothing; step i from 4 on delivers frame i - 4.
      // The frames take their places in the sequence only when the pass
      // ends, at its last step.
      EXPECT_EQ(ffmpeg_get_sequence_frame(enc), std::min(count, std::max(0, step - 3))) << "step " << step;
      const bool ended = step + 1 == count + output_get_pipeline();
      for (int k = 0; k < count; ++k)
        EXPECT_EQ(fs::exists(ffmpeg_image_filename(pattern, k)), ended) << "step " << step << " frame " << k;
    });
  EXPECT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec);
  EXPECT_EQ(steps, count + output_get_pipeline());
  for (int k = 0; k < count; ++k)
  {
    const std::string file = read_file(ffmpeg_image_filename(pattern, k));
    const std::string header = "P6\n1001 7\n255\n";
    ASSERT_EQ(file.size(), header.size() + 3u * width * height);
    EXPECT_EQ(file.substr(0, header.size()), header);
    EXPECT_TRUE(file.substr(header.size()) == drawn[k]) << "frame " << k << " differs from the picture drawn";
    // The picture's top-left pixel comes first.
    EXPECT_EQ((unsigned char)file[header.size()], (unsigned char)(k * 40));
  }
  EXPECT_FALSE(fs::exists(ffmpeg_image_filename(pattern, count)));
}

// A recording stopped with reads still in flight, and a resize after one,
// leave nothing behind that the next recording would wait for or deliver.
TEST_F(Output, StoppedRecordingLeavesNoReadsForTheNext)
{
  struct
  {
    const char *between;
    int width, height; // of the second recording; 0 keeps the first's
  } cases[] = {
    { "same size", 0, 0 },
    { "resized", 33, 5 },
  };
  int case_index = 0;
  int first = 0; // the sequence's numbers go on from one recording to the next
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.between);
    ASSERT_EQ(size_to(40, 6), output_resize_done);
    const fs::path pattern = dir / ("stopped" + std::to_string(case_index++) + ".ppm");
    configure_change(enc, [&](session_settings::output_part &o) { o.output = pattern; });
    // Stopped after three steps: three reads in flight, none delivered.
    record(10, [&](int k) { draw_pattern(40, 6, 50 + k); }, {}, 3);
    EXPECT_EQ(recorder_get_status(rec), recorder_idle);
    if (c.width)
    {
      ASSERT_EQ(size_to(c.width, c.height), output_resize_done);
    }
    const int width = video.width, height = video.height;
    std::string drawn[2];
    record(2, [&](int k) {
      if (k >= 0)
        drawn[k] = draw_pattern(width, height, k);
    });
    EXPECT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec);
    const std::string header = ffmpeg_ppm_header(width, height);
    for (int k = 0; k < 2; ++k)
      EXPECT_TRUE(read_file(ffmpeg_image_filename(pattern, first + k)) == header + drawn[k]) << "frame " << k;
    EXPECT_FALSE(fs::exists(ffmpeg_image_filename(pattern, first + 2)));
    first += 2;
  }
}

TEST_F(Output, RecordedFramesReachFfmpegInOrder)
{
  const int width = 320, height = 240, count = 20;
  ASSERT_EQ(size_to(width, height), output_resize_done);
  const fs::path movie = dir / "ring.mkv";
  configure_change(enc, [&](session_settings::output_part &o) { o.output = movie; });
  configure_change(enc, [&](session_settings::output_part &o) { o.video_crf = 0; });
  ASSERT_TRUE(ffmpeg_ready(enc, video));
  auto colour = [](int k) { return std::vector<int>{ 10 * k + 20, 230 - 10 * k, (k % 2) * 200 + 20 }; };
  record(count, [&](int k) {
    const std::vector<int> c = colour(k >= 0 ? k : 0);
    draw_clear(width, height, c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f);
  });
  ASSERT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec) << ffmpeg_get_log(enc);
  const run_result decoded =
    run_program({ "ffmpeg", "-v", "error", "-i", movie.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-" });
  ASSERT_EQ(decoded.status, 0) << decoded.err << ffmpeg_get_log(enc);
  ASSERT_EQ(decoded.out.size(), size_t(3) * width * height * count);
  for (int k = 0; k < count; ++k)
  {
    const std::vector<int> c = colour(k);
    const size_t centre = size_t(3) * width * height * k + 3 * (size_t(height / 2) * width + width / 2);
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR((unsigned char)decoded.out[centre + ch], c[ch], 3) << "frame " << k << " channel " << ch;
  }
}

TEST_F(Output, EncoderThatDiesFailsTheStepWithAMessage)
{
  const fs::path program =
    write_dying_encoder(dir / "fake-ffmpeg", dies_after(100000, "fake: gone", 0));
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }));
  ASSERT_EQ(size_to(256, 256), output_resize_done);
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  int steps = 0;
  testing::internal::CaptureStderr();
  record(40, [&](int) { draw_clear(256, 256, 0.5f, 0.25f, 0.125f); }, [&](int step) { steps = step + 1; });
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(recorder_get_status(rec), recorder_failed);
  EXPECT_EQ(recorder_get_error(rec), "FFMPEG ERROR: could not record frame");
  EXPECT_GE(steps, 5) << "the first four steps deliver nothing";
  EXPECT_LE(steps, 13); // the ring and the encoder queue hold frames before the failure shows
  EXPECT_NE(message.find("OUTPUT ERROR: could not write buffer\n"), std::string::npos) << message;
  EXPECT_FALSE(ffmpeg_recording(enc)) << "the failed step ended the encoder";
  EXPECT_NE(ffmpeg_get_log(enc).find("fake: gone"), std::string::npos);
}

TEST_F(Output, FrameLostAtTheVeryEndFailsItsStep)
{
  // Takes two whole frames of 640 × 640 (each larger than the pipe) and
  // quits: the third and last frame cannot be delivered.
  const fs::path program = write_dying_encoder(dir / "fake-ffmpeg", dies_after(2457630));
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }));
  ASSERT_EQ(size_to(640, 640), output_resize_done);
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  const int count = 3;
  int steps = 0;
  testing::internal::CaptureStderr();
  record(count, [&](int k) { draw_clear(640, 640, 0.1f * (k + 1), 0.2f, 0.3f); },
         [&](int step) { steps = step + 1; });
  testing::internal::GetCapturedStderr();
  // The last of the seven steps fails: the recording is not reported whole.
  EXPECT_EQ(steps, count + output_get_pipeline());
  EXPECT_EQ(recorder_get_status(rec), recorder_failed);
  EXPECT_EQ(recorder_get_error(rec), "FFMPEG ERROR: could not record frame");
  EXPECT_FALSE(ffmpeg_recording(enc));
}

// The display shows TEXTURE_OUTPUT_RGB: during a recording the frame just
// recorded, and once the recording has ended, however it ended, whatever is
// drawn next.
TEST_F(Output, TheImageShownIsTheFrameJustDrawnDuringAndAfterARecording)
{
  const int width = 24, height = 8;
  ASSERT_EQ(size_to(width, height), output_resize_done);
  auto shown_red = []
  {
    std::vector<unsigned char> pixels(size_t(4) * width * height);
    glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return int(pixels[4 * (size_t(width) * height / 2)]);
  };
  auto red = [](int k) { return 10 * (k + 1); };
  struct
  {
    const char *ending;
    int stop_after; // steps; -1 runs on
    int fail_after; // steps; -1 never fails
  } cases[] = {
    { "finished", -1, -1 },
    { "stopped", 3, -1 },
    { "failed", -1, 2 },
  };
  int case_index = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.ending);
    configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / ("shown" + std::to_string(case_index++) + ".ppm"); });
    int drawn = -1;
    record(
      6,
      [&](int k)
      {
        drawn = k;
        if (k >= 0)
          draw_clear(width, height, red(k) / 255.0f, 0, 0);
      },
      [&](int step)
      {
        if (drawn >= 0)
        {
          EXPECT_EQ(shown_red(), red(drawn)) << "step " << step;
        }
        if (step == c.fail_after)
          recorder_fail(rec, "INPUT ERROR: a test's failure");
      },
      c.stop_after);
    EXPECT_FALSE(recorder_get_running(rec));
    draw_clear(width, height, 200 / 255.0f, 0, 0);
    EXPECT_EQ(shown_red(), 200) << "a picture drawn after the recording is not the one shown";
  }
}

// The ring's images get mipmaps only where a display samples them; a ring
// that nothing displays is made with its first level alone, and a change
// of that makes the images anew.
TEST_F(Output, ImagesNothingDisplaysHaveNoMipmaps)
{
  video = { 64, 36, 25 };
  const struct
  {
    bool displayed;
    long long mipmaps; // glGenerateMipmap calls: one per image of the ring
    GLint max_level;
  } cases[] = {
    { false, 0, 0 },
    { true, output_get_pipeline(), 1000 },
    { false, 0, 0 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.displayed ? "displayed" : "not displayed");
    ASSERT_TRUE(output_set_displayed(out, c.displayed));
    gl_call_count_start();
    ASSERT_TRUE(output_prepare(out, enc, video));
    const gl_call_counts calls = gl_call_count_get();
    gl_call_count_stop();
    EXPECT_EQ(calls.generate_mipmap, c.mipmaps);
    GLint level = -1;
    glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &level);
    EXPECT_EQ(level, c.max_level);
    // Prepared again with nothing changed, nothing is made.
    gl_call_count_start();
    ASSERT_TRUE(output_prepare(out, enc, video));
    EXPECT_EQ(gl_call_count_get().generate_mipmap, 0);
    gl_call_count_stop();
  }
}

TEST_F(Output, ResizeRefusesImpossibleSizes)
{
  ASSERT_EQ(size_to(1001, 7), output_resize_done);
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  struct
  {
    int width, height;
    output_resize_result result;
  } cases[] = {
    { 0, 100, output_resize_too_small },
    { 100, -1, output_resize_too_small },
    { max_size + 1, 16, output_resize_too_big },
    { 16, max_size * 2, output_resize_too_big },
    // Sizes that once reached the driver and ended the program inside it.
    { 1 << 28, 16, output_resize_too_big },
    { 16, 1 << 30, output_resize_too_big },
    { INT_MAX, INT_MAX, output_resize_too_big },
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(output_resize(out, enc, c.width, c.height), c.result) << c.width << "x" << c.height;
    EXPECT_EQ(video.width, 1001);
    EXPECT_EQ(video.height, 7);
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "refused before any GL call";
  GLint max_renderbuffer = 0;
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_renderbuffer);
  EXPECT_EQ(output_get_size_limit(out), std::min(max_size, max_renderbuffer));
  EXPECT_EQ(output_get_size_limit(nullptr), 0);
  // The buffers are still those of 1001 × 7: a frame goes through whole.
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "still.ppm"; });
  std::string drawn;
  record(1, [&](int k) {
    if (k == 0)
      drawn = draw_pattern(1001, 7, 5);
  });
  EXPECT_EQ(recorder_get_status(rec), recorder_finished) << recorder_get_error(rec);
  EXPECT_EQ(read_file(ffmpeg_image_filename(dir / "still.ppm", 0)), "P6\n1001 7\n255\n" + drawn);
}

TEST_F(Output, BuffersFitOnlyTheSizeTheyWereMadeFor)
{
  // The frame loop resizes from the encoder's size when the Output window
  // has not (tool windows hidden from the start).
  EXPECT_FALSE(output_buffers_fit(out, 640, 360));
  ASSERT_EQ(size_to(640, 360), output_resize_done);
  EXPECT_TRUE(output_buffers_fit(out, 640, 360));
  EXPECT_FALSE(output_buffers_fit(out, 360, 640)); // same bytes, other shape
  ASSERT_EQ(size_to(0, 360), output_resize_too_small);
  EXPECT_TRUE(output_buffers_fit(out, 640, 360));
}

// A recording makes the ring fit the encoder's frames before its first
// frame is drawn; buffers that no longer have the encoder's frame size (a
// size taken while a sequence is written) fail the step instead of reading
// into client memory or past a buffer's end.
TEST_F(Output, NoBuffersOrAStaleSizeFailsInsteadOfReadingAnywhere)
{
  {
    SCOPED_TRACE("before the first resize");
    configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "unsized.ppm"; });
    ASSERT_TRUE(recorder_start(rec, out, enc, video, "", 1, 0)) << recorder_get_reason(rec);
    EXPECT_TRUE(output_buffers_fit(out, video.width, video.height));
    EXPECT_EQ(output_get_format(out), ffmpeg_format_srgb8);
    recorder_stop(rec);
  }
  {
    SCOPED_TRACE("a size set since the start");
    const fs::path pattern = dir / "stale.ppm";
    configure_change(enc, [&](session_settings::output_part &o) { o.output = pattern; });
    ASSERT_TRUE(recorder_start(rec, out, enc, video, "", 1, 0)) << recorder_get_reason(rec);
    // Buffers resized behind the recording's back.
    ASSERT_EQ(output_resize(out, enc, video.width * 2, video.height), output_resize_done);
    testing::internal::CaptureStderr();
    output_bind_framebuffer(out);
    recorder_step(rec);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(recorder_get_status(rec), recorder_failed);
    // A sequence is written without FFmpeg, and its failure says so.
    EXPECT_EQ(recorder_get_error(rec), "IMAGE SEQUENCE ERROR: could not record frame");
    EXPECT_EQ(message,
              "OUTPUT ERROR: could not map buffer\nIMAGE SEQUENCE ERROR: could not record frame\n");
    EXPECT_FALSE(fs::exists(ffmpeg_image_filename(pattern, 0)));
  }
}

TEST(OutputEstimates, Antialiasing)
{
  struct
  {
    int width, height, keyframe_width, projection;
    double texels;
    int kw, kh, ow, oh;
  } cases[] = {
    { 1920, 1080, 0, projection_rectangular2d, 0, 6921, 769, 0, 0 },
    { 1920, 1080, 6921, projection_rectangular2d, 1.0, 6921, 769, 1920, 1080 },
    { 640, 360, 1000, projection_rectangular2d, 0.18791, 2307, 256, 277, 156 },
    { 4096, 2048, 8192, projection_equirectangular360, 4.0, 4096, 448, 8192, 4096 },
    { 1024, 512, 1001, projection_equirectangular360, 0.9556, 1024, 112, 1001, 500 },
  };
  for (const auto &c : cases)
  {
    const output_antialiasing aa = output_estimate_antialiasing(c.width, c.height, c.keyframe_width, c.projection);
    EXPECT_NEAR(aa.texels_per_pixel, c.texels, 5e-4) << c.width << "x" << c.height << " K=" << c.keyframe_width;
    EXPECT_EQ(aa.keyframe_width, c.kw);
    EXPECT_EQ(aa.keyframe_height, c.kh);
    EXPECT_EQ(aa.output_width, c.ow);
    EXPECT_EQ(aa.output_height, c.oh);
  }
}

TEST(OutputPresets, FirstEqualEntryWithTheCustomOneFirst)
{
  const double fps[] = { 10, 24, 25, 29.97, 30 };
  EXPECT_EQ(output_preset_index(fps, 5, 25), 2);
  EXPECT_EQ(output_preset_index(fps, 5, 29.97), 3);
  EXPECT_EQ(output_preset_index(fps, 5, 30000.0 / 1001), 0) << "29.97 exactly, not NTSC's";
  EXPECT_EQ(output_preset_index(fps, 5, 10), 0);
  const int widths[] = { 1920, 640, 1920 }, heights[] = { 1080, 360, 1080 };
  EXPECT_EQ(output_size_preset_index(widths, heights, 3, 1920, 1080), 0) << "custom holds the same size";
  EXPECT_EQ(output_size_preset_index(widths, heights, 3, 640, 360), 1);
  EXPECT_EQ(output_size_preset_index(widths, heights, 3, 1000, 500), 0);
}

} // namespace
