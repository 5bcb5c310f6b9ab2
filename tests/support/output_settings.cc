/*
 * Passes a test's values to the apply and configure steps; refused keys come back as text, so an
 * empty string means success.
 */
#include "output_settings.h"

#include "ffmpeg.h"

bool apply_video(app *a, int width, int height, double fps)
{
  return apply_output(a, [&](session_settings::output_part &o) {
    o.width = width;
    o.height = height;
    o.fps = fps;
  });
}

std::string configure_output(ffmpeg *enc, const session_settings::output_part &part, ffmpeg_video &video)
{
  std::string keys;
  for (const ffmpeg_refusal &r : ffmpeg_configure(enc, part, false, video))
    keys += std::string(r.key) + " ";
  return keys;
}
