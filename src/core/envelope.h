// The waveform envelope of a soundtrack: the loudest sample of every block
// of frames, all channels folded into one, read from the decoded file on a
// thread of its own (never the audio device's), once per soundtrack. The
// curve view of the Timeline window draws it under the depth curve. Its
// memory is bounded: however long the file, at most envelope_max_bins
// blocks are kept, and a block grows instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// [SECTION] Blocks of peaks (pure)

constexpr size_t envelope_max_bins = size_t(1) << 17;

struct envelope_bins
{
  double sample_rate = 0;     // frames per second of the file
  std::int64_t bin_frames = 0; // frames per block
  std::int64_t frames = 0;    // frames folded in so far
  std::vector<float> peaks;   // the loudest magnitude of each block, 0 ... 1 for full scale
};

// Ready for a file of frames frames (0 or less when not known) at
// sample_rate: the blocks are as short as the bound allows, but not below
// 32 frames.
void envelope_bins_start(envelope_bins &bins, double sample_rate, std::int64_t frames);
// Folds frames interleaved frames of channels samples into the blocks; past
// envelope_max_bins blocks, neighbouring blocks merge and the block length
// doubles.
void envelope_bins_add(envelope_bins &bins, const float *samples, std::int64_t frames, int channels);
// The peak of every one of columns equal columns from seconds_start to
// seconds_end, into out (which keeps its storage): the loudest block that
// each column touches, 0 outside the sound.
void envelope_bins_peaks(const envelope_bins &bins, double seconds_start, double seconds_end, int columns,
                         std::vector<float> &out);

// [SECTION] The envelope of a soundtrack file

struct envelope;

enum envelope_state
{
  envelope_none = 0,    // no file (silence)
  envelope_reading = 1, // the thread is reading the file
  envelope_ready = 2,   // the peaks can be drawn
  envelope_failed = 3,  // the file could not be read; envelope_get_error says why
};

// Null when the record cannot be made.
envelope *envelope_new();
// Stops a reading under way and waits for its thread.
void envelope_delete(envelope *env);

// Starts reading file on a new thread, after stopping a reading of another
// file; the same file again changes nothing, and an empty path (silence)
// forgets the envelope. False when the thread cannot be started.
bool envelope_read(envelope *env, const std::filesystem::path &file);
std::filesystem::path envelope_get_file(const envelope *env);
envelope_state envelope_get_state(const envelope *env);
// "cannot read the waveform of FILE: REASON" when failed, else empty.
std::string envelope_get_error(const envelope *env);
// The soundtrack's length in seconds once ready, else 0.
double envelope_get_duration(const envelope *env);
// As envelope_bins_peaks once ready; false (out emptied) before.
bool envelope_peaks(const envelope *env, double seconds_start, double seconds_end, int columns,
                    std::vector<float> &out);
// Bytes that the record holds: the peaks and, while reading, the buffer and
// the most that the peaks can grow to.
size_t envelope_get_memory(const envelope *env);
