// Recording real colourings of a real zoom: pelmora-strips keyframes, the
// colouring program, the readback ring and Debian's ffmpeg, in this process
// as the frame loop drives them.

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "colour.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "gl_draw.h"
#include "input.h"
#include "output.h"
#include "resource.h"
#include "run.h"
#include "scratch_dir.h"
#include "recording_fixture.h"

namespace fs = std::filesystem;

namespace
{

const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
const std::string strips_tool = std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips";

// One zoom and one soundtrack for the whole suite; each test gets the GL
// context and the four subsystems the recording step needs.
class Pipeline : public ::testing::Test
{
protected:
  static fs::path dir;
  static std::string setup_error;

  gl_context ctx;
  input *in = nullptr;
  colour *clr = nullptr;
  output *out = nullptr;
  ffmpeg *enc = nullptr;

  static void SetUpTestSuite()
  {
    dir = scratch_dir_make("pelmora-pipeline");
    if (dir.empty())
    {
      setup_error = "no temporary directory";
      return;
    }
    setup_error = make_zoom_and_tone(strips_tool, dir);
  }
  static void TearDownTestSuite() { scratch_dir_remove(dir); }

  void SetUp() override
  {
    ASSERT_TRUE(sigpipe_ignored);
    ASSERT_EQ(setup_error, "");
    ASSERT_TRUE(gl_context_create(ctx)) << "no GL context (the tests run under Xvfb)";
    in = input_new();
    clr = colour_new(ctx.glsl_version);
    out = output_new();
    enc = ffmpeg_new();
    ASSERT_TRUE(input_set_input(in, dir / "strips"));
    ASSERT_EQ(input_get_count(in), 6);
    ASSERT_TRUE(colour_set_colour(clr, fs::path(PELMORA_SOURCE_DIR) / "presets" / "rgb-passthrough.glsl"));
    colour_compile_shader(clr, false);
    ASSERT_TRUE(colour_get_compiled(clr)) << colour_get_shader_log();
  }
  void TearDown() override
  {
    ffmpeg_delete(enc);
    output_delete(out);
    colour_delete(clr);
    input_delete(in);
    gl_context_destroy(ctx);
  }

  // Draws frame i of a zoom from depth 0 to 4 over `seconds`, as the frame
  // loop does while recording.
  void draw_frame(int i, double fps, double seconds)
  {
    const int w = ffmpeg_get_width(enc), h = ffmpeg_get_height(enc);
    const double time = i / fps, dt = colour_get_shutter(clr) / fps;
    const double phase_start = 4 * std::min(time / seconds, 1.0), phase_end = 4 * std::min((time + dt) / seconds, 1.0);
    input_set_phase(in, phase_start, phase_end - phase_start);
    output_bind_framebuffer(out);
    glViewport(0, 0, w, h);
    glClearColor(0.5f, 0.5f, 0.5f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const double diag = std::hypot(double(w), double(h));
    colour_draw(clr, phase_start, phase_end, time, time + dt, input_get_flip(in), 0.0, w / diag, h / diag,
                input_get_count(in), input_get_layers(in), w, h);
  }

  // What was drawn, read at once (a test may wait; the recording never does).
  std::string read_now()
  {
    const int w = ffmpeg_get_width(enc), h = ffmpeg_get_height(enc);
    std::string pixels(size_t(3) * w * h, '\0');
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  }
};

fs::path Pipeline::dir;
std::string Pipeline::setup_error;

TEST_F(Pipeline, ImageSequenceHoldsExactlyTheColouredFrames)
{
  ASSERT_EQ(output_resize(enc, 1001, 57), output_resize_done);
  const fs::path pattern = dir / "seq" / "zoom.ppm";
  fs::create_directories(pattern.parent_path());
  ffmpeg_set_output(enc, pattern);
  ASSERT_EQ(ffmpeg_record(enc, "", 1), 0);
  const int count = 3;
  std::vector<std::string> drawn;
  for (int i = 0; i < count + output_get_pipeline(); ++i)
  {
    if (i < count)
    {
      draw_frame(i, 2, 1.5); // far apart, so that the frames differ
      drawn.push_back(read_now());
    }
    ASSERT_EQ(output_record(enc, i, i >= count), 0) << ffmpeg_get_log(enc);
  }
  ffmpeg_stop(enc);
  EXPECT_NE(drawn[0], drawn[2]) << "the zoom moved";
  std::set<char> values(drawn[0].begin(), drawn[0].end());
  EXPECT_GT(values.size(), 16u) << "a picture, not a cleared frame";
  for (int k = 0; k < count; ++k)
  {
    const std::string file = read_file(ffmpeg_image_filename(pattern, k));
    EXPECT_TRUE(file == "P6\n1001 57\n255\n" + drawn[k]) << "frame " << k;
  }
}

TEST_F(Pipeline, MovieWithSoundtrack)
{
  const double fps = 25, seconds = 2;
  const int count = int(fps * seconds);
  ASSERT_EQ(output_resize(enc, 320, 180), output_resize_done);
  const fs::path movie = dir / "zoom.mp4";
  ffmpeg_set_output(enc, movie);
  ffmpeg_set_overwrite(enc, true);
  ASSERT_TRUE(ffmpeg_ready(enc));
  ASSERT_EQ(ffmpeg_record(enc, dir / "tone.wav", 1), 0);
  for (int i = 0; i < count + output_get_pipeline(); ++i)
  {
    if (i < count)
      draw_frame(i, fps, seconds);
    ASSERT_EQ(output_record(enc, i, i >= count), 0) << ffmpeg_get_log(enc);
  }
  EXPECT_EQ(ffmpeg_stop(enc), 0) << ffmpeg_get_log(enc);
  EXPECT_EQ(probe_stream(movie, "v:0", "width,height,r_frame_rate,nb_read_frames"),
            "width=320\nheight=180\nr_frame_rate=25/1\nnb_read_frames=50\n");
  EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "codec_type=audio\n");
}

// 8-bit sRGB of a linear intensity, as the colouring library writes it.
int srgb8(double linear)
{
  const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return int(std::lround(255 * v));
}

// Many frames in a row, each showing its own zoom depth as its red, go
// through the ring with nothing waiting for the drawing: each image file
// must hold its own frame, never the one before. The windowed loop copies
// each frame to the window between drawing and reading it, and that copy,
// which samples the image, is what once made the read miss the drawing.
TEST_F(Pipeline, EveryFrameIsItsOwnNeverTheOneBefore)
{
  const fs::path fragment = dir / "depth.glsl";
  std::ofstream(fragment) << "vec3 colour(void)\n{\n  return vec3(getZoomLog2() / 4.0, 0.0, 1.0);\n}\n";
  ASSERT_TRUE(colour_set_colour(clr, fragment));
  colour_compile_shader(clr, false);
  ASSERT_TRUE(colour_get_compiled(clr)) << colour_get_shader_log();
  ASSERT_EQ(output_resize(enc, 64, 36), output_resize_done);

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
  const int count = 48;
  const double fps = 25, seconds = count / fps;
  const std::string header = "P6\n64 36\n255\n";
  int first = 0; // the sequence's numbers go on from one recording to the next
  for (const auto &loop : loops)
  {
    SCOPED_TRACE(loop.loop);
    const fs::path pattern = dir / (loop.display_blit ? "windowed" : "headless") / "frame.ppm";
    fs::create_directories(pattern.parent_path());
    ffmpeg_set_output(enc, pattern);
    ASSERT_EQ(ffmpeg_record(enc, "", 1), 0);
    for (int i = 0; i < count + output_get_pipeline(); ++i)
    {
      if (i < count)
      {
        draw_frame(i, fps, seconds);
        if (loop.display_blit)
        {
          glBindFramebuffer(GL_DRAW_FRAMEBUFFER, window);
          glViewport(0, 0, 1024, 576);
          glClear(GL_COLOR_BUFFER_BIT);
          colour_blit(clr);
        }
      }
      ASSERT_EQ(output_record(enc, i, i >= count), 0) << ffmpeg_get_log(enc);
    }
    ASSERT_EQ(ffmpeg_stop(enc), 0);
    int copies = 0;
    std::string previous;
    for (int k = 0; k < count; ++k)
    {
      const std::string file = read_file(ffmpeg_image_filename(pattern, first + k));
      ASSERT_EQ(file.size(), header.size() + 64 * 36 * 3) << "frame " << k;
      copies += file == previous;
      previous = file;
      // Frame k is drawn at depth 4 k / count.
      const int red = static_cast<unsigned char>(file[header.size()]);
      EXPECT_NEAR(red, srgb8(double(k) / count), 1) << "frame " << k;
    }
    EXPECT_EQ(copies, 0) << "frames that repeat the one before";
    first += count;
  }
  glDeleteFramebuffers(1, &window);
  glDeleteTextures(1, &window_texture);
}

} // namespace
