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
// than silence_db somewhere: the tracker's own silence gate drops every
// beat that falls between two clicks, and without any gate it goes on
// beating through silence.
constexpr double silence_db = -70;
constexpr double gate_seconds = 1.0;
// An onset places a beat when it lies within a quarter of the beat's
// interval, at most this many seconds: the tracker's period is a whole
// number of steps, so over a few beats its guesses wander off the sound.
constexpr double onset_pull = 0.100;

struct aubio_objects
{
  aubio_tempo_t *tempo = nullptr;
  aubio_onset_t *onset = nullptr;
  fvec_t *in = nullptr, *onset_in = nullptr, *tempo_out = nullptr, *onset_out = nullptr;
  ~aubio_objects()
  {
    if (tempo)
      del_aubio_tempo(tempo);
    if (onset)
      del_aubio_onset(onset);
    if (in)
      del_fvec(in);
    if (onset_in)
      del_fvec(onset_in);
    if (tempo_out)
      del_fvec(tempo_out);
    if (onset_out)
      del_fvec(onset_out);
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

} // namespace

bool beats_analyse_file(const std::filesystem::path &file, beat_list &out, std::string &error,
                        const std::atomic<bool> *cancel)
{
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
  ab.tempo = new_aubio_tempo("default", uint_t(window), uint_t(hop), uint_t(info.samplerate));
  ab.onset = new_aubio_onset("energy", uint_t(window), uint_t(onset_hop), uint_t(info.samplerate));
  ab.in = new_fvec(uint_t(hop));
  ab.onset_in = new_fvec(uint_t(onset_hop));
  ab.tempo_out = new_fvec(1);
  ab.onset_out = new_fvec(1);
  if (!ab.tempo || !ab.onset || !ab.in || !ab.onset_in || !ab.tempo_out || !ab.onset_out)
  {
    error = "cannot read '" + file.string() + "': the beat tracker cannot be made";
    return false;
  }
  aubio_tempo_set_silence(ab.tempo, -1000);
  aubio_onset_set_silence(ab.onset, silence_db);
  const double loud = std::pow(10.0, silence_db / 10); // a mean square
  std::vector<double> loud_times;                       // the steps louder than that

  beat_list found;
  const int channels = info.channels;
  std::vector<float> block(size_t(hop) * size_t(channels));
  long long steps = 0;
  uint_t last_beat = aubio_tempo_get_last(ab.tempo);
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
    // The tracker tells a beat by a non-zero fraction of the step, which
    // is 0 for a beat at the step's start: a new last beat tells them all.
    aubio_tempo_do(ab.tempo, ab.in, ab.tempo_out);
    const uint_t last = aubio_tempo_get_last(ab.tempo);
    if (last != last_beat)
    {
      last_beat = last;
      const double t = aubio_tempo_get_last_s(ab.tempo);
      if (t >= 0 && (found.beats.empty() || t > found.beats.back()))
        found.beats.push_back(t);
    }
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
  auto audible = [&](double t)
  {
    const auto at = std::lower_bound(loud_times.begin(), loud_times.end(), t - gate_seconds);
    return at != loud_times.end() && *at <= t + gate_seconds;
  };
  found.beats.erase(std::remove_if(found.beats.begin(), found.beats.end(), [&](double t) { return !audible(t); }),
                    found.beats.end());
  // The tracker places a beat to a step; the onset it stands on, when
  // one is that near, places it to the sample.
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

beat_tracker *beat_tracker_new() { return new (std::nothrow) beat_tracker; }

void beat_tracker_delete(beat_tracker *bt)
{
  if (!bt)
    return;
  tracker_stop(bt);
  delete bt;
}

void beat_tracker_set_file(beat_tracker *bt, const std::filesystem::path &file)
{
  if (!bt || file == bt->file)
    return;
  tracker_stop(bt);
  bt->file = file;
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
  beat_list read;
  if (!beats_read_labels(labels, read, error))
    return false;
  // The user's beats stand; the analysis under way is not wanted.
  tracker_stop(bt);
  std::lock_guard<std::mutex> hold(bt->lock);
  bt->ready = true;
  bt->found = std::move(read);
  bt->error.clear();
  bt->generation += 1;
  return true;
}

long long beat_tracker_get_generation(const beat_tracker *bt)
{
  if (!bt)
    return 0;
  std::lock_guard<std::mutex> hold(bt->lock);
  return bt->generation;
}
