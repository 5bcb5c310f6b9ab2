// A curve that the Timeline window draws over the soundtrack, apart from the
// drawing: the depth's waypoints or one component of a track, as a list of
// waypoints sorted by fraction (the value in .phase), sampled once per pixel
// column with its rate of change, the mapping between the view's pixels and
// the fraction and value, zoom and pan of the time axis, the hit test of the
// waypoint handles, and where a dragged handle may go (snapped to frames or
// not).
#pragma once

#include <string>
#include <vector>

#include "timeline.h"

// A view of the curve: which part of the video and which values (depths) it
// shows, and where on the screen. The value grows upwards.
struct curve_view
{
  // The time axis, as fractions of the video at the left and right edges
  double fraction_start;
  double fraction_end;
  // The depth axis, in keyframes at the bottom and top edges
  double phase_bottom;
  double phase_top;
  // The plot's rectangle, in pixels
  double left;
  double top;
  double width;
  double height;
};

double curve_x(const curve_view &view, double fraction);
double curve_y(const curve_view &view, double phase);
double curve_fraction_at(const curve_view &view, double x);
double curve_phase_at(const curve_view &view, double y);

// One pixel column of the curve.
struct curve_column
{
  double fraction;  // where the column samples the video: its centre
  double phase;     // waypoints_interpolate there
  double speed;     // the change per second over the next 10 ms (the last 10 ms near the end), as the speed lines measure the depth's; NaN where a step jumps
};

// Samples the curve of the waypoints steps at the centres of columns equal
// columns from fraction_start to fraction_end, for a video of duration
// seconds. The
// columns are written into out, which keeps its storage between calls.
void curve_sample(const std::vector<timestep> &steps, double fraction_start, double fraction_end, int columns, double duration,
                  std::vector<curve_column> &out);

// The depths that the whole curve covers, sampled at columns columns and
// including every waypoint: lo <= hi, both finite (0 and 0 for a timeline
// of no finite depth).
struct curve_range
{
  double lo;
  double hi;
};
curve_range curve_phase_range(const std::vector<timestep> &steps, int columns);

// The index of the first waypoint at or after fraction, or the count when
// there is none: where the handles in view begin.
int curve_waypoint_from(const std::vector<timestep> &steps, double fraction);

// The waypoint whose handle lies nearest to (x, y) and at most radius
// pixels from it, or -1. Of handles equally near, the later one: it is
// drawn on top.
int curve_hit_handle(const std::vector<timestep> &steps, const curve_view &view, double x, double y, double radius);

// The fraction of the video frame nearest to fraction, for a video of
// duration seconds at fps frames a second; fraction itself when either is
// not above 0.
double curve_snap_to_frame(double fraction, double duration, double fps);

// Where waypoint ix goes when it is dragged to wanted: the first and the
// last keep their fraction, the others stay strictly between their
// neighbours, so that the drag never changes which waypoint it holds. With
// fps above 0 the time is snapped to the nearest frame that keeps that
// rule; where no frame does, the waypoint stays where it is.
double curve_drag_fraction(const std::vector<timestep> &steps, int ix, double wanted, double duration, double fps);

// Zooms the time axis by factor (below 1 zooms in) around the fraction at
// anchor, keeping at least min_span of the video in view and the view
// inside 0 ... 1.
void curve_zoom(double &fraction_start, double &fraction_end, double anchor, double factor, double min_span);
// Moves the time axis by delta (a fraction of the video), inside 0 ... 1.
void curve_pan(double &fraction_start, double &fraction_end, double delta);

// The step between labels of an axis that shows span over pixels pixels,
// with labels at least min_pixels apart: 1, 2 or 5 times a power of ten.
double curve_tick_step(double span, double pixels, double min_pixels);
// The step between time labels, in seconds, for visible_seconds shown over
// pixels pixels with labels at least min_pixels apart: as curve_tick_step,
// but whole quarter minutes, minutes and hours from 15 s to an hour.
double curve_tick_seconds(double visible_seconds, double pixels, double min_pixels);
// The label of a time on an axis whose labels lie tick seconds apart: the
// time as format_time writes it, without the decimals that the step does
// not need ("4", "1:02", "4.5", "0.25").
std::string curve_time_label(double seconds, double tick);
