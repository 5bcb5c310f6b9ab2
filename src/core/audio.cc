// [SECTION] The audio record
// [SECTION] Device and decoder
// [SECTION] Sources
// [SECTION] Transport
// [SECTION] Main-thread service
// [SECTION] Realtime health

#include "audio.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SDL.h>
#include <sndfile.h>

#include "audio_rt.h"
#include "report.h"
#include "sound_library.h"
#include "resource.h"
#include "utility.h"
#include "wisdom.h"

// [SECTION] The audio record

struct audio
{
  // Settings
  bool realtime = true; // a device and a realtime side; else only a duration and a time

  // Transport settings; they survive every open and close
  bool playing = false;
  bool playback_loop = false;
  double playback_speed = 1;
  double playback_time = 0; // seconds, as last reported by the realtime side
  bool playback_mute = false;
  double playback_volume = 1; // linear gain

  // Source
  std::uint64_t total_frames = 0;
  double sample_rate = 0; // frames per second
  std::optional<std::filesystem::path> soundtrack_file; // empty path for silence
  std::string coding;                                   // of the soundtrack, as audio_get_coding names it
  std::string open_error;                               // why the last open failed; empty after success
  std::optional<double> silence_asked;                  // seconds audio_set_silence opened

  // Decoder of a soundtrack
  bool have_decoder = false;
  SNDFILE *decoder = nullptr;
  SF_INFO decoder_info = {};

  // Playback device of a soundtrack
  bool have_device = false;
  SDL_AudioDeviceID device = 0;
  bool told_silent = false; // "no sound device" was said once

  // Realtime side
  bool have_rt = false;
  std::unique_ptr<audio_rt> art;

  // FFTW's wisdom, kept between runs
  std::filesystem::path wisdom_folder; // empty: none kept
  bool wisdom_loaded = false;
  std::string wisdom_known; // the process's wisdom as last loaded or saved
};

audio *audio_new()
{
  audio *au = new (std::nothrow) audio;
  if (!au)
    return nullptr;
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "pelmora");
  au->wisdom_folder = wisdom_folder_from_environment();
  return au;
}

static void audio_close(audio *au);

void audio_delete(audio *au)
{
  if (!au)
    return;
  audio_close(au);
  delete au;
}

audio_rt *audio_get_rt(const audio *au)
{
  return au && au->have_rt ? au->art.get() : nullptr;
}

bool audio_get_realtime(const audio *au) { return !au || au->realtime; }

bool audio_set_realtime(audio *au, bool realtime)
{
  if (!au)
    return false;
  // An open source was made for one way or the other.
  if (au->soundtrack_file)
    return realtime == au->realtime;
  au->realtime = realtime;
  return true;
}

bool audio_set_wisdom_folder(audio *au, const std::filesystem::path &folder)
{
  if (!au)
    return false;
  au->wisdom_folder = folder;
  au->wisdom_loaded = false;
  return true;
}

// [SECTION] Device and decoder

namespace
{

// Tried in this order when the environment names no driver; the dummy
// driver consumes the sound silently at the real rate, so the play head
// still moves without a sound card.
const char *const audio_drivers[] = {
  "pulseaudio", "jack", "alsa", "dsp", "wasapi", "directsound", "winmm", "dummy",
};

void device_callback(void *user, Uint8 *stream, int len)
{
  auto *art = static_cast<audio_rt *>(user);
  if (!art || art->channels <= 0 || len <= 0)
    return;
  audio_rt_callback(art, reinterpret_cast<float *>(stream), std::uint64_t(len) / (sizeof(float) * art->channels));
}

// Opens the default output device at the source's own rate and channel
// count, trying one driver after another.
bool device_open(audio *au)
{
  audio_rt *art = au->art.get();
  SDL_AudioSpec want = {};
  want.freq = int(art->sample_rate);
  want.format = AUDIO_F32SYS;
  want.channels = Uint8(art->channels);
  // Periods of 40 ms: a whole number of milliseconds at the usual rates.
  want.samples = Uint16(std::max(64, std::min(32768, int(art->sample_rate) / 25)));
  want.callback = device_callback;
  want.userdata = art;

  std::vector<const char *> drivers;
  const char *chosen = std::getenv("SDL_AUDIODRIVER");
  if (chosen && *chosen)
    drivers = { chosen, "dummy" };
  else
    drivers.assign(std::begin(audio_drivers), std::end(audio_drivers));
  // The probes of drivers without a device behind them would fill standard
  // error with the sound library's own lines; one line of ours says it.
  sound_library_quiet(true);
  const char *opened = nullptr;
  for (const char *driver : drivers)
  {
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, driver, SDL_HINT_OVERRIDE);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
      continue;
    SDL_AudioSpec have = {};
    au->device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (au->device != 0)
    {
      au->have_device = true;
      opened = driver;
      break;
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  sound_library_quiet(false);
  // Only the fallback is news: a dummy driver asked for by name is not.
  if (opened && std::string(opened) == "dummy" && !(chosen && std::string(chosen) == "dummy") && !au->told_silent)
  {
    au->told_silent = true;
    report(REPORT_AUDIO, REPORT_WARNING, "no sound device: playing silently");
  }
  return opened != nullptr;
}

void device_close(audio *au)
{
  // Closing waits for the callback to return, so the realtime state may go.
  SDL_CloseAudioDevice(au->device);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  au->device = 0;
  au->have_device = false;
}

void decode(void *user, std::int64_t start, std::uint64_t frames, float *data)
{
  auto *au = static_cast<audio *>(user);
  if (sf_seek(au->decoder, sf_count_t(start), SEEK_SET) < 0)
    return;
  sf_readf_float(au->decoder, data, sf_count_t(frames));
}

} // namespace

// [SECTION] Sources

namespace
{

// libsndfile's reason for the last failed open, without its label for
// system errors and its closing full stop, so that it reads as the end of
// one of our lines.
std::string sound_file_error()
{
  std::string reason = sf_strerror(nullptr);
  const std::string system = "System error : ";
  if (reason.rfind(system, 0) == 0)
    reason.erase(0, system.size());
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
    reason.pop_back();
  return reason;
}

// What a file that libsndfile cannot read is called.
std::string not_a_sound_file(const std::filesystem::path &path)
{
  return "'" + path.string() + "' is not a sound file: its format is none that libsndfile reads (WAV, FLAC, Ogg, "
                               "MP3, ...)";
}

// libsndfile takes a file named .mp1, .mp2 or .mp3 for MPEG audio by its
// name alone, and its MPEG decoder then prints its own complaints about
// the bytes on standard error. Such a file must begin as MPEG audio does:
// an ID3 tag, or the header of a first frame (sync, a known version and
// layer, a valid bitrate and sample rate). True when it does not, or
// cannot be read.
bool named_mpeg_but_is_not(const std::filesystem::path &path)
{
  std::string extension = path.extension().string();
  for (char &c : extension)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".mp1" && extension != ".mp2" && extension != ".mp3")
    return false;
  unsigned char head[4] = { 0, 0, 0, 0 };
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    return false; // libsndfile says why
  const size_t n = std::fread(head, 1, sizeof(head), f);
  std::fclose(f);
  if (n >= 3 && head[0] == 'I' && head[1] == 'D' && head[2] == '3')
    return false;
  const bool frame = n == 4 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && ((head[1] >> 3) & 3) != 1 &&
                     ((head[1] >> 1) & 3) != 0 && (head[2] >> 4) != 15 && ((head[2] >> 2) & 3) != 3;
  return !frame;
}

std::string open_failure(int err)
{
  switch (err)
  {
  case audio_error_out_of_memory: return "out of memory";
  case audio_error_device: return std::string("no sound device could be opened: ") + SDL_GetError();
  default: return "error " + std::to_string(err);
  }
}

} // namespace

static void audio_close(audio *au)
{
  if (au->have_device)
    device_close(au);
  if (au->have_rt)
  {
    audio_rt_uninit(au->art.get());
    au->art.reset();
    au->have_rt = false;
  }
  if (au->have_decoder)
  {
    sf_close(au->decoder);
    au->decoder = nullptr;
    au->have_decoder = false;
  }
  au->total_frames = 0;
  au->sample_rate = 0;
  au->soundtrack_file.reset();
  au->coding.clear();
}

// How a sound file's samples are stored, in FFmpeg's words for what a copy
// of them puts into a movie; "" for a coding no check needs.
static std::string coding_of(int format)
{
  const int major = format & SF_FORMAT_TYPEMASK, sub = format & SF_FORMAT_SUBMASK;
  if (major == SF_FORMAT_FLAC)
    return "flac";
  if (sub == SF_FORMAT_VORBIS)
    return "vorbis";
  if (sub == SF_FORMAT_OPUS)
    return "opus";
  if (sub == SF_FORMAT_MPEG_LAYER_III)
    return "mp3";
  switch (sub)
  {
  case SF_FORMAT_PCM_S8:
  case SF_FORMAT_PCM_U8:
  case SF_FORMAT_PCM_16:
  case SF_FORMAT_PCM_24:
  case SF_FORMAT_PCM_32:
  case SF_FORMAT_FLOAT:
  case SF_FORMAT_DOUBLE:
    return "pcm";
  default:
    return "";
  }
}

// Starts a fresh realtime state; false (and none) when it cannot be made.
static int rt_start(audio *au, int channels, double sample_rate)
{
  au->art.reset(new (std::nothrow) audio_rt);
  if (!au->art)
    return audio_error_out_of_memory;
  const int err = audio_rt_init(au->art.get(), channels, sample_rate, au->total_frames);
  if (err != audio_success)
  {
    au->art.reset();
    return err;
  }
  au->have_rt = true;
  return audio_success;
}

// Starts the realtime side of a soundtrack, whose transforms are planned
// here: the kept wisdom goes in before the first planning, and what the
// planner learnt beyond it is kept.
static int rt_start_planned(audio *au, int channels, double sample_rate)
{
  if (!au->wisdom_loaded)
  {
    // What the file holds: nothing when it could not be used, so that the
    // first planning replaces a broken one.
    au->wisdom_known = wisdom_load(au->wisdom_folder) ? wisdom_text() : std::string();
    au->wisdom_loaded = true;
  }
  const int err = rt_start(au, channels, sample_rate);
  if (err == audio_success)
  {
    std::string learnt = wisdom_text();
    if (learnt != au->wisdom_known)
    {
      // Tried once: a folder that cannot be written costs no open a retry.
      wisdom_save(au->wisdom_folder, learnt);
      au->wisdom_known = std::move(learnt);
    }
  }
  return err;
}

// Whether the open soundtrack's first and last blocks decode. Without a
// realtime side nothing else is read from it: the encoder reads the file
// itself, so this is what tells a broken file before a recording starts.
static bool decodes(audio *au)
{
  const SF_INFO &info = au->decoder_info;
  std::unique_ptr<float[]> block(new (std::nothrow) float[std::size_t(AUDIO_BLOCK_SIZE) * std::size_t(info.channels)]);
  const sf_count_t frames = std::min<sf_count_t>(AUDIO_BLOCK_SIZE, info.frames);
  if (!block || sf_readf_float(au->decoder, block.get(), frames) != frames)
    return false;
  const sf_count_t last = info.frames - frames;
  return sf_seek(au->decoder, last, SEEK_SET) == last && sf_readf_float(au->decoder, block.get(), frames) == frames;
}

// Opens silence of the given duration (empty path) or the soundtrack file;
// 0 on success, else an error code and no source. Without realtime a
// source is only its duration: no device, no realtime side, no transforms.
static int audio_open(audio *au, const std::filesystem::path &path, double seconds)
{
  const double time = au->playback_time;
  audio_close(au);
  au->open_error.clear();
  if (path.empty())
  {
    const double frames = std::round(AUDIO_SILENCE_RATE * seconds);
    // Zero, negative and not-a-number durations give one frame.
    au->total_frames = frames >= 1 ? (frames < 1e18 ? std::uint64_t(frames) : std::uint64_t(1e18)) : 1;
    au->sample_rate = AUDIO_SILENCE_RATE;
    const int err = au->realtime ? rt_start(au, 0, AUDIO_SILENCE_RATE) : audio_success;
    if (err != audio_success)
    {
      audio_close(au);
      au->open_error = "the silence could not be started: " + open_failure(err);
      return err;
    }
    au->soundtrack_file = std::filesystem::path();
  }
  else
  {
    // A pipe would block the open for ever, and a device is no soundtrack.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status) &&
        !std::filesystem::is_regular_file(status))
    {
      au->open_error = regular_file_problem(path);
      return audio_error_decoder;
    }
    if (named_mpeg_but_is_not(path))
    {
      au->open_error = not_a_sound_file(path);
      return audio_error_decoder;
    }
    au->decoder_info = {};
    au->decoder = sf_open(path.c_str(), SFM_READ, &au->decoder_info);
    if (!au->decoder)
    {
      au->open_error = sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT
                         ? not_a_sound_file(path)
                         : "cannot open '" + path.string() + "': " + sound_file_error();
      return audio_error_decoder;
    }
    au->have_decoder = true;
    const SF_INFO &info = au->decoder_info;
    // Looping wraps modulo the duration, so an empty file is no source.
    if (info.frames <= 0 || info.channels <= 0 || info.channels > 255 || info.samplerate <= 0)
    {
      const int err = info.frames <= 0 ? audio_error_empty : audio_error_decoder;
      audio_close(au);
      au->open_error = "'" + path.string() + "' " +
                       (err == audio_error_empty ? "holds no sound" : "has a channel count or rate that cannot be played");
      return err;
    }
    au->total_frames = std::uint64_t(info.frames);
    au->sample_rate = double(info.samplerate);
    au->coding = coding_of(info.format);
    int err = audio_success;
    if (au->realtime)
    {
      err = rt_start_planned(au, info.channels, double(info.samplerate));
      if (err == audio_success && !device_open(au))
        err = audio_error_device;
    }
    else if (!decodes(au))
      err = audio_error_decoder;
    if (err != audio_success)
    {
      audio_close(au);
      au->open_error = "'" + path.string() + "' cannot be played: " + open_failure(err);
      return err;
    }
    if (au->realtime)
      SDL_PauseAudioDevice(au->device, 0);
    else
    {
      sf_close(au->decoder);
      au->decoder = nullptr;
      au->have_decoder = false;
    }
    au->soundtrack_file = path;
  }

  // The fresh realtime side starts at 0, stopped, without loop; bring it to
  // the transport settings. The loop flag goes first so that a time beyond
  // a shorter source wraps when looping instead of sticking to its end.
  audio_set_loop(au, au->playback_loop);
  audio_set_time(au, time);
  audio_set_playing(au, au->playing);
  audio_set_speed(au, au->playback_speed);
  audio_set_volume(au, au->playback_volume);
  return audio_success;
}

audio_type audio_get_type(const audio *au)
{
  return au && au->soundtrack_file && !au->soundtrack_file->empty() ? audio_type_soundtrack : audio_type_silence;
}

bool audio_set_silence(audio *au, double seconds)
{
  // An endless video has no frame count; the source stays as it was.
  if (!au)
    return false;
  if (std::isinf(seconds))
  {
    au->open_error = std::string("a silence of ") + (seconds > 0 ? "" : "-") + "inf seconds has no end: the duration must be finite";
    return false;
  }
  const bool opened = audio_open(au, std::filesystem::path(), seconds) == audio_success;
  au->silence_asked = opened ? std::optional<double>(seconds) : std::nullopt;
  return opened;
}

double audio_get_silence_length(const audio *au)
{
  return au && au->silence_asked && audio_is_open(au) && audio_get_type(au) == audio_type_silence ? *au->silence_asked
                                                                              : audio_get_duration(au);
}

std::filesystem::path audio_get_soundtrack(const audio *au)
{
  return au && au->soundtrack_file ? *au->soundtrack_file : std::filesystem::path();
}

std::string audio_get_coding(const audio *au) { return au ? au->coding : std::string(); }

bool audio_set_soundtrack(audio *au, const std::filesystem::path &path)
{
  if (!au)
    return false;
  au->silence_asked.reset();
  return audio_open(au, path, 0) == audio_success;
}

namespace
{

std::string bool_text(bool v) { return v ? "true" : "false"; }

} // namespace

std::vector<settings_refusal> audio_configure(audio *au, const session_settings::audio_part &part)
{
  std::vector<settings_refusal> refused;
  if (!au)
    return refused;
  const settings_sound open = !audio_is_open(au)                               ? settings_sound_none
                              : audio_get_type(au) == audio_type_soundtrack ? settings_sound_soundtrack
                                                                              : settings_sound_silence;
  const bool source_differs =
    part.sound != open ||
    (part.sound == settings_sound_silence && !(part.duration == audio_get_silence_length(au))) ||
    (part.sound == settings_sound_soundtrack && part.soundtrack != audio_get_soundtrack(au));
  if (source_differs)
  {
    if (part.sound == settings_sound_none)
      audio_reset(au);
    else if (part.sound == settings_sound_silence)
    {
      if (!audio_set_silence(au, part.duration))
        refused.push_back({ "duration", "", audio_get_open_error(au) });
    }
    else if (!audio_set_soundtrack(au, part.soundtrack))
      refused.push_back({ "path", "", audio_get_open_error(au) });
  }
  // Without a source the transport refuses everything, and the source's
  // refusal says why.
  const bool source = audio_is_open(au);
  auto transport = [&](const char *key, bool accepted, const std::string &value)
  {
    if (!accepted && source)
      refused.push_back({ key, value, "" });
  };
  if (!(part.time == audio_get_time(au)))
    transport("time", audio_set_time(au, part.time), settings_number_text(part.time));
  if (!(part.speed == audio_get_speed(au)))
    transport("speed", audio_set_speed(au, part.speed), settings_number_text(part.speed));
  if (!(part.volume == audio_get_volume(au)))
    transport("volume", audio_set_volume(au, part.volume), settings_number_text(part.volume));
  if (part.mute != audio_get_mute(au))
    transport("mute", audio_set_mute(au, part.mute), bool_text(part.mute));
  if (part.loop != audio_get_loop(au))
    transport("loop", audio_set_loop(au, part.loop), bool_text(part.loop));
  if (part.playing != audio_get_playing(au))
    transport("playing", audio_set_playing(au, part.playing), bool_text(part.playing));
  return refused;
}

std::string audio_get_open_error(const audio *au)
{
  return au ? au->open_error : std::string();
}

bool audio_reset(audio *au)
{
  if (!au)
    return false;
  audio_close(au);
  au->open_error.clear();
  au->playing = false;
  au->playback_loop = false;
  au->playback_speed = 1;
  au->playback_time = 0;
  au->playback_mute = false;
  au->playback_volume = 1;
  return true;
}

double audio_get_duration(const audio *au)
{
  if (!au || !au->soundtrack_file)
    return 0;
  return double(au->total_frames) / au->sample_rate;
}

bool audio_is_open(const audio *au)
{
  // Without realtime the source is its path and length alone.
  return au && (au->realtime ? au->have_rt : au->soundtrack_file.has_value());
}

// Fixed before the realtime side starts, so the main thread may read them.
double audio_get_sample_rate(const audio *au)
{
  return au && au->have_rt ? au->art->sample_rate : 0;
}

int audio_get_channels(const audio *au)
{
  return au && au->have_rt ? au->art->channels : 0;
}

// [SECTION] Transport

static double effective_speed(const audio *au)
{
  return au->playing ? au->playback_speed : 0;
}

static double effective_volume(const audio *au)
{
  return au->playback_mute ? 0 : au->playback_volume;
}

// Without realtime, a setting is taken when a source is open.
static bool taken_without_realtime(const audio *au) { return au->soundtrack_file.has_value(); }

double audio_get_time(const audio *au)
{
  return au && au->soundtrack_file ? au->playback_time : 0;
}

bool audio_set_time(audio *au, double seconds)
{
  // No place in a soundtrack is infinite or no number.
  if (!au || !std::isfinite(seconds))
    return false;
  if (!au->realtime)
  {
    if (!taken_without_realtime(au))
      return false;
    // Where the realtime side would put its play head.
    au->playback_time = audio_rt_place(seconds, au->sample_rate, au->total_frames, au->playback_loop).time;
    return true;
  }
  return au->have_rt && audio_rt_response_time(au->art.get(), seconds);
}

double audio_get_speed(const audio *au)
{
  assert(au != nullptr);
  return au->playback_speed;
}

bool audio_set_speed(audio *au, double speed)
{
  // An infinite speed would leave the play head nowhere.
  if (!au || !std::isfinite(speed))
    return false;
  au->playback_speed = speed;
  if (!au->realtime)
    return taken_without_realtime(au);
  return au->have_rt && audio_rt_response_speed(au->art.get(), effective_speed(au));
}

double audio_get_volume(const audio *au)
{
  assert(au != nullptr);
  return au->playback_volume;
}

bool audio_set_volume(audio *au, double volume)
{
  if (!au || !std::isfinite(volume))
    return false;
  au->playback_volume = volume;
  if (!au->realtime)
    return taken_without_realtime(au);
  return au->have_rt && audio_rt_response_volume(au->art.get(), effective_volume(au));
}

bool audio_get_mute(const audio *au)
{
  assert(au != nullptr);
  return au->playback_mute;
}

bool audio_set_mute(audio *au, bool mute)
{
  if (!au)
    return false;
  au->playback_mute = mute;
  if (!au->realtime)
    return taken_without_realtime(au);
  return au->have_rt && audio_rt_response_volume(au->art.get(), effective_volume(au));
}

bool audio_get_loop(const audio *au)
{
  assert(au != nullptr);
  return au->playback_loop;
}

bool audio_set_loop(audio *au, bool loop)
{
  if (!au)
    return false;
  au->playback_loop = loop;
  if (!au->realtime)
    return taken_without_realtime(au);
  return au->have_rt && audio_rt_response_loop(au->art.get(), loop);
}

bool audio_get_playing(const audio *au)
{
  assert(au != nullptr);
  return au->playing;
}

bool audio_set_playing(audio *au, bool playing)
{
  if (!au)
    return false;
  au->playing = playing;
  if (!au->realtime)
    return taken_without_realtime(au);
  return au->have_rt && audio_rt_response_speed(au->art.get(), effective_speed(au));
}

// [SECTION] Main-thread service

void audio_nrt(audio *au)
{
  if (!au || !au->have_rt)
    return;
  const audio_rt_service service = audio_rt_serve(au->art.get(), decode, au);
  const double before = au->playback_time;
  if (service.have_time)
    au->playback_time = service.time;
  // A block that cannot be served stops the transport; it plays as silence.
  if (service.starved)
    audio_set_playing(au, false);
  // A video that does not loop stops when it reaches its end, as players
  // do. Reaching it, not standing there: a seek away from the end is
  // answered a block later, with the old time in between.
  const bool reached = au->playback_speed < 0 ? before > 0 : before < audio_get_duration(au);
  if (au->playing && reached && audio_get_at_end(au))
  {
    audio_set_playing(au, false);
    report(REPORT_AUDIO, REPORT_DEBUG, "playback stopped at the end, %.3f s", audio_get_time(au));
  }
}

bool audio_get_at_end(const audio *au)
{
  if (!au || au->playback_loop || audio_get_duration(au) <= 0)
    return false;
  const double time = audio_get_time(au);
  return au->playback_speed < 0 ? time <= 0 : time >= audio_get_duration(au);
}

// [SECTION] Realtime health

int audio_get_free_buffers(const audio *au)
{
  return au && au->have_rt ? au->art->free_buffers_count : 0;
}

audio_errors audio_get_errors(const audio *au)
{
  audio_errors errors;
  if (!au || !au->have_rt)
    return errors;
  const audio_rt *art = au->art.get();
  errors.request_overruns = art->errs_request_overrun.load(std::memory_order_relaxed);
  errors.response_overruns = art->errs_response_overrun.load(std::memory_order_relaxed);
  errors.read_underruns = art->errs_read_underrun.load(std::memory_order_relaxed);
  return errors;
}

bool audio_reset_errors(audio *au)
{
  if (!au || !au->have_rt)
    return false;
  audio_rt *art = au->art.get();
  art->errs_request_overrun.store(0, std::memory_order_relaxed);
  art->errs_response_overrun.store(0, std::memory_order_relaxed);
  art->errs_read_underrun.store(0, std::memory_order_relaxed);
  return true;
}
