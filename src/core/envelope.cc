// [SECTION] Blocks of peaks
// [SECTION] The envelope record
// [SECTION] Reading thread
// [SECTION] Getters

#include "envelope.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

#include <sndfile.h>

// [SECTION] Blocks of peaks

namespace
{

// The shortest block when a length is known, so a brief sound does not get more blocks than this
// resolution needs.
constexpr std::int64_t shortest_bin = 32;

// Neighbouring blocks become one block of twice the length.
void merge(envelope_bins &bins)
{
  // The halving works in place because block i is read from 2i and 2i + 1, which are never behind
  // the write. An odd last block is carried over alone: 5 peaks become 3.
  const size_t n = bins.peaks.size();
  for (size_t i = 0; 2 * i < n; ++i)
    bins.peaks[i] = 2 * i + 1 < n ? std::max(bins.peaks[2 * i], bins.peaks[2 * i + 1]) : bins.peaks[2 * i];
  bins.peaks.resize((n + 1) / 2);
  bins.bin_frames *= 2;
}

} // namespace

void envelope_bins_start(envelope_bins &bins, double sample_rate, std::int64_t frames)
{
  bins.sample_rate = sample_rate;
  bins.frames = 0;
  bins.peaks.clear();
  if (frames > 0)
  {
    const std::int64_t max_bins = std::int64_t(envelope_max_bins);
    // Rounded up, so a sound of the announced length fits the block limit without merging: 100 *
    // max_bins + 1 frames give blocks of 101. The length only sets the start; envelope_bins_add
    // copes with a longer sound.
    bins.bin_frames = std::max(shortest_bin, (frames + max_bins - 1) / max_bins);
    bins.peaks.reserve(size_t(std::min(max_bins, frames / bins.bin_frames + 1)));
  }
  else
    bins.bin_frames = 256;
}

void envelope_bins_add(envelope_bins &bins, const float *samples, std::int64_t frames, int channels)
{
  if (bins.bin_frames <= 0 || channels <= 0 || frames <= 0 || !samples)
    return;
  std::int64_t done = 0;
  while (done < frames)
  {
    const std::int64_t bin = bins.frames / bins.bin_frames;
    if (bin >= std::int64_t(envelope_max_bins))
    {
      // Merging doubles bin_frames, so the block index is worked out again before anything is
      // stored.
      merge(bins);
      continue;
    }
    if (size_t(bin) >= bins.peaks.size())
      bins.peaks.resize(size_t(bin) + 1, 0.0f);
    // Stops at the block's end or the input's, whichever is first. With blocks of 256 and 200
    // frames counted, 100 new frames put 56 into block 0 and 44 into block 1.
    const std::int64_t n = std::min((bin + 1) * bins.bin_frames - bins.frames, frames - done);
    const float *p = samples + done * channels;
    const float *end = p + n * channels;
    // A NaN sample compares false and leaves the peak alone.
    float peak = bins.peaks[size_t(bin)];
    // Samples are interleaved and all channels share one peak.
    for (; p < end; ++p)
    {
      const float m = std::fabs(*p);
      if (m > peak)
        peak = m;
    }
    bins.peaks[size_t(bin)] = peak;
    bins.frames += n;
    done += n;
  }
}

void envelope_bins_peaks(const envelope_bins &bins, double seconds_start, double seconds_end, int columns,
                         std::vector<float> &out)
{
  // Columns outside the sound keep this zero.
  out.assign(size_t(std::max(columns, 0)), 0.0f);
  if (columns <= 0 || bins.bin_frames <= 0 || !(bins.sample_rate > 0) || bins.peaks.empty() ||
      !(seconds_end > seconds_start))
    return;
  const double step = (seconds_end - seconds_start) / columns;
  const double last_frame = double(bins.frames);
  for (int i = 0; i < columns; ++i)
  {
    // The frames that the column touches, clamped to the sound so that the
    // conversions below stay in range.
    const double a = std::max(0.0, std::floor((seconds_start + i * step) * bins.sample_rate));
    const double b = std::min(last_frame, std::ceil((seconds_start + (i + 1) * step) * bins.sample_rate));
    if (!(a < b))
      continue;
    const size_t first = size_t(std::int64_t(a) / bins.bin_frames);
    // b is exclusive, hence the 1 taken off: with blocks of 256, b = 512 ends in block 1, not 2.
    const size_t last = std::min(bins.peaks.size() - 1, size_t((std::int64_t(b) - 1) / bins.bin_frames));
    float peak = 0;
    for (size_t k = first; k <= last; ++k)
      peak = std::max(peak, bins.peaks[k]);
    out[size_t(i)] = peak;
  }
}

// [SECTION] The envelope record

struct envelope
{
  // The file whose envelope this is; empty for none
  std::filesystem::path file;

  // Reading thread. Until it stores ready or failed into state it alone
  // touches bins and error; afterwards only the main thread does.
  std::thread worker;
  std::atomic<bool> stop{ false };
  std::atomic<int> state{ envelope_none };
  std::atomic<size_t> buffer_bytes{ 0 };

  // Result
  envelope_bins bins;
  std::string error;
};

envelope *envelope_new()
{
  return new (std::nothrow) envelope;
}

namespace
{

// Waits for a reading under way to stop; afterwards the record is the main
// thread's alone.
void stop_reading(envelope *env)
{
  // A thread that has finished is still joinable, and assigning to or destroying a joinable
  // std::thread ends the program, so it is joined in every case.
  if (env->worker.joinable())
  {
    env->stop.store(true);
    env->worker.join();
  }
  // Lowered only after the join, so that the old thread cannot miss it and the next one does not
  // stop at once.
  env->stop.store(false);
}

} // namespace

void envelope_delete(envelope *env)
{
  if (!env)
    return;
  stop_reading(env);
  delete env;
}

// [SECTION] Reading thread

namespace
{

// Samples a read fetches, whatever the channel count: the buffer stays at
// 64 KiB.
constexpr int buffer_samples = 16384;

void finish(envelope *env, envelope_state state, const std::string &reason = "")
{
  if (state == envelope_failed)
    env->error = "cannot read the waveform of " + env->file.string() + ": " + reason;
  // Stored last: the release pairs with the acquire in envelope_get_state, so whoever sees the new
  // state also sees the bins and error written before it.
  env->state.store(state, std::memory_order_release);
}

void read_file(envelope *env)
{
  SF_INFO info = {};
  SNDFILE *sf = sf_open(env->file.c_str(), SFM_READ, &info);
  if (!sf)
  {
    finish(env, envelope_failed, sf_strerror(nullptr));
    return;
  }
  if (info.channels <= 0 || info.samplerate <= 0)
  {
    sf_close(sf);
    finish(env, envelope_failed, "no channels or no sample rate");
    return;
  }
  envelope_bins bins;
  envelope_bins_start(bins, double(info.samplerate), info.frames);
  // Two channels give 8192 frames a read; above 16384 channels it is still one whole frame.
  const int frames_per_read = std::max(1, buffer_samples / info.channels);
  std::vector<float> buffer(size_t(frames_per_read) * size_t(info.channels));
  env->buffer_bytes.store(buffer.capacity() * sizeof(float));
  // The flag is looked at between reads, so stop_reading waits for the read in progress.
  while (!env->stop.load(std::memory_order_relaxed))
  {
    const sf_count_t got = sf_readf_float(sf, buffer.data(), frames_per_read);
    if (got <= 0)
      break;
    envelope_bins_add(bins, buffer.data(), got, info.channels);
  }
  const int fault = sf_error(sf);
  // Copied before sf_close, after which the handle can no longer be asked.
  const std::string reason = fault != SF_ERR_NO_ERROR ? sf_strerror(sf) : "";
  sf_close(sf);
  // Assigning an empty vector gives up the storage, which clear() would keep.
  buffer = std::vector<float>();
  env->buffer_bytes.store(0);
  // A stopped reading publishes nothing; its state stays envelope_reading until envelope_read
  // resets it after the join.
  if (env->stop.load())
    return;
  if (!reason.empty())
  {
    finish(env, envelope_failed, reason);
    return;
  }
  env->bins = std::move(bins);
  finish(env, envelope_ready);
}

} // namespace

bool envelope_read(envelope *env, const std::filesystem::path &file)
{
  if (!env)
    return false;
  // A file that failed counts as read too: asking for it again does not retry.
  if (file == env->file && env->state.load() != envelope_none)
    return true;
  // Must come before the fields below are reset, since the old thread may still be using them.
  stop_reading(env);
  env->file = file;
  env->bins = envelope_bins();
  env->error.clear();
  env->state.store(envelope_none);
  if (file.empty())
    return true;
  // Set before the thread starts; set afterwards, it could overwrite a result already stored.
  env->state.store(envelope_reading);
  try
  {
    env->worker = std::thread(read_file, env);
  }
  catch (const std::system_error &e)
  {
    env->error = "cannot read the waveform of " + file.string() + ": " + e.what();
    env->state.store(envelope_failed);
    return false;
  }
  return true;
}

// [SECTION] Getters

std::filesystem::path envelope_get_file(const envelope *env)
{
  return env ? env->file : std::filesystem::path();
}

envelope_state envelope_get_state(const envelope *env)
{
  return env ? envelope_state(env->state.load(std::memory_order_acquire)) : envelope_none;
}

std::string envelope_get_error(const envelope *env)
{
  return envelope_get_state(env) == envelope_failed ? env->error : std::string();
}

double envelope_get_duration(const envelope *env)
{
  if (envelope_get_state(env) != envelope_ready || !(env->bins.sample_rate > 0))
    return 0;
  // Counts the frames actually decoded, not the length the file announces.
  return double(env->bins.frames) / env->bins.sample_rate;
}

bool envelope_peaks(const envelope *env, double seconds_start, double seconds_end, int columns,
                    std::vector<float> &out)
{
  if (envelope_get_state(env) != envelope_ready)
  {
    out.clear();
    return false;
  }
  envelope_bins_peaks(env->bins, seconds_start, seconds_end, columns, out);
  return true;
}

size_t envelope_get_memory(const envelope *env)
{
  if (!env)
    return 0;
  // While reading, the blocks are counted at their upper limit, because the thread's own vector
  // cannot be looked at from here.
  size_t bytes = sizeof(envelope) + env->buffer_bytes.load();
  // The peaks are the thread's until it has finished.
  if (envelope_get_state(env) == envelope_ready)
    bytes += env->bins.peaks.capacity() * sizeof(float);
  else if (envelope_get_state(env) == envelope_reading)
    bytes += envelope_max_bins * sizeof(float);
  return bytes;
}
