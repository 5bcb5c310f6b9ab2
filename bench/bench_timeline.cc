// Interpolation speed for short and long waypoint lists, and the time of an
// interpolated export of one hour at 60 frames per second.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "resource.h"
#include "timeline.h"

namespace
{

double seconds_since(std::chrono::steady_clock::time_point start)
{
  // The steady clock never jumps when the system time is set, so the difference is true elapsed
  // time, in seconds as a double.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The caller owns the result and frees it with timeline_delete. Needs at least 2 waypoints, since
// the spacing divides by waypoints - 1.
timeline *make_timeline(int waypoints, std::mt19937 &random)
{
  timeline *tl = timeline_new();
  timeline_clear(tl);
  std::uniform_real_distribution<double> phase(0, 100);
  // Fractions run evenly from 0 to 1 inclusive: with 10 waypoints they are 0, 1/9, ... 1. Modes
  // cycle through 0, 1 and 2.
  for (int i = 0; i < waypoints; ++i)
    timeline_insert_timestep(tl, { double(i) / (waypoints - 1), phase(random), interpolation_mode(i % 3) });
  return tl;
}

} // namespace

int main()
{
  // Nothing here draws; the timeline raises the flag on edits.
  std::mt19937 random(1);
  std::uniform_real_distribution<double> fraction(0, 1);
  // The size must stay a power of two, because the timed loop wraps its index with a mask.
  std::vector<double> fractions(1 << 20);
  // Drawn beforehand, so that the generator's cost stays out of the timing.
  for (double &f : fractions)
    f = fraction(random);

  for (const int waypoints : { 10, 10000, 1000000 })
  {
    timeline *tl = make_timeline(waypoints, random);
    const int calls = 10000000;
    double sum = 0;
    const auto start = std::chrono::steady_clock::now();
    // Ten million calls pass over the 1048576 fractions about 9.5 times. Printing the sum keeps
    // the compiler from dropping the calls.
    for (int i = 0; i < calls; ++i)
      sum += timeline_interpolate(tl, fractions[i & (fractions.size() - 1)]).phase;
    const double elapsed = seconds_since(start);
    std::printf("timeline_interpolate, %7d waypoints: %.3g calls/s (checksum %g)\n", waypoints, calls / elapsed,
                sum);
    timeline_delete(tl);
  }

  for (const int waypoints : { 10, 10000 })
  {
    timeline *tl = make_timeline(waypoints, random);
    // 3600 s at 60 fps gives the 216000 rows named in the printed line.
    timeline_set_duration(tl, 3600);
    auto start = std::chrono::steady_clock::now();
    const std::string text = timeline_csv_text(tl, true, false, 60);
    const double build = seconds_since(start);
    // The process id keeps simultaneous runs from sharing a file.
    const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("pelmora-bench-" + std::to_string(getpid()) + ".csv");
    std::string error;
    start = std::chrono::steady_clock::now();
    const bool ok = timeline_export_csv(tl, file, true, false, 60, error);
    const double written = seconds_since(start);
    // With an error code, a failed removal does not throw.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::printf("interpolated export, 1 h at 60 fps (216000 rows, %d waypoints): text %.1f ms, file %.1f ms "
                "(%zu bytes)%s\n",
                waypoints, build * 1e3, written * 1e3, text.size(), ok ? "" : " FAILED");
    timeline_delete(tl);
  }
  return 0;
}
