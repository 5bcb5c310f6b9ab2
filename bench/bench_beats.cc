// Cost of finding the beats of a soundtrack: a 48 kHz stereo click track of
// ten minutes at 120 bpm under a little noise, analysed on one thread.
// Prints the CPU seconds per minute of audio and the share of the
// soundtrack's duration (goal: at most 2 %).
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <sndfile.h>

#include "beats.h"
#include "click_track.h"
#include "scratch_dir.h"
#include "sound_file.h"

namespace
{

double process_seconds()
{
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

} // namespace

int main()
{
  constexpr int rate = 48000;
  constexpr double seconds = 600;
  const std::filesystem::path dir = scratch_dir_make("bench-beats");
  const std::filesystem::path file = dir / "ten-minutes.wav";
  const std::vector<float> mono = click_track(click_times(0.5, 120, seconds), rate, seconds, 0.5, 4, 0.01);
  std::vector<float> stereo(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i)
    stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  const std::string error_writing = write_sound(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, stereo);
  if (!error_writing.empty())
  {
    std::fprintf(stderr, "bench_beats: %s\n", error_writing.c_str());
    scratch_dir_remove(dir);
    return 1;
  }
  beat_list found;
  std::string error;
  const double start = process_seconds();
  const bool ok = beats_analyse_file(file, found, error);
  const double cpu = process_seconds() - start;
  scratch_dir_remove(dir);
  if (!ok)
  {
    std::fprintf(stderr, "bench_beats: %s\n", error.c_str());
    return 1;
  }
  std::printf("beats: %.0f s of 48 kHz stereo in %.3f CPU s: %.4f s per minute of audio, %.3f %% of its duration "
              "(goal: at most 2 %%); %zu beats, tempo %.1f bpm\n",
              seconds, cpu, cpu / (seconds / 60), 100 * cpu / seconds, found.beats.size(), found.tempo);
  return 0;
}
