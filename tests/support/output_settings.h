// The output settings as a test gives them: through the apply step for an
// app, through ffmpeg_configure for an encoder of its own, as a session or
// the Output window would.
#pragma once

#include <string>

#include "settings.h"

struct app;
struct ffmpeg;
struct ffmpeg_video;

// Changes the app's output part with change and applies the record; true
// when every value was taken.
template <typename Change> bool apply_output(app *a, Change change);
bool apply_video(app *a, int width, int height, double fps = 25);

// Configures enc with part (a program probed at once) and takes the size
// and rate into video; the keys refused, each followed by a blank.
std::string configure_output(ffmpeg *enc, const session_settings::output_part &part, ffmpeg_video &video);
// Changes the encoder's part with change and configures it so, the size
// and rate aside; true when nothing was refused.
template <typename Change> bool configure_change(ffmpeg *enc, Change change);

#include "app.h"
#include "ffmpeg.h"

template <typename Change> bool configure_change(ffmpeg *enc, Change change)
{
  session_settings::output_part part = ffmpeg_get_part(enc);
  change(part);
  ffmpeg_video video = ffmpeg_video_of(part);
  return configure_output(enc, part, video).empty();
}

template <typename Change> bool apply_output(app *a, Change change)
{
  session_settings s = app_settings(a);
  change(s.output);
  return app_apply(a, s, nullptr, session_programs_run);
}
