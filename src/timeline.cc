/*
 * Stores a duration and a position, which the two setters keep between 0 and that duration. The
 * getters answer 0 for a null timeline, while the setters need a real one.
 */
#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

struct timeline
{
  double duration = 1;
  double time = 0;
};

timeline *timeline_new() { return new timeline; }
void timeline_delete(timeline *tl) { delete tl; }

double timeline_get_duration(const timeline *tl) { return tl ? tl->duration : 0; }

bool timeline_set_duration(timeline *tl, double seconds)
{
  // Written as a negation so that NaN is refused along with zero and negative values.
  if (!(seconds > 0))
    return false;
  tl->duration = seconds;
  // Shortening pulls the position back: time 8 becomes 5 when the duration drops to 5.
  tl->time = std::min(tl->time, seconds);
  return true;
}

double timeline_get_time(const timeline *tl) { return tl ? tl->time : 0; }

bool timeline_set_time(timeline *tl, double seconds)
{
  tl->time = std::isnan(seconds) ? 0 : std::min(std::max(0.0, seconds), tl->duration);
  return true;
}

timestep timeline_interpolate(const timeline *, double fraction)
{
  return { fraction, 0, interpolation_cubic };
}

void timeline_display_early(timeline *, int, bool, bool, int, audio *) {}
void timeline_display_late(timeline *, double) {}

std::string format_time(double seconds)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%.3f", seconds);
  return text;
}
