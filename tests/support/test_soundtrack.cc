/*
 * Computes the soundtrack one frame at a time from its time t and copies each value to every
 * channel.
 */
#include "test_soundtrack.h"

#include <cmath>

namespace test_soundtrack
{

std::vector<float> samples(int rate, int channels)
{
  const long long frames = std::llround(seconds * rate);
  std::vector<float> out(size_t(frames) * size_t(channels), 0.0f);
  const double fade = 0.005;
  unsigned noise = 1;
  for (long long i = 0; i < frames; ++i)
  {
    const double t = double(i) / rate;
    double v = 0;
    if (t < 1 || (t >= 2 && t < 3))
    {
      const double start = t < 1 ? 0 : 2, hz = t < 1 ? low_hz : high_hz;
      // Ramps up and down at the ends of each tone: 2.5 ms after the start it is 0.0025 / 0.005 =
      // 0.5.
      const double envelope = std::min(1.0, std::min(t - start, start + 1 - t) / fade);
      v = amplitude * envelope * std::sin(2 * M_PI * hz * (t - start));
    }
    // white noise from a fixed generator, so every run writes the same file
    noise = noise * 1664525u + 1013904223u;
    // The top 24 bits of noise become a value from -0.9 up to, but not including, 0.9.
    for (double c : clicks)
      if (t >= c && t < c + click_seconds)
        v = 0.9 * (double(noise >> 8) / double(1u << 24) * 2 - 1);
    for (int ch = 0; ch < channels; ++ch)
      out[size_t(i) * size_t(channels) + size_t(ch)] = float(v);
  }
  return out;
}

} // namespace test_soundtrack
