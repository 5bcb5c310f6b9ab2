// A timeline for a test, made from a list of waypoints and deleted with the
// test, and the waypoints' comparison with what a test expects.
#pragma once

#include <string>
#include <vector>

#include "timeline.h"

constexpr interpolation_mode S = interpolation_step;
constexpr interpolation_mode L = interpolation_linear;
constexpr interpolation_mode C = interpolation_cubic;

struct Timeline
{
  timeline *tl = timeline_new();
  Timeline() = default;
  // The waypoints replace the new timeline's own; a duration above 0 is set.
  explicit Timeline(const std::vector<timestep> &steps, double duration = 0);
  ~Timeline() { timeline_delete(tl); }
  Timeline(const Timeline &) = delete;
  Timeline &operator=(const Timeline &) = delete;
  operator timeline *() const { return tl; }
  // Its waypoints, the curve that the curve view's functions take.
  operator std::vector<timestep>() const;
};

std::vector<timestep> waypoints(const timeline *tl);
std::string describe(const std::vector<timestep> &steps);

// Exact comparison: restored waypoints must be the very same numbers.
void expect_waypoints(const timeline *tl, const std::vector<timestep> &expected, const std::string &context = "");

struct audio;
struct session_settings;

// The Timeline window's copy of the settings as the program hands it over
// (tl's waypoints, the play head of au or, without one, of tl, frames at
// fps), and its edit taken as the apply step takes it: the waypoints
// through timeline_set_waypoints, the play head to au (to tl without one).
session_settings timeline_shown(const timeline *tl, const audio *au, double fps);
void timeline_take(timeline *tl, audio *au, const session_settings &shown, const session_settings &edited);
