// Cost of the soundtrack's analysis for the colouring, on a 48 kHz stereo
// soundtrack of ten minutes: CPU time per video frame at 25 and 60 fps and
// its share of one processor during playback (goal: under 1 %), the time
// from opening the soundtrack, or from a seek, until the first frame's rows
// are ready (goal: within 0.2 s), and the memory the analysis holds for the
// whole track.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "audio_analysis.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace
{

constexpr int rate = 48000, channels = 2;
constexpr double minutes = 10;

double process_seconds()
{
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double wall_seconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Ten minutes of something like music: a bass line, a melody and a beat of
// noise bursts, written a second at a time as 16-bit PCM.
bool write_track(const fs::path &file)
{
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *out = sf_open(file.c_str(), SFM_WRITE, &info);
  if (!out)
    return false;
  std::vector<float> second(size_t(rate) * channels);
  unsigned noise = 1;
  for (int s = 0; s < int(minutes * 60); ++s)
  {
    for (int i = 0; i < rate; ++i)
    {
      const double t = s + double(i) / rate, beat = std::fmod(t, 0.5);
      const double bass = 0.3 * std::sin(2 * M_PI * (55 + 5 * (s % 4)) * t);
      const double melody = 0.2 * std::sin(2 * M_PI * 440 * std::exp2(double((s * 7 + int(t * 4)) % 12) / 12) * t);
      noise = noise * 1664525u + 1013904223u;
      const double hit = 0.4 * std::exp(-beat * 40) * (double(noise >> 8) / double(1u << 24) * 2 - 1);
      for (int c = 0; c < channels; ++c)
        second[size_t(i) * channels + size_t(c)] = float(bass + melody + hit);
    }
    if (sf_writef_float(out, second.data(), rate) != rate)
    {
      sf_close(out);
      return false;
    }
  }
  sf_close(out);
  return true;
}

// Seconds from setting the source until the rows of the frame at `seconds`
// are there.
double ready_after(const fs::path &file, double fps, double seconds)
{
  audio_analysis *an = audio_analysis_new();
  std::vector<float> rows(size_t(AUDIO_ANALYSIS_ROWS) * AUDIO_ANALYSIS_COLUMNS);
  const double t0 = wall_seconds();
  audio_analysis_set_source(an, file, fps);
  const bool ok = audio_analysis_get_rows(an, audio_analysis_row_of(seconds, fps), AUDIO_ANALYSIS_ROWS, rows.data(), 10);
  const double t1 = wall_seconds();
  audio_analysis_delete(an);
  return ok ? t1 - t0 : -1;
}

// A seek on an analysis that runs: seconds until the new frame's rows are
// there.
double ready_after_seek(const fs::path &file, double fps, double from, double to)
{
  audio_analysis *an = audio_analysis_new();
  std::vector<float> rows(size_t(AUDIO_ANALYSIS_ROWS) * AUDIO_ANALYSIS_COLUMNS);
  audio_analysis_set_source(an, file, fps);
  audio_analysis_get_rows(an, audio_analysis_row_of(from, fps), AUDIO_ANALYSIS_ROWS, rows.data(), 10);
  const double t0 = wall_seconds();
  const bool ok = audio_analysis_get_rows(an, audio_analysis_row_of(to, fps), AUDIO_ANALYSIS_ROWS, rows.data(), 10);
  const double t1 = wall_seconds();
  audio_analysis_delete(an);
  return ok ? t1 - t0 : -1;
}

struct cost
{
  double per_frame = 0; // CPU seconds per row
  long long rows = 0;
  std::size_t memory = 0;
};

// Waits until the worker has done what it was asked for.
void settle(audio_analysis *an)
{
  long long before = -1;
  while (audio_analysis_get_rows_analysed(an) != before)
  {
    before = audio_analysis_get_rows_analysed(an);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Plays a minute from the middle of the track row by row, forwards or
// backwards, as a playback would ask for the rows, and divides the
// process's CPU time by the rows analysed meanwhile.
cost analysis_cost(const fs::path &file, double fps, bool backwards)
{
  cost c;
  audio_analysis *an = audio_analysis_new();
  audio_analysis_set_source(an, file, fps);
  c.memory = audio_analysis_get_memory(an);
  std::vector<float> rows(size_t(AUDIO_ANALYSIS_ROWS) * AUDIO_ANALYSIS_COLUMNS);
  const int from = audio_analysis_row_of(240, fps), to = audio_analysis_row_of(300, fps);
  const int first = backwards ? to : from, step = backwards ? -1 : 1;
  // Opening and the first burst of lookahead stay out of the figure.
  audio_analysis_get_rows(an, first, AUDIO_ANALYSIS_ROWS, rows.data(), 30);
  settle(an);
  const long long before = audio_analysis_get_rows_analysed(an);
  const double cpu0 = process_seconds();
  for (int k = first; k >= from && k <= to; k += step)
    audio_analysis_get_rows(an, k, AUDIO_ANALYSIS_ROWS, rows.data(), 30);
  settle(an);
  c.rows = audio_analysis_get_rows_analysed(an) - before;
  // the idle main thread's share of the figure is a few polls
  c.per_frame = (process_seconds() - cpu0) / double(std::max(1LL, c.rows));
  c.memory = std::max(c.memory, audio_analysis_get_memory(an));
  audio_analysis_delete(an);
  return c;
}

} // namespace

int main()
{
  const fs::path dir = scratch_dir_make("pelmora-bench-analysis");
  const fs::path file = dir / "ten-minutes.wav";
  std::printf("writing %.0f minutes of 48 kHz stereo ...\n", minutes);
  if (dir.empty() || !write_track(file))
  {
    std::printf("could not write the soundtrack\n");
    scratch_dir_remove(dir);
    return 1;
  }

  std::printf("analysis per video frame (goal: under 1 %% of one processor):\n");
  for (double fps : { 25.0, 60.0 })
    for (bool backwards : { false, true })
    {
      const cost c = analysis_cost(file, fps, backwards);
      std::printf("  %2.0f fps %-9s: %6.1f us CPU per frame over %lld frames = %.2f %% of one processor; "
                  "%.1f MB held for the %.0f-minute track\n",
                  fps, backwards ? "backwards" : "forwards", c.per_frame * 1e6, c.rows, c.per_frame * fps * 100,
                  double(c.memory) / 1e6, minutes);
    }

  std::printf("first frame ready (goal: within 0.2 s), worst of 5:\n");
  for (double fps : { 25.0, 60.0 })
  {
    double open = 0, middle = 0, seek = 0;
    for (int i = 0; i < 5; ++i)
    {
      open = std::max(open, ready_after(file, fps, 0));
      middle = std::max(middle, ready_after(file, fps, 317.3));
      seek = std::max(seek, ready_after_seek(file, fps, 10, 451.9));
    }
    std::printf("  %2.0f fps: %5.1f ms after opening at 0 s, %5.1f ms after opening at 317 s, "
                "%5.1f ms after a seek\n",
                fps, open * 1e3, middle * 1e3, seek * 1e3);
  }
  scratch_dir_remove(dir);
  return 0;
}
