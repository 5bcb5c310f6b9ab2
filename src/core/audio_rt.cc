// [SECTION] Record writers
// [SECTION] Lifetime
// [SECTION] Block table
// [SECTION] Responses
// [SECTION] Phase vocoder and device callback
// [SECTION] Silence play head
// [SECTION] Main-thread service

#include "audio_rt.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "fftw_guard.h"

namespace
{

constexpr double two_pi = 6.283185307179586;

// Play-head positions are kept within this many frames so that the frame
// arithmetic of the block table never overflows.
constexpr double position_limit = 4611686018427387904.0; // 2^62

template <typename ring, typename record>
bool write_record(ring *rb, std::atomic<std::uint64_t> &overruns, const record &r)
{
  if (!rb || !rb->push(r))
  {
    overruns.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool send(audio_rt *art, const request &r)
{
  return write_record(art->rb_request.get(), art->errs_request_overrun, r);
}

bool send(audio_rt *art, const response &r)
{
  return write_record(art->rb_response.get(), art->errs_response_overrun, r);
}

} // namespace

// [SECTION] Record writers

bool audio_rt_request_time(audio_rt *art, double time)
{
  request r{};
  r.type = request_type_time;
  r.u.time.time = time;
  return send(art, r);
}

bool audio_rt_request_read(audio_rt *art, std::int64_t start, std::uint64_t frames)
{
  request r{};
  r.type = request_type_read;
  r.u.read.start = start;
  r.u.read.frames = frames;
  return send(art, r);
}

bool audio_rt_request_free(audio_rt *art, std::size_t bytes, buffer *buf)
{
  request r{};
  r.type = request_type_free;
  r.u.free.bytes = bytes;
  r.u.free.buf = buf;
  return send(art, r);
}

bool audio_rt_response_read(audio_rt *art, std::int64_t start, std::uint64_t frames, std::size_t bytes, buffer *buf)
{
  response r{};
  r.type = response_type_read;
  r.u.read = { start, frames, bytes, buf };
  return send(art, r);
}

bool audio_rt_response_volume(audio_rt *art, double volume)
{
  response r{};
  r.type = response_type_volume;
  r.u.volume.volume = volume;
  return send(art, r);
}

bool audio_rt_response_speed(audio_rt *art, double speed)
{
  response r{};
  r.type = response_type_speed;
  r.u.speed.speed = speed;
  return send(art, r);
}

bool audio_rt_response_time(audio_rt *art, double time)
{
  response r{};
  r.type = response_type_time;
  r.u.time.time = time;
  return send(art, r);
}

bool audio_rt_response_loop(audio_rt *art, bool loop)
{
  response r{};
  r.type = response_type_loop;
  r.u.loop.loop = loop;
  return send(art, r);
}

// [SECTION] Lifetime

namespace
{

// Allocates the phase vocoder's arrays and plans; false when anything could
// not be made (whatever was made is released by uninit).
bool vocoder_new(audio_rt *art)
{
  const int ch = art->channels;
  bool ok = true;
  auto check = [&ok](const void *p) { ok = ok && p != nullptr; };
  art->window = fftw_alloc_real(AUDIO_FFT_SIZE);
  check(art->window);
  if (art->window)
    for (int i = 0; i < AUDIO_FFT_SIZE; ++i)
      art->window[i] = (0.5 / std::sqrt(double(AUDIO_FFT_SIZE))) * (1 - std::cos(i * two_pi / AUDIO_FFT_SIZE));
  art->fft_in = fftw_alloc_real(AUDIO_FFT_SIZE);
  check(art->fft_in);
  for (auto &spectrum : art->fft_out)
  {
    spectrum = fftw_alloc_complex(AUDIO_FFT_SIZE);
    check(spectrum);
  }
  art->ifft_in = static_cast<fftw_complex **>(fftw_malloc(sizeof(fftw_complex *) * ch));
  check(art->ifft_in);
  if (art->ifft_in)
    for (int c = 0; c < ch; ++c)
    {
      art->ifft_in[c] = fftw_alloc_complex(AUDIO_FFT_SIZE);
      check(art->ifft_in[c]);
    }
  art->ifft_out = fftw_alloc_real(AUDIO_FFT_SIZE);
  check(art->ifft_out);
  art->outbuf = static_cast<float *>(fftw_malloc(sizeof(float) * ch * AUDIO_FFT_SIZE));
  check(art->outbuf);
  art->ifft = static_cast<fftw_plan *>(fftw_malloc(sizeof(fftw_plan) * ch));
  check(art->ifft);
  if (art->ifft)
    for (int c = 0; c < ch; ++c)
      art->ifft[c] = nullptr;
  if (!ok)
    return false;

  // Planning may scribble over the arrays; they are cleared afterwards. The
  // inverse transforms must keep their input: it is the phase memory.
  fftw_guard_install();
  for (int o = 0; o < 2; ++o)
  {
    art->fft[o] = fftw_plan_dft_r2c_1d(AUDIO_FFT_SIZE, art->fft_in, art->fft_out[o], FFTW_PATIENT | FFTW_DESTROY_INPUT);
    check(art->fft[o]);
  }
  for (int c = 0; c < ch; ++c)
  {
    art->ifft[c] = fftw_plan_dft_c2r_1d(AUDIO_FFT_SIZE, art->ifft_in[c], art->ifft_out, FFTW_PATIENT | FFTW_PRESERVE_INPUT);
    check(art->ifft[c]);
  }
  if (!ok)
    return false;

  std::memset(art->fft_in, 0, sizeof(double) * AUDIO_FFT_SIZE);
  for (auto spectrum : art->fft_out)
    std::memset(spectrum, 0, sizeof(fftw_complex) * AUDIO_FFT_SIZE);
  for (int c = 0; c < ch; ++c)
    std::memset(art->ifft_in[c], 0, sizeof(fftw_complex) * AUDIO_FFT_SIZE);
  std::memset(art->ifft_out, 0, sizeof(double) * AUDIO_FFT_SIZE);
  std::memset(art->outbuf, 0, sizeof(float) * ch * AUDIO_FFT_SIZE);
  return true;
}

void vocoder_delete(audio_rt *art)
{
  for (auto &plan : art->fft)
  {
    if (plan)
      fftw_destroy_plan(plan);
    plan = nullptr;
  }
  if (art->ifft)
  {
    for (int c = 0; c < art->channels; ++c)
      if (art->ifft[c])
        fftw_destroy_plan(art->ifft[c]);
    fftw_free(art->ifft);
    art->ifft = nullptr;
  }
  if (art->ifft_in)
  {
    for (int c = 0; c < art->channels; ++c)
      fftw_free(art->ifft_in[c]);
    fftw_free(art->ifft_in);
    art->ifft_in = nullptr;
  }
  for (auto &spectrum : art->fft_out)
  {
    fftw_free(spectrum);
    spectrum = nullptr;
  }
  fftw_free(art->window);
  fftw_free(art->fft_in);
  fftw_free(art->ifft_out);
  fftw_free(art->outbuf);
  art->window = art->fft_in = art->ifft_out = nullptr;
  art->outbuf = nullptr;
}

} // namespace

int audio_rt_init(audio_rt *art, int channels, double sample_rate, std::uint64_t duration)
{
  // A source needs at least one frame: looping wraps modulo the duration.
  if (channels < 0 || !(sample_rate > 0) || duration == 0)
    return audio_error_empty;
  try
  {
    art->rb_request = std::make_unique<request_ring>(AUDIO_RB_REQUESTS);
    art->have_rb_request = true;
    art->rb_response = std::make_unique<response_ring>(AUDIO_RB_RESPONSES);
    art->have_rb_response = true;
  }
  catch (const std::bad_alloc &)
  {
    audio_rt_uninit(art);
    return audio_error_out_of_memory;
  }

  art->channels = channels;
  art->sample_rate = sample_rate;
  art->duration = duration;
  art->frame = 0;
  art->time = 0;
  art->speed = 0;
  art->loop = false;
  art->quit = false;
  art->volume_start = 0;
  art->volume_target = 1;
  art->volume_ramp = 1;

  if (channels == 0)
  {
    try
    {
      art->thread = std::thread(audio_rt_silence, art);
      art->have_thread = true;
    }
    catch (const std::exception &)
    {
      audio_rt_uninit(art);
      return audio_error_out_of_memory;
    }
    return audio_success;
  }

  bool ok = true;
  art->buffer_data_size = sizeof(float) * AUDIO_BLOCK_SIZE * channels;
  for (auto &node : art->buffer_nodes)
  {
    node.data = new (std::nothrow) float[std::size_t(AUDIO_BLOCK_SIZE) * channels]();
    if (!node.data)
    {
      ok = false;
      continue;
    }
    node.next = art->free_buffers;
    art->free_buffers = &node;
    art->free_buffers_count += 1;
  }
  ok = vocoder_new(art) && ok;
  if (!ok)
  {
    audio_rt_uninit(art);
    return audio_error_out_of_memory;
  }
  return audio_success;
}

void audio_rt_uninit(audio_rt *art)
{
  if (art->have_thread)
  {
    // The thread empties the ring every step, so the quit record gets in.
    response quit{};
    quit.type = response_type_quit;
    while (!art->rb_response->push(quit))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    art->thread.join();
    art->have_thread = false;
  }
  // Nodes named in discarded records go with the pool.
  if (art->have_rb_request)
  {
    art->rb_request->reset();
    art->rb_request.reset();
    art->have_rb_request = false;
  }
  if (art->have_rb_response)
  {
    art->rb_response->reset();
    art->rb_response.reset();
    art->have_rb_response = false;
  }
  for (auto &entry : art->table)
    entry.buf = nullptr;
  for (auto &node : art->buffer_nodes)
  {
    delete[] node.data;
    node.data = nullptr;
    node.next = nullptr;
  }
  art->buffer_data_size = 0;
  art->free_buffers = nullptr;
  art->free_buffers_count = 0;
  vocoder_delete(art);
}

// [SECTION] Block table

bool audio_rt_request_free_all(audio_rt *art)
{
  bool ok = true;
  for (auto &entry : art->table)
    if (entry.buf)
    {
      ok = audio_rt_request_free(art, entry.bytes, entry.buf) && ok;
      entry = response_read{};
    }
  return ok;
}

bool audio_rt_request_read_all(audio_rt *art)
{
  bool ok = true;
  const std::int64_t base =
    std::int64_t(std::floor(art->time * art->sample_rate / AUDIO_BLOCK_SIZE)) * AUDIO_BLOCK_SIZE;
  for (int b = 0; b < AUDIO_RT_BUFFERS; ++b)
  {
    auto &entry = art->table[b];
    entry = response_read{ base + std::int64_t(b - AUDIO_RT_BUFFERS / 2) * AUDIO_BLOCK_SIZE, AUDIO_BLOCK_SIZE, 0, nullptr };
    ok = audio_rt_request_read(art, entry.start, entry.frames) && ok;
  }
  return ok;
}

audio_play_head audio_rt_place(double time, double sample_rate, std::uint64_t duration, bool loop)
{
  const double length = double(duration);
  double position = time * sample_rate;
  std::int64_t frame;
  double fraction;
  if (loop)
  {
    if (!std::isfinite(position))
      position = 0;
    position = std::clamp(position, -position_limit, position_limit);
    const std::int64_t d = std::int64_t(duration);
    frame = std::int64_t(std::floor(position)) % d;
    if (frame < 0)
      frame += d;
    fraction = position / length;
    fraction -= std::floor(fraction);
  }
  else
  {
    if (std::isnan(position))
      position = 0;
    position = std::clamp(position, -position_limit, position_limit);
    frame = std::clamp(std::int64_t(std::floor(position)), std::int64_t(0), std::int64_t(duration));
    fraction = std::clamp(position / length, 0.0, 1.0);
  }
  return audio_play_head{ frame, fraction * length / sample_rate };
}

bool audio_rt_seek_to(audio_rt *art, double time)
{
  const audio_play_head head = audio_rt_place(time, art->sample_rate, art->duration, art->loop);
  const std::int64_t frame = head.frame;
  const double new_time = head.time;

  const std::int64_t block_start = (frame / AUDIO_BLOCK_SIZE) * AUDIO_BLOCK_SIZE;
  const std::int64_t index = (block_start - art->table[0].start) / AUDIO_BLOCK_SIZE;
  const std::int64_t offset = index - AUDIO_RT_BUFFERS / 2;
  // A table that was never filled is refilled whole: shifting its zero
  // entries would leave the play head's blocks unrequested.
  const bool filled = art->table[0].frames != 0;

  bool ok = true;
  if (!filled || offset >= AUDIO_RT_BUFFERS / 2 || offset <= -AUDIO_RT_BUFFERS / 2)
  {
    ok = audio_rt_request_free_all(art) && ok;
    art->time = new_time;
    ok = audio_rt_request_read_all(art) && ok;
  }
  else if (offset > 0)
  {
    art->time = new_time;
    const int n = int(offset);
    for (int b = 0; b < n; ++b)
    {
      ok = audio_rt_request_free(art, art->table[b].bytes, art->table[b].buf) && ok;
      art->table[b] = response_read{};
    }
    std::memmove(&art->table[0], &art->table[n], sizeof(response_read) * (AUDIO_RT_BUFFERS - n));
    for (int b = AUDIO_RT_BUFFERS - n; b < AUDIO_RT_BUFFERS; ++b)
    {
      art->table[b] = response_read{ art->table[b - 1].start + AUDIO_BLOCK_SIZE, AUDIO_BLOCK_SIZE, 0, nullptr };
      ok = audio_rt_request_read(art, art->table[b].start, art->table[b].frames) && ok;
    }
  }
  else if (offset < 0)
  {
    art->time = new_time;
    const int n = int(-offset);
    for (int b = AUDIO_RT_BUFFERS - n; b < AUDIO_RT_BUFFERS; ++b)
    {
      ok = audio_rt_request_free(art, art->table[b].bytes, art->table[b].buf) && ok;
      art->table[b] = response_read{};
    }
    std::memmove(&art->table[n], &art->table[0], sizeof(response_read) * (AUDIO_RT_BUFFERS - n));
    for (int b = n - 1; b >= 0; --b)
    {
      art->table[b] = response_read{ art->table[b + 1].start - AUDIO_BLOCK_SIZE, AUDIO_BLOCK_SIZE, 0, nullptr };
      ok = audio_rt_request_read(art, art->table[b].start, art->table[b].frames) && ok;
    }
  }
  else
    art->time = new_time;
  return ok;
}

// [SECTION] Responses

void audio_rt_handle_responses(audio_rt *art, bool in_callback)
{
  response_ring &rb = *art->rb_response;
  for (std::size_t waiting = rb.read_available(); waiting > 0; --waiting)
  {
    const response &r = rb.front();
    bool stop = false;
    switch (r.type)
    {
    case response_type_volume:
      art->volume_start = art->volume_target + art->volume_ramp * (art->volume_start - art->volume_target);
      art->volume_target = r.u.volume.volume;
      art->volume_ramp = 1;
      break;
    case response_type_speed:
      art->speed = r.u.speed.speed;
      break;
    case response_type_loop:
      art->loop = r.u.loop.loop;
      break;
    case response_type_time:
      audio_rt_seek_to(art, r.u.time.time);
      break;
    case response_type_read:
    {
      bool taken = false;
      if (in_callback)
        for (auto &entry : art->table)
          if (entry.start == r.u.read.start && entry.frames == r.u.read.frames && !entry.buf)
          {
            entry.bytes = r.u.read.bytes;
            entry.buf = r.u.read.buf;
            taken = true;
            break;
          }
      // Late or duplicate: the node goes straight back.
      if (!taken)
        audio_rt_request_free(art, r.u.read.bytes, r.u.read.buf);
      break;
    }
    case response_type_quit:
      if (!in_callback)
      {
        art->quit = true;
        stop = true;
      }
      break;
    }
    rb.pop();
    if (stop)
      break;
  }
}

// [SECTION] Phase vocoder and device callback

namespace
{

// scale x / |x|, or scale when x / |x| is not finite (x is 0 or not finite).
inline void normalize_scaled(double re, double im, double scale, double &out_re, double &out_im)
{
  const double m2 = re * re + im * im;
  if (m2 > 0 && m2 < HUGE_VAL)
  {
    const double s = scale / std::sqrt(m2);
    out_re = re * s;
    out_im = im * s;
  }
  else
  {
    out_re = scale;
    out_im = 0;
  }
}

} // namespace

audio_complex audio_rt_normalize(audio_complex x)
{
  audio_complex n;
  normalize_scaled(x.re, x.im, 1, n.re, n.im);
  return n;
}

namespace
{

// Fills dst[0..count) with channel c of the frames from first on, as the
// block table holds them; a missing sample is 0 and counts as an underrun.
// The entry of a block is found from the table's contiguity, which gives the
// same entry as a scan for the first one with that start.
void gather(audio_rt *art, int c, std::int64_t first, int count, double *dst)
{
  const int ch = art->channels;
  const std::int64_t start0 = art->table[0].start;
  std::uint64_t missing = 0;
  int i = 0;
  while (i < count)
  {
    const std::int64_t f = first + i;
    const std::int64_t block_start = (f / AUDIO_BLOCK_SIZE) * AUDIO_BLOCK_SIZE;
    const std::int64_t j = f - block_start;
    if (j < 0)
    {
      // Before frame 0 only the first frame of a block is found.
      dst[i++] = 0;
      missing += 1;
      continue;
    }
    const int run = f < 0 ? 1 : int(std::min<std::int64_t>(count - i, AUDIO_BLOCK_SIZE - j));
    const response_read *entry = nullptr;
    const std::int64_t index = (block_start - start0) / AUDIO_BLOCK_SIZE;
    if (index >= 0 && index < AUDIO_RT_BUFFERS && art->table[index].start == block_start)
      entry = &art->table[index];
    int have = 0;
    if (entry && entry->buf && entry->buf->data && std::uint64_t(j) < entry->frames)
    {
      have = int(std::min<std::uint64_t>(run, entry->frames - std::uint64_t(j)));
      const float *src = entry->buf->data + j * ch + c;
      for (int k = 0; k < have; ++k)
        dst[i + k] = src[k * ch];
    }
    for (int k = have; k < run; ++k)
      dst[i + k] = 0;
    missing += std::uint64_t(run - have);
    i += run;
  }
  if (missing)
    art->errs_read_underrun.fetch_add(missing, std::memory_order_relaxed);
}

// One synthesis hop: shifts the overlap-add buffer and adds the next frame
// of every channel.
void hop(audio_rt *art)
{
  const int ch = art->channels;
  float *outbuf = art->outbuf;
  std::memmove(outbuf, outbuf + AUDIO_HOP_SIZE * ch, sizeof(float) * (AUDIO_FFT_SIZE - AUDIO_HOP_SIZE) * ch);
  std::memset(outbuf + (AUDIO_FFT_SIZE - AUDIO_HOP_SIZE) * ch, 0, sizeof(float) * AUDIO_HOP_SIZE * ch);

  const std::int64_t current = std::int64_t(std::floor(art->time * art->sample_rate));
  const double *window = art->window;
  for (int c = 0; c < ch; ++c)
  {
    // now covers the frames from the play head on, next the same frames one
    // frame later in time: their ratio is each bin's phase turn per frame.
    for (int o = 0; o < 2; ++o)
    {
      gather(art, c, current + o, AUDIO_FFT_SIZE, art->fft_in);
      for (int i = 0; i < AUDIO_FFT_SIZE; ++i)
        art->fft_in[i] *= window[i];
      fftw_execute(art->fft[o]);
    }

    // Each bin's phase turn over one hop replaces next, bin by bin, so that
    // the eight squarings run over independent bins instead of one long
    // chain per bin.
    const fftw_complex *now = art->fft_out[0];
    fftw_complex *advance = art->fft_out[1];
    fftw_complex *synthesis = art->ifft_in[c];
    for (int k = 0; k < AUDIO_FFT_BINS; ++k)
    {
      // next / now has the direction of next * conj(now).
      const double nr = now[k][0], ni = now[k][1];
      const double xr = advance[k][0], xi = advance[k][1];
      normalize_scaled(xr * nr + xi * ni, xi * nr - xr * ni, 1, advance[k][0], advance[k][1]);
    }
    for (int s = 0; s < 8; ++s) // to the power AUDIO_HOP_SIZE
      for (int k = 0; k < AUDIO_FFT_BINS; ++k)
      {
        const double ar = advance[k][0], ai = advance[k][1];
        advance[k][0] = ar * ar - ai * ai;
        advance[k][1] = 2 * ar * ai;
      }
    for (int k = 0; k < AUDIO_FFT_BINS; ++k)
    {
      // The phase of the previous synthesis with the magnitude of now.
      const double nr = now[k][0], ni = now[k][1];
      double tr, ti;
      normalize_scaled(synthesis[k][0], synthesis[k][1], std::sqrt(nr * nr + ni * ni), tr, ti);
      const double ar = advance[k][0], ai = advance[k][1];
      synthesis[k][0] = tr * ar - ti * ai;
      synthesis[k][1] = tr * ai + ti * ar;
    }
    fftw_execute(art->ifft[c]);

    const double *ifft_out = art->ifft_out;
    for (int i = 0; i < AUDIO_FFT_SIZE; ++i)
      outbuf[i * ch + c] += float(window[i] * ifft_out[i]);
  }
}

} // namespace

void audio_rt_callback(audio_rt *art, float *output, std::uint64_t frames)
{
  if (!art)
    return;
  audio_rt_handle_responses(art, true);
  const int ch = art->channels;
  if (ch <= 0)
    return;
  const double ramp_step = 100 / art->sample_rate;
  for (std::uint64_t n = 0; n < frames; ++n)
  {
    if (art->frame % AUDIO_HOP_SIZE == 0)
    {
      hop(art);
      art->frame = 0;
    }
    const double volume = art->volume_target + art->volume_ramp * (art->volume_start - art->volume_target);
    art->volume_ramp = std::max(0.0, art->volume_ramp - ramp_step);
    const float *in = art->outbuf + art->frame * ch;
    float *out = output + n * ch;
    for (int c = 0; c < ch; ++c)
      out[c] = float(volume * in[c]);
    art->frame += 1;
    audio_rt_seek_to(art, art->time + art->speed / art->sample_rate);
  }
  audio_rt_request_time(art, art->time);
}

// [SECTION] Silence play head

void audio_rt_silence(audio_rt *art)
{
  const double dt = AUDIO_HOP_SIZE / art->sample_rate;
  const auto step = std::chrono::nanoseconds(std::int64_t(std::floor(1e9 * dt)));
  // Each pass sleeps until its own deadline rather than for one step, so
  // that oversleeping on a busy machine does not slow the play head down;
  // after a long stall (a suspended machine) the deadlines start afresh
  // instead of catching up in a burst.
  auto deadline = std::chrono::steady_clock::now();
  for (;;)
  {
    audio_rt_handle_responses(art, false);
    deadline += step;
    const auto now = std::chrono::steady_clock::now();
    if (now - deadline > std::chrono::milliseconds(100))
      deadline = now + step;
    std::this_thread::sleep_until(deadline);
    audio_rt_seek_to(art, art->time + art->speed * dt);
    audio_rt_request_time(art, art->time);
    if (art->quit)
      break;
  }
}

// [SECTION] Main-thread service

namespace
{

void serve_read(audio_rt *art, const request_read &read, audio_rt_decoder decode, void *user, audio_rt_service &service)
{
  const std::uint64_t bytes = sizeof(float) * read.frames * std::uint64_t(art->channels);
  if (bytes == 0)
    return; // a silence source has nothing to decode
  if (bytes != art->buffer_data_size || !art->free_buffers)
  {
    service.starved = true;
    return;
  }
  buffer *node = art->free_buffers;
  art->free_buffers = node->next;
  node->next = nullptr;
  art->free_buffers_count -= 1;
  std::memset(node->data, 0, bytes);

  const std::int64_t frames = std::int64_t(read.frames);
  if (read.start + frames <= 0 || read.start >= std::int64_t(art->duration))
    ; // outside the source: the block stays silent
  else if (read.start >= 0)
    decode(user, read.start, read.frames, node->data);
  else
    decode(user, 0, std::uint64_t(frames + read.start), node->data + (-read.start) * art->channels);

  // A full ring would strand the node; it goes back to the pool instead.
  if (!audio_rt_response_read(art, read.start, read.frames, bytes, node))
  {
    node->next = art->free_buffers;
    art->free_buffers = node;
    art->free_buffers_count += 1;
  }
}

} // namespace

audio_rt_service audio_rt_serve(audio_rt *art, audio_rt_decoder decode, void *user)
{
  audio_rt_service service;
  if (!art->have_rb_request)
    return service;
  request_ring &rb = *art->rb_request;
  // Only what is waiting now: a realtime side that writes faster than this
  // loop reads must not hold the main thread here.
  for (std::size_t waiting = rb.read_available(); waiting > 0; --waiting)
  {
    const request &r = rb.front();
    switch (r.type)
    {
    case request_type_time:
      service.have_time = true;
      service.time = r.u.time.time;
      break;
    case request_type_free:
      if (r.u.free.buf)
      {
        r.u.free.buf->next = art->free_buffers;
        art->free_buffers = r.u.free.buf;
        art->free_buffers_count += 1;
      }
      break;
    case request_type_read:
      serve_read(art, r.u.read, decode, user, service);
      break;
    }
    rb.pop();
  }
  return service;
}
