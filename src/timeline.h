// Timeline: waypoints that map a position in the video to a zoom depth.
#pragma once

#include <string>

struct audio;

enum interpolation_mode
{
  interpolation_step = 0,
  interpolation_linear = 1,
  interpolation_cubic = 2,
};

// One waypoint or one interpolated point.
struct timestep
{
  double fraction;          // position in the video, 0 to 1
  double phase;             // zoom depth in keyframes
  interpolation_mode mode;
};

struct timeline;

timeline *timeline_new();
void timeline_delete(timeline *tl);

double timeline_get_duration(const timeline *tl);
bool timeline_set_duration(timeline *tl, double seconds);
double timeline_get_time(const timeline *tl);
bool timeline_set_time(timeline *tl, double seconds);
timestep timeline_interpolate(const timeline *tl, double fraction);

void timeline_display_early(timeline *tl, int input_keyframe_count, bool enter_key_pressed,
                            bool session_loaded, int NUMBER_OF_LAYERS, audio *au);
void timeline_display_late(timeline *tl, double fps);

// Hours, minutes, seconds and milliseconds, leading zero fields left out.
std::string format_time(double seconds);
