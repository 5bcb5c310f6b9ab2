// Tracks: a value other than the depth that moves along the video, as
// waypoints of one or more components, interpolated as the depth's are.
// The session's [tracks] table holds them (src/core/session.h); the
// renderer reads them at each sample's own time (colour_set_driven).
#pragma once

#include <string>
#include <vector>

#include "timeline.h"

// One waypoint of a track: t a fraction of the video (0 ... 1), one value a
// component (1 for a number, 2 or 3 for a vector parameter), and how the
// segment starting here runs.
struct track_point
{
  double t = 0;
  std::vector<double> value;
  interpolation_mode mode = interpolation_linear;
};

// The values a track drives, named as the [tracks] table names them:
// "angle" (degrees), "yaw", "pitch", "roll" (degrees, the 360 view),
// "param.NAME" (a colouring parameter).
struct track
{
  std::string key;
  std::vector<track_point> points; // sorted by t; equal ones in the order they came
};

// NaN equals NaN, so that a record compares equal to itself.
bool operator==(const track_point &a, const track_point &b);
bool operator!=(const track_point &a, const track_point &b);
bool operator==(const track &a, const track &b);
bool operator!=(const track &a, const track &b);

// Whether two lists hold the same tracks, in whatever order: each key
// drives one value, and a file writes its keys in an order of its own.
bool track_lists_equal(const std::vector<track> &a, const std::vector<track> &b);

// The prefix of a colouring parameter's track key.
constexpr const char track_param_prefix[] = "param.";

// The view's tracks, in the order the Timeline lists them.
extern const char *const track_view_keys[4]; // "angle", "yaw", "pitch", "roll"

// Whether the key names a view value, or a parameter ("param.hue").
bool track_is_view_key(const std::string &key);
bool track_is_param_key(const std::string &key);
// The parameter's name of a "param.NAME" key; "" for any other.
std::string track_param_name(const std::string &key);

// The components of the track: those of its first waypoint (1 when none).
int track_components(const track &tr);

// Component c of the track at a fraction of the video, clamped to 0 ... 1,
// through the depth's interpolation (waypoints_interpolate). A track of no
// waypoints, or a component it lacks, gives 0.
double track_value(const track &tr, int component, double fraction);
// Component c as depth-style waypoints (fraction, the value in .phase, mode).
std::vector<timestep> track_curve(const track &tr, int component);
// Component c of the track set to the waypoints of a curve: the track takes
// the curve's fractions and modes. With as many waypoints as before the
// other components keep theirs one for one; else a waypoint at the time of
// one that was there keeps its others, and one at a new time takes their
// own curve's value there.
void track_set_curve(track &tr, int component, const std::vector<timestep> &curve);

// Inserts after every waypoint whose t is not greater.
void track_insert(track &tr, const track_point &point);

// The track of a key in a list; null when none drives it.
const track *track_find(const std::vector<track> &tracks, const std::string &key);
track *track_find(std::vector<track> &tracks, const std::string &key);
