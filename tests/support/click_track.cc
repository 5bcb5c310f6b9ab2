/*
 * Works out evenly spaced beat times, then adds a decaying sine burst to a mono buffer at each of
 * them.
 */
#include "click_track.h"

#include <cmath>
#include <random>

std::vector<double> click_times(double first, double bpm, double end)
{
  std::vector<double> times;
  for (int i = 0;; ++i)
  {
    // Worked out from the index, so rounding does not add up from beat to beat: from 0.5 at 120
    // bpm, beat 3 is 0.5 + 3 * 60 / 120 = 2.0. bpm must be above 0, or t never reaches end.
    const double t = first + i * 60.0 / bpm;
    if (t >= end)
      break;
    times.push_back(t);
  }
  return times;
}

std::vector<float> click_track(const std::vector<double> &times, int rate, double seconds, double level,
                               int accent_every, double noise)
{
  std::vector<float> samples(size_t(seconds * rate), 0.0f);
  std::mt19937 random(12345);
  std::normal_distribution<double> normal(0, noise > 0 ? noise : 1);
  if (noise > 0)
    for (float &s : samples)
      s = float(normal(random));
  for (size_t i = 0; i < times.size(); ++i)
  {
    const bool kick = accent_every > 0 && i % size_t(accent_every) == 0;
    const double hz = kick ? 60 : 1000, length = kick ? 0.06 : 0.03, peak = kick ? 2 * level : level;
    const long long start = std::llround(times[i] * rate);
    for (long long k = 0; k < (long long)(length * rate); ++k)
    {
      const long long at = start + k;
      if (at < 0 || at >= (long long)samples.size())
        continue;
      const double t = double(k) / rate;
      // The decay constant is a quarter of the burst, so the envelope ends near exp(-4), about 2%
      // of peak.
      samples[size_t(at)] += float(peak * std::exp(-t / (length / 4)) * std::sin(2 * M_PI * hz * t));
    }
  }
  return samples;
}
