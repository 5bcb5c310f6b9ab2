/*
 * Works out the interface colour, the image viewport, the frame count and the recording estimate
 * from the arguments alone. Nothing is stored between calls, so their order is free.
 */
#include "shell.h"

#include <algorithm>
#include <cmath>

float theme_hue(bool recording, bool playing, bool ready)
{
  // The order ranks the states: recording hides playing, and playing hides ready.
  if (recording)
    return hue_red;
  if (playing)
    return hue_green;
  if (ready)
    return hue_blue;
  return hue_orange;
}

float theme_alpha_toggled(float alpha)
{
  return alpha == alpha_strong ? alpha_blend : alpha_strong;
}

rect letterbox(int w, int h, int display_w, int display_h)
{
  if (w <= 0 || h <= 0 || display_w <= 0 || display_h <= 0)
    return { 0, 0, std::max(display_w, 0), std::max(display_h, 0) };
  // An image wider than the window fills its width: 1000 x 500 in 800 x 600 gives height 400 and y
  // = 100.
  if (double(w) / double(h) >= double(display_w) / double(display_h))
  {
    const int centre_h = int(std::round(double(display_w) * h / w));
    return { 0, (display_h - centre_h) / 2, display_w, centre_h };
  }
  const int centre_w = int(std::round(double(display_h) * w / h));
  return { (display_w - centre_w) / 2, 0, centre_w, display_h };
}

int frame_count(double fps, double duration)
{
  const double frames = fps * duration;
  // NaN and negative durations give no frames; the cap keeps the cast defined.
  if (!(frames >= 1))
    return 0;
  if (frames >= 2147483647.0)
    return 2147483647;
  return int(frames);
}

double remaining_time(double so_far, double time, double duration, int record_pass, bool twopass)
{
  double progress;
  // Pass 2 starts at one half, so so_far must include pass 1. With duration 10, time 5 and 30 s
  // elapsed, progress is 0.75, the total 40 and the rest 10.
  if (record_pass == 2)
    progress = (time + duration) / (2 * duration);
  else
    progress = time / (twopass ? 2 * duration : duration);
  // At time 0 of pass 1 nothing is known about the rate yet.
  if (!(progress > 0) || !std::isfinite(progress))
    return 0;
  const double total = so_far / progress;
  return std::max(0.0, total - so_far);
}
