// Colours that move with the music, through the real program: a session
// with a soundtrack of known tones and clicks and the audio-pulse preset,
// recorded by `pelmora -G --record` to a PPM sequence, whole and as a range
// of frames that starts in the middle; then the same frames drawn in this
// process from a fresh app, reached by seeking the play head as the
// interface does, in no particular order. Each frame must come out byte for
// byte as the whole recording wrote it, and the music must show in the
// pictures.

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <sndfile.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app.h"
#include "audio.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "output.h"
#include "run.h"
#include "scratch_dir.h"
#include "session_template.h"
#include "sound_file.h"
#include "test_soundtrack.h"

namespace fs = std::filesystem;

namespace
{

const std::string strips_tool = std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips";
constexpr int width = 96, height = 54;
constexpr double fps = 25;

class AudioColourProgram : public ::testing::Test
{
protected:
  void SetUp() override
  {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    dir = scratch_dir_make("pelmora-audio-program");
    ASSERT_FALSE(dir.empty());
    const run_result made = run_program({ strips_tool, "--output", (dir / "strips").string(), "--keyframes", "6",
                                          "--width", "192", "--iterations", "300", "--quiet" });
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(write_sound(dir / "music.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000,
                          test_soundtrack::samples(48000, 2)),
              "");
    session = dir / "music.toml";
    write_session_template(session, soundtrack_changes(dir / "music.flac") +
                                      std::vector<session_change>{
                                        { "input.input", toml_text(dir / "strips") },
                                        { "colour.colour", toml_text(PELMORA_SOURCE_DIR "/presets/audio-pulse.glsl") },
                                        { "colour.samples", "2" },
                                        { "timeline.1.Z", "3.0" },
                                        { "output.width", std::to_string(width) },
                                        { "output.height", std::to_string(height) },
                                        { "output.fps", toml_number(fps) },
                                        { "output.output", toml_text(dir / "seq" / "frame.ppm") },
                                      });
    fs::create_directories(dir / "seq");
  }
  void TearDown() override { scratch_dir_remove(dir); }

  fs::path dir, session;
};

} // namespace

TEST_F(AudioColourProgram, SameFrameRecordedAndAfterSeeking)
{
  const run_result r = run_program({ PELMORA_BINARY, "-G", "--record", session.string() },
                                   { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }, dir.string(), 300);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
  const int frames = int(test_soundtrack::seconds * fps);
  ASSERT_TRUE(fs::exists(ffmpeg_image_filename(dir / "seq" / "frame.ppm", frames - 1)));
  ASSERT_FALSE(fs::exists(ffmpeg_image_filename(dir / "seq" / "frame.ppm", frames)));
  auto recorded = [&](int k) { return read_file(ffmpeg_image_filename(dir / "seq" / "frame.ppm", k)); };

  // The music shows: the frame after a click flashes, one in the silence
  // before it does not.
  auto brightness = [&](const std::string &ppm)
  {
    long long sum = 0;
    for (size_t i = ppm.size() - size_t(3) * width * height; i < ppm.size(); ++i)
      sum += (unsigned char)ppm[i];
    return double(sum) / (3.0 * width * height);
  };
  const int click = int(test_soundtrack::clicks[1] * fps) + 1, silent = click - 3;
  EXPECT_GT(brightness(recorded(click)), brightness(recorded(silent)) + 5)
    << "frame " << click << " flashes after the click, frame " << silent << " does not";

  // A range from the middle: its analysis starts there, cold.
  const int first = silent - 2, last = click + 5;
  const fs::path range = dir / "range" / "frame.ppm";
  fs::create_directories(range.parent_path());
  const run_result part = run_program({ PELMORA_BINARY, "-G", "--record", "--frames",
                                        std::to_string(first) + "-" + std::to_string(last), "--output",
                                        range.string(), session.string() },
                                      { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }, dir.string(), 300);
  ASSERT_EQ(part.status, 0) << part.err;
  for (int k = first; k <= last; ++k)
    EXPECT_TRUE(read_file(ffmpeg_image_filename(range, k)) == recorded(k))
      << "frame " << k << " of the range differs from the whole recording's";

  gl_context ctx;
  ASSERT_TRUE(gl_context_create(ctx)) << "no headless GL context";
  app *a = app_new(ctx.glsl_version);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(app_load_session(a, session));
  app_frame(a);
  audio *au = app_get_audio(a);
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int k : { 87, 3, 124, 81, 40, 0, 118, click, silent })
  {
    // As the interface seeks: the play head moves once the realtime side
    // has taken the seek, and a frame is drawn as soon as it has.
    const double time = k / fps;
    audio_set_time(au, time);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(app_frame(a));
    } while ((audio_get_time(au) != time || !app_get_audio_ready(a)) && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(audio_get_time(au), time) << "frame " << k;
    ASSERT_TRUE(app_get_audio_ready(a)) << "frame " << k;
    std::string pixels(size_t(3) * width * height, '\0');
    output_bind_framebuffer(app_get_output(a));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    EXPECT_TRUE(header + pixels == recorded(k)) << "frame " << k << " after seeking differs from the recording";
  }
  app_delete(a);
  gl_context_destroy(ctx);
}
