// Two threads planning FFTW transforms at once, as the window does when a
// music session opens: the analysis plans on the calling thread while the
// beat finder plans inside aubio on its own, both with the process's one
// single-precision planner. Each round takes a new sample rate, so both
// sides plan sizes the planner has not seen. Without the planner's lock
// this corrupts the planner within a few rounds (a crash, or FFTW's own
// assertion); a ThreadSanitizer build runs the same test.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio_analysis.h"
#include "beats.h"
#include "click_track.h"
#include "scratch_dir.h"
#include "sound_file.h"

namespace fs = std::filesystem;

TEST(FftwPlanner, AnalysisAndBeatFinderPlanAtOnce)
{
  const fs::path dir = scratch_dir_make("pelmora-planner");
  ASSERT_FALSE(dir.empty());
  // Rates whose transform sizes differ on both sides.
  const int rates[] = { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 37800, 44100, 48000, 64000, 88200, 96000 };
  std::vector<fs::path> files;
  for (int rate : rates)
  {
    const fs::path file = dir / ("clicks-" + std::to_string(rate) + ".wav");
    ASSERT_EQ(write_sound(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, rate,
                          click_track(click_times(0.1, 120, 1.0), rate, 1.0)),
              "");
    files.push_back(file);
  }

  std::atomic<int> beat_failures{ 0 };
  std::string beat_error;
  std::thread finder(
    [&]
    {
      for (const fs::path &file : files)
      {
        beat_list beats;
        std::string error;
        if (!beats_analyse_file(file, beats, error))
        {
          beat_failures += 1;
          beat_error = error;
        }
      }
    });
  for (const fs::path &file : files)
  {
    audio_analysis *an = audio_analysis_new();
    ASSERT_NE(an, nullptr);
    EXPECT_TRUE(audio_analysis_set_source(an, file, 25)) << file;
    // The first frame holds a click: the plan made here reads it.
    std::vector<float> row(AUDIO_ANALYSIS_COLUMNS);
    EXPECT_TRUE(audio_analysis_get_rows(an, 2, 1, row.data(), 30)) << file;
    EXPECT_GT(row[AUDIO_ANALYSIS_LEVEL], 0.3f) << file;
    audio_analysis_delete(an);
  }
  finder.join();
  EXPECT_EQ(beat_failures, 0) << beat_error;
  scratch_dir_remove(dir);
}
