// The audio transport with real sound files on the SDL dummy driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio.h"
#include "audio_rt.h"
#include "resource.h"
#include "sound_file.h"

namespace fs = std::filesystem;

namespace
{

class AudioFiles : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // No sound card in the test run; an explicit choice in the environment wins.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    dir = fs::temp_directory_path() / ("pelmora-test-audio-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  void SetUp() override
  {
    au = audio_new();
    ASSERT_NE(au, nullptr);
  }
  void TearDown() override { audio_delete(au); }

  // A sine of frames frames written by libsndfile.
  static fs::path write(const std::string &name, int format, int channels, int rate, sf_count_t frames)
  {
    const fs::path path = dir / name;
    std::vector<float> data(std::size_t(frames) * channels);
    for (sf_count_t i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        data[i * channels + c] = float(0.5 * std::sin(2 * M_PI * 440 * i / rate + c));
    EXPECT_EQ(write_sound(path, format, channels, rate, data), "");
    return path;
  }

  // Serves the realtime side until it reports the wanted time or a second
  // has passed; the last reported time.
  double wait_for_time(double wanted)
  {
    for (int i = 0; i < 200 && audio_get_time(au) != wanted; ++i)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      audio_nrt(au);
    }
    return audio_get_time(au);
  }

  void expect_no_source()
  {
    EXPECT_EQ(audio_get_duration(au), 0);
    EXPECT_EQ(audio_get_time(au), 0);
    EXPECT_EQ(audio_get_type(au), audio_type_silence);
    EXPECT_EQ(audio_get_soundtrack(au), fs::path());
    EXPECT_EQ(audio_get_rt(au), nullptr);
    EXPECT_FALSE(audio_is_open(au));
    EXPECT_EQ(audio_get_sample_rate(au), 0);
    EXPECT_EQ(audio_get_channels(au), 0);
    EXPECT_EQ(audio_get_free_buffers(au), 0);
    const audio_errors errors = audio_get_errors(au);
    EXPECT_EQ(errors.request_overruns + errors.response_overruns + errors.read_underruns, 0u);
    EXPECT_FALSE(audio_reset_errors(au));
  }

  static fs::path dir;
  audio *au = nullptr;
};

fs::path AudioFiles::dir;

} // namespace

TEST_F(AudioFiles, NoSource)
{
  expect_no_source();
  changed = false;
  EXPECT_FALSE(audio_set_time(au, 3));
  EXPECT_TRUE(changed);
  // Settings are kept for the next open.
  EXPECT_FALSE(audio_set_speed(au, -2));
  EXPECT_FALSE(audio_set_volume(au, 0.5));
  EXPECT_FALSE(audio_set_mute(au, true));
  EXPECT_FALSE(audio_set_loop(au, true));
  EXPECT_FALSE(audio_set_playing(au, true));
  EXPECT_EQ(audio_get_speed(au), -2);
  EXPECT_EQ(audio_get_volume(au), 0.5);
  EXPECT_TRUE(audio_get_mute(au));
  EXPECT_TRUE(audio_get_loop(au));
  EXPECT_TRUE(audio_get_playing(au));
  audio_nrt(au);

  // A missing object.
  EXPECT_EQ(audio_get_type(nullptr), audio_type_silence);
  EXPECT_EQ(audio_get_duration(nullptr), 0);
  EXPECT_EQ(audio_get_time(nullptr), 0);
  EXPECT_EQ(audio_get_soundtrack(nullptr), fs::path());
  EXPECT_FALSE(audio_set_speed(nullptr, 1));
  EXPECT_FALSE(audio_set_playing(nullptr, true));
  EXPECT_FALSE(audio_is_open(nullptr));
  EXPECT_EQ(audio_get_sample_rate(nullptr), 0);
  EXPECT_EQ(audio_get_channels(nullptr), 0);
  EXPECT_EQ(audio_get_free_buffers(nullptr), 0);
  EXPECT_EQ(audio_get_errors(nullptr).read_underruns, 0u);
  EXPECT_FALSE(audio_reset_errors(nullptr));
  audio_delete(nullptr);
}

TEST_F(AudioFiles, SilenceDurations)
{
  struct { double seconds, duration; } cases[] = {
    { 2.5, 2.5 },
    { 0, 1 / 48000.0 },
    { -5, 1 / 48000.0 },
    { NAN, 1 / 48000.0 },
    { 1e-6, 1 / 48000.0 },
    { 1 / 96000.0 * 3, 2 / 48000.0 }, // 1.5 frames round to 2
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.seconds);
    EXPECT_TRUE(audio_set_silence(au, c.seconds));
    EXPECT_DOUBLE_EQ(audio_get_duration(au), c.duration);
    EXPECT_EQ(audio_get_type(au), audio_type_silence);
    EXPECT_EQ(audio_get_soundtrack(au), fs::path());
    EXPECT_TRUE(audio_is_open(au));
    EXPECT_EQ(audio_get_sample_rate(au), 48000);
    EXPECT_EQ(audio_get_channels(au), 0);
  }
  // An empty soundtrack path is silence of one frame.
  EXPECT_TRUE(audio_set_soundtrack(au, fs::path()));
  EXPECT_DOUBLE_EQ(audio_get_duration(au), 1 / 48000.0);
  EXPECT_EQ(audio_get_type(au), audio_type_silence);
}

TEST_F(AudioFiles, SpeedSetterRaisesChangedOnlyOnAChange)
{
  ASSERT_TRUE(audio_set_silence(au, 10));
  struct { double speed; bool raises; } cases[] = {
    { 1, false }, { 2, true }, { 2, false }, { -2, true }, { 0, true }, { 0, false },
  };
  for (const auto &c : cases)
  {
    changed = false;
    EXPECT_TRUE(audio_set_speed(au, c.speed));
    EXPECT_EQ(changed, c.raises) << c.speed;
  }
}

TEST_F(AudioFiles, OpensSoundtracksAtTheirOwnFormat)
{
  struct { const char *name; int format, channels, rate; sf_count_t frames; } cases[] = {
    { "mono44.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 44100 / 2 },
    { "stereo48.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, 12345 },
    { "stereo44.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, 100000 },
    { "mono48.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 48000, 1 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path path = write(c.name, c.format, c.channels, c.rate, c.frames);
    ASSERT_TRUE(audio_set_soundtrack(au, path));
    EXPECT_EQ(audio_get_type(au), audio_type_soundtrack);
    EXPECT_EQ(audio_get_soundtrack(au), path);
    EXPECT_DOUBLE_EQ(audio_get_duration(au), double(c.frames) / c.rate);
    const audio_rt *art = audio_get_rt(au);
    ASSERT_NE(art, nullptr);
    EXPECT_EQ(art->channels, c.channels);
    EXPECT_EQ(art->sample_rate, c.rate);
    EXPECT_EQ(art->buffer_data_size, 4u * 4096 * c.channels);
    EXPECT_TRUE(audio_is_open(au));
    EXPECT_EQ(audio_get_sample_rate(au), c.rate);
    EXPECT_EQ(audio_get_channels(au), c.channels);
  }
}

TEST_F(AudioFiles, RejectedFilesLeaveNoSource)
{
  const fs::path text = dir / "notes.wav";
  std::ofstream(text) << "this is not a sound file\n";
  const fs::path empty = write("empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, 0);
  for (const fs::path &path : { text, empty, dir / "missing.flac", dir })
  {
    SCOPED_TRACE(path);
    ASSERT_TRUE(audio_set_silence(au, 5));
    EXPECT_FALSE(audio_set_soundtrack(au, path));
    expect_no_source();
  }
}

// A soundtrack that is no regular file is never opened: a pipe would block
// the open for ever. The open error names the file.
TEST_F(AudioFiles, PipesAndDevicesAreRefusedAtOnce)
{
  const fs::path pipe = dir / "pipe.wav";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const fs::path link = dir / "link.flac";
  fs::create_symlink(pipe, link);
  for (const fs::path &path : { pipe, link, fs::path("/dev/zero") })
  {
    SCOPED_TRACE(path);
    ASSERT_TRUE(audio_set_silence(au, 5));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(audio_set_soundtrack(au, path));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(audio_get_open_error(au), "'" + path.string() + "' is not a regular file");
    expect_no_source();
  }
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// A silence without end has no frame count: refused with its reason, and
// the source stays as it was.
TEST_F(AudioFiles, EndlessSilenceIsRefused)
{
  ASSERT_TRUE(audio_set_silence(au, 5));
  const struct
  {
    double seconds;
    const char *error;
  } cases[] = {
    { HUGE_VAL, "a silence of inf seconds has no end: the duration must be finite" },
    { -HUGE_VAL, "a silence of -inf seconds has no end: the duration must be finite" },
  };
  for (const auto &c : cases)
  {
    EXPECT_FALSE(audio_set_silence(au, c.seconds));
    EXPECT_EQ(audio_get_open_error(au), c.error);
    EXPECT_DOUBLE_EQ(audio_get_duration(au), 5);
  }
  // The longest finite silences stay countable.
  EXPECT_TRUE(audio_set_silence(au, 1e300));
  EXPECT_TRUE(std::isfinite(audio_get_duration(au)));
}

TEST_F(AudioFiles, PlayHeadAdvancesInRealTime)
{
  const fs::path flac = write("long.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, 48000 * 20);
  for (bool soundtrack : { true, false })
  {
    SCOPED_TRACE(soundtrack ? "soundtrack" : "silence");
    ASSERT_TRUE(soundtrack ? audio_set_soundtrack(au, flac) : audio_set_silence(au, 20));
    audio_set_time(au, 1);
    ASSERT_EQ(wait_for_time(1), 1);
    audio_set_playing(au, true);
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < 1.5)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
      audio_nrt(au);
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The play head never runs ahead of the clock; on a loaded machine the
    // device thread may be scheduled late, so behind is allowed within reason.
    const double advanced = audio_get_time(au) - 1;
    EXPECT_LE(advanced, elapsed + 0.15);
    EXPECT_GE(advanced, 0.4 * elapsed);
    EXPECT_TRUE(audio_get_playing(au));
    audio_set_playing(au, false);
  }
}

TEST_F(AudioFiles, ReopeningKeepsTheTimeWithinTheNewSource)
{
  const fs::path longer = write("three.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, 48000 * 3);
  const fs::path shorter = write("one.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, 44100);
  struct { bool loop; double time, after; } cases[] = {
    { false, 2.5, 1.0 }, // clamped to the new end
    { true, 2.5, 0.5 },  // wrapped
    { false, 0.25, 0.25 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.time);
    audio_set_loop(au, c.loop);
    ASSERT_TRUE(audio_set_soundtrack(au, longer));
    audio_set_time(au, c.time);
    ASSERT_EQ(wait_for_time(c.time), c.time);
    ASSERT_TRUE(audio_set_soundtrack(au, shorter));
    EXPECT_NEAR(wait_for_time(c.after), c.after, 1e-9);
    // Silence keeps it as well.
    ASSERT_TRUE(audio_set_silence(au, 60));
    EXPECT_NEAR(wait_for_time(c.after), c.after, 1e-9);
  }
}

TEST_F(AudioFiles, FastPlayingWithSeeksLosesNothing)
{
  // Speed 16 with jumps all over a looping soundtrack: the main thread keeps
  // the table fed, so the transport is never stopped for want of a node.
  const fs::path flac = write("stress.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, 48000 * 30);
  ASSERT_TRUE(audio_set_soundtrack(au, flac));
  audio_set_loop(au, true);
  audio_set_speed(au, 16);
  audio_set_playing(au, true);
  std::mt19937 random(3);
  std::uniform_real_distribution<double> where(0, 30);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int frame = 0; std::chrono::steady_clock::now() < end; ++frame)
  {
    if (frame % 10 == 0)
      audio_set_time(au, where(random));
    if (frame % 25 == 0)
      audio_set_speed(au, -audio_get_speed(au));
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    audio_nrt(au);
  }
  EXPECT_TRUE(audio_get_playing(au));
  const audio_rt *art = audio_get_rt(au);
  EXPECT_EQ(art->errs_request_overrun.load(), 0u);
  EXPECT_EQ(art->errs_response_overrun.load(), 0u);
  EXPECT_GT(art->free_buffers_count, 0);
  EXPECT_EQ(audio_get_free_buffers(au), art->free_buffers_count);
  EXPECT_EQ(audio_get_errors(au).request_overruns, 0u);
  EXPECT_EQ(audio_get_errors(au).response_overruns, 0u);
}

TEST_F(AudioFiles, ErrorCountersAreReadAndResetTogether)
{
  ASSERT_TRUE(audio_set_silence(au, 5));
  audio_rt *art = audio_get_rt(au);
  art->errs_request_overrun = 3;
  art->errs_response_overrun = 5;
  art->errs_read_underrun = 4096 * 2 + 7;
  audio_errors errors = audio_get_errors(au);
  EXPECT_EQ(errors.request_overruns, 3u);
  EXPECT_EQ(errors.response_overruns, 5u);
  EXPECT_EQ(errors.read_underruns, 4096u * 2 + 7);
  EXPECT_TRUE(audio_reset_errors(au));
  errors = audio_get_errors(au);
  EXPECT_EQ(errors.request_overruns, 0u);
  EXPECT_EQ(errors.response_overruns, 0u);
  EXPECT_EQ(errors.read_underruns, 0u);
  // A fresh source starts with none.
  art->errs_read_underrun = 9;
  ASSERT_TRUE(audio_set_silence(au, 5));
  EXPECT_EQ(audio_get_errors(au).read_underruns, 0u);
}
