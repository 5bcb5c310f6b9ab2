// The application shell's arithmetic and state rules, kept apart from the
// window system so that they can be tested directly: the interface theme,
// the letterbox, the queue of key presses, the preview's level
// and rate, and the recording progress estimate.
#pragma once

#include <string>
#include <vector>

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

// What a key did, with the window system's numbers for it.
enum key_action
{
  key_released = 0,
  key_pressed = 1,
  key_repeated = 2
};

// One key event as the window system's callback gave it.
struct key_event
{
  int key = 0, scancode = 0, action = key_released, mods = 0;
};

// Key events between two frames. A press and its release can both fall
// between two frames; the program's keys see every press once, and the
// interface library, which only keeps whether a key is down, gets the
// release a frame later so that it sees the press too.
struct key_queue
{
  std::vector<key_event> program;   // for the program's own keys
  std::vector<key_event> interface; // not yet handed to the interface library
};

void key_queue_push(key_queue &q, const key_event &e);
// Every event since the last call, in order.
std::vector<key_event> key_queue_take_program(key_queue &q);
// The events for the interface library's next frame, in order, up to the
// release of a key that was pressed among them; the rest wait for the frame
// after.
std::vector<key_event> key_queue_take_interface(key_queue &q);

// The interactive picture's level while playing: Full is the session's
// samples and size; Half and Quarter draw a half or a quarter of the width
// and height; Auto lowers the samples, then the size, as far as playback
// needs to hold the video's rate. Recording always draws in full.
enum preview_mode
{
  preview_full,
  preview_half,
  preview_quarter,
  preview_auto,
  preview_mode_count
};
// "Full", "Half", "Quarter", "Auto"; "" for another number.
const char *preview_mode_name(int mode);

// What a playing frame is drawn with.
struct preview_level
{
  int samples = 1; // a pixel's samples
  int divisor = 1; // the width and height are divided by this: 1, 2 or 4
};
bool operator==(const preview_level &a, const preview_level &b);

// Auto's choice between frames: the levels in steps, each about half the
// work of the one before (the samples halved down to one, then the size
// halved down to a quarter).
struct preview_controller
{
  int step = 0;          // 0 is the session's samples at full size
  int settle = 0;        // frames to wait after a change before judging again
  int fast_frames = 0;   // frames in a row with room for the next step up
};
// The level of a step for the session's samples; steps past the cheapest
// give the cheapest.
preview_level preview_auto_level(int samples, int step);
// The number of the cheapest step for the session's samples.
int preview_auto_last_step(int samples);
// One frame of playback: seconds is how long drawing it took, target the
// seconds a video frame lasts. Steps down at once by as many steps as the
// frame is too slow, up one step after a second of frames with room for
// twice the work; true when the step changed.
bool preview_auto_judge(preview_controller &a, int samples, double seconds, double target);
// The level a frame is drawn with: playing or not, the mode and Auto's
// state.
preview_level preview_choose(int mode, bool playing, int samples, const preview_controller &a);

// Frames shown over about the last second, as a rate.
struct frame_rate
{
  std::vector<double> times; // seconds of the frames kept
};
// A frame shown at now (seconds, rising).
void frame_rate_add(frame_rate &r, double now);
// Frames a second over the last second up to the latest frame, or between
// the two latest frames when they are further apart; 0 before two frames.
double frame_rate_get(const frame_rate &r);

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
