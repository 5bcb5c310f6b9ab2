// [SECTION] Scales and constants
// [SECTION] Bands of a transform
// [SECTION] Windowed transform
// [SECTION] Reading the soundtrack
// [SECTION] One row
// [SECTION] The record and its worker
// [SECTION] Sources
// [SECTION] Rows for a frame

#include "audio_analysis.h"

#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "fftw_guard.h"
#include "report.h"

// [SECTION] Scales and constants

namespace
{

constexpr double floor_db = -60;        // the bottom of the 0 to 1 scale
constexpr double low_hz = 20;           // the spectrum's axis
constexpr double high_hz = 20000;
constexpr int onset_bands = 32;         // bands of the short transform whose rise is the onset
constexpr double onset_gain = 3;        // a click out of silence reaches 1
constexpr double onset_half_life = 0.1; // seconds for the onset to fall to half
constexpr double onset_memory = 1.0;    // seconds looked back: 2^-10 of a jump is left by then
constexpr double lookahead = 10;        // seconds analysed ahead of the frame asked for

// The value of a power (squared amplitude) on the 0 to 1 scale.
float scale_power(double power)
{
  if (!(power > 0))
    return 0;
  const double v = 1 + 10 * std::log10(power) / -floor_db;
  return float(std::min(1.0, std::max(0.0, v)));
}

int power_of_two_at_least(double n)
{
  int p = 16;
  while (p < n && p < (1 << 20))
    p *= 2;
  return p;
}

long long floor_div(long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

} // namespace

double audio_analysis_scale(double amplitude)
{
  return amplitude > 0 ? scale_power(amplitude * amplitude) : 0;
}

double audio_analysis_bin_frequency(int bin)
{
  return low_hz * std::pow(high_hz / low_hz, double(bin) / (AUDIO_ANALYSIS_BINS - 1));
}

int audio_analysis_row_of(double seconds, double fps)
{
  const double row = std::floor(seconds * fps);
  if (!(row > 0))
    return 0;
  return row < double(INT_MAX / 2) ? int(row) : INT_MAX / 2;
}

// [SECTION] Bands of a transform

namespace
{

// A band on the logarithmic axis takes the largest power of the transform's
// bins inside it, or, where it is narrower than a bin, the power
// interpolated at its centre. Bands above half the sample rate stay 0. The
// bin of 0 Hz never counts, so an offset of the signal shows nowhere.
//
// The spectrum's bands reach from the centre of the band below to the
// centre of the band above, and also take the level of every tone whose
// frequency falls inside them: a tone between two band centres is in both,
// so a reading between them (the getter interpolates) is the tone's level
// at its own frequency, not only near a centre.
struct band
{
  int first = 1, last = 0; // bins inside, when first <= last
  int below = 1;           // else interpolated between below and below + 1
  float fraction = 0;
  double lo = 0, hi = 0;   // the band's edges in bins, for the tones inside
  bool empty = true; // above half the sample rate
};

// A tone found in the transform: where its peak lies, in bins, and its
// power there.
struct tone
{
  double position;
  float power;
};

std::vector<band> band_map(int bands, int size, double rate, bool to_neighbours)
{
  std::vector<band> map(static_cast<size_t>(bands));
  const double spacing = rate / size, nyquist = rate / 2, top = size / 2;
  const double half_step = std::pow(high_hz / low_hz, (to_neighbours ? 1.0 : 0.5) / (bands - 1));
  for (int i = 0; i < bands; ++i)
  {
    band &b = map[size_t(i)];
    const double centre = low_hz * std::pow(high_hz / low_hz, double(i) / (bands - 1));
    if (centre > nyquist)
      continue;
    b.empty = false;
    const double lo = centre / half_step, hi = std::min(centre * half_step, nyquist);
    b.lo = lo / spacing;
    b.hi = hi / spacing;
    b.first = std::max(1, int(std::ceil(lo / spacing)));
    b.last = std::min(int(top), int(std::floor(hi / spacing)));
    if (b.first > b.last)
    {
      const double position = std::min(top - 1, std::max(1.0, centre / spacing));
      b.below = int(std::floor(position));
      b.fraction = float(position - b.below);
    }
  }
  return map;
}

float band_power(const band &b, const float *power)
{
  if (b.empty)
    return 0;
  if (b.first > b.last)
    return power[b.below] + b.fraction * (power[b.below + 1] - power[b.below]);
  return *std::max_element(power + b.first, power + b.last + 1);
}

// The tones of a Hann-windowed power spectrum: every local peak, placed and
// measured from its two neighbours. For a sine at bin k + d (|d| at most
// one half) the Hann window's magnitudes at k and k + 1 are in the ratio
// (1 + d) / (2 - d), and the peak bin reads the sine's amplitude times
// sin(pi d) / (pi d (1 - d^2)); undoing both gives the sine's own place and
// level wherever it falls between bins, where the peak bin alone loses up
// to 1.4 dB.
// Peaks below floor (the bottom of the scale, which they cannot lift above
// 0 even 1.4 dB higher) are left out.
void find_tones(const float *power, int bins, float floor, std::vector<tone> &tones)
{
  tones.clear();
  for (int j = 1; j + 1 < bins; ++j)
  {
    if (!(power[j] > floor) || power[j] < power[j - 1] || power[j] <= power[j + 1])
      continue;
    const double peak = std::sqrt(double(power[j]));
    const double above = std::sqrt(double(power[j + 1])) / peak, below = std::sqrt(double(power[j - 1])) / peak;
    double d = above >= below ? (2 * above - 1) / (1 + above) : -(2 * below - 1) / (1 + below);
    // Clamped for peaks that are no lone sine (noise, two close tones).
    d = std::max(-0.5, std::min(0.5, d));
    if ((above >= below) != (d >= 0))
      d = 0;
    const double t = std::fabs(d);
    const double gain = t > 1e-6 ? M_PI * t * (1 - t * t) / std::sin(M_PI * t) : 1;
    tones.push_back({ j + d, float(power[j] * gain * gain) });
  }
}

// A band's power with the tones inside it: tones are in order of position.
float band_power(const band &b, const float *power, const std::vector<tone> &tones)
{
  float value = band_power(b, power);
  if (b.empty)
    return value;
  auto it = std::lower_bound(tones.begin(), tones.end(), b.lo,
                             [](const tone &t, double position) { return t.position < position; });
  for (; it != tones.end() && it->position <= b.hi; ++it)
    value = std::max(value, it->power);
  return value;
}

// [SECTION] Windowed transform

// A Hann-windowed real transform of a fixed size, with the power of each
// bin averaged over the channels and the bands read from it. Planned on
// the calling thread, under the process's planner lock (fftw_guard.h):
// aubio plans with the same single-precision library on the beat finder's
// thread. Executing it is safe on another thread. The playback's
// double-precision plans (and their measured wisdom) belong to the other
// library and never change which algorithm runs here, and FFTW_ESTIMATE
// takes no measurement: the same samples give the same bits in every
// process.
struct transform
{
  int size = 0;
  float *in = nullptr;
  fftwf_complex *out = nullptr;
  fftwf_plan plan = nullptr;
  std::vector<float> window;
  std::vector<float> power;
  std::vector<band> bands;
  bool tone_levels = false; // bands to the neighbours' centres, with the tones inside
  std::vector<tone> tones;
  double norm = 0; // makes a sine's peak bin its amplitude squared

  transform(int size_, int band_count, double rate, bool tone_levels_) : size(size_), tone_levels(tone_levels_)
  {
    in = fftwf_alloc_real(size_t(size));
    out = fftwf_alloc_complex(size_t(size / 2 + 1));
    if (in && out)
      plan = fftwf_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE);
    window.resize(size_t(size));
    double sum = 0;
    for (int i = 0; i < size; ++i)
    {
      window[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / size));
      sum += window[size_t(i)];
    }
    norm = 4 / (sum * sum);
    power.resize(size_t(size / 2 + 1));
    bands = band_map(band_count, size, rate, tone_levels);
    tones.reserve(size_t(size / 4));
  }
  ~transform()
  {
    if (plan)
      fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
  }
  transform(const transform &) = delete;
  transform &operator=(const transform &) = delete;
  bool ok() const { return plan != nullptr; }

  // The bands' values on the 0 to 1 scale for size frames of interleaved
  // samples.
  void bands_of(const float *data, int channels, float *values)
  {
    std::fill(power.begin(), power.end(), 0.0f);
    for (int c = 0; c < channels; ++c)
    {
      for (int i = 0; i < size; ++i)
        in[i] = data[size_t(i) * size_t(channels) + size_t(c)] * window[size_t(i)];
      fftwf_execute(plan);
      for (int j = 0; j <= size / 2; ++j)
        power[size_t(j)] += out[j][0] * out[j][0] + out[j][1] * out[j][1];
    }
    const double n = norm / channels;
    if (tone_levels)
      find_tones(power.data(), size / 2 + 1, float(std::pow(10.0, floor_db / 10) / 1.4 / n), tones);
    for (size_t b = 0; b < bands.size(); ++b)
      values[b] = scale_power((tone_levels ? band_power(bands[b], power.data(), tones) : band_power(bands[b], power.data())) * n);
  }
};

// [SECTION] Reading the soundtrack

// Frames of the file, read forwards through a buffer that keeps what the
// next row shares with the last; frames outside the file read 0.
struct reader
{
  SNDFILE *file = nullptr;
  int channels = 0;
  long long frames = 0;

  std::vector<float> buffer;
  long long held_start = 0, held_end = 0; // frames in the buffer
  long long position = -1;                // the file's read position; -1 unknown
  std::atomic<std::size_t> bytes{ 0 };    // the buffer's, for the memory report

  // Frames [from, to) into dst, with zeros outside the file and where it
  // cannot be read.
  void fill(long long from, long long to, float *dst)
  {
    std::fill(dst, dst + (to - from) * channels, 0.0f);
    const long long start = std::max(from, 0LL), end = std::min(to, frames);
    if (start >= end)
      return;
    if (position != start)
    {
      position = sf_seek(file, sf_count_t(start), SEEK_SET) == sf_count_t(start) ? start : -1;
      if (position < 0)
        return;
    }
    const sf_count_t got = sf_readf_float(file, dst + (start - from) * channels, sf_count_t(end - start));
    position = got > 0 ? start + got : -1;
  }

  // Interleaved frames [from, to).
  const float *fetch(long long from, long long to)
  {
    if (from >= held_start && to <= held_end)
      return buffer.data() + (from - held_start) * channels;
    long long kept = 0;
    if (from >= held_start && from < held_end)
    {
      kept = held_end - from;
      std::memmove(buffer.data(), buffer.data() + (from - held_start) * channels,
                   size_t(kept) * size_t(channels) * sizeof(float));
    }
    buffer.resize(size_t(to - from) * size_t(channels));
    bytes.store(buffer.capacity() * sizeof(float), std::memory_order_relaxed);
    fill(from + kept, to, buffer.data() + kept * channels);
    held_start = from;
    held_end = to;
    return buffer.data();
  }
};

// [SECTION] One row

// The analysis of one file at one frame rate; it belongs to the worker once
// that runs.
//
// Row k is the frame at time k / fps, centred on frame c(k) of the file:
// - level: the RMS of every channel over the half of the long window
//   around c(k), on the 0 to 1 scale;
// - spectrum: the long window's transform (about 85 ms, centred) read in
//   64 logarithmic bands;
// - onset: spectral flux of a short transform (about 10 ms) on a grid of
//   half-window steps fixed to the file: the mean rise of its 32 bands'
//   values from one step to the next, the largest of the steps that end
//   after c(k - 1) and by c(k). A sound that starts between two frames
//   therefore shows in the later one. The rows keep this rise; the value
//   read out jumps with it and falls by half every tenth of a second.
struct analyser
{
  reader in;
  double rate = 0, fps = 0;
  int long_size = 0, short_size = 0, short_hop = 0;
  std::unique_ptr<transform> spectrum, onset;

  // The short transform's last step, kept while rows come in order.
  std::vector<float> step_values, previous_values;
  long long previous_step = LLONG_MIN;

  analyser(SNDFILE *file, const SF_INFO &info, double fps_) : rate(info.samplerate), fps(fps_)
  {
    in.file = file;
    in.channels = info.channels;
    in.frames = info.frames;
    long_size = power_of_two_at_least(rate / 12);
    short_size = power_of_two_at_least(rate / 96);
    short_hop = short_size / 2;
    spectrum = std::make_unique<transform>(long_size, AUDIO_ANALYSIS_BINS, rate, true);
    onset = std::make_unique<transform>(short_size, onset_bands, rate, false);
    step_values.resize(onset_bands);
    previous_values.resize(onset_bands);
  }
  ~analyser() { sf_close(in.file); }
  bool ok() const { return spectrum->ok() && onset->ok(); }

  long long centre(long long k) const { return std::llround(double(k) * rate / fps); }

  // The short transform's bands at the step that ends at frame step · hop.
  void step(long long s, float *values)
  {
    const long long end = s * short_hop;
    onset->bands_of(in.fetch(end - short_size, end), in.channels, values);
  }

  void row(int k, float *out)
  {
    const int channels = in.channels;
    const long long c = centre(k), before = centre(k - 1LL);
    const long long first_step = floor_div(before, short_hop) + 1, last_step = floor_div(c, short_hop);
    const long long from = std::min(c - long_size / 2, (first_step - 1) * short_hop - short_size);
    const long long to = std::max(c + long_size / 2, last_step * short_hop);
    const float *data = in.fetch(from, to);

    const float *level_window = data + (c - long_size / 4 - from) * channels;
    const size_t level_samples = size_t(long_size / 2) * size_t(channels);
    double sum = 0;
    for (size_t i = 0; i < level_samples; ++i)
      sum += double(level_window[i]) * level_window[i];
    out[AUDIO_ANALYSIS_LEVEL] = scale_power(sum / double(level_samples));

    spectrum->bands_of(data + (c - long_size / 2 - from) * channels, channels, out + AUDIO_ANALYSIS_SPECTRUM);

    // The steps read the file again through the buffer, which holds them.
    float rise = 0;
    if (first_step <= last_step)
    {
      if (previous_step != first_step - 1)
        step(first_step - 1, previous_values.data());
      for (long long s = first_step; s <= last_step; ++s)
      {
        step(s, step_values.data());
        double sum_rise = 0;
        for (int b = 0; b < onset_bands; ++b)
          sum_rise += std::max(0.0f, step_values[size_t(b)] - previous_values[size_t(b)]);
        rise = std::max(rise, float(sum_rise / onset_bands));
        std::swap(step_values, previous_values);
      }
      previous_step = last_step;
    }
    out[AUDIO_ANALYSIS_ONSET] = rise;
  }

  // Read while the worker runs: the buffer's size is kept apart for it.
  std::size_t memory() const
  {
    const std::size_t transforms = size_t(long_size + short_size) * (3 * sizeof(float) + sizeof(fftwf_complex));
    return in.bytes.load(std::memory_order_relaxed) + transforms + 2 * onset_bands * sizeof(float);
  }
};

} // namespace

// [SECTION] The record and its worker

struct audio_analysis
{
  // Source
  std::filesystem::path file;
  double fps = 0;
  std::filesystem::file_time_type file_time;
  std::uintmax_t file_size = 0;
  long long generation = 0;

  // Analysis, owned by the worker while it runs
  std::unique_ptr<analyser> work;
  int memory_rows = 0; // rows looked back for the onset
  int ahead_rows = 0;  // rows analysed beyond the one asked for

  // Table shared with the worker, under lock
  mutable std::mutex lock;
  std::condition_variable wake; // the worker waits for rows to be asked for
  std::condition_variable done; // the main thread waits for rows
  std::vector<float> table;     // row_count rows; the onset column holds each row's rise
  std::vector<unsigned char> ready;
  int row_count = 0;
  int wanted = 0;
  bool quit = false;
  long long analysed = 0;

  // Worker
  std::thread worker;
};

namespace
{

// Rows from the onset's memory before the frame asked for up to the
// lookahead after it come first, in order; then the lookahead before it,
// for a play head that runs in reverse: a second at a time from the frame
// backwards, each second in order, so the file is still read forwards.
void worker_run(audio_analysis *an)
{
  std::vector<float> row(AUDIO_ANALYSIS_COLUMNS);
  std::unique_lock<std::mutex> hold(an->lock);
  int asked = -1, cursor = 0, back = -1;
  while (!an->quit)
  {
    if (an->wanted != asked)
    {
      asked = an->wanted;
      cursor = std::max(0, asked - an->memory_rows);
      // a frame asked for past the end has its rows before the end
      back = std::min(cursor, an->row_count) - 1;
    }
    const int end = int(std::min<long long>(an->row_count, (long long)asked + an->ahead_rows));
    const int back_end = std::max(0, asked - an->memory_rows - an->ahead_rows);
    while (cursor < end && an->ready[size_t(cursor)])
      cursor += 1;
    while (back >= back_end && an->ready[size_t(back)])
      back -= 1;
    int k = -1;
    if (cursor < end)
      k = cursor;
    else if (back >= back_end)
    {
      k = std::max(back_end, back - an->memory_rows);
      while (an->ready[size_t(k)])
        k += 1;
    }
    else
    {
      an->wake.wait(hold);
      continue;
    }
    hold.unlock();
    an->work->row(k, row.data());
    hold.lock();
    std::copy(row.begin(), row.end(), an->table.begin() + ptrdiff_t(k) * AUDIO_ANALYSIS_COLUMNS);
    an->ready[size_t(k)] = 1;
    an->analysed += 1;
    an->done.notify_all();
  }
}

void stop(audio_analysis *an)
{
  if (an->worker.joinable())
  {
    {
      std::lock_guard<std::mutex> hold(an->lock);
      an->quit = true;
    }
    an->wake.notify_all();
    an->worker.join();
  }
  // The plans are destroyed here, on the thread that made them.
  an->work.reset();
  an->quit = false;
  an->table = std::vector<float>();
  an->ready = std::vector<unsigned char>();
  an->row_count = 0;
  an->wanted = 0;
  an->analysed = 0;
}

} // namespace

audio_analysis *audio_analysis_new()
{
  // The transforms are planned on the caller's thread while the beat
  // finder may be planning inside aubio on its own.
  fftw_guard_install();
  return new (std::nothrow) audio_analysis;
}

void audio_analysis_delete(audio_analysis *an)
{
  if (!an)
    return;
  stop(an);
  delete an;
}

// [SECTION] Sources

bool audio_analysis_set_source(audio_analysis *an, const std::filesystem::path &file, double fps)
{
  if (!an)
    return false;
  std::error_code ec;
  std::filesystem::file_time_type time{};
  std::uintmax_t size = 0;
  if (!file.empty())
  {
    time = std::filesystem::last_write_time(file, ec);
    size = ec ? 0 : std::filesystem::file_size(file, ec);
    if (ec)
      time = {}, size = 0;
  }
  if (file == an->file && (file.empty() || (fps == an->fps && time == an->file_time && size == an->file_size)))
    return file.empty() || an->work != nullptr;

  stop(an);
  an->file = file;
  an->fps = fps;
  an->file_time = time;
  an->file_size = size;
  an->generation += 1;
  if (file.empty())
    return true;

  SF_INFO info = {};
  SNDFILE *sound = nullptr;
  if (fps > 0 && std::isfinite(fps))
    sound = sf_open(file.c_str(), SFM_READ, &info);
  if (!sound || info.channels <= 0 || info.samplerate <= 0 || info.frames < 0)
  {
    report(REPORT_AUDIO, REPORT_ERROR, "cannot analyse the soundtrack %s: %s", file.string().c_str(),
           sound ? "no sound in it" : fps > 0 ? sf_strerror(nullptr) : "no frame rate");
    if (sound)
      sf_close(sound);
    return false;
  }
  std::unique_ptr<analyser> work(new (std::nothrow) analyser(sound, info, fps));
  if (!work)
    sf_close(sound);
  const double rows = std::floor(double(info.frames) / info.samplerate * fps) + AUDIO_ANALYSIS_ROWS + 1;
  if (!work || !work->ok() || !(rows < double(INT_MAX / AUDIO_ANALYSIS_COLUMNS)))
  {
    // Each cause in its own words: a failed plan or allocation is no
    // sign of a long file.
    report(REPORT_AUDIO, REPORT_ERROR, "cannot analyse the soundtrack %s: %s", file.string().c_str(),
           !work ? "out of memory" : !work->ok() ? "its transforms could not be planned" : "too long");
    return false;
  }
  an->row_count = int(rows);
  try
  {
    an->table.assign(size_t(an->row_count) * AUDIO_ANALYSIS_COLUMNS, 0.0f);
    an->ready.assign(size_t(an->row_count), 0);
  }
  catch (const std::bad_alloc &)
  {
    report(REPORT_AUDIO, REPORT_ERROR, "cannot analyse the soundtrack %s: out of memory", file.string().c_str());
    stop(an);
    return false;
  }
  an->memory_rows = int(std::ceil(onset_memory * fps));
  an->ahead_rows = std::max(AUDIO_ANALYSIS_ROWS + 1, int(std::ceil(lookahead * fps)));
  an->work = std::move(work);
  try
  {
    an->worker = std::thread(worker_run, an);
  }
  catch (const std::system_error &e)
  {
    report(REPORT_AUDIO, REPORT_ERROR, "cannot analyse the soundtrack %s: %s", file.string().c_str(), e.what());
    stop(an);
    return false;
  }
  return true;
}

std::filesystem::path audio_analysis_get_source(const audio_analysis *an)
{
  return an ? an->file : std::filesystem::path();
}

double audio_analysis_get_fps(const audio_analysis *an) { return an && !an->file.empty() ? an->fps : 0; }

long long audio_analysis_get_generation(const audio_analysis *an) { return an ? an->generation : 0; }

// [SECTION] Rows for a frame

bool audio_analysis_get_rows(audio_analysis *an, int first, int rows, float *values, double wait_seconds)
{
  std::fill(values, values + size_t(std::max(rows, 0)) * AUDIO_ANALYSIS_COLUMNS, 0.0f);
  if (!an || !an->work || rows <= 0)
    return true;
  first = std::max(first, 0);
  std::unique_lock<std::mutex> hold(an->lock);
  if (an->wanted != first)
  {
    an->wanted = first;
    an->wake.notify_all();
  }
  const int from = std::max(0, first - an->memory_rows);
  const int to = int(std::min<long long>(an->row_count, (long long)first + rows));
  auto all_ready = [&]()
  {
    for (int k = from; k < to; ++k)
      if (!an->ready[size_t(k)])
        return false;
    return true;
  };
  bool complete = all_ready();
  if (!complete && wait_seconds > 0)
    complete = an->done.wait_for(hold, std::chrono::duration<double>(wait_seconds), all_ready);

  // The onset jumps with a row's rise and falls by half every half-life.
  const double fall = std::exp2(-1 / (an->fps * onset_half_life));
  for (int k = first; k < to; ++k)
  {
    if (!an->ready[size_t(k)])
      continue;
    float *out = values + size_t(k - first) * AUDIO_ANALYSIS_COLUMNS;
    const float *row = an->table.data() + size_t(k) * AUDIO_ANALYSIS_COLUMNS;
    std::copy(row, row + AUDIO_ANALYSIS_COLUMNS, out);
    double onset = 0, factor = 1;
    for (int j = k; j >= std::max(0, k - an->memory_rows); --j, factor *= fall)
      if (an->ready[size_t(j)])
        onset = std::max(onset, factor * an->table[size_t(j) * AUDIO_ANALYSIS_COLUMNS + AUDIO_ANALYSIS_ONSET]);
    out[AUDIO_ANALYSIS_ONSET] = float(std::min(1.0, onset_gain * onset));
  }
  return complete;
}

long long audio_analysis_get_rows_analysed(const audio_analysis *an)
{
  if (!an)
    return 0;
  std::lock_guard<std::mutex> hold(an->lock);
  return an->analysed;
}

std::size_t audio_analysis_get_memory(const audio_analysis *an)
{
  if (!an)
    return 0;
  std::lock_guard<std::mutex> hold(an->lock);
  std::size_t bytes = an->table.capacity() * sizeof(float) + an->ready.capacity();
  if (an->work)
    bytes += an->work->memory();
  return bytes;
}
