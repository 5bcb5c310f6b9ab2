// [SECTION] Mapping
// [SECTION] Sampling
// [SECTION] Handles
// [SECTION] Zoom and pan
// [SECTION] Labels

#include "curve.h"

#include <algorithm>
#include <cmath>

#include "timeline.h"

// [SECTION] Mapping

double curve_x(const curve_view &v, double fraction)
{
  return v.left + (fraction - v.fraction_start) / (v.fraction_end - v.fraction_start) * v.width;
}

double curve_y(const curve_view &v, double phase)
{
  return v.top + (v.phase_top - phase) / (v.phase_top - v.phase_bottom) * v.height;
}

double curve_fraction_at(const curve_view &v, double x)
{
  return v.fraction_start + (x - v.left) / v.width * (v.fraction_end - v.fraction_start);
}

double curve_phase_at(const curve_view &v, double y)
{
  return v.phase_top - (y - v.top) / v.height * (v.phase_top - v.phase_bottom);
}

// [SECTION] Sampling

namespace
{

// The index of the first waypoint at or after fraction f (count when none).
int first_at_or_after(const std::vector<timestep> &steps, double f)
{
  int lo = 0;
  int hi = int(steps.size());
  while (lo < hi)
  {
    const int md = lo + (hi - lo) / 2;
    if (steps[size_t(md)].fraction < f)
      lo = md + 1;
    else
      hi = md;
  }
  return lo;
}

// The curve jumps just after waypoint `at` when the segment that ends there
// holds its depth (a step) or has no width (twins from a file), and the
// depths differ.
bool jumps_at(const timestep &before, const timestep &at)
{
  return (before.mode == interpolation_step || before.fraction == at.fraction) && before.phase != at.phase;
}

// The speed over the same 10 ms as the Timeline window's speed lines.
constexpr double speed_seconds = 0.01;

} // namespace

void curve_sample(const std::vector<timestep> &steps, double fraction_start, double fraction_end, int columns, double duration,
                  std::vector<curve_column> &out)
{
  out.clear();
  if (columns <= 0)
    return;
  out.resize(size_t(columns));
  const double step = (fraction_end - fraction_start) / columns;
  const double h = duration > 0 ? speed_seconds / duration : NAN;

  // The jumps that a speed measurement of the columns can straddle, in
  // order, so that each column looks at the next one only.
  std::vector<double> jumps;
  const int count = int(steps.size());
  if (h > 0)
  {
    const double lo = std::min(fraction_start, fraction_end) - h;
    const double hi = std::max(fraction_start, fraction_end) + h;
    for (int m = std::max(1, first_at_or_after(steps, lo)); m < count; ++m)
    {
      const timestep at = steps[size_t(m)];
      if (!(at.fraction <= hi))
        break;
      if (jumps_at(steps[size_t(m - 1)], at))
        jumps.push_back(at.fraction);
    }
  }

  size_t next_jump = 0;
  for (int i = 0; i < columns; ++i)
  {
    curve_column &c = out[size_t(i)];
    c.fraction = fraction_start + (i + 0.5) * step;
    c.phase = waypoints_interpolate(steps, c.fraction).phase;
    if (!(h > 0))
    {
      c.speed = NAN;
      continue;
    }
    // Near the end the 10 ms before it, where the next 10 ms stand still.
    const double from = c.fraction + h > 1 && h <= 1 ? 1 - h : c.fraction;
    while (next_jump < jumps.size() && jumps[next_jump] < from)
      ++next_jump;
    if (next_jump < jumps.size() && jumps[next_jump] < from + h)
      c.speed = NAN;
    else
      c.speed = (waypoints_interpolate(steps, from + h).phase - waypoints_interpolate(steps, from).phase) / speed_seconds;
  }
}

curve_range curve_phase_range(const std::vector<timestep> &steps, int columns)
{
  double lo = INFINITY;
  double hi = -INFINITY;
  auto take = [&](double phase) {
    if (std::isfinite(phase))
    {
      lo = std::min(lo, phase);
      hi = std::max(hi, phase);
    }
  };
  {
    const int count = int(steps.size());
    for (int i = 0; i < count; ++i)
      take(steps[size_t(i)].phase);
    // A cubic segment can bulge past its waypoints.
    for (int i = 0; i < columns; ++i)
      take(waypoints_interpolate(steps, (i + 0.5) / columns).phase);
  }
  if (!(lo <= hi))
    return { 0, 0 };
  return { lo, hi };
}

// [SECTION] Handles

int curve_waypoint_from(const std::vector<timestep> &steps, double fraction)
{
  return first_at_or_after(steps, fraction);
}

int curve_hit_handle(const std::vector<timestep> &steps, const curve_view &v, double x, double y, double radius)
{
  if (!(v.width > 0) || !(v.height > 0) || !(radius >= 0))
    return -1;
  const double a = curve_fraction_at(v, x - radius);
  const double b = curve_fraction_at(v, x + radius);
  const double lo = std::min(a, b);
  const double hi = std::max(a, b);
  const int count = int(steps.size());
  int best = -1;
  double best_distance = radius * radius;
  for (int i = first_at_or_after(steps, lo); i < count; ++i)
  {
    const timestep ts = steps[size_t(i)];
    if (!(ts.fraction <= hi))
      break;
    const double dx = curve_x(v, ts.fraction) - x;
    const double dy = curve_y(v, ts.phase) - y;
    const double distance = dx * dx + dy * dy;
    if (distance <= best_distance)
    {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

double curve_snap_to_frame(double fraction, double duration, double fps)
{
  if (!(duration > 0) || !(fps > 0) || !std::isfinite(fraction))
    return fraction;
  const double frames = duration * fps;
  return std::min(std::max(std::round(fraction * frames) / frames, 0.0), 1.0);
}

double curve_drag_fraction(const std::vector<timestep> &steps, int ix, double wanted, double duration, double fps)
{
  const int count = int(steps.size());
  if (ix < 0 || ix >= count)
    return NAN;
  const double own = steps[size_t(ix)].fraction;
  if (ix == 0 || ix == count - 1 || std::isnan(wanted))
    return own;
  const double lo = steps[size_t(ix - 1)].fraction;
  const double hi = steps[size_t(ix + 1)].fraction;
  if (!(lo < hi))
    return own;
  if (duration > 0 && fps > 0)
  {
    const double frames = duration * fps;
    // The frames strictly between the neighbours, measured again on the
    // fractions that they give, since the division rounds.
    double first = std::floor(lo * frames);
    while (!(first / frames > lo))
      first += 1;
    double last = std::ceil(hi * frames);
    while (!(last / frames < hi))
      last -= 1;
    if (first > last)
      return own;
    const double frame = std::min(std::max(std::round(wanted * frames), first), last);
    return frame / frames;
  }
  return std::min(std::max(wanted, std::nextafter(lo, hi)), std::nextafter(hi, lo));
}

// [SECTION] Zoom and pan

namespace
{

// Moves the span back inside 0 ... 1 without changing its width.
void keep_inside(double &start, double &end)
{
  const double span = end - start;
  if (start < 0)
  {
    start = 0;
    end = span;
  }
  if (end > 1)
  {
    end = 1;
    start = std::max(0.0, 1 - span);
  }
}

} // namespace

void curve_zoom(double &start, double &end, double anchor, double factor, double min_span)
{
  if (!(factor > 0) || !std::isfinite(factor) || !std::isfinite(anchor))
    return;
  const double span = end - start;
  if (!(span > 0))
  {
    start = 0;
    end = 1;
    return;
  }
  min_span = std::min(std::max(min_span, 1e-12), 1.0);
  const double wanted = std::min(std::max(span * factor, min_span), 1.0);
  const double at = std::min(std::max((anchor - start) / span, 0.0), 1.0);
  start = anchor - at * wanted;
  end = start + wanted;
  keep_inside(start, end);
}

void curve_pan(double &start, double &end, double delta)
{
  if (!std::isfinite(delta))
    return;
  start += delta;
  end += delta;
  keep_inside(start, end);
}

// [SECTION] Labels

double curve_tick_step(double span, double pixels, double min_pixels)
{
  const double wanted = span * min_pixels / pixels;
  if (!(wanted > 0) || !std::isfinite(wanted))
    return 1;
  const double decade = std::pow(10.0, std::floor(std::log10(wanted)));
  for (const double m : { 1.0, 2.0, 5.0 })
    if (m * decade >= wanted)
      return m * decade;
  return 10 * decade;
}

double curve_tick_seconds(double visible_seconds, double pixels, double min_pixels)
{
  const double wanted = visible_seconds * min_pixels / pixels;
  // Whole minutes and hours read better than 50 s or 2000 s steps.
  static const double clock_steps[] = { 15, 30, 60, 120, 300, 600, 900, 1800, 3600 };
  if (wanted > 10 && wanted <= 3600)
    for (const double s : clock_steps)
      if (s >= wanted)
        return s;
  return curve_tick_step(visible_seconds, pixels, min_pixels);
}

std::string curve_time_label(double seconds, double tick)
{
  std::string text = format_time(seconds);
  // format_time always writes three decimals after the point.
  const int decimals = tick >= 1 ? 0 : tick >= 0.1 ? 1 : tick >= 0.01 ? 2 : 3;
  const size_t point = text.rfind('.');
  if (point == std::string::npos)
    return text;
  text.erase(decimals == 0 ? point : point + 1 + size_t(decimals));
  return text;
}
