// Audio: the sound source whose duration is the video's (silence or a WAV or
// FLAC soundtrack), its transport and the device that plays it. The
// realtime side lives in audio_rt; the Audio window in src/ui/audio_window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "settings.h"

struct audio;
struct audio_rt;

enum audio_type
{
  audio_type_silence = 0,
  audio_type_soundtrack = 1,
};

// Null when the record cannot be made.
audio *audio_new();
void audio_delete(audio *au);

// Serves the realtime side; once per displayed frame.
void audio_nrt(audio *au);

// Realtime (the default): a source plays through the default device, its
// play head moves by itself, and a soundtrack's transforms are planned when
// it opens. Without realtime, for a recording with no one listening, a
// source is only its path and duration: opening one starts no device, no
// thread and no transforms, and the time is what audio_set_time stored.
// Set before a source opens; true when taken.
bool audio_get_realtime(const audio *au);
bool audio_set_realtime(audio *au, bool realtime);

// Where the transforms' wisdom is kept between runs (the user's cache
// folder unless set; empty keeps none). Read at the next soundtrack open.
bool audio_set_wisdom_folder(audio *au, const std::filesystem::path &folder);

// Takes the whole audio part but its label file (the app's): the source
// opened when it differs from the one open (silence of its duration, the
// soundtrack, or none), then the transport values that differ. What was
// not taken, in the part's order: a source with the open error, a
// transport value refused with a source open (without one the source's
// refusal has said it).
std::vector<settings_refusal> audio_configure(audio *au, const session_settings::audio_part &part);

// Sources. Opening closes the current source first, so a failed open leaves
// none; the transport settings survive.
audio_type audio_get_type(const audio *au);
// An infinite duration is refused, with the reason as the open error, and
// the source left as it was; zero, negative and NaN durations give one
// frame.
bool audio_set_silence(audio *au, double seconds);
// The length of the open silence as it was asked for (audio_get_duration
// has it in whole samples); for one that was not asked, its duration.
double audio_get_silence_length(const audio *au);
std::filesystem::path audio_get_soundtrack(const audio *au);
// An empty path opens silence of one frame. A path that names a pipe or a
// device is refused (the open error says so) and never opened.
bool audio_set_soundtrack(audio *au, const std::filesystem::path &path);
// How the open soundtrack's samples are stored, as a copy of them into a
// movie names them: "flac", "pcm" (WAV, AIFF ...), "vorbis", "opus" or
// "mp3"; "" for silence, no source or another coding.
std::string audio_get_coding(const audio *au);
// Why the last open of a source failed, in one line that names the file;
// empty after a successful one.
std::string audio_get_open_error(const audio *au);
// Back to a new record: no source, stopped at 0, speed 1, volume 1, not
// muted, no loop. False only without a record.
bool audio_reset(audio *au);
double audio_get_duration(const audio *au); // seconds; 0 with no source
// True while a source (silence or a soundtrack) is open.
bool audio_is_open(const audio *au);
// The open source's format: frames per second and channels; 0 with no
// source, and 0 channels for silence.
double audio_get_sample_rate(const audio *au);
int audio_get_channels(const audio *au);

// Transport. Setters are true when the value reached the realtime side, or
// without realtime when a source is open; a time, speed or volume that is
// infinite or no number is refused.
double audio_get_time(const audio *au); // as last reported by the realtime side
bool audio_set_time(audio *au, double seconds);
double audio_get_speed(const audio *au);
bool audio_set_speed(audio *au, double speed);
double audio_get_volume(const audio *au); // linear gain
bool audio_set_volume(audio *au, double volume);
bool audio_get_mute(const audio *au);
bool audio_set_mute(audio *au, bool mute);
bool audio_get_loop(const audio *au);
bool audio_set_loop(audio *au, bool loop);
bool audio_get_playing(const audio *au);
bool audio_set_playing(audio *au, bool playing);
// Whether the play head stands at the end it plays towards (the start when
// the speed is negative) of a source that does not loop. Playing stops
// there (audio_nrt).
bool audio_get_at_end(const audio *au);

// Health of the realtime protocol of the open source; all 0 with no source.
struct audio_errors
{
  std::uint64_t request_overruns = 0;  // requests lost to a full request ring
  std::uint64_t response_overruns = 0; // settings lost to a full response ring
  std::uint64_t read_underruns = 0;    // samples played as silence for want of a block
};
// Nodes of the buffer pool free for decoding.
int audio_get_free_buffers(const audio *au);
audio_errors audio_get_errors(const audio *au);
// Sets the three counters to 0; false with no source.
bool audio_reset_errors(audio *au);

// The realtime state of the open source, or null; for diagnostics.
audio_rt *audio_get_rt(const audio *au);
