#include "shell.h"

#include <algorithm>
#include <cmath>

void key_queue_push(key_queue &q, const key_event &e)
{
  // A queue nobody drains (a window whose frames stopped) stays bounded.
  constexpr size_t most = 4096;
  if (q.program.size() < most)
    q.program.push_back(e);
  if (q.interface.size() < most)
    q.interface.push_back(e);
}

std::vector<key_event> key_queue_take_program(key_queue &q)
{
  std::vector<key_event> taken;
  taken.swap(q.program);
  return taken;
}

std::vector<key_event> key_queue_take_interface(key_queue &q)
{
  std::vector<key_event> taken;
  size_t n = 0;
  for (; n < q.interface.size(); ++n)
  {
    const key_event &e = q.interface[n];
    if (e.action == key_released &&
        std::any_of(taken.begin(), taken.end(),
                    [&](const key_event &t) { return t.key == e.key && t.action == key_pressed; }))
      break;
    taken.push_back(e);
  }
  q.interface.erase(q.interface.begin(), q.interface.begin() + long(n));
  return taken;
}

const char *preview_mode_name(int mode)
{
  switch (mode)
  {
  case preview_full: return "Full";
  case preview_half: return "Half";
  case preview_quarter: return "Quarter";
  case preview_auto: return "Auto";
  default: return "";
  }
}

bool operator==(const preview_level &a, const preview_level &b)
{
  return a.samples == b.samples && a.divisor == b.divisor;
}

namespace
{

// Halvings of the samples down to one.
int sample_steps(int samples)
{
  int steps = 0;
  for (int s = std::max(samples, 1); s > 1; s = (s + 1) / 2)
    ++steps;
  return steps;
}

constexpr int size_steps = 2; // half, then a quarter of the width and height

} // namespace

int preview_auto_last_step(int samples) { return sample_steps(samples) + size_steps; }

preview_level preview_auto_level(int samples, int step)
{
  samples = std::max(samples, 1);
  step = std::clamp(step, 0, preview_auto_last_step(samples));
  preview_level l;
  l.samples = samples;
  const int halvings = std::min(step, sample_steps(samples));
  for (int i = 0; i < halvings; ++i)
    l.samples = (l.samples + 1) / 2;
  // Halving the width and height quarters the work; each is two steps'
  // worth, taken as one.
  l.divisor = 1 << (step - halvings);
  return l;
}

bool preview_auto_judge(preview_controller &a, int samples, double seconds, double target)
{
  if (!(seconds > 0) || !(target > 0) || !std::isfinite(seconds))
    return false;
  if (a.settle > 0)
  {
    --a.settle;
    return false;
  }
  const int last = preview_auto_last_step(samples);
  const int before = a.step;
  if (seconds > target * 1.1)
  {
    // Each step about halves the work: as many as the frame is too slow.
    const int down = int(std::ceil(std::log2(seconds / target)));
    a.step = std::min(a.step + std::max(down, 1), last);
    a.fast_frames = 0;
  }
  else if (seconds < target * 0.4 && a.step > 0)
  {
    // A second of frames with room for twice the work.
    if (++a.fast_frames * target >= 1.0)
    {
      --a.step;
      a.fast_frames = 0;
    }
  }
  else
    a.fast_frames = 0;
  if (a.step == before)
    return false;
  // The first frames at a new level still show the old one's cost.
  a.settle = 2;
  return true;
}

preview_level preview_choose(int mode, bool playing, int samples, const preview_controller &a)
{
  preview_level l;
  l.samples = std::max(samples, 1);
  if (!playing)
    return l;
  switch (mode)
  {
  case preview_half: l.divisor = 2; break;
  case preview_quarter: l.divisor = 4; break;
  case preview_auto: l = preview_auto_level(samples, a.step); break;
  default: break;
  }
  return l;
}

void frame_rate_add(frame_rate &r, double now)
{
  r.times.push_back(now);
  // The frames of the last second, and always the two latest: frames
  // slower than one a second still have a rate.
  while (r.times.size() > 2 && r.times[1] <= now - 1.0)
    r.times.erase(r.times.begin());
}

double frame_rate_get(const frame_rate &r)
{
  // The gaps between the frames kept.
  if (r.times.size() < 2)
    return 0;
  const double span = r.times.back() - r.times.front();
  return span > 0 ? double(r.times.size() - 1) / span : 0;
}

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
