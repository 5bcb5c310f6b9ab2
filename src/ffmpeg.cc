/*
 * Holds a frame rate and a picture size, 60 at 1920 by 1080 when made, for the getters to report.
 * Recording and writing return 1 without touching their arguments.
 */
#include "ffmpeg.h"

struct ffmpeg
{
  double fps = 60;
  int width = 1920;
  int height = 1080;
};

ffmpeg *ffmpeg_new() { return new ffmpeg; }
void ffmpeg_delete(ffmpeg *enc) { delete enc; }
bool ffmpeg_ready(const ffmpeg *) { return false; }
bool ffmpeg_recording(const ffmpeg *) { return false; }
int ffmpeg_record(ffmpeg *, const std::filesystem::path &, int) { return 1; }
int ffmpeg_write(ffmpeg *, const void *, size_t) { return 1; }
int ffmpeg_stop(ffmpeg *enc) { return enc ? 0 : 1; }
void ffmpeg_display(ffmpeg *, bool) {}
// A null encoder gives 0, so check before dividing by the rate.
double ffmpeg_get_fps(const ffmpeg *enc) { return enc ? enc->fps : 0; }
int ffmpeg_get_width(const ffmpeg *enc) { return enc ? enc->width : 0; }
int ffmpeg_get_height(const ffmpeg *enc) { return enc ? enc->height : 0; }
bool ffmpeg_get_advanced(const ffmpeg *) { return false; }
bool ffmpeg_get_twopass(const ffmpeg *) { return false; }
