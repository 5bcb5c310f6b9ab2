// The waveform envelope: a tone burst between silences peaks where the burst
// is, in WAV and FLAC, with the channels folded; the blocks stay bounded
// however long the sound; files that cannot be read say so and name the
// file; a new file replaces a reading under way.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "envelope.h"
#include "scratch_dir.h"
#include "sound_file.h"

namespace fs = std::filesystem;

namespace
{

// Waits up to 20 s for the reading to end.
envelope_state wait_for(const envelope *env)
{
  for (int i = 0; i < 4000 && envelope_get_state(env) == envelope_reading; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return envelope_get_state(env);
}

// One second of silence, a second of a tone (loud on the left, half as loud
// on the right), a second of silence.
std::vector<float> tone_burst(int rate)
{
  std::vector<float> samples(size_t(3 * rate) * 2, 0.0f);
  for (int i = rate; i < 2 * rate; ++i)
  {
    const float s = float(std::sin(2 * M_PI * 441 * i / rate));
    samples[2 * size_t(i)] = 0.8f * s;
    samples[2 * size_t(i) + 1] = -0.4f * s;
  }
  return samples;
}

struct Envelope
{
  envelope *env = envelope_new();
  ~Envelope() { envelope_delete(env); }
  operator envelope *() const { return env; }
};

} // namespace

TEST(Envelope, ToneBurstPeaksWhereTheBurstIs)
{
  const fs::path dir = scratch_dir_of_process();
  struct Case
  {
    const char *name;
    int format;
    int rate;
  };
  const Case cases[] = {
    { "burst.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000 },
    { "burst.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 32000 },
  };
  for (const Case &c : cases)
  {
    const fs::path file = dir / c.name;
    ASSERT_EQ(write_sound(file, c.format, 2, c.rate, tone_burst(c.rate)), "");
    Envelope env;
    ASSERT_TRUE(envelope_read(env, file));
    ASSERT_EQ(wait_for(env), envelope_ready) << envelope_get_error(env);
    EXPECT_DOUBLE_EQ(envelope_get_duration(env), 3.0);
    EXPECT_LT(envelope_get_memory(env), size_t(1) << 20);

    // Thirty columns of 0.1 s: the middle ten hold the burst.
    std::vector<float> peaks;
    ASSERT_TRUE(envelope_peaks(env, 0, 3, 30, peaks));
    ASSERT_EQ(peaks.size(), 30u);
    for (int i = 0; i < 30; ++i)
      if (i >= 10 && i < 20)
        EXPECT_NEAR(peaks[i], 0.8, 0.01) << c.name << " column " << i;
      else
        EXPECT_LT(peaks[i], 1e-3) << c.name << " column " << i;

    // Zoomed onto the burst's start, and past the sound's end.
    ASSERT_TRUE(envelope_peaks(env, 0.99, 1.01, 4, peaks));
    EXPECT_LT(peaks[0], 1e-3);
    EXPECT_LT(peaks[1], 1e-3);
    EXPECT_GT(peaks[2], 0.05);
    ASSERT_TRUE(envelope_peaks(env, 3, 4, 5, peaks));
    for (const float p : peaks)
      EXPECT_EQ(p, 0.0f);
  }
}

TEST(Envelope, BlocksStayBoundedAndFoldTheChannels)
{
  // A sound whose length was not known: the blocks merge as it grows.
  envelope_bins bins;
  envelope_bins_start(bins, 48000, 0);
  const int chunk = 65536;
  std::vector<float> samples(size_t(chunk) * 2, 0.0f);
  const std::int64_t total = std::int64_t(envelope_max_bins) * 256 * 5 / 2;
  for (std::int64_t done = 0; done < total; done += chunk)
  {
    // One loud sample on the right, two thirds through.
    const bool loud = done <= total * 2 / 3 && total * 2 / 3 < done + chunk;
    samples[1] = loud ? -0.9f : 0.0f;
    samples[2] = loud ? NAN : 0.0f;
    envelope_bins_add(bins, samples.data(), chunk, 2);
  }
  EXPECT_LE(bins.peaks.size(), envelope_max_bins);
  EXPECT_EQ(bins.bin_frames, 1024);
  EXPECT_EQ(bins.frames, (total + chunk - 1) / chunk * chunk);
  EXPECT_LE(bins.peaks.capacity() * sizeof(float), size_t(1) << 20);
  std::vector<float> peaks;
  const double seconds = double(bins.frames) / 48000;
  envelope_bins_peaks(bins, 0, seconds, 3, peaks);
  EXPECT_EQ(peaks[0], 0.0f);
  EXPECT_EQ(peaks[1], 0.9f);
  EXPECT_EQ(peaks[2], 0.0f);

  // A known length sets the blocks at once: ten minutes of 48 kHz.
  envelope_bins_start(bins, 48000, 48000LL * 600);
  EXPECT_LE(48000LL * 600 / bins.bin_frames, std::int64_t(envelope_max_bins));
  envelope_bins_start(bins, 8000, 100);
  EXPECT_EQ(bins.bin_frames, 32);
}

TEST(Envelope, FilesThatCannotBeReadSaySo)
{
  const fs::path dir = scratch_dir_of_process();
  const fs::path text = dir / "notes.wav";
  write_file(text, "not a sound at all\n");
  const fs::path missing = dir / "missing.flac";
  for (const fs::path &file : { text, missing })
  {
    Envelope env;
    ASSERT_TRUE(envelope_read(env, file));
    ASSERT_EQ(wait_for(env), envelope_failed) << file;
    const std::string error = envelope_get_error(env);
    EXPECT_EQ(error.rfind("cannot read the waveform of " + file.string() + ": ", 0), 0u) << error;
    std::vector<float> peaks = { 1 };
    EXPECT_FALSE(envelope_peaks(env, 0, 1, 10, peaks));
    EXPECT_TRUE(peaks.empty());
    EXPECT_EQ(envelope_get_duration(env), 0);
  }
  // Silence has no waveform.
  Envelope env;
  EXPECT_TRUE(envelope_read(env, ""));
  EXPECT_EQ(envelope_get_state(env), envelope_none);
  EXPECT_EQ(envelope_get_error(env), "");
}

TEST(Envelope, AnotherFileReplacesAReadingUnderWay)
{
  const fs::path dir = scratch_dir_of_process();
  const fs::path long_file = dir / "long.wav";
  const fs::path burst = dir / "burst-replace.wav";
  ASSERT_EQ(write_sound(long_file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000,
                        std::vector<float>(size_t(48000) * 2 * 120, 0.25f)),
            "");
  ASSERT_EQ(write_sound(burst, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, tone_burst(8000)), "");
  Envelope env;
  ASSERT_TRUE(envelope_read(env, long_file));
  ASSERT_TRUE(envelope_read(env, burst));
  EXPECT_EQ(envelope_get_file(env), burst);
  ASSERT_EQ(wait_for(env), envelope_ready);
  EXPECT_DOUBLE_EQ(envelope_get_duration(env), 3.0);
  // The same file again keeps what was read.
  ASSERT_TRUE(envelope_read(env, burst));
  EXPECT_EQ(envelope_get_state(env), envelope_ready);
  // Deleting the record during a reading waits for its thread.
  envelope *reading = envelope_new();
  ASSERT_TRUE(envelope_read(reading, long_file));
  envelope_delete(reading);
}
