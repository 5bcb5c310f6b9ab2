// Cost of the Timeline window's curve view: sampling the depth and speed of
// 10, 1 000 and 100 000 waypoints at 1600 columns (goal: under 1 ms for
// 1 000), with the other per-frame work of the view beside it; and the
// waveform envelope of a 10-minute stereo 48 kHz FLAC: the time until it is
// ready (goal: under 2 s) and the memory it takes (goal: under 1 MB).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sndfile.h>

#include "curve.h"
#include "envelope.h"
#include "resource.h"
#include "scratch_dir.h"
#include "sound_file.h"
#include "timeline.h"
#include "timeline_history.h"

namespace fs = std::filesystem;

namespace
{

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start)
{
  return std::chrono::duration<double>(steady::now() - start).count();
}

timeline *make_timeline(int waypoints, std::mt19937 &random)
{
  timeline *tl = timeline_new();
  timeline_clear(tl);
  std::uniform_real_distribution<double> phase(0, 30);
  for (int i = 0; i < waypoints; ++i)
    timeline_insert_timestep(tl, { double(i) / (waypoints - 1), phase(random), interpolation_mode(i % 3) });
  return tl;
}

// The median of runs timings of f, in milliseconds.
template <typename F>
double median_ms(int runs, F f)
{
  std::vector<double> times;
  for (int i = 0; i < runs; ++i)
  {
    const auto start = steady::now();
    f();
    times.push_back(1000 * seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

size_t heap_bytes()
{
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

} // namespace

int main()
{
  std::mt19937 random(1);
  const int columns = 1600;
  const double duration = 600;
  std::vector<curve_column> out;

  std::printf("curve sampling at %d columns, video of %.0f s (median of 200 runs):\n", columns, duration);
  for (const int waypoints : { 10, 1000, 100000 })
  {
    timeline *made = make_timeline(waypoints, random);
    const std::vector<timestep> tl = timeline_waypoints(made);
    timeline_delete(made);
    const double whole = median_ms(200, [&] { curve_sample(tl, 0, 1, columns, duration, out); });
    const double zoomed = median_ms(200, [&] { curve_sample(tl, 0.4, 0.41, columns, duration, out); });
    const double range = median_ms(200, [&] { curve_phase_range(tl, columns); });
    const curve_view view = { 0, 1, -1, 31, 0, 0, double(columns), 300 };
    const double hit = median_ms(200, [&] { curve_hit_handle(tl, view, 800, 150, 8); });
    // What the view samples each frame: the depth range, the columns in
    // view and the whole video for the speed scale.
    const double frame = median_ms(200, [&] {
      curve_phase_range(tl, columns);
      curve_sample(tl, 0.4, 0.41, columns, duration, out);
      curve_sample(tl, 0, 1, columns, duration, out);
    });
    std::printf("  %6d waypoints: whole video %.3f ms, 1 %% of it %.3f ms; depth range %.3f ms, hit test %.4f ms; "
                "all of a frame %.3f ms\n",
                waypoints, whole, zoomed, range, hit, frame);
  }

  // Ten minutes of stereo at 48 kHz: a chord whose loudness pulses twice a
  // second, with a little noise, as a soundtrack might.
  const fs::path dir = scratch_dir_make("pelmora-bench-curve");
  const fs::path flac = dir / "ten-minutes.flac";
  {
    const int rate = 48000;
    const int frames = rate * 600;
    std::vector<float> samples(size_t(frames) * 2);
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    for (int i = 0; i < frames; ++i)
    {
      const double t = double(i) / rate;
      const double loud = 0.3 + 0.3 * std::abs(std::sin(M_PI * 2 * t));
      const double chord = std::sin(2 * M_PI * 220 * t) + std::sin(2 * M_PI * 277.2 * t) + std::sin(2 * M_PI * 329.6 * t);
      samples[2 * size_t(i)] = float(loud * chord / 3) + noise(random);
      samples[2 * size_t(i) + 1] = float(loud * chord / 3) + noise(random);
    }
    const std::string error = write_sound(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, rate, samples);
    if (!error.empty())
    {
      std::fprintf(stderr, "bench_curve: %s\n", error.c_str());
      scratch_dir_remove(dir);
      return 1;
    }
  }
  std::printf("envelope of a 10-minute stereo 48 kHz FLAC (%.1f MB):\n", double(fs::file_size(flac)) / 1e6);
  for (int run = 0; run < 3; ++run)
  {
    envelope *env = envelope_new();
    const size_t heap_before = heap_bytes();
    size_t heap_most = heap_before;
    size_t held_most = 0;
    const auto start = steady::now();
    envelope_read(env, flac);
    while (envelope_get_state(env) == envelope_reading)
    {
      heap_most = std::max(heap_most, heap_bytes());
      held_most = std::max(held_most, envelope_get_memory(env));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double ready = seconds_since(start);
    heap_most = std::max(heap_most, heap_bytes());
    std::vector<float> peaks;
    const double query = median_ms(200, [&] { envelope_peaks(env, 0, 600, columns, peaks); });
    std::printf("  run %d: %s in %.3f s; held %.0f KiB (%.0f KiB while reading); heap grew by at most %.0f KiB; "
                "peaks of %d columns %.3f ms\n",
                run + 1, envelope_get_state(env) == envelope_ready ? "ready" : "FAILED", ready,
                double(envelope_get_memory(env)) / 1024, double(held_most) / 1024,
                double(heap_most - heap_before) / 1024, columns, query);
    envelope_delete(env);
  }
  scratch_dir_remove(dir);
  return 0;
}
