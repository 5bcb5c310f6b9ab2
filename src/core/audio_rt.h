// The realtime side of the audio: the records that travel between it and the
// main thread, the block table around the play head, the buffer pool, the
// phase-vocoder time stretch of the device callback and the play-head thread
// of a silence source.
//
// Nothing here touches a device or a file: the device callback is a plain
// function over a buffer, and the main thread's half of the protocol takes
// the decoder as a function, so that the whole protocol runs in tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/lockfree/spsc_queue.hpp>
#include <fftw3.h>

constexpr int AUDIO_BLOCK_SIZE = 4096; // frames per block and per buffer node
constexpr int AUDIO_RT_BUFFERS = 64;   // entries in the block table
constexpr int AUDIO_RT_POOL = 4 * AUDIO_RT_BUFFERS;
constexpr int AUDIO_FFT_SIZE = 1024;   // analysis and synthesis frame length
constexpr int AUDIO_HOP_SIZE = 256;    // synthesis hop in output frames
constexpr int AUDIO_OVERLAP = AUDIO_FFT_SIZE / AUDIO_HOP_SIZE;
constexpr int AUDIO_FFT_BINS = AUDIO_FFT_SIZE / 2 + 1;
constexpr double AUDIO_SILENCE_RATE = 48000; // frames per second of a silence source

// Error codes of audio_rt_init and of opening a source; 0 is success.
enum audio_error
{
  audio_success = 0,
  audio_error_out_of_memory = 1,
  audio_error_decoder = 2,
  audio_error_empty = 3,
  audio_error_device = 4,
};

// One node of the buffer pool: room for one block of interleaved samples.
struct buffer
{
  buffer *next;
  float *data; // AUDIO_BLOCK_SIZE x channels samples
};

// Realtime side to main thread.
enum request_type
{
  request_type_time = 0,
  request_type_free = 1,
  request_type_read = 2,
};

struct request_time
{
  double time; // seconds
};

struct request_free
{
  std::size_t bytes;
  buffer *buf; // may be null: the block had not arrived
};

struct request_read
{
  std::int64_t start; // frame
  std::uint64_t frames;
};

struct request
{
  request_type type;
  union
  {
    request_time time;
    request_free free;
    request_read read;
  } u;
};

// Main thread to realtime side.
enum response_type
{
  response_type_volume = 0,
  response_type_speed = 1,
  response_type_time = 2,
  response_type_loop = 3,
  response_type_read = 4,
  response_type_quit = 5,
};

struct response_volume
{
  double volume; // linear gain
};

struct response_speed
{
  double speed;
};

struct response_time
{
  double time; // seconds
};

struct response_loop
{
  bool loop;
};

// Also the type of a block-table entry.
struct response_read
{
  std::int64_t start;   // frame; a multiple of AUDIO_BLOCK_SIZE in the table
  std::uint64_t frames;
  std::size_t bytes;
  buffer *buf;          // null while the block is on its way
};

struct response
{
  response_type type;
  union
  {
    response_volume volume;
    response_speed speed;
    response_time time;
    response_loop loop;
    response_read read;
  } u;
};

// Each ring holds this many bytes, a whole multiple of both record sizes.
constexpr std::size_t AUDIO_RB_BYTES = sizeof(request) * sizeof(response) * 256;
constexpr std::size_t AUDIO_RB_REQUESTS = AUDIO_RB_BYTES / sizeof(request);
constexpr std::size_t AUDIO_RB_RESPONSES = AUDIO_RB_BYTES / sizeof(response);

using request_ring = boost::lockfree::spsc_queue<request>;
using response_ring = boost::lockfree::spsc_queue<response>;

// The realtime state of one open source. Made fresh for every open; the
// fields marked "realtime side" are touched by the callback or the silence
// thread alone once it runs, the ones marked "main thread" by the main thread
// alone, and channels, sample_rate, duration and buffer_data_size are fixed
// before the realtime side starts.
struct audio_rt
{
  // Rings
  bool have_rb_request = false;
  std::unique_ptr<request_ring> rb_request;   // realtime side writes, main thread reads
  bool have_rb_response = false;
  std::unique_ptr<response_ring> rb_response; // main thread writes, realtime side reads

  // Format, fixed from initialisation on
  int channels = 0;           // 0 for silence (play head only)
  double sample_rate = 0;     // frames per second
  std::uint64_t duration = 0; // frames

  // Play-head thread of a silence source
  bool have_thread = false;
  std::thread thread;

  // Transport (realtime side)
  double time = 0; // seconds
  double speed = 0;
  bool loop = false;
  bool quit = false; // the silence thread read its quit record
  double volume_start = 0;
  double volume_target = 1;
  double volume_ramp = 1; // 1 at the start of a slide, 0 at its end

  // Block table (realtime side)
  response_read table[AUDIO_RT_BUFFERS] = {};

  // Buffer pool
  std::size_t buffer_data_size = 0;             // bytes of one node's data
  buffer buffer_nodes[AUDIO_RT_POOL] = {};
  buffer *free_buffers = nullptr;               // main thread
  int free_buffers_count = 0;                   // main thread

  // Phase vocoder (realtime side, made on the main thread)
  double *window = nullptr;                     // AUDIO_FFT_SIZE
  double *fft_in = nullptr;                     // AUDIO_FFT_SIZE
  fftw_complex *fft_out[2] = { nullptr, nullptr }; // now and next
  fftw_complex **ifft_in = nullptr;             // per channel: synthesis spectrum and phase memory
  double *ifft_out = nullptr;                   // AUDIO_FFT_SIZE
  float *outbuf = nullptr;                      // channels x AUDIO_FFT_SIZE, interleaved
  fftw_plan fft[2] = { nullptr, nullptr };
  fftw_plan *ifft = nullptr;                    // per channel
  int frame = 0;                                // output frames since the last hop

  // Losses, shared by both sides
  std::atomic<std::uint64_t> errs_request_overrun{ 0 };
  std::atomic<std::uint64_t> errs_response_overrun{ 0 };
  std::atomic<std::uint64_t> errs_read_underrun{ 0 };
};

// Lifetime (main thread). art must be freshly constructed; on failure it is
// left uninitialised again. uninit also accepts a partly made state.
int audio_rt_init(audio_rt *art, int channels, double sample_rate, std::uint64_t duration);
void audio_rt_uninit(audio_rt *art);

// Request writers (realtime side); false when the ring was full.
bool audio_rt_request_time(audio_rt *art, double time);
bool audio_rt_request_read(audio_rt *art, std::int64_t start, std::uint64_t frames);
bool audio_rt_request_free(audio_rt *art, std::size_t bytes, buffer *buf);
bool audio_rt_request_read_all(audio_rt *art);
bool audio_rt_request_free_all(audio_rt *art);

// Response writers (main thread); false when the ring was full.
bool audio_rt_response_read(audio_rt *art, std::int64_t start, std::uint64_t frames, std::size_t bytes, buffer *buf);
bool audio_rt_response_volume(audio_rt *art, double volume);
bool audio_rt_response_speed(audio_rt *art, double speed);
bool audio_rt_response_time(audio_rt *art, double time);
bool audio_rt_response_loop(audio_rt *art, bool loop);

// Where a seek to time (seconds) lands in a source of duration frames (at
// least one): wrapped into it when looping, else clamped to its ends.
struct audio_play_head
{
  std::int64_t frame;
  double time; // seconds
};
audio_play_head audio_rt_place(double time, double sample_rate, std::uint64_t duration, bool loop);

// Realtime side: moves the play head (wrapping or clamping it) and keeps the
// block table centred on it.
bool audio_rt_seek_to(audio_rt *art, double time);

// Realtime side: handles every response waiting when it is called;
// in_callback tells the device callback from the silence thread.
void audio_rt_handle_responses(audio_rt *art, bool in_callback);

// The device callback: writes frames x channels interleaved samples.
// A null state writes nothing.
void audio_rt_callback(audio_rt *art, float *output, std::uint64_t frames);

// Body of the silence source's play-head thread.
void audio_rt_silence(audio_rt *art);

// Main thread: decodes up to frames frames of the source from frame start
// (never negative, below the duration) into data, interleaved; frames it
// does not deliver must be left as they are (zero).
using audio_rt_decoder = void (*)(void *user, std::int64_t start, std::uint64_t frames, float *data);

struct audio_rt_service
{
  bool have_time = false; // a time request was read
  double time = 0;        // the last reported play head
  bool starved = false;   // a read could not be served: stop the transport
};

// Main thread: reads and handles every request waiting when it is called,
// decoding the blocks asked for with decode.
audio_rt_service audio_rt_serve(audio_rt *art, audio_rt_decoder decode, void *user);

// x / |x|, or 1 when that is not finite.
struct audio_complex
{
  double re, im;
};
audio_complex audio_rt_normalize(audio_complex x);
