// [SECTION] Tempo of a list
// [SECTION] Analysis
// [SECTION] Label files
// [SECTION] Snapping
// [SECTION] Beats to waypoints
// [SECTION] The worker

#include "beats.h"

#include <aubio/aubio.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <sstream>
#include <system_error>

#include "fftw_guard.h"
#include "utility.h"

// [SECTION] Tempo of a list

double beats_tempo_of(const std::vector<double> &beats)
{
  if (beats.size() < 2)
    return 0;
  std::vector<double> gaps;
  for (size_t i = 1; i < beats.size(); ++i)
    if (beats[i] > beats[i - 1])
      gaps.push_back(beats[i] - beats[i - 1]);
  if (gaps.empty())
    return 0;
  std::nth_element(gaps.begin(), gaps.begin() + ptrdiff_t(gaps.size() / 2), gaps.end());
  return 60 / gaps[gaps.size() / 2];
}

// [SECTION] Analysis

namespace
{

// aubio's own window and step for beats: 1024 samples a window, 512 a step
// at 44.1 kHz, scaled by powers of two to the file's rate so that a step
// stays near 11.6 ms. Onsets come in half steps, found by the rise in
// energy, which noise troubles least.
constexpr int window_at_44k = 1024;
// A beat counts only where the sound within gate_seconds of it is louder
// than silence_db somewhere: the tracker goes on beating through silence,
// so that it finds the beat again after a break.
constexpr double silence_db = -70;
constexpr double gate_seconds = 1.0;
// An onset places a beat when it lies within a quarter of the beat's
// interval, at most this many seconds: the tracker places beats to a step.
constexpr double onset_pull = 0.100;

// The tempo the tracker may find, and the one it leans to where the sound
// would fit twice or half the tempo as well.
constexpr double slowest_bpm = 50, fastest_bpm = 220, likeliest_bpm = 120;
// The tempo is measured over windows of this many seconds, one every
// tempo_step seconds: long enough to hold a few beats at the slowest tempo,
// short enough to follow a change within a few beats.
constexpr double tempo_window = 6.0, tempo_step = 0.5;
// What a change of tempo costs between two windows, per doubling: a change
// must hold over a few windows to be taken, a drift of a step per window
// costs little.
constexpr double tempo_change_cost = 3.0;
// What a beat interval away from the tempo costs, per squared natural
// logarithm of their ratio, against an onset of a typical strength of
// about 1: an interval a third too long costs 0.8, so a clear onset there
// still wins; half the interval costs 4.8, so the beats do not double on
// the notes between them.
constexpr double interval_cost = 10.0;
// The strength of an onset is measured against the sound around it, over
// this many seconds either side, so that a quiet passage keeps its beats.
constexpr double strength_window = 3.0;
// A tempo stretch ends where the beat interval moves by more than this
// share away from the stretch's own.
constexpr double stretch_tolerance = 0.04;

struct aubio_objects
{
  aubio_pvoc_t *pvoc = nullptr;
  aubio_onset_t *onset = nullptr;
  fvec_t *in = nullptr, *onset_in = nullptr, *onset_out = nullptr;
  cvec_t *spectrum = nullptr;
  ~aubio_objects()
  {
    if (pvoc)
      del_aubio_pvoc(pvoc);
    if (onset)
      del_aubio_onset(onset);
    if (in)
      del_fvec(in);
    if (onset_in)
      del_fvec(onset_in);
    if (onset_out)
      del_fvec(onset_out);
    if (spectrum)
      del_cvec(spectrum);
  }
};

struct sound_file
{
  SNDFILE *file = nullptr;
  ~sound_file()
  {
    if (file)
      sf_close(file);
  }
};

// Each value over the root mean square of the values within reach steps of
// it (a small floor keeps silence at 0 rather than dividing noise up).
std::vector<double> against_surroundings(const std::vector<double> &values, size_t reach)
{
  double total = 0;
  for (double v : values)
    total += v * v;
  const double floor = 1e-3 * std::sqrt(total / double(std::max<size_t>(values.size(), 1))) + 1e-12;
  std::vector<double> prefix(values.size() + 1, 0);
  for (size_t i = 0; i < values.size(); ++i)
    prefix[i + 1] = prefix[i] + values[i] * values[i];
  std::vector<double> out(values.size());
  for (size_t i = 0; i < values.size(); ++i)
  {
    const size_t from = i > reach ? i - reach : 0, to = std::min(values.size(), i + reach + 1);
    out[i] = values[i] / (std::sqrt((prefix[to] - prefix[from]) / double(to - from)) + floor);
  }
  return out;
}

// The beat period in steps (fractional) at every step: the period that
// repeats the onsets best in each window of tempo_window seconds, leaning
// to likeliest_bpm, chosen over the whole file at once so that a change of
// tempo is taken where it holds and a lone odd window is not.
std::vector<double> beat_periods(const std::vector<double> &strength, double steps_a_second)
{
  const int shortest = std::max(2, int(std::floor(steps_a_second * 60 / fastest_bpm)));
  const int longest = std::max(shortest + 1, int(std::ceil(steps_a_second * 60 / slowest_bpm)));
  const int lags = longest - shortest + 1;
  const size_t window = size_t(tempo_window * steps_a_second);
  const size_t step = std::max<size_t>(1, size_t(tempo_step * steps_a_second));
  const size_t count = strength.size() / step + 1;

  // How well each period fits each window, 0 to 1.
  std::vector<double> fit(count * size_t(lags), 0.0);
  std::vector<double> x, repeat(size_t(longest + 1));
  for (size_t w = 0; w < count; ++w)
  {
    const size_t centre = w * step;
    const size_t from = centre > window / 2 ? centre - window / 2 : 0;
    const size_t to = std::min(strength.size(), from + window);
    x.assign(strength.begin() + ptrdiff_t(from), strength.begin() + ptrdiff_t(to));
    double mean = 0;
    for (double v : x)
      mean += v;
    mean /= double(std::max<size_t>(x.size(), 1));
    for (double &v : x)
      v -= mean;
    for (size_t lag = 0; lag < repeat.size(); ++lag)
    {
      double sum = 0;
      for (size_t i = 0; i + lag < x.size(); ++i)
        sum += x[i] * x[i + lag];
      repeat[lag] = x.size() > lag ? sum / double(x.size() - lag) : 0;
    }
    double best = 0;
    for (int l = 0; l < lags; ++l)
    {
      const int lag = shortest + l;
      const double octaves = std::log2(steps_a_second * 60 / lag / likeliest_bpm);
      const double score = std::exp(-0.5 * octaves * octaves) * repeat[size_t(lag)];
      fit[w * size_t(lags) + size_t(l)] = std::max(0.0, score);
      best = std::max(best, score);
    }
    if (best > 0)
      for (int l = 0; l < lags; ++l)
        fit[w * size_t(lags) + size_t(l)] /= best;
  }

  // The path of periods through the windows that fits best, less what its
  // changes cost.
  std::vector<double> total(static_cast<size_t>(lags)), next(static_cast<size_t>(lags));
  std::vector<int> from_lag(count * size_t(lags), 0);
  for (int l = 0; l < lags; ++l)
    total[size_t(l)] = fit[size_t(l)];
  for (size_t w = 1; w < count; ++w)
  {
    for (int l = 0; l < lags; ++l)
    {
      double best = -1e300;
      int best_from = l;
      for (int k = 0; k < lags; ++k)
      {
        const double v = total[size_t(k)] - tempo_change_cost * std::fabs(std::log2(double(shortest + l) / (shortest + k)));
        if (v > best)
        {
          best = v;
          best_from = k;
        }
      }
      next[size_t(l)] = best + fit[w * size_t(lags) + size_t(l)];
      from_lag[w * size_t(lags) + size_t(l)] = best_from;
    }
    total.swap(next);
  }
  std::vector<int> path(count);
  path[count - 1] = int(std::max_element(total.begin(), total.end()) - total.begin());
  for (size_t w = count - 1; w > 0; --w)
    path[w - 1] = from_lag[w * size_t(lags) + size_t(path[w])];

  std::vector<double> periods(strength.size());
  for (size_t i = 0; i < strength.size(); ++i)
  {
    const size_t w = std::min(count - 1, (i + step / 2) / step);
    // Between two whole steps, where the fits either side say.
    const int l = path[w];
    const double *f = &fit[w * size_t(lags)];
    double lag = shortest + l;
    if (l > 0 && l + 1 < lags)
    {
      const double a = f[l - 1], b = f[l], c = f[l + 1], bend = a - 2 * b + c;
      if (bend < 0)
        lag += std::clamp(0.5 * (a - c) / bend, -0.5, 0.5);
    }
    periods[i] = lag;
  }
  return periods;
}

// The beats, in steps: the chain of steps whose onsets are strongest, each
// interval as near the period there as the onsets allow, over the whole
// file at once.
std::vector<size_t> beat_chain(const std::vector<double> &strength, const std::vector<double> &periods)
{
  const size_t n = strength.size();
  std::vector<double> total(n);
  std::vector<ptrdiff_t> before(n, -1);
  for (size_t i = 0; i < n; ++i)
  {
    const double period = periods[i];
    const ptrdiff_t nearest = ptrdiff_t(i) - ptrdiff_t(std::lround(2 * period));
    const ptrdiff_t farthest = ptrdiff_t(i) - ptrdiff_t(std::lround(period / 2));
    double best = 0;
    for (ptrdiff_t j = std::max<ptrdiff_t>(0, nearest); j <= farthest; ++j)
    {
      const double off = std::log(double(ptrdiff_t(i) - j) / period);
      const double v = total[size_t(j)] - interval_cost * off * off;
      if (v > best)
      {
        best = v;
        before[i] = j;
      }
    }
    total[i] = strength[i] + best;
  }
  std::vector<size_t> chain;
  if (n == 0)
    return chain;
  // The chain ends at its best step within a period of the end.
  const size_t last_from = n > size_t(periods.back()) ? n - size_t(periods.back()) : 0;
  size_t at = size_t(std::max_element(total.begin() + ptrdiff_t(last_from), total.end()) - total.begin());
  for (ptrdiff_t i = ptrdiff_t(at); i >= 0; i = before[size_t(i)])
    chain.push_back(size_t(i));
  std::reverse(chain.begin(), chain.end());
  // At either end the chain may run on over steps of no onset, where any
  // step is as good as the next: it begins and ends on a beat that was
  // heard.
  std::vector<double> heard;
  for (size_t i : chain)
    heard.push_back(strength[i]);
  if (heard.empty())
    return chain;
  std::nth_element(heard.begin(), heard.begin() + ptrdiff_t(heard.size() / 2), heard.end());
  const double faint = 0.1 * heard[heard.size() / 2];
  while (!chain.empty() && strength[chain.back()] < faint)
    chain.pop_back();
  size_t first = 0;
  while (first < chain.size() && strength[chain[first]] < faint)
    first += 1;
  chain.erase(chain.begin(), chain.begin() + ptrdiff_t(first));
  return chain;
}

} // namespace

std::vector<tempo_stretch> beats_stretches_of(const std::vector<double> &beats)
{
  std::vector<tempo_stretch> stretches;
  if (beats.size() < 2)
    return stretches;
  auto median = [](std::vector<double> v)
  {
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const size_t gaps = beats.size() - 1;
  auto gaps_of = [&](size_t from, size_t to)
  {
    std::vector<double> g;
    for (size_t k = from; k < to; ++k)
      g.push_back(beats[k + 1] - beats[k]);
    return g;
  };
  // A stretch starts at the beat whose interval (the median of the five
  // around it, so that one misplaced beat starts none) differs by more
  // than stretch_tolerance from the stretch's so far.
  std::vector<size_t> starts = { 0 };
  std::vector<double> so_far;
  for (size_t i = 0; i < gaps; ++i)
  {
    const double local = median(gaps_of(i > 2 ? i - 2 : 0, std::min(gaps, i + 3)));
    if (!so_far.empty() && std::fabs(local / median(so_far) - 1) > stretch_tolerance)
    {
      starts.push_back(i);
      so_far.clear();
    }
    so_far.push_back(local);
  }
  starts.push_back(gaps);
  for (size_t s = 0; s + 1 < starts.size(); ++s)
    stretches.push_back({ beats[starts[s]], 60 / median(gaps_of(starts[s], starts[s + 1])) });
  return stretches;
}

bool beats_analyse_file(const std::filesystem::path &file, beat_list &out, std::string &error,
                        const std::atomic<bool> *cancel)
{
  // aubio plans its transforms with the process's single-precision FFTW.
  fftw_guard_install();
  // Whatever is not a file says so in a sentence of its own.
  error = regular_file_problem(file);
  if (!error.empty())
    return false;
  SF_INFO info = {};
  sound_file sound;
  sound.file = sf_open(file.c_str(), SFM_READ, &info);
  if (!sound.file)
  {
    error = "cannot read '" + file.string() + "': " + sf_strerror(nullptr);
    return false;
  }
  if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0)
  {
    error = "cannot read '" + file.string() + "': no sound in it";
    return false;
  }

  int window = window_at_44k;
  while (window > 256 && double(window) / info.samplerate > 1.5 * window_at_44k / 44100.0)
    window /= 2;
  while (double(window) / info.samplerate < 0.75 * window_at_44k / 44100.0 && window < 16384)
    window *= 2;
  const int hop = window / 2, onset_hop = hop / 2;

  aubio_objects ab;
  ab.pvoc = new_aubio_pvoc(uint_t(window), uint_t(hop));
  ab.onset = new_aubio_onset("energy", uint_t(window), uint_t(onset_hop), uint_t(info.samplerate));
  ab.in = new_fvec(uint_t(hop));
  ab.onset_in = new_fvec(uint_t(onset_hop));
  ab.onset_out = new_fvec(1);
  ab.spectrum = new_cvec(uint_t(window));
  if (!ab.pvoc || !ab.onset || !ab.in || !ab.onset_in || !ab.onset_out || !ab.spectrum)
  {
    error = "cannot read '" + file.string() + "': the beat tracker cannot be made";
    return false;
  }
  aubio_onset_set_silence(ab.onset, silence_db);
  const double loud = std::pow(10.0, silence_db / 10); // a mean square
  std::vector<double> loud_times;                       // the steps louder than that

  beat_list found;
  const int channels = info.channels;
  const size_t bins = size_t(window) / 2 + 1;
  std::vector<float> block(size_t(hop) * size_t(channels));
  std::vector<double> energy(bins, 0.0), rise; // the rise in energy of each step
  long long steps = 0;
  for (;;)
  {
    if (cancel && cancel->load(std::memory_order_relaxed))
    {
      error = "stopped";
      return false;
    }
    const sf_count_t got = sf_readf_float(sound.file, block.data(), hop);
    if (got <= 0)
      break;
    double square = 0;
    for (sf_count_t i = 0; i < hop; ++i)
    {
      double sum = 0;
      if (i < got)
        for (int c = 0; c < channels; ++c)
          sum += block[size_t(i) * size_t(channels) + size_t(c)];
      ab.in->data[i] = smpl_t(sum / channels);
      square += double(ab.in->data[i]) * ab.in->data[i];
    }
    if (square / hop > loud)
      loud_times.push_back(double(steps) * hop / info.samplerate);
    steps += 1;
    // The rise in energy, bin by bin, and its square root: a loud beat
    // outweighs the many quiet notes and hisses between beats (which a
    // rise counted in decibels would weigh alike), and yet the kicks on
    // every other beat do not drown the snares between them.
    aubio_pvoc_do(ab.pvoc, ab.in, ab.spectrum);
    double up = 0;
    for (size_t k = 0; k < bins; ++k)
    {
      const double e = double(ab.spectrum->norm[k]) * ab.spectrum->norm[k];
      up += std::max(0.0, e - energy[k]);
      energy[k] = e;
    }
    rise.push_back(std::sqrt(up));
    // Onsets in steps of half as long, which place them closer.
    for (int half = 0; half < 2; ++half)
    {
      std::copy(ab.in->data + half * onset_hop, ab.in->data + (half + 1) * onset_hop, ab.onset_in->data);
      aubio_onset_do(ab.onset, ab.onset_in, ab.onset_out);
      if (ab.onset_out->data[0] != 0)
      {
        const double t = aubio_onset_get_last_s(ab.onset);
        if (t >= 0 && (found.onsets.empty() || t > found.onsets.back()))
          found.onsets.push_back(t);
      }
    }
    if (got < hop)
      break;
  }

  // A step's rise shows the sound of the window that ends with it, whose
  // middle lies a step before its end: the step's own start.
  const double steps_a_second = double(info.samplerate) / hop;
  if (!loud_times.empty())
  {
    const std::vector<double> strength =
        against_surroundings(rise, size_t(strength_window * steps_a_second));
    for (size_t at : beat_chain(strength, beat_periods(strength, steps_a_second)))
      found.beats.push_back(double(at) / steps_a_second);
  }
  auto audible = [&](double t)
  {
    const auto at = std::lower_bound(loud_times.begin(), loud_times.end(), t - gate_seconds);
    return at != loud_times.end() && *at <= t + gate_seconds;
  };
  found.beats.erase(std::remove_if(found.beats.begin(), found.beats.end(), [&](double t) { return !audible(t); }),
                    found.beats.end());
  // The onset a beat stands on, when one is that near, places it to the
  // sample.
  const double tempo = beats_tempo_of(found.beats);
  const double pull = tempo > 0 ? std::min(onset_pull, 15 / tempo) : 0;
  for (double &t : found.beats)
  {
    const double onset = beats_nearest(found.onsets, t);
    if (std::fabs(onset - t) <= pull)
      t = onset;
  }
  found.beats.erase(std::unique(found.beats.begin(), found.beats.end()), found.beats.end());
  found.tempo = beats_tempo_of(found.beats);
  found.stretches = beats_stretches_of(found.beats);
  out = std::move(found);
  return true;
}

// [SECTION] Label files

namespace
{

// A number in the "C" form a label file holds; false for anything else.
bool label_number(const std::string &text, double &value)
{
  if (text.empty())
    return false;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> value;
  return !in.fail() && in.eof() && std::isfinite(value) && value >= 0;
}

} // namespace

bool beats_read_labels(std::istream &in, const std::string &name, beat_list &out, std::string &error)
{
  beat_list read;
  read.from_labels = true;
  std::string line;
  int number = 0;
  while (getline(in, line))
  {
    number += 1;
    if (line.find_first_not_of(" \t") == std::string::npos)
      continue;
    // Audacity writes a second line "\tLOW\tHIGH" for a label with a
    // frequency range: it belongs to the label before.
    if (line[0] == '\\')
      continue;
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    double start = 0, end = 0;
    const std::string start_text = line.substr(0, first);
    const std::string end_text =
        first == std::string::npos ? std::string() : line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (first == std::string::npos || !label_number(start_text, start) || !label_number(end_text, end) ||
        end < start)
    {
      error = name + ":" + std::to_string(number) +
              ": not a label (start, end and text separated by tabs, in seconds, the end not before the start)";
      return false;
    }
    read.beats.push_back(start);
  }
  if (in.bad())
  {
    error = name + ": cannot be read";
    return false;
  }
  std::stable_sort(read.beats.begin(), read.beats.end());
  read.beats.erase(std::unique(read.beats.begin(), read.beats.end()), read.beats.end());
  read.tempo = beats_tempo_of(read.beats);
  read.stretches = beats_stretches_of(read.beats);
  out = std::move(read);
  return true;
}

bool beats_read_labels(const std::filesystem::path &file, beat_list &out, std::string &error)
{
  std::string text;
  if (!read_regular_file(file, text_file_limit, text, error))
    return false;
  std::istringstream in(text);
  return beats_read_labels(in, file.string(), out, error);
}

// [SECTION] Snapping

double beats_nearest(const std::vector<double> &beats, double seconds)
{
  if (beats.empty())
    return seconds;
  const auto after = std::lower_bound(beats.begin(), beats.end(), seconds);
  if (after == beats.begin())
    return *after;
  if (after == beats.end())
    return beats.back();
  return seconds - *(after - 1) <= *after - seconds ? *(after - 1) : *after;
}

// [SECTION] Beats to waypoints

bool beats_to_waypoints(const std::vector<timestep> &waypoints, double duration,
                        const std::vector<double> &beats, const beats_waypoint_options &options,
                        std::vector<timestep> &out)
{
  if (!(duration > 0) || options.every < 1)
    return false;
  const double from = std::max(0.0, options.from);
  const double to = options.to < 0 ? duration : std::min(duration, options.to);
  if (!(from < to))
    return false;
  std::vector<double> picked;
  int count = 0;
  for (double b : beats)
    if (b > from && b < to && count++ % options.every == 0)
      picked.push_back(b);
  if (picked.empty())
    return false;

  timeline *tl = timeline_new();
  if (!tl)
    return false;
  for (const timestep &ts : waypoints)
    timeline_insert_timestep(tl, ts);
  const double f0 = from / duration, f1 = to / duration;
  const double base = timeline_interpolate(tl, f0).phase;
  const timestep at_end = timeline_interpolate(tl, f1);
  interpolation_mode end_mode = at_end.mode;
  for (const timestep &ts : waypoints)
    if (ts.fraction == f1)
      end_mode = ts.mode;
  timeline_delete(tl);

  const double n = double(picked.size()) + 1;
  const double step = options.depth == beats_depth_step ? options.step : (at_end.phase - base) / n;
  if (!std::isfinite(step) || std::fabs(base + n * step) > timeline_depth_limit)
    return false;

  std::vector<timestep> result;
  for (const timestep &ts : waypoints)
    if (ts.fraction < f0)
      result.push_back(ts);
  result.push_back({ f0, base, options.mode });
  for (size_t i = 0; i < picked.size(); ++i)
    result.push_back({ picked[i] / duration, base + double(i + 1) * step, options.mode });
  result.push_back({ f1, options.depth == beats_depth_share ? at_end.phase : base + n * step, end_mode });
  for (const timestep &ts : waypoints)
    if (ts.fraction > f1)
      result.push_back(ts);
  out = std::move(result);
  return true;
}

// [SECTION] The worker

struct beat_tracker
{
  std::filesystem::path file;
  std::filesystem::path labels; // whose beats stand in place of the file's
  std::thread worker;
  std::atomic<bool> cancel{ false };

  mutable std::mutex lock; // guards what follows, shared with the worker
  bool ready = false;
  beat_list found;
  std::string error;
  long long generation = 0;
};

namespace
{

void tracker_stop(beat_tracker *bt)
{
  if (bt->worker.joinable())
  {
    bt->cancel = true;
    bt->worker.join();
  }
  bt->cancel = false;
}

void tracker_run(beat_tracker *bt, std::filesystem::path file)
{
  beat_list found;
  std::string error;
  const bool ok = beats_analyse_file(file, found, error, &bt->cancel);
  if (!ok && bt->cancel)
    return;
  std::lock_guard<std::mutex> hold(bt->lock);
  bt->ready = ok;
  bt->found = std::move(found);
  bt->error = ok ? std::string() : error;
  bt->generation += 1;
}

} // namespace

beat_tracker *beat_tracker_new()
{
  // Before its worker can plan inside aubio beside the analysis.
  fftw_guard_install();
  return new (std::nothrow) beat_tracker;
}

void beat_tracker_delete(beat_tracker *bt)
{
  if (!bt)
    return;
  tracker_stop(bt);
  delete bt;
}

namespace
{

// Finds the beats of the file set on the worker, from nothing.
void tracker_find(beat_tracker *bt)
{
  tracker_stop(bt);
  const std::filesystem::path &file = bt->file;
  {
    std::lock_guard<std::mutex> hold(bt->lock);
    bt->ready = false;
    bt->found = beat_list();
    bt->error.clear();
    bt->generation += 1;
  }
  if (file.empty())
    return;
  try
  {
    bt->worker = std::thread(tracker_run, bt, file);
  }
  catch (const std::system_error &e)
  {
    std::lock_guard<std::mutex> hold(bt->lock);
    bt->error = "cannot read '" + file.string() + "': " + e.what();
  }
}

} // namespace

void beat_tracker_set_file(beat_tracker *bt, const std::filesystem::path &file)
{
  if (!bt || file == bt->file)
    return;
  bt->file = file;
  if (bt->labels.empty())
    tracker_find(bt);
}

std::filesystem::path beat_tracker_get_file(const beat_tracker *bt) { return bt ? bt->file : std::filesystem::path(); }

bool beat_tracker_get(const beat_tracker *bt, beat_list &out)
{
  out = beat_list();
  if (!bt)
    return false;
  std::lock_guard<std::mutex> hold(bt->lock);
  if (!bt->ready)
    return false;
  out = bt->found;
  return true;
}

bool beat_tracker_is_ready(const beat_tracker *bt)
{
  if (!bt)
    return false;
  std::lock_guard<std::mutex> hold(bt->lock);
  return bt->ready;
}

std::string beat_tracker_get_error(const beat_tracker *bt)
{
  if (!bt)
    return std::string();
  std::lock_guard<std::mutex> hold(bt->lock);
  return bt->error;
}

bool beat_tracker_import_labels(beat_tracker *bt, const std::filesystem::path &labels, std::string &error)
{
  if (!bt)
    return false;
  if (labels.empty())
  {
    if (!bt->labels.empty())
    {
      bt->labels.clear();
      tracker_find(bt);
    }
    return true;
  }
  beat_list read;
  if (!beats_read_labels(labels, read, error))
    return false;
  // The user's beats stand; the analysis under way is not wanted.
  tracker_stop(bt);
  bt->labels = labels;
  std::lock_guard<std::mutex> hold(bt->lock);
  bt->ready = true;
  bt->found = std::move(read);
  bt->error.clear();
  bt->generation += 1;
  return true;
}

std::filesystem::path beat_tracker_get_labels(const beat_tracker *bt)
{
  return bt ? bt->labels : std::filesystem::path();
}

long long beat_tracker_get_generation(const beat_tracker *bt)
{
  if (!bt)
    return 0;
  std::lock_guard<std::mutex> hold(bt->lock);
  return bt->generation;
}
