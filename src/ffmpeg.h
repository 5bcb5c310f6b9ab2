// Encoder control: the FFmpeg child process, or a PPM image sequence.
#pragma once

#include <cstddef>
#include <filesystem>

enum ffmpeg_format
{
  ffmpeg_format_srgb8 = 0, // 8-bit RGB, 3 bytes a pixel
};

struct ffmpeg;

ffmpeg *ffmpeg_new();
void ffmpeg_delete(ffmpeg *enc);

bool ffmpeg_ready(const ffmpeg *enc);
bool ffmpeg_recording(const ffmpeg *enc);
int ffmpeg_record(ffmpeg *enc, const std::filesystem::path &soundtrack_file, int pass);
int ffmpeg_write(ffmpeg *enc, const void *data, size_t bytes);
int ffmpeg_stop(ffmpeg *enc);
void ffmpeg_display(ffmpeg *enc, bool embedded);

double ffmpeg_get_fps(const ffmpeg *enc);
int ffmpeg_get_width(const ffmpeg *enc);
int ffmpeg_get_height(const ffmpeg *enc);
bool ffmpeg_get_advanced(const ffmpeg *enc);
bool ffmpeg_get_twopass(const ffmpeg *enc);
