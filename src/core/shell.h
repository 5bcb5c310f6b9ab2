// The application shell's arithmetic and state rules, kept apart from the
// window system so that they can be tested directly: the interface theme,
// the letterbox, key latches and the recording progress estimate.
#pragma once

#include <string>

// Interface hues (turns) and alphas that tell the program's state.
constexpr float hue_red = 0.0f;     // recording
constexpr float hue_orange = 0.1f;  // something needed to record is missing
constexpr float hue_green = 0.3f;   // playing
constexpr float hue_blue = 0.6f;    // ready to record
constexpr float alpha_strong = 1.0f;
constexpr float alpha_blend = 0.7f;

// Buffer swaps per second while recording.
constexpr double recording_target_fps = 20;

// The hue for the program's state at the end of a frame.
float theme_hue(bool recording, bool playing, bool ready);

// The alpha after F9.
float theme_alpha_toggled(float alpha);

// One key's latch: true exactly once per press, however long it is held.
struct key_latch
{
  bool down = false;
  bool press(bool is_down)
  {
    const bool fire = is_down && !down;
    down = is_down;
    return fire;
  }
};

struct rect
{
  int x, y, w, h;
};

// The viewport that shows an image of w x h letterboxed in the window.
rect letterbox(int w, int h, int display_w, int display_h);

// Frames in a pass: fps x duration truncated, never negative.
int frame_count(double fps, double duration);

// Seconds still to go in a recording, from the seconds elapsed so far and
// the progress of the current pass; 0 until progress can be judged.
double remaining_time(double so_far, double time, double duration, int record_pass, bool twopass);
