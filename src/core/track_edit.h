// What the Timeline window offers a track for, a new track's first
// waypoints, the names of a track's curves, and a track's CSV exchange: the
// Timeline's editing of tracks apart from the interface.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "colour_params.h"
#include "settings.h"
#include "track.h"

// A value that can have a track.
struct track_choice
{
  std::string key;           // as the [tracks] table names it: "angle", "param.hue", ...
  int components = 1;        // 2 or 3 for a vector parameter
  bool is_colour = false;    // its components are red, green and blue
  bool ranged = false;       // a declared range, which its waypoints keep to
  double min = 0, max = 0;
  std::vector<double> now;   // its value without a track, one a component
};

// The values of the record's view that can have a track (the flat view's
// angle, the 360 view's yaw, pitch and roll) at their values in s, then the
// colouring's parameters as declared (key "param.NAME", components, range,
// default in now), each at its value in s.colour.params where it has one.
std::vector<track_choice> track_choices(const session_settings &s, const std::vector<track_choice> &params);

// The colouring's declared parameters (colour_get_params) as choices: each
// but a bool, which has no curve, with its components, range and default.
std::vector<track_choice> track_param_choices(const std::vector<colour_param> &params);

// A new track for a choice: its value now at the start and at the end of
// the video, Linear.
track track_new(const track_choice &choice);

// The label of component c of a track's curve: the key for a number,
// "KEY.x", ".y", ".z" for a vector, "KEY.r", ".g", ".b" for a colour.
std::string track_curve_name(const std::string &key, int component, int components, bool is_colour);

// [SECTION] CSV exchange

// A track as CSV text, CR LF line ends and "C" numbers written so that
// they read back exactly: a header line (unless headerless),
// "Fraction,Value,Interpolation" for a number, "Fraction,X,Y,Interpolation"
// or "Fraction,X,Y,Z,Interpolation" for a vector, then one line a waypoint;
// or, interpolated, "Frame,Value" (or "Frame,X,Y,...") and one line per
// video frame of frames (which cannot be read back).
std::string track_csv_text(const track &tr, bool interpolated, bool headerless, int frames);
// Writes the text above whole or not at all; false with the reason.
bool track_export_csv(const track &tr, const std::filesystem::path &file, bool interpolated, bool headerless,
                      int frames, std::string &error);
// The waypoints of a track's CSV text of components values a line, sorted
// by fraction (equal ones in the order of their lines); false, with
// "line N: why" in error and points left as they were, when a line cannot
// be read, a fraction lies outside 0 ... 1, a number is not finite, or
// there is no waypoint.
bool track_read_csv(std::istream &in, bool headerless, int components, std::vector<track_point> &points,
                    std::string &error);
// The same from a file, the error prefixed with the file's name.
bool track_read_csv(const std::filesystem::path &file, bool headerless, int components,
                    std::vector<track_point> &points, std::string &error);
