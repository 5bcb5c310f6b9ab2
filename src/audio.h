// Audio: the sound source whose duration is the video's, its transport and
// the realtime side that plays it.
#pragma once

#include <filesystem>

struct audio;

audio *audio_new();
void audio_delete(audio *au);

// Serves the realtime side; once per displayed frame.
void audio_nrt(audio *au);

bool audio_set_silence(audio *au, double seconds);
bool audio_set_soundtrack(audio *au, const std::filesystem::path &path);
std::filesystem::path audio_get_soundtrack(const audio *au);
double audio_get_duration(const audio *au);
double audio_get_time(const audio *au);
bool audio_set_time(audio *au, double seconds);
bool audio_get_playing(const audio *au);
bool audio_set_playing(audio *au, bool playing);
double audio_get_speed(const audio *au);
bool audio_set_speed(audio *au, double speed);

bool audio_display_early(audio *au);
bool audio_display_late(audio *au);
