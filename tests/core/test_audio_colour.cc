// The soundtrack in the colouring: getAudioLevel(), getAudioSpectrum(x)
// and getAudioOnset() compile on both GLSL version lines, read the rows
// they are handed at each sample's own instant of the shutter, and are
// seen among the program's active uniforms; through the app's frames a
// colouring without them analyses nothing and runs zero times while the
// picture stands, one with them is drawn again as the play head moves.
// Real OpenGL on a headless context, real WAV files, a real playing
// soundtrack on SDL's dummy driver.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "audio.h"
#include "audio_analysis.h"
#include "colour.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "gl_draw.h"
#include "input.h"
#include "keyframe_strips.h"
#include "output.h"
#include "resource.h"
#include "scratch_dir.h"
#include "srgb.h"
#include "sound_file.h"
#include "test_soundtrack.h"
#include "timeline.h"
#include "output_settings.h"

extern const char main_vert[];
extern const char main_frag[];

namespace fs = std::filesystem;

namespace
{

const char all_three[] = "vec3 colour(void)\n{\n"
                         "  return vec3(getAudioLevel(), getAudioOnset(), getAudioSpectrum(0.5));\n}\n";

class AudioColour : public ::testing::TestWithParam<bool>
{
protected:
  void SetUp() override
  {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    ASSERT_TRUE(gl_context_create(ctx, GetParam())) << "no OpenGL context";
    dir = scratch_dir_make("pelmora-audio-colour");
    ASSERT_FALSE(dir.empty());
    clr = colour_new(ctx.glsl_version);
  }
  void TearDown() override
  {
    colour_delete(clr);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  bool use(const std::string &name, const std::string &text)
  {
    write_file(dir / name, text);
    return colour_set_colour(clr, dir / name);
  }

  // Draws into a w × h float image with the shutter open from time to
  // time + dt and returns the linear colour of every pixel.
  std::vector<float> draw(int w, int h, double time, double dt)
  {
    GLuint texture = 0, fbo = 0;
    gl_render_target(GL_RGBA32F, w, h, GL_RGBA, GL_FLOAT, texture, fbo);
    glViewport(0, 0, w, h);
    glClear(GL_COLOR_BUFFER_BIT);
    const double diag = std::hypot(double(w), double(h));
    colour_draw(clr, 0.5, 0.5, time, time + dt, false, 0, w / diag, h / diag, 1, 1, w, h);
    std::vector<float> pixels(size_t(w) * h * 4);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    for (size_t i = 0; i < pixels.size(); ++i)
      if (i % 4 != 3)
        pixels[i] = float(srgb_to_linear(pixels[i]));
    return pixels;
  }

  gl_context ctx;
  fs::path dir;
  colour *clr = nullptr;
};

std::string version_name(const ::testing::TestParamInfo<bool> &info) { return info.param ? "GLSL330" : "GLSL400"; }

// Rows of distinct values: level 0.1 + 0.2 r, onset 0.05 + 0.3 r, bin b of
// row r 0.01 b + 0.1 r (all within 0 ... 1).
std::vector<float> known_rows()
{
  std::vector<float> rows(size_t(AUDIO_ANALYSIS_ROWS) * AUDIO_ANALYSIS_COLUMNS);
  for (int r = 0; r < AUDIO_ANALYSIS_ROWS; ++r)
  {
    float *row = rows.data() + size_t(r) * AUDIO_ANALYSIS_COLUMNS;
    row[AUDIO_ANALYSIS_LEVEL] = 0.1f + 0.2f * r;
    row[AUDIO_ANALYSIS_ONSET] = 0.05f + 0.3f * r;
    for (int b = 0; b < AUDIO_ANALYSIS_BINS; ++b)
      row[AUDIO_ANALYSIS_SPECTRUM + b] = 0.01f * b + 0.1f * r;
  }
  return rows;
}

} // namespace

// Both version lines compile the getters and the preset that uses them,
// without a word from the compiler.
TEST_P(AudioColour, GettersCompileOnBothVersionLines)
{
  const std::string texts[] = { all_three, read_file(fs::path(PELMORA_SOURCE_DIR) / "presets" / "audio-pulse.glsl") };
  for (const std::string &text : texts)
  {
    ASSERT_FALSE(text.empty());
    std::string log = "left from before";
    const GLuint program = colour_build_program(ctx.glsl_version, main_vert, main_frag, &text, log);
    EXPECT_NE(program, 0u) << log;
    EXPECT_EQ(log, "");
    glDeleteProgram(program);
  }
}

// Whether a colouring reads the soundtrack is what its linked program
// keeps: calling any one getter counts, defining a function that calls one
// but is never called does not; a failed rebuild keeps the old program's
// answer.
TEST_P(AudioColour, UseIsSeenInTheActiveUniforms)
{
  EXPECT_FALSE(colour_get_uses_audio(clr)) << "no program";
  const struct
  {
    const char *body;
    bool uses;
  } cases[] = {
    { "vec3 colour(void) { return vec3(0.5); }\n", false },
    { "vec3 colour(void) { return vec3(getTime()); }\n", false },
    { "vec3 colour(void) { return vec3(getAudioLevel()); }\n", true },
    { "vec3 colour(void) { return vec3(getAudioOnset()); }\n", true },
    { "vec3 colour(void) { return vec3(getAudioSpectrum(0.25)); }\n", true },
    { "float never(void) { return getAudioLevel(); }\nvec3 colour(void) { return vec3(0.5); }\n", false },
    { all_three, true },
  };
  int i = 0;
  for (const auto &c : cases)
  {
    ASSERT_TRUE(use("case" + std::to_string(i++) + ".glsl", c.body)) << colour_get_shader_log(clr);
    EXPECT_EQ(colour_get_uses_audio(clr), c.uses) << c.body;
  }
  use("broken.glsl", "vec3 colour(void) { return getAudioLevel; }\n");
  EXPECT_NE(colour_get_shader_log(clr).find("WARNING: using previously compiled shader"), std::string::npos);
  EXPECT_TRUE(colour_get_uses_audio(clr)) << "the previous program is still drawn";
}

// Each sample reads the rows at its own instant: with the shutter closed a
// whole row or the mix of two, at the spectrum's bins or between them; with
// it open the average over the shutter, so motion blur blurs the values.
TEST_P(AudioColour, GettersReadTheRowsAtTheSamplesInstant)
{
  const std::vector<float> rows = known_rows();
  const double rate = 25;
  auto level = [&](double p) { return 0.1 + 0.2 * std::min(p, 3.0); };
  auto onset = [&](double p) { return 0.05 + 0.3 * std::min(p, 3.0); };
  auto bin = [&](double p, double b) { return 0.01 * b + 0.1 * std::min(p, 3.0); };

  const struct
  {
    double start; // row position at shutter open
    double x;     // spectrum position
  } closed[] = {
    { 0, 0 }, { 1, 1 }, { 2.25, 10.0 / 63 }, { 0.5, 10.5 / 63 }, { 3.5, 0.5 }, { 0.75, -1 }, { 1.5, 2 },
  };
  for (const auto &c : closed)
  {
    char text[256];
    std::snprintf(text, sizeof text,
                  "vec3 colour(void) { return vec3(getAudioLevel(), getAudioOnset(), getAudioSpectrum(%.9f)); }\n",
                  c.x);
    ASSERT_TRUE(use("closed.glsl", text)) << colour_get_shader_log(clr);
    colour_set_audio(clr, rows.data(), AUDIO_ANALYSIS_ROWS, AUDIO_ANALYSIS_COLUMNS, c.start, rate);
    colour_set_shutter(clr, 0);
    const std::vector<float> p = draw(4, 4, 123.4, 0);
    const double b = std::min(1.0, std::max(0.0, c.x)) * (AUDIO_ANALYSIS_BINS - 1);
    for (size_t i = 0; i < p.size(); i += 4)
    {
      EXPECT_NEAR(p[i], level(c.start), 1e-4) << "row position " << c.start;
      EXPECT_NEAR(p[i + 1], onset(c.start), 1e-4) << "row position " << c.start;
      EXPECT_NEAR(p[i + 2], bin(c.start, b), 1e-4) << "row position " << c.start << ", x " << c.x;
    }
  }

  // The shutter open for one row's time from row position 1: the samples
  // spread over rows 1 to 2, and each pixel shows their average.
  ASSERT_TRUE(use("open.glsl", all_three)) << colour_get_shader_log(clr);
  colour_set_samples(clr, 16);
  colour_set_audio(clr, rows.data(), AUDIO_ANALYSIS_ROWS, AUDIO_ANALYSIS_COLUMNS, 1, rate);
  const std::vector<float> p = draw(16, 16, 200.0, 1 / rate);
  double sum = 0;
  for (size_t i = 0; i < p.size(); i += 4)
  {
    EXPECT_GT(p[i], level(1) + 0.02) << "pixel " << i / 4 << " is blurred";
    EXPECT_LT(p[i], level(2) - 0.02) << "pixel " << i / 4 << " is blurred";
    sum += p[i];
  }
  EXPECT_NEAR(sum / (p.size() / 4), level(1.5), 0.01);
}

// A steady sine read by the getter at its own frequency, x = log(f / 20) /
// log(1000), through the real analysis of a real file: its level on the
// scale wherever it falls between the bins' centres (1 at full scale, 0.9
// at half, 2/3 at a tenth).
TEST_P(AudioColour, ASineReadsItsLevelAtItsOwnFrequency)
{
  const struct
  {
    double hz, amplitude, reading;
  } cases[] = {
    { 100, 1, 1 },         { 440, 1, 1 },        { 1000, 1, 1 },       { 5000, 1, 1 },
    { 980.63, 1, 1 },      // halfway between the centres of bins 35 and 36
    { 1000, 0.5, 0.8997 }, { 60, 0.25, 0.7993 }, { 15000, 0.1, 0.6667 },
  };
  const int rate = 48000;
  audio_analysis *an = audio_analysis_new();
  ASSERT_NE(an, nullptr);
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz at " + std::to_string(c.amplitude));
    std::vector<float> sine(static_cast<size_t>(rate));
    for (size_t i = 0; i < sine.size(); ++i)
      sine[i] = float(c.amplitude * std::sin(2 * M_PI * c.hz * double(i) / rate));
    const fs::path file = dir / ("sine-" + std::to_string(int(c.hz * 100)) + "-" + std::to_string(int(c.amplitude * 100)) + ".wav");
    ASSERT_EQ(write_sound(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, sine), "");
    ASSERT_TRUE(audio_analysis_set_source(an, file, 25));
    std::vector<float> rows(size_t(AUDIO_ANALYSIS_ROWS) * AUDIO_ANALYSIS_COLUMNS);
    ASSERT_TRUE(audio_analysis_get_rows(an, 10, AUDIO_ANALYSIS_ROWS, rows.data(), 30));

    char text[256];
    std::snprintf(text, sizeof text, "vec3 colour(void) { return vec3(getAudioSpectrum(%.9f)); }\n",
                  std::log(c.hz / 20) / std::log(1000.0));
    ASSERT_TRUE(use("spectrum.glsl", text)) << colour_get_shader_log(clr);
    colour_set_audio(clr, rows.data(), AUDIO_ANALYSIS_ROWS, AUDIO_ANALYSIS_COLUMNS, 0, 25);
    colour_set_shutter(clr, 0);
    const std::vector<float> p = draw(4, 4, 10.0, 0);
    EXPECT_NEAR(p[0], c.reading, 0.005);
  }
  audio_analysis_delete(an);
}

INSTANTIATE_TEST_SUITE_P(VersionLines, AudioColour, ::testing::Values(false, true), version_name);

namespace
{

// An app with a still zoom of tiny strips, a small output and a soundtrack
// that plays on SDL's dummy driver.
class AudioFrames : public ::testing::Test
{
protected:
  void SetUp() override
  {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    ASSERT_TRUE(gl_context_create(ctx)) << "no OpenGL context";
    dir = scratch_dir_make("pelmora-audio-frames");
    ASSERT_FALSE(dir.empty());
    a = app_new(ctx.glsl_version);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(input_set_input(app_get_input(a), strip_directory("audio-frames", 3)));
    timeline *tl = app_get_timeline(a);
    timeline_clear(tl);
    timeline_insert_timestep(tl, { 0, 0.5, interpolation_linear });
    timeline_insert_timestep(tl, { 1, 0.5, interpolation_linear });
    // Refused as a whole only for the sound, which comes below.
    apply_video(a, w, h);
    ASSERT_EQ(app_get_video(a).width, w);
    ASSERT_EQ(app_get_video(a).height, h);
    ASSERT_EQ(output_resize(app_get_output(a), app_get_ffmpeg(a), w, h), output_resize_done);
    const fs::path sound = dir / "track.wav";
    ASSERT_EQ(write_sound(sound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, test_soundtrack::samples(48000, 2)), "");
    ASSERT_TRUE(audio_set_soundtrack(app_get_audio(a), sound));
    audio_set_mute(app_get_audio(a), true);
    glGenQueries(1, &query);
  }
  void TearDown() override
  {
    glDeleteQueries(1, &query);
    app_delete(a);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  bool use(const std::string &name, const std::string &text)
  {
    write_file(dir / name, text);
    return colour_set_colour(app_get_colour(a), dir / name);
  }

  // One frame of the app; the pixels its colouring program drew.
  GLuint frame()
  {
    glBeginQuery(GL_SAMPLES_PASSED, query);
    EXPECT_TRUE(app_frame(a));
    glEndQuery(GL_SAMPLES_PASSED);
    GLuint samples = 0;
    glGetQueryObjectuiv(query, GL_QUERY_RESULT, &samples);
    return samples;
  }

  // Frames for a while, 20 ms apart: how many drew and how many of those
  // had a play head that had moved since the frame before.
  struct run
  {
    int frames = 0, drawn = 0, moved = 0, drawn_unmoved = 0, partly = 0;
  };
  run frames_for(double seconds)
  {
    run r;
    double last = app_get_frame_times(a).time;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const GLuint samples = frame();
      const double now = app_get_frame_times(a).time;
      const bool moved = now != last;
      last = now;
      r.frames += 1;
      r.moved += moved;
      r.drawn += samples != 0;
      r.drawn_unmoved += samples != 0 && !moved;
      r.partly += samples != 0 && samples != GLuint(w * h);
    }
    return r;
  }

  static constexpr int w = 32, h = 18;
  gl_context ctx;
  fs::path dir;
  app *a = nullptr;
  GLuint query = 0;
};

} // namespace

// A colouring without the getters: while the soundtrack plays over a still
// zoom the picture stands, the colouring program runs zero times and
// nothing is analysed. One with them is drawn again whenever the play head
// has moved, and stands again when it stops.
TEST_F(AudioFrames, OnlyWhenUsed)
{
  audio *au = app_get_audio(a);
  ASSERT_TRUE(use("plain.glsl", "vec3 colour(void) { return vec3(0.5) + 0.0 * getTime(); }\n"));
  EXPECT_EQ(frame(), GLuint(w * h)) << "the first frame draws";
  audio_set_playing(au, true);
  // Long enough for a busy machine's audio side to report the play head a
  // few times.
  const run plain = frames_for(1.0);
  EXPECT_GT(plain.moved, 2) << "the play head moves";
  EXPECT_EQ(plain.drawn, 0) << "the picture stands";
  EXPECT_EQ(audio_analysis_get_rows_analysed(app_get_audio_analysis(a)), 0) << "nothing is analysed";

  ASSERT_TRUE(use("pulse.glsl", all_three));
  EXPECT_EQ(frame(), GLuint(w * h));
  EXPECT_TRUE(app_get_audio_ready(a));
  const run pulse = frames_for(1.0);
  EXPECT_GT(pulse.moved, 2);
  EXPECT_EQ(pulse.drawn, pulse.moved) << "drawn whenever the play head moved";
  EXPECT_EQ(pulse.drawn_unmoved, 0) << "and only then";
  EXPECT_EQ(pulse.partly, 0);
  EXPECT_GT(audio_analysis_get_rows_analysed(app_get_audio_analysis(a)), 0);

  audio_set_playing(au, false);
  frames_for(0.2); // the play head's last report comes in
  const run stopped = frames_for(0.3);
  EXPECT_EQ(stopped.moved, 0);
  EXPECT_EQ(stopped.drawn, 0) << "a standing play head, a standing picture";

  // Back to a colouring without the getters: the analysis stops.
  ASSERT_TRUE(use("plain2.glsl", "vec3 colour(void) { return vec3(0.25); }\n"));
  frame();
  EXPECT_EQ(audio_analysis_get_source(app_get_audio_analysis(a)), fs::path());
}
