// A realtime audio state driven by hand: the test plays the device callback
// and the main thread, with a source computed from a function.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include <fftw3.h>

#include "audio_rt.h"

struct test_source
{
  int channels = 1;
  std::uint64_t duration = 0; // frames
  std::function<float(std::int64_t frame, int channel)> sample;
  int reads = 0; // blocks decoded
};

inline void test_decode(void *user, std::int64_t start, std::uint64_t frames, float *data)
{
  auto *src = static_cast<test_source *>(user);
  src->reads += 1;
  for (std::uint64_t i = 0; i < frames && start + std::int64_t(i) < std::int64_t(src->duration); ++i)
    for (int c = 0; c < src->channels; ++c)
      data[i * src->channels + c] = src->sample(start + std::int64_t(i), c);
}

struct test_rig
{
  audio_rt art;
  test_source src;
  int init_result;
  double reported = -1; // the last play head the main thread heard of

  test_rig(int channels, double rate, std::uint64_t duration, std::function<float(std::int64_t, int)> sample)
  {
    src.channels = channels;
    src.duration = duration;
    src.sample = std::move(sample);
    init_result = audio_rt_init(&art, channels, rate, duration);
  }
  ~test_rig() { audio_rt_uninit(&art); }

  audio_rt_service serve()
  {
    const audio_rt_service service = audio_rt_serve(&art, test_decode, &src);
    if (service.have_time)
      reported = service.time;
    return service;
  }

  // Moves the play head and lets the main thread answer before playing, as
  // a main thread that keeps up would.
  void seek(double time)
  {
    audio_rt_response_time(&art, time);
    float none[1];
    audio_rt_callback(&art, none, 0);
    serve();
  }

  // Plays frames output frames in device-sized calls, serving in between.
  std::vector<float> play(std::uint64_t frames, std::uint64_t chunk = 512)
  {
    std::vector<float> out(frames * art.channels);
    for (std::uint64_t done = 0; done < frames; done += chunk)
    {
      const std::uint64_t n = std::min(chunk, frames - done);
      audio_rt_callback(&art, out.data() + done * art.channels, n);
      serve();
    }
    return out;
  }
};

// One channel of interleaved samples.
inline std::vector<float> channel_of(const std::vector<float> &interleaved, int channels, int c)
{
  std::vector<float> out;
  for (std::size_t i = c; i < interleaved.size(); i += channels)
    out.push_back(interleaved[i]);
  return out;
}

// Frequency of the strongest component of x[first, first + n), from a
// Hann-windowed transform with the peak refined by a parabola through the
// log magnitudes.
inline double dominant_frequency(const std::vector<float> &x, std::size_t first, int n, double rate)
{
  std::vector<double> in(n);
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (int i = 0; i < n; ++i)
    in[i] = x[first + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / n));
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex *>(out.data()), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  int peak = 1;
  for (int k = 1; k < n / 2; ++k)
    if (std::abs(out[k]) > std::abs(out[peak]))
      peak = k;
  const double a = std::log(std::abs(out[peak - 1]) + 1e-300);
  const double b = std::log(std::abs(out[peak]) + 1e-300);
  const double c = std::log(std::abs(out[peak + 1]) + 1e-300);
  const double shift = 0.5 * (a - c) / (a - 2 * b + c);
  return (peak + shift) * rate / n;
}

inline double rms(const std::vector<float> &x, std::size_t first, std::size_t n)
{
  double sum = 0;
  for (std::size_t i = first; i < first + n; ++i)
    sum += double(x[i]) * x[i];
  return std::sqrt(sum / n);
}
