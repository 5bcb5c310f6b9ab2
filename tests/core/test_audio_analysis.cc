// The soundtrack's analysis for the colouring: the 0 to 1 scale, the
// spectrum's bins, the level in silence and the onsets of clicks, read from
// real WAV and FLAC files through the worker, and rows that depend on their
// frame alone, whatever order they were asked for in.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_analysis.h"
#include "scratch_dir.h"
#include "sound_file.h"
#include "test_soundtrack.h"

namespace fs = std::filesystem;

namespace
{

constexpr int columns = AUDIO_ANALYSIS_COLUMNS;
constexpr double patience = 30; // seconds; a loaded machine may be slow, a correct one never waits that long

// The bin whose centre is nearest to a frequency on the logarithmic axis.
int bin_of(double hz) { return int(std::lround(std::log(hz / 20) / std::log(1000.0) * (AUDIO_ANALYSIS_BINS - 1))); }

struct table
{
  std::vector<float> values;
  int rows = 0;
  const float *row(int k) const { return values.data() + size_t(k) * columns; }
  float level(int k) const { return row(k)[AUDIO_ANALYSIS_LEVEL]; }
  float onset(int k) const { return row(k)[AUDIO_ANALYSIS_ONSET]; }
  float bin(int k, int b) const { return row(k)[AUDIO_ANALYSIS_SPECTRUM + b]; }
  int peak(int k) const
  {
    int best = 0;
    for (int b = 1; b < AUDIO_ANALYSIS_BINS; ++b)
      if (bin(k, b) > bin(k, best))
        best = b;
    return best;
  }
};

// Every row of a file at a frame rate, asked for in one go.
table analyse(const fs::path &file, double fps, int rows)
{
  table t;
  t.rows = rows;
  t.values.resize(size_t(rows) * columns);
  audio_analysis *an = audio_analysis_new();
  EXPECT_TRUE(audio_analysis_set_source(an, file, fps));
  EXPECT_TRUE(audio_analysis_get_rows(an, 0, rows, t.values.data(), patience));
  audio_analysis_delete(an);
  return t;
}

class AudioAnalysis : public ::testing::Test
{
protected:
  static fs::path dir;
  static void SetUpTestSuite()
  {
    dir = scratch_dir_make("pelmora-analysis");
    ASSERT_FALSE(dir.empty());
  }
  static void TearDownTestSuite() { scratch_dir_remove(dir); }

  static fs::path soundtrack(const std::string &name, int format, int channels, int rate)
  {
    const fs::path file = dir / name;
    if (!fs::exists(file))
    {
      EXPECT_EQ(write_sound(file, format, channels, rate, test_soundtrack::samples(rate, channels)), "");
    }
    return file;
  }
};

fs::path AudioAnalysis::dir;

} // namespace

TEST(AudioAnalysisScale, DecibelsFromMinus60ToFullScale)
{
  const struct
  {
    double amplitude, value;
  } cases[] = {
    { 1, 1 }, { 2, 1 }, { 0.1, 2.0 / 3 }, { 0.5, 1 + 20 * std::log10(0.5) / 60 }, { 1e-3, 0 }, { 1e-4, 0 },
    { 0, 0 }, { -1, 0 }, { NAN, 0 },
  };
  for (const auto &c : cases)
    EXPECT_NEAR(audio_analysis_scale(c.amplitude), c.value, 1e-6) << c.amplitude;
  EXPECT_NEAR(audio_analysis_bin_frequency(0), 20, 1e-9);
  EXPECT_NEAR(audio_analysis_bin_frequency(AUDIO_ANALYSIS_BINS - 1), 20000, 1e-6);
  EXPECT_NEAR(audio_analysis_bin_frequency(bin_of(440)), 440, 440 * 0.06);

  const struct
  {
    double seconds, fps;
    int row;
  } rows[] = { { 0, 25, 0 }, { 0.039, 25, 0 }, { 0.04, 25, 1 }, { 1.0, 60, 60 }, { -3, 25, 0 }, { NAN, 25, 0 } };
  for (const auto &r : rows)
    EXPECT_EQ(audio_analysis_row_of(r.seconds, r.fps), r.row) << r.seconds << " s at " << r.fps;
}

// The generated soundtrack in both file types, both channel counts and
// both usual frame rates: the sines peak in their own bins, the silence
// reads 0, and the onsets follow the clicks within one frame.
TEST_F(AudioAnalysis, GeneratedSoundtrack)
{
  const struct
  {
    const char *file;
    int format, channels, rate;
    double fps;
  } cases[] = {
    { "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, 25 },
    { "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, 60 },
    { "mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, 25 },
    { "mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, 30 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.fps) + " fps");
    const double fps = c.fps;
    // and a few rows past the end, which the last click's fall reaches
    const table t = analyse(soundtrack(c.file, c.format, c.channels, c.rate), fps,
                            int(test_soundtrack::seconds * fps) + AUDIO_ANALYSIS_ROWS);
    auto rows_within = [&](double from, double to, auto check)
    {
      for (int k = int(std::ceil(from * fps)); k <= int(std::floor(to * fps)); ++k)
        check(k);
    };

    // Steady sines, away from their fades.
    const struct
    {
      double from, to, hz;
    } sines[] = { { 0.1, 0.9, test_soundtrack::low_hz }, { 2.1, 2.9, test_soundtrack::high_hz } };
    for (const auto &s : sines)
      rows_within(s.from, s.to, [&](int k) {
        // Both bins whose centres bracket the sine read its level, a sine
        // at half of full scale: -6 dB.
        const int below = int(std::floor(std::log(s.hz / 20) / std::log(1000.0) * (AUDIO_ANALYSIS_BINS - 1)));
        EXPECT_TRUE(t.peak(k) == below || t.peak(k) == below + 1) << "row " << k << " peaks in " << t.peak(k);
        EXPECT_NEAR(t.bin(k, below), 0.9, 0.005) << "row " << k;
        EXPECT_NEAR(t.bin(k, below + 1), 0.9, 0.005) << "row " << k;
        EXPECT_LT(t.bin(k, bin_of(s.hz) + 6), 0.1) << "row " << k;
        EXPECT_LT(t.bin(k, bin_of(s.hz) - 6), 0.1) << "row " << k;
        // the RMS of that sine, 1 / (2 sqrt 2): -9 dB
        EXPECT_NEAR(t.level(k), 1 - 9.03 / 60, 0.005) << "row " << k;
      });
    // The start of a sine is an onset; once that has fallen away, a steady
    // sine makes none.
    for (const auto &s : sines)
      rows_within(s.from + 0.5, s.to, [&](int k) { EXPECT_LT(t.onset(k), 0.1) << "row " << k; });

    // Silence between the sines and between the clicks: nothing at all.
    rows_within(1.1, 1.9, [&](int k) {
      EXPECT_EQ(t.level(k), 0.0f) << "row " << k;
      for (int b = 0; b < AUDIO_ANALYSIS_BINS; ++b)
        ASSERT_EQ(t.bin(k, b), 0.0f) << "row " << k << " bin " << b;
    });
    EXPECT_LT(t.onset(int(1.9 * fps)), 0.01) << "the sine's fade is no onset, and what was falls away";
    rows_within(3.4, 3.7, [&](int k) { EXPECT_EQ(t.level(k), 0.0f) << "row " << k; });

    // Each click: the onset rises within one frame of it, jumps towards 1,
    // and then falls by half every tenth of a second.
    const int apart = 3;
    const double fall = std::exp2(-apart / (fps * 0.1));
    for (double click : test_soundtrack::clicks)
    {
      const int before = int(std::floor(click * fps)) - 1;
      int peak = before;
      for (int k = before; k <= before + 4; ++k)
        if (t.onset(k) > t.onset(peak))
          peak = k;
      EXPECT_LE(std::abs(peak / fps - click), 1 / fps + 1e-9) << "click at " << click << " s, peak at row " << peak;
      EXPECT_GT(t.onset(peak), 0.7) << "click at " << click << " s";
      EXPECT_LT(t.onset(before), 0.25 * t.onset(peak)) << "click at " << click << " s: the frame before it";
      const int later = peak + int(std::lround(0.2 * fps));
      EXPECT_LT(t.onset(later), 0.6) << "click at " << click << " s, 0.2 s later";
      EXPECT_NEAR(t.onset(later + apart) / t.onset(later), fall, 0.02) << "click at " << click << " s";
    }
  }
}

// A row is the same bits whether it was analysed in a pass from the start,
// first of all after a seek, or on the way backwards: the same frame of a
// recording, of a range of it and of a seek shows the same colours.
TEST_F(AudioAnalysis, RowsDependOnTheirFrameAlone)
{
  const fs::path file = soundtrack("order.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 48000);
  const double fps = 25;
  const int rows = int(test_soundtrack::seconds * fps) + 1;
  const table in_order = analyse(file, fps, rows);

  const int seeks[] = { 82, 3, 120, 81, 40, 0, 118 };
  audio_analysis *an = audio_analysis_new();
  ASSERT_TRUE(audio_analysis_set_source(an, file, fps));
  for (int first : seeks)
  {
    std::vector<float> values(size_t(AUDIO_ANALYSIS_ROWS) * columns);
    ASSERT_TRUE(audio_analysis_get_rows(an, first, AUDIO_ANALYSIS_ROWS, values.data(), patience));
    for (int r = 0; r < AUDIO_ANALYSIS_ROWS && first + r < rows; ++r)
      EXPECT_EQ(std::memcmp(values.data() + size_t(r) * columns, in_order.row(first + r), columns * sizeof(float)), 0)
        << "row " << first + r << " asked for from " << first;
  }
  audio_analysis_delete(an);

  // Backwards from the end, seven rows at a time.
  an = audio_analysis_new();
  ASSERT_TRUE(audio_analysis_set_source(an, file, fps));
  for (int k = rows - 1; k >= 0; k -= 7)
  {
    std::vector<float> values(columns);
    ASSERT_TRUE(audio_analysis_get_rows(an, k, 1, values.data(), patience));
    EXPECT_EQ(std::memcmp(values.data(), in_order.row(k), columns * sizeof(float)), 0) << "row " << k;
  }
  audio_analysis_delete(an);
}

// A full-scale sine reads 1 in the two bins around it (1 kHz lies between
// bins 35 and 36) and -3 dB as a level; a sample rate too low for the top
// of the axis leaves those bins at 0.
TEST_F(AudioAnalysis, FullScaleAndLowSampleRates)
{
  const int rate = 22050;
  std::vector<float> sine(static_cast<size_t>(rate));
  for (size_t i = 0; i < sine.size(); ++i)
    sine[i] = float(std::sin(2 * M_PI * 1000 * double(i) / rate));
  const fs::path file = dir / "full.wav";
  ASSERT_EQ(write_sound(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, sine), "");
  const table t = analyse(file, 25, 26);
  const int k = 12;
  EXPECT_TRUE(t.peak(k) == 35 || t.peak(k) == 36) << t.peak(k);
  EXPECT_NEAR(t.bin(k, 35), 1.0, 0.005);
  EXPECT_NEAR(t.bin(k, 36), 1.0, 0.005);
  EXPECT_NEAR(t.level(k), 1 - 3.01 / 60, 0.005);
  for (int b = 0; b < AUDIO_ANALYSIS_BINS; ++b)
  {
    if (audio_analysis_bin_frequency(b) > rate / 2.0)
    {
      EXPECT_EQ(t.bin(k, b), 0.0f) << "bin " << b << " lies above half the sample rate";
    }
  }
}

// Silence and no source analyse nothing and read 0; a file that is no
// sound says so, naming it, and reads 0; rows past the end read 0 at once.
TEST_F(AudioAnalysis, NothingToAnalyse)
{
  audio_analysis *an = audio_analysis_new();
  std::vector<float> values(size_t(AUDIO_ANALYSIS_ROWS) * columns, 7.0f);
  EXPECT_TRUE(audio_analysis_get_rows(an, 10, AUDIO_ANALYSIS_ROWS, values.data(), 0));
  EXPECT_TRUE(audio_analysis_set_source(an, fs::path(), 25));
  EXPECT_TRUE(audio_analysis_get_rows(an, 10, AUDIO_ANALYSIS_ROWS, values.data(), 0));
  for (float v : values)
    ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(audio_analysis_get_rows_analysed(an), 0);

  const fs::path text = dir / "not-sound.wav";
  write_file(text, "this is no sound file\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(audio_analysis_set_source(an, text, 25));
  EXPECT_FALSE(audio_analysis_set_source(an, text, 25)) << "the same file again";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot analyse the soundtrack " + text.string()), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "said once: " << err;
  std::fill(values.begin(), values.end(), 7.0f);
  EXPECT_TRUE(audio_analysis_get_rows(an, 0, AUDIO_ANALYSIS_ROWS, values.data(), 0));
  for (float v : values)
    ASSERT_EQ(v, 0.0f);

  const fs::path file = soundtrack("end.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000);
  ASSERT_TRUE(audio_analysis_set_source(an, file, 25));
  EXPECT_TRUE(audio_analysis_get_rows(an, 100000, AUDIO_ANALYSIS_ROWS, values.data(), 0)) << "past the end";
  for (float v : values)
    ASSERT_EQ(v, 0.0f);
  audio_analysis_delete(an);
}

// The analysis restarts for another file, another frame rate, or the same
// file written anew, and only then.
TEST_F(AudioAnalysis, RestartsOnlyForAnotherSource)
{
  const fs::path file = dir / "changing.wav";
  std::vector<float> quiet(48000, 0.0f), loud(48000 * 2, 0.5f);
  ASSERT_EQ(write_sound(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, quiet), "");
  audio_analysis *an = audio_analysis_new();
  ASSERT_TRUE(audio_analysis_set_source(an, file, 25));
  const long long first = audio_analysis_get_generation(an);
  std::vector<float> values(columns);
  ASSERT_TRUE(audio_analysis_get_rows(an, 10, 1, values.data(), patience));
  EXPECT_EQ(values[AUDIO_ANALYSIS_LEVEL], 0.0f);

  EXPECT_TRUE(audio_analysis_set_source(an, file, 25));
  EXPECT_EQ(audio_analysis_get_generation(an), first) << "the same source";
  EXPECT_TRUE(audio_analysis_set_source(an, file, 30));
  EXPECT_EQ(audio_analysis_get_generation(an), first + 1) << "another frame rate";

  ASSERT_EQ(write_sound(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, loud), "");
  EXPECT_TRUE(audio_analysis_set_source(an, file, 30));
  EXPECT_EQ(audio_analysis_get_generation(an), first + 2) << "the file written anew";
  ASSERT_TRUE(audio_analysis_get_rows(an, 10, 1, values.data(), patience));
  // A steady 0.5 is 20 log10(0.5) = -6.02 dBFS: 1 - 6.02 / 60 on the scale.
  EXPECT_NEAR(values[AUDIO_ANALYSIS_LEVEL], 0.8997, 0.01);
  EXPECT_GT(audio_analysis_get_memory(an), size_t(60) * columns * sizeof(float));

  EXPECT_TRUE(audio_analysis_set_source(an, fs::path(), 30));
  EXPECT_EQ(audio_analysis_get_generation(an), first + 3);
  EXPECT_EQ(audio_analysis_get_source(an), fs::path());
  audio_analysis_delete(an);
  audio_analysis_delete(nullptr);
}
