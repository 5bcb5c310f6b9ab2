// Cost of the audio: CPU time of the device callback per second of 48 kHz
// stereo output (goal: at most 1 % of one core), and the time to open a
// stereo soundtrack, whose transforms are planned on opening: at a first
// start with no wisdom kept, at a second start with the wisdom the first
// one kept (goal: under 0.2 s), and without realtime, as a headless
// recording opens it (nothing planned).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fftw3.h>
#include <sndfile.h>
#include <unistd.h>

#include "audio.h"
#include "audio_rt.h"
#include "resource.h"
#include "scratch_dir.h"
#include "sound_file.h"
#include "wisdom.h"

namespace
{

constexpr double rate = 48000;
constexpr int channels = 2;

void decode_sine(void *, std::int64_t start, std::uint64_t frames, float *data)
{
  for (std::uint64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      data[i * channels + c] = float(0.5 * std::sin(2 * M_PI * 440 * double(start + std::int64_t(i)) / rate + c));
}

double thread_seconds()
{
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double wall_seconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds the callback spends per second of output at the given speed.
double callback_cost(double speed, double seconds)
{
  audio_rt art;
  if (audio_rt_init(&art, channels, rate, std::uint64_t(rate * 3600)) != audio_success)
    return -1;
  audio_rt_response_speed(&art, speed);
  audio_rt_response_time(&art, 1800);
  const std::uint64_t chunk = 1024;
  std::vector<float> out(chunk * channels);
  // The main thread's decoding is left out of the figure.
  audio_rt_callback(&art, out.data(), 0);
  audio_rt_serve(&art, decode_sine, nullptr);
  double spent = 0;
  const std::uint64_t total = std::uint64_t(rate * seconds);
  for (std::uint64_t done = 0; done < total; done += chunk)
  {
    const double t0 = thread_seconds();
    audio_rt_callback(&art, out.data(), chunk);
    spent += thread_seconds() - t0;
    audio_rt_serve(&art, decode_sine, nullptr);
  }
  const std::uint64_t underruns = art.errs_read_underrun.load();
  audio_rt_uninit(&art);
  if (underruns > 4096)
    std::printf("  (%llu samples missing at speed %g)\n", (unsigned long long)underruns, speed);
  return spent / seconds;
}

} // namespace

int main()
{
  setenv("SDL_AUDIODRIVER", "dummy", 0);

  // The first open plans the transforms; later opens in the same process
  // reuse what the planner learnt.
  const std::filesystem::path dir = scratch_dir_make("pelmora-bench-audio");
  if (dir.empty())
    return 1;
  const std::filesystem::path flac = dir / "stereo.flac";
  {
    std::vector<float> data(std::size_t(rate) * channels * 10);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = float(0.5 * std::sin(i * 0.01));
    const std::string error = write_sound(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, channels, int(rate), data);
    if (!error.empty())
      std::fprintf(stderr, "bench_audio: %s\n", error.c_str());
  }
  // Two opens in one record after each way of starting; the process's
  // wisdom is forgotten first, as in a process just started.
  const std::filesystem::path cache = dir / "cache";
  auto opens = [&](const char *start, const std::filesystem::path &folder, bool realtime)
  {
    fftw_forget_wisdom();
    audio *au = audio_new();
    audio_set_wisdom_folder(au, folder);
    audio_set_realtime(au, realtime);
    double ms[2];
    bool ok = true;
    for (double &t : ms)
    {
      const double t0 = wall_seconds();
      ok = audio_set_soundtrack(au, flac) && ok;
      t = 1e3 * (wall_seconds() - t0);
    }
    audio_delete(au);
    std::printf("open of a 48 kHz stereo FLAC soundtrack, %s: first %.1f ms, second %.1f ms%s\n", start, ms[0],
                ms[1], ok ? "" : " (failed)");
  };
  opens("no wisdom kept", std::filesystem::path(), true);
  opens("first start, keeping its wisdom", cache, true);
  opens("second start, with the wisdom kept (goal: under 200 ms)", cache, true);
  opens("without realtime", std::filesystem::path(), false);
  scratch_dir_remove(dir);

  for (double speed : { 1.0, 16.0, -1.0, 0.0 })
  {
    const double cost = callback_cost(speed, speed == 16 ? 30 : 60);
    std::printf("callback at speed %g: %.3f ms CPU per second of 48 kHz stereo output (%.2f %% of a core, %.0f x real time)\n",
                speed, 1e3 * cost, 100 * cost, 1 / cost);
  }
  return 0;
}
