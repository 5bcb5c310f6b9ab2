// The audio transport with real sound files on the SDL dummy driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include <SDL.h>
#include <fftw3.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio.h"
#include "audio_rt.h"
#include "resource.h"
#include "scratch_dir.h"
#include "sound_file.h"
#include "wisdom.h"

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
  EXPECT_FALSE(audio_set_time(au, 3));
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

// [SECTION] Without realtime

// A recording with no one listening: a source is only its path and
// duration, and the time is what was set, placed within the source as the
// realtime side would place it.
TEST_F(AudioFiles, WithoutRealtimeASourceIsItsDurationAndTheTimeSet)
{
  EXPECT_TRUE(audio_get_realtime(au)) << "the default";
  ASSERT_TRUE(audio_set_realtime(au, false));
  EXPECT_FALSE(audio_get_realtime(au));
  const struct
  {
    const char *name;
    fs::path path; // empty for silence
    double duration;
    audio_type type;
  } sources[] = {
    { "silence", fs::path(), 2.5, audio_type_silence },
    { "FLAC", write("recorded.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, 100000), 100000 / 44100.0,
      audio_type_soundtrack },
    { "WAV", write("recorded.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, 12345), 12345 / 48000.0,
      audio_type_soundtrack },
  };
  const struct
  {
    bool loop;
    double set, time; // fractions of the duration
  } times[] = {
    { false, 0.5, 0.5 }, { false, 1.5, 1 }, { false, -0.5, 0 }, { true, 1.25, 0.25 }, { true, -0.25, 0.75 },
  };
  for (const auto &source : sources)
  {
    SCOPED_TRACE(source.name);
    ASSERT_TRUE(source.path.empty() ? audio_set_silence(au, source.duration) : audio_set_soundtrack(au, source.path));
    EXPECT_EQ(audio_get_type(au), source.type);
    EXPECT_EQ(audio_get_soundtrack(au), source.path);
    EXPECT_DOUBLE_EQ(audio_get_duration(au), source.duration);
    EXPECT_EQ(audio_get_rt(au), nullptr) << "no realtime side";
    for (const auto &t : times)
    {
      SCOPED_TRACE(t.set);
      EXPECT_TRUE(audio_set_loop(au, t.loop));
      EXPECT_TRUE(audio_set_time(au, t.set * source.duration));
      audio_nrt(au);
      EXPECT_NEAR(audio_get_time(au), t.time * source.duration, 1e-9);
    }
    // Nothing moves the time but the setter.
    audio_set_loop(au, false);
    audio_set_time(au, source.duration / 2);
    EXPECT_TRUE(audio_set_speed(au, 2));
    EXPECT_TRUE(audio_set_volume(au, 0.5));
    EXPECT_TRUE(audio_set_mute(au, true));
    EXPECT_TRUE(audio_set_playing(au, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    audio_nrt(au);
    EXPECT_EQ(audio_get_time(au), source.duration / 2);
    audio_set_playing(au, false);
    // The way of a source is fixed while it is open.
    EXPECT_FALSE(audio_set_realtime(au, true));
    EXPECT_TRUE(audio_set_realtime(au, false));
  }
  EXPECT_FALSE(audio_get_realtime(au));
}

// Without realtime nothing else reads the soundtrack before the encoder
// does, so a file that cannot be decoded is refused at once.
TEST_F(AudioFiles, WithoutRealtimeUndecodableFilesLeaveNoSource)
{
  const fs::path text = dir / "notes-nrt.wav";
  std::ofstream(text) << "this is not a sound file\n";
  const fs::path empty = write("empty-nrt.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, 0);
  // Its header promises all of the frames; half of them are gone.
  const fs::path cut = write("cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, 48000 * 4);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  ASSERT_TRUE(audio_set_realtime(au, false));
  for (const fs::path &path : { text, empty, cut, dir / "missing.flac", dir })
  {
    SCOPED_TRACE(path);
    ASSERT_TRUE(audio_set_silence(au, 5));
    EXPECT_FALSE(audio_set_soundtrack(au, path));
    expect_no_source();
  }
  // With no source the way may change again.
  EXPECT_TRUE(audio_set_realtime(au, true));
}

// A process that opens its sources without realtime, as a headless
// recording does, never starts SDL's audio, plans no transform and starts
// no thread: the child runs that alone and tells what it saw.
TEST(AudioWithoutRealtime, ProcessStartsNoAudioMachinery)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto threads = []
  {
    int n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/task"))
      n += entry.is_directory();
    return n;
  };
  EXPECT_EXIT(
    {
      const fs::path files = scratch_dir_make("pelmora-nrt");
      const int threads_before = threads();
      const std::string wisdom_before = wisdom_text();
      std::vector<float> samples(size_t(48000) * 2 * 3, 0.25f);
      const std::string written = write_sound(files / "music.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, samples);
      audio *au = audio_new();
      const bool taken = audio_set_realtime(au, false);
      const bool soundtrack = audio_set_soundtrack(au, files / "music.flac");
      const double duration = audio_get_duration(au);
      audio_set_time(au, 1);
      audio_nrt(au);
      const bool silence = audio_set_silence(au, 10);
      std::fprintf(stderr, "%s%sopened %d %d, duration %g, SDL audio %s, transforms %s, new threads %d\n",
                   written.c_str(), taken ? "" : "refused", int(soundtrack), int(silence), duration,
                   SDL_WasInit(SDL_INIT_AUDIO) ? "started" : "never started",
                   wisdom_text() == wisdom_before ? "none planned" : "planned", threads() - threads_before);
      audio_delete(au);
      scratch_dir_remove(files);
      std::exit(0);
    },
    testing::ExitedWithCode(0),
    "^opened 1 1, duration 3, SDL audio never started, transforms none planned, new threads 0\n$");
}

// [SECTION] FFTW's wisdom between runs

TEST(Wisdom, FolderFollowsTheCacheVariables)
{
  const struct
  {
    const char *xdg_cache_home, *home, *folder;
  } cases[] = {
    { "/var/cache/me", "/home/me", "/var/cache/me/pelmora" },
    { nullptr, "/home/me", "/home/me/.cache/pelmora" },
    { "", "/home/me", "/home/me/.cache/pelmora" },
    { "relative/cache", "/home/me", "/home/me/.cache/pelmora" }, // a relative one counts as unset
    { "/var/cache/me", nullptr, "/var/cache/me/pelmora" },
    { nullptr, nullptr, "" },
    { nullptr, "relative/home", "" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::string(c.xdg_cache_home ? c.xdg_cache_home : "(unset)") + ", " + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(wisdom_folder(c.xdg_cache_home, c.home), fs::path(c.folder));
  }
}

// The first start plans the transforms and keeps the wisdom, in a folder
// made for it; at the next start the wisdom comes from the file and an open
// learns nothing new.
TEST_F(AudioFiles, WisdomIsKeptAndComesBackAtTheNextStart)
{
  const fs::path folder = dir / "kept" / "cache" / "pelmora";
  const fs::path flac = write("wise.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, 48000);
  const fs::path file = wisdom_file(folder);

  fftw_forget_wisdom(); // as in a process just started
  audio *first = audio_new();
  ASSERT_TRUE(audio_set_wisdom_folder(first, folder));
  ASSERT_TRUE(audio_set_soundtrack(first, flac));
  audio_delete(first);
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fftw_import_wisdom_from_filename(file.c_str()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file left";
  const std::string kept = read_file(file);

  // The file alone plans the phase vocoder's transforms without measuring.
  fftw_forget_wisdom();
  ASSERT_TRUE(wisdom_load(folder));
  double *real = fftw_alloc_real(AUDIO_FFT_SIZE);
  fftw_complex *spectrum = fftw_alloc_complex(AUDIO_FFT_SIZE);
  fftw_plan forward = fftw_plan_dft_r2c_1d(AUDIO_FFT_SIZE, real, spectrum,
                                           FFTW_PATIENT | FFTW_DESTROY_INPUT | FFTW_WISDOM_ONLY);
  fftw_plan inverse = fftw_plan_dft_c2r_1d(AUDIO_FFT_SIZE, spectrum, real,
                                           FFTW_PATIENT | FFTW_PRESERVE_INPUT | FFTW_WISDOM_ONLY);
  EXPECT_NE(forward, nullptr);
  EXPECT_NE(inverse, nullptr);
  for (fftw_plan plan : { forward, inverse })
    if (plan)
      fftw_destroy_plan(plan);
  fftw_free(real);
  fftw_free(spectrum);

  fftw_forget_wisdom();
  audio *second = audio_new();
  ASSERT_TRUE(audio_set_wisdom_folder(second, folder));
  ASSERT_TRUE(audio_set_soundtrack(second, flac));
  audio_delete(second);
  EXPECT_TRUE(read_file(file) == kept) << "nothing new was learnt, so nothing was written";
}

// Wisdom that cannot be used is ignored: the soundtrack opens all the same,
// and a broken file is replaced by good wisdom where that can be written.
TEST_F(AudioFiles, BrokenWisdomIsIgnoredAndReplaced)
{
  const fs::path flac = write("unwise.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 48000, 4800);
  ASSERT_TRUE(audio_set_soundtrack(au, flac)); // the process has wisdom of its own from here on
  const std::string good = wisdom_text();
  ASSERT_TRUE(audio_set_silence(au, 1)); // one device at a time
  const struct
  {
    const char *name;
    std::function<void(const fs::path &folder)> make;
    bool replaced; // else the thing in the way stays as it was
  } cases[] = {
    { "garbage", [](const fs::path &f) { write_file(wisdom_file(f), "(fftw-3 nonsense\n\x01\x02"); }, true },
    { "cut short", [&](const fs::path &f) { write_file(wisdom_file(f), good.substr(0, good.size() / 2)); }, true },
    { "empty", [](const fs::path &f) { write_file(wisdom_file(f), ""); }, true },
    { "a named pipe", [](const fs::path &f) { ASSERT_EQ(mkfifo(wisdom_file(f).c_str(), 0600), 0); }, true },
    { "a directory", [](const fs::path &f) { fs::create_directory(wisdom_file(f)); }, false },
  };
  int n = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / ("broken" + std::to_string(n++));
    fs::create_directories(folder);
    c.make(folder);
    audio *other = audio_new();
    ASSERT_TRUE(audio_set_wisdom_folder(other, folder));
    EXPECT_TRUE(audio_set_soundtrack(other, flac));
    audio_delete(other);
    const fs::path file = wisdom_file(folder);
    if (c.replaced)
    {
      EXPECT_TRUE(fs::is_regular_file(file));
      EXPECT_EQ(fftw_import_wisdom_from_filename(file.c_str()), 1);
    }
    else
      EXPECT_TRUE(fs::is_directory(file));
  }
  // A folder that cannot be made: a file stands where it should be.
  const fs::path blocked = dir / "blocked";
  write_file(blocked, "in the way");
  audio *other = audio_new();
  ASSERT_TRUE(audio_set_wisdom_folder(other, blocked / "pelmora"));
  EXPECT_TRUE(audio_set_soundtrack(other, flac));
  audio_delete(other);
  EXPECT_EQ(read_file(blocked), "in the way");
}
