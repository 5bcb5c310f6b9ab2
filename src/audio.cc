/*
 * Keeps a play position and a speed in a heap record and hands them back without opening any
 * source, so the duration is 0 and the soundtrack path empty. Setters that store a value raise the
 * shared changed flag.
 */
#include "audio.h"

#include "resource.h"

struct audio
{
  bool playing = false;
  double speed = 1;
  double time = 0;
};

audio *audio_new() { return new audio; }
void audio_delete(audio *au) { delete au; }
void audio_nrt(audio *) {}
bool audio_set_silence(audio *, double) { return false; }
bool audio_set_soundtrack(audio *, const std::filesystem::path &) { return false; }
std::filesystem::path audio_get_soundtrack(const audio *) { return {}; }
double audio_get_duration(const audio *) { return 0; }
double audio_get_time(const audio *au) { return au ? au->time : 0; }
// Raises changed even for an equal time; au must not be null here, unlike in the getter.
bool audio_set_time(audio *au, double seconds) { changed = true; au->time = seconds; return false; }
bool audio_get_playing(const audio *au) { return au && au->playing; }
bool audio_set_playing(audio *, bool) { return false; }
double audio_get_speed(const audio *au) { return au ? au->speed : 0; }
bool audio_set_speed(audio *au, double speed)
{
  // NaN differs from itself, so a stored NaN speed raises changed on every call.
  if (speed != au->speed)
    changed = true;
  au->speed = speed;
  return false;
}
bool audio_display_early(audio *) { return false; }
bool audio_display_late(audio *) { return false; }
