/*
 * Makes beat times in seconds and mono float samples that sound them. click_track and kick_and_hat
 * lay bursts at the times they are given, which click_times or ramp_times can supply, while
 * demo_beat works out each sample from its own time. Bursts are added to what the buffer already
 * holds, so overlaps and noise sum, and nothing is clipped to 1. Each random generator is made
 * inside the call with a fixed seed, so a repeated call gives the same samples.
 */
#include "click_track.h"

#include <algorithm>
#include <cmath>
#include <random>

std::vector<double> click_times(double first, double bpm, double end)
{
  std::vector<double> times;
  for (int i = 0;; ++i)
  {
    // Worked out from the index, not by adding steps, so rounding does not build up: 120 bpm from
    // 0.25 gives 0.25, 0.75, 1.25. bpm must be above 0.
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
  // The distribution needs a deviation above 0, so 1 stands in when no noise is asked for and
  // nothing is drawn.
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
      // The decay time is a quarter of the length, so the burst has fallen to e^-4, about 0.018 of
      // its level, where it is cut off.
      samples[size_t(at)] += float(peak * std::exp(-t / (length / 4)) * std::sin(2 * M_PI * hz * t));
    }
  }
  return samples;
}

std::vector<double> ramp_times(double first, double bpm_from, double bpm_to, double ramp_from, double ramp_to,
                               double end)
{
  std::vector<double> times;
  for (double t = first; t < end;)
  {
    times.push_back(t);
    // The tempo at this beat sets the whole gap to the next: halfway from 100 to 140 bpm it is
    // 120, so 0.5 s. Equal ramp ends take the other branch, which avoids dividing by zero.
    const double along = ramp_to > ramp_from ? std::clamp((t - ramp_from) / (ramp_to - ramp_from), 0.0, 1.0)
                                             : (t >= ramp_from ? 1.0 : 0.0);
    t += 60 / (bpm_from + along * (bpm_to - bpm_from));
  }
  return times;
}

namespace
{

// A kick of peak amplitude level at sample start: a sine falling from 150
// to 50 Hz over its first tenth of a second, dying away in about 0.15 s.
void add_kick(std::vector<float> &samples, int rate, long long start, double level)
{
  double phase = 0;
  for (long long k = 0; k < (long long)(0.3 * rate); ++k)
  {
    const long long at = start + k;
    if (at < 0 || at >= (long long)samples.size())
      continue;
    const double t = double(k) / rate;
    // The phase is summed sample by sample because the frequency changes; multiplying the current
    // frequency by t would sweep at a different rate.
    phase += 2 * M_PI * (50 + 100 * std::exp(-t * 30)) / rate;
    samples[size_t(at)] += float(level * std::sin(phase) * std::exp(-t * 7));
  }
}

// A burst of noise of peak amplitude level, dying away at decay a second.
void add_hiss(std::vector<float> &samples, int rate, long long start, double level, double decay,
              std::mt19937 &random)
{
  std::uniform_real_distribution<double> uniform(-1, 1);
  // Five decay times long, so the cut falls at e^-5, under 0.01 of the level: a decay of 25 lasts
  // 0.2 s.
  for (long long k = 0; k < (long long)(5 / decay * rate); ++k)
  {
    const long long at = start + k;
    if (at < 0 || at >= (long long)samples.size())
      continue;
    samples[size_t(at)] += float(level * uniform(random) * std::exp(-double(k) / rate * decay));
  }
}

// A snare of peak amplitude level: a 200 Hz knock under a longer burst of
// noise.
void add_snare(std::vector<float> &samples, int rate, long long start, double level, std::mt19937 &random)
{
  for (long long k = 0; k < (long long)(0.1 * rate); ++k)
  {
    const long long at = start + k;
    if (at < 0 || at >= (long long)samples.size())
      continue;
    const double t = double(k) / rate;
    samples[size_t(at)] += float(0.5 * level * std::sin(2 * M_PI * 200 * t) * std::exp(-t * 40));
  }
  add_hiss(samples, rate, start, level, 25, random);
}

} // namespace

std::vector<float> kick_and_hat(const std::vector<double> &beats, int rate, double seconds, double noise)
{
  std::vector<float> samples(size_t(seconds * rate), 0.0f);
  std::mt19937 random(4242);
  std::normal_distribution<double> normal(0, noise > 0 ? noise : 1);
  if (noise > 0)
    for (float &s : samples)
      s = float(normal(random));
  for (size_t i = 0; i < beats.size(); ++i)
  {
    // The last beat has no successor, so it repeats the gap before it, and a lone beat takes 0.5
    // s. Beats at 0, 0.5 and 1.2 put the last half beat at 1.55.
    const double next = i + 1 < beats.size() ? beats[i + 1] : beats[i] + (i > 0 ? beats[i] - beats[i - 1] : 0.5);
    const double half = (beats[i] + next) / 2;
    const size_t in_bar = i % 4;
    if (in_bar == 0 || in_bar == 2)
      add_kick(samples, rate, std::llround(beats[i] * rate), 0.6);
    else
      add_snare(samples, rate, std::llround(beats[i] * rate), 0.4, random);
    if (in_bar == 2)
      add_kick(samples, rate, std::llround(half * rate), 0.45);
    for (double t : { beats[i], half })
      add_hiss(samples, rate, std::llround(t * rate), 0.12, 60, random);
  }
  return samples;
}

std::vector<float> demo_beat(int rate, double seconds)
{
  // Sample by sample, the sum scripts/demo.sh hands FFmpeg's aevalsrc.
  std::vector<float> samples(size_t(seconds * rate), 0.0f);
  std::mt19937 random(99);
  std::uniform_real_distribution<double> uniform(0, 1);
  for (size_t i = 0; i < samples.size(); ++i)
  {
    const double t = double(i) / rate, beat = std::fmod(t, 0.5), off = std::fmod(t + 0.25, 0.5);
    const double kick = 0.7 * std::sin(2 * M_PI * (45 + 90 * std::exp(-beat * 30)) * beat) * std::exp(-beat * 7);
    const double hat = 0.18 * (uniform(random) * 2 - 1) * std::exp(-off * 45);
    // Semitones above 220 Hz: at t = 2.6 the quarter beat is 10, 10 mod 4 is 2, giving 6, and the
    // second two-second block adds 5, so 11.
    const double note = 3 * std::fmod(std::floor(t * 4), 4) + 5 * std::fmod(std::floor(t / 2), 2);
    const double lead = 0.22 * std::sin(2 * M_PI * 220 * std::pow(2, note / 12) * t) *
                        (0.4 + 0.6 * std::exp(-std::fmod(t, 0.25) * 12));
    samples[i] = float(kick + hat + lead);
  }
  return samples;
}
