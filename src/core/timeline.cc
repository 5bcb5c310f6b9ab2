#include "timeline.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "file_replace.h"
#include "report.h"
#include "resource.h"
#include "utility.h"

const char *const interpolation_mode_string[3] = { "Step", "Linear", "Cubic" };

struct timeline
{
  // Video length and position
  double duration = 1;  // seconds, always above 0
  double time = 0;      // seconds, within 0 ... duration

  // Waypoints, sorted by fraction
  std::vector<timestep> steps;
  long long generation = 0; // raised by every edit of the waypoints
};

namespace
{

// A broken invariant: told, and the caller answers with a harmless value,
// so that the session and the recording go on.
void internal_error(const char *message)
{
  report_line(REPORT_TIMELINE, REPORT_ERROR, "pelmora: internal error: %s", message);
}

// The slope of the segment from a to b, or none (NaN) for a segment of no
// width, which only files can make: such a segment counts as a step, so
// that the tangents next to it stay finite.
double slope(const timestep &a, const timestep &b)
{
  const double width = b.fraction - a.fraction;
  return width > 0 ? (b.phase - a.phase) / width : NAN;
}

// Tangent at a cubic waypoint between slopes in and out, limited so that
// the curve neither overshoots a local extreme nor bulges against the
// slope it is limited by.
double limited_tangent(double in, double out, double limit)
{
  if (in == 0 || out == 0 || (in > 0) != (out > 0))
    return 0;
  const double m = (in + out) / 2;
  return m / limit > 3 ? 3 * limit : m;
}

// Depths beyond 2^30 keyframes are refused with a message: the drawing
// and the keyframe window count keyframes in an int. A NaN passes, as it
// comes; nothing can draw it.
bool depth_allowed(double phase)
{
  if (!(std::fabs(phase) > timeline_depth_limit))
    return true;
  report(REPORT_TIMELINE, REPORT_ERROR, "zoom depth %g refused: depths lie within %.0f keyframes of 0", phase,
         timeline_depth_limit);
  return false;
}

} // namespace

timeline *timeline_new()
{
  timeline *tl = new timeline;
  timeline_reset(tl);
  return tl;
}

void timeline_delete(timeline *tl) { delete tl; }

double timeline_get_duration(const timeline *tl) { return tl ? tl->duration : 0; }
long long timeline_get_generation(const timeline *tl) { return tl ? tl->generation : 0; }

bool timeline_set_duration(timeline *tl, double seconds)
{
  if (!tl || !(seconds > 0))
    return false;
  tl->duration = seconds;
  tl->time = std::min(tl->time, seconds);
  return true;
}

double timeline_get_time(const timeline *tl) { return tl ? tl->time : 0; }

bool timeline_set_time(timeline *tl, double seconds)
{
  if (!tl)
    return false;
  tl->time = std::isnan(seconds) ? 0 : std::min(std::max(0.0, seconds), tl->duration);
  return true;
}

int timeline_get_count(const timeline *tl) { return tl ? int(tl->steps.size()) : 0; }

timestep timeline_get_timestep(const timeline *tl, int ix)
{
  if (!tl || ix < 0 || ix >= int(tl->steps.size()))
  {
    internal_error("waypoint index out of range");
    return { 0, 0, interpolation_cubic };
  }
  return tl->steps[ix];
}

bool waypoints_insert(std::vector<timestep> &steps, const timestep &ts)
{
  if (!depth_allowed(ts.phase))
    return false;
  const auto at = std::upper_bound(steps.begin(), steps.end(), ts,
    [](const timestep &a, const timestep &b) { return a.fraction < b.fraction; });
  steps.insert(at, ts);
  return true;
}

void waypoints_remove(std::vector<timestep> &steps, double fraction)
{
  steps.erase(std::remove_if(steps.begin(), steps.end(), [fraction](const timestep &ts) { return ts.fraction == fraction; }),
              steps.end());
}

bool waypoints_change_phase(std::vector<timestep> &steps, int ix, double phase)
{
  if (ix < 0 || ix >= int(steps.size()) || !depth_allowed(phase))
    return false;
  steps[ix].phase = phase;
  return true;
}

bool waypoints_change_mode(std::vector<timestep> &steps, int ix, interpolation_mode mode)
{
  if (ix < 0 || ix >= int(steps.size()) || mode < interpolation_step || mode > interpolation_cubic)
    return false;
  steps[ix].mode = mode;
  return true;
}

bool waypoints_change_fraction(std::vector<timestep> &steps, int ix, double fraction)
{
  if (ix < 0 || ix >= int(steps.size()))
    return false;
  double &stored = steps[ix].fraction;
  if (stored == fraction)
    return true;
  // The comparisons also refuse a NaN, which the search must never meet.
  const bool endpoint = ix == 0 || ix == int(steps.size()) - 1;
  if (endpoint || !(steps[ix - 1].fraction < fraction && fraction < steps[ix + 1].fraction))
    return false;
  stored = fraction;
  return true;
}

bool timeline_insert_timestep(timeline *tl, const timestep &ts)
{
  if (!tl || !waypoints_insert(tl->steps, ts))
    return false;
  ++tl->generation;
  return true;
}

void timeline_remove_timestep(timeline *tl, double fraction)
{
  if (!tl)
    return;
  waypoints_remove(tl->steps, fraction);
  ++tl->generation;
}

bool timeline_set_phase(timeline *tl, int ix, double phase)
{
  if (!tl || !waypoints_change_phase(tl->steps, ix, phase))
    return false;
  ++tl->generation;
  return true;
}

bool timeline_set_mode(timeline *tl, int ix, interpolation_mode mode)
{
  if (!tl || !waypoints_change_mode(tl->steps, ix, mode))
    return false;
  ++tl->generation;
  return true;
}

bool timeline_clear(timeline *tl)
{
  if (!tl)
    return false;
  tl->steps.clear();
  ++tl->generation;
  return true;
}

bool timeline_reset(timeline *tl)
{
  if (!tl)
    return false;
  timeline_clear(tl);
  timeline_insert_timestep(tl, { 0.0, 0.0, interpolation_cubic });
  timeline_insert_timestep(tl, { 1.0, 0.0, interpolation_cubic });
  return true;
}

bool timeline_is_valid(const timeline *tl)
{
  return tl && tl->steps.size() >= 2 && tl->steps.front().fraction == 0.0 && tl->steps.back().fraction == 1.0;
}

timestep timeline_interpolate(const timeline *tl, double fraction)
{
  return waypoints_interpolate(tl->steps, fraction);
}

timestep waypoints_interpolate(const std::vector<timestep> &steps, double fraction)
{
  // Ordered comparisons, so that a NaN passes through to the first test.
  double f = fraction;
  if (f < 0)
    f = 0;
  if (f > 1)
    f = 1;
  if (steps.empty())
    return { 0, 0, interpolation_cubic };
  int lo = 0;
  int hi = int(steps.size()) - 1;
  if (!(steps[lo].fraction < f))
    return { 0, steps[lo].phase, steps[lo].mode };
  if (!(f < steps[hi].fraction))
    return { 1, steps[hi].phase, steps[hi].mode };
  while (lo + 1 < hi)
  {
    const int md = (lo + hi) / 2;
    if (f <= steps[md].fraction)
      hi = md;
    else if (steps[md].fraction <= f)
      lo = md;
    else
    {
      internal_error("nan fraction?");
      return { f, steps[lo].phase, steps[lo].mode };
    }
  }
  // Now steps[lo].fraction < f <= steps[hi].fraction: a segment of positive
  // width.
  const timestep &a = steps[lo];
  const timestep &b = steps[hi];
  const double width = b.fraction - a.fraction;
  const double s = (b.phase - a.phase) / width;
  switch (a.mode)
  {
  case interpolation_step:
    return { f, a.phase, a.mode };
  case interpolation_linear:
  {
    const double t = std::min(std::max((f - a.fraction) / width, 0.0), 1.0);
    return { f, a.phase + t * (b.phase - a.phase), a.mode };
  }
  case interpolation_cubic:
    break;
  }

  double m0 = s;
  if (lo > 0)
  {
    const timestep &before = steps[lo - 1];
    const double d = slope(before, a);
    if (std::isnan(d) || before.mode == interpolation_step)
      m0 = 0;
    else if (before.mode == interpolation_linear)
      m0 = d;
    else
      m0 = limited_tangent(d, s, d);
  }
  const double n = hi + 1 < int(steps.size()) ? slope(b, steps[hi + 1]) : s;
  double m1;
  if (std::isnan(n) || b.mode == interpolation_step)
    m1 = 0;
  else if (b.mode == interpolation_linear)
    m1 = n;
  else
    m1 = limited_tangent(s, n, n);

  const double t = (f - a.fraction) / width;
  const double h00 = (1 + 2 * t) * (1 - t) * (1 - t);
  const double h10 = t * (1 - t) * (1 - t);
  const double h01 = t * t * (3 - 2 * t);
  const double h11 = t * t * (t - 1);
  return { f, h00 * a.phase + h10 * m0 * width + h01 * b.phase + h11 * m1 * width, a.mode };
}

double timeline_get_speed(const timeline *tl)
{
  if (!tl)
    return 0;
  // Over the next 10 ms, or the last 10 ms of the video near its end,
  // where the next would stand still.
  double t0 = tl->time, t1 = t0 + 0.01;
  if (t1 > tl->duration && tl->duration >= 0.01)
  {
    t1 = tl->duration;
    t0 = t1 - 0.01;
  }
  const double p0 = timeline_interpolate(tl, t0 / tl->duration).phase;
  const double p1 = timeline_interpolate(tl, t1 / tl->duration).phase;
  return (p1 - p0) / 0.01;
}

// [SECTION] Time formatting

void seconds_to_timespec(double time, time_fields &fields)
{
  // Times that do not fit the fields show as 0 or as the largest time.
  constexpr double largest = 3600.0 * 2000000000.0;
  if (std::isnan(time))
    time = 0;
  time = std::min(std::max(time, -largest), largest);
  fields.hours = int(std::floor(time / 60 / 60));
  fields.minutes = int(std::floor((time - 3600.0 * fields.hours) / 60));
  fields.seconds = int(std::floor(time - 3600.0 * fields.hours - 60.0 * fields.minutes));
  fields.milliseconds = int(std::round(1000 * (time - 3600.0 * fields.hours - 60.0 * fields.minutes - fields.seconds)));
  // 59.9996 rounds up to a whole second; carry it instead of showing 1000
  // milliseconds.
  if (fields.milliseconds >= 1000)
  {
    fields.milliseconds -= 1000;
    if (++fields.seconds >= 60)
    {
      fields.seconds -= 60;
      if (++fields.minutes >= 60)
      {
        fields.minutes -= 60;
        ++fields.hours;
      }
    }
  }
}

std::string format_timespec(const time_fields &t)
{
  char text[64];
  if (t.hours != 0)
    std::snprintf(text, sizeof(text), "%d:%02d:%02d.%03d", t.hours, t.minutes, t.seconds, t.milliseconds);
  else if (t.minutes != 0)
    std::snprintf(text, sizeof(text), "%d:%02d.%03d", t.minutes, t.seconds, t.milliseconds);
  else
    std::snprintf(text, sizeof(text), "%d.%03d", t.seconds, t.milliseconds);
  return text;
}

std::string format_time(double seconds)
{
  time_fields fields;
  if (seconds < 0)
  {
    seconds_to_timespec(-seconds, fields);
    return "-" + format_timespec(fields);
  }
  seconds_to_timespec(seconds, fields);
  return format_timespec(fields);
}

// [SECTION] CSV exchange

namespace
{

const char csv_header[] = "Fraction,Z,Interpolation";
const char csv_interpolated_header[] = "Frame,Z";
const char line_end[] = "\r\n";

// Fixed notation with 6 decimals in the "C" format, whatever the locale.
void append_fixed(std::string &out, double value)
{
  char text[400];
  const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
  if (result.ec == std::errc())
    out.append(text, result.ptr);
  else
    out += "nan";
}

void append_int(std::string &out, int value)
{
  char text[16];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  out.append(text, result.ptr);
}

// A single-precision number at the start of the field, after white space;
// whatever follows it is ignored. False when there is none or when it lies
// outside the single-precision range.
bool parse_float(const std::string &field, double &value)
{
  const char *p = field.data();
  const char *end = p + field.size();
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r'))
    ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-'))
  {
    negative = *p == '-';
    ++p;
    if (p < end && (*p == '+' || *p == '-'))
      return false;
  }
  float number = 0;
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
  {
    // "0x" without hexadecimal digits is the number 0 followed by text.
    const auto result = std::from_chars(p + 2, end, number, std::chars_format::hex);
    if (result.ec == std::errc::result_out_of_range)
      return false;
    if (result.ec != std::errc())
      number = 0;
  }
  else
  {
    const auto result = std::from_chars(p, end, number, std::chars_format::general);
    if (result.ec != std::errc())
      return false;
  }
  // Subnormal results count as underflow, as with the C library's parser.
  if (number != 0 && std::isfinite(number) && std::fabs(number) < FLT_MIN)
    return false;
  value = negative ? -double(number) : double(number);
  return true;
}

bool parse_mode(const std::string &name, interpolation_mode &mode)
{
  for (int i = 0; i < 3; ++i)
    if (name == interpolation_mode_string[i])
    {
      mode = interpolation_mode(i);
      return true;
    }
  return false;
}

// Reads waypoints into steps (sorted as successive insertions would sort
// them); false with the message on the first fault.
bool read_csv(std::istream &in, bool headerless, std::vector<timestep> &steps, std::string &error)
{
  std::string line;
  bool first = true;
  if (!headerless)
  {
    if (!getline(in, line))
    {
      error = "invalid data";
      return false;
    }
    // A byte order mark from a spreadsheet is not part of the header.
    if (starts_with(line, "\xEF\xBB\xBF"))
      line.erase(0, 3);
    if (line != csv_header)
    {
      error = "invalid data";
      return false;
    }
    first = false;
  }
  int line_number = headerless ? 0 : 1;
  while (getline(in, line))
  {
    ++line_number;
    if (first && starts_with(line, "\xEF\xBB\xBF"))
      line.erase(0, 3);
    first = false;
    if (line.empty())
      continue;
    const size_t comma1 = line.find(',');
    const size_t comma2 = comma1 == std::string::npos ? comma1 : line.find(',', comma1 + 1);
    if (comma2 == std::string::npos)
    {
      error = "invalid data";
      return false;
    }
    timestep ts;
    if (!parse_float(line.substr(0, comma1), ts.fraction) ||
        !parse_float(line.substr(comma1 + 1, comma2 - comma1 - 1), ts.phase))
    {
      error = "stof";
      return false;
    }
    // A fraction that is not a finite number would break the search, and a
    // phase that is not one would break the zoom.
    if (!parse_mode(line.substr(comma2 + 1), ts.mode) || !std::isfinite(ts.fraction) || !std::isfinite(ts.phase))
    {
      error = "invalid data";
      return false;
    }
    if (std::fabs(ts.phase) > timeline_depth_limit)
    {
      char text[160];
      std::snprintf(text, sizeof(text), "invalid data: line %d: depth %g is beyond %.0f keyframes", line_number,
                    ts.phase, timeline_depth_limit);
      error = text;
      return false;
    }
    steps.push_back(ts);
  }
  if (in.bad())
  {
    error = "invalid data";
    return false;
  }
  // Equal fractions keep the order of their lines.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const timestep &a, const timestep &b) { return a.fraction < b.fraction; });
  return true;
}

} // namespace

std::string timeline_csv_text(const timeline *tl, bool interpolated, bool headerless, double fps)
{
  std::string out;
  if (!interpolated)
  {
    if (!headerless)
      out.append(csv_header).append(line_end);
    for (const timestep &ts : tl->steps)
    {
      append_fixed(out, ts.fraction);
      out += ',';
      append_fixed(out, ts.phase);
      out += ',';
      out.append(interpolation_mode_string[ts.mode]).append(line_end);
    }
    return out;
  }
  const double frames = fps * tl->duration;
  const int count = frames >= 0 ? int(std::min(frames, double(INT_MAX))) : 0;
  if (!headerless)
    out.append(csv_interpolated_header).append(line_end);
  out.reserve(out.size() + size_t(count) * 24);
  for (int frame = 0; frame < count; ++frame)
  {
    append_int(out, frame);
    out += ',';
    append_fixed(out, timeline_interpolate(tl, double(frame) / count).phase);
    out.append(line_end);
  }
  return out;
}

bool timeline_export_csv(const timeline *tl, const std::filesystem::path &file, bool interpolated,
                         bool headerless, double fps, std::string &error)
{
  const std::string text = timeline_csv_text(tl, interpolated, headerless, fps);
  // A full disk never leaves half a file in place of a good one.
  return file_replace(file, text, error);
}

bool waypoints_read_csv(std::istream &in, bool headerless, std::vector<timestep> &out, std::string &error)
{
  std::vector<timestep> steps;
  try
  {
    if (!read_csv(in, headerless, steps, error))
      return false;
  }
  catch (const std::exception &)
  {
    // The stream buffer throws on read errors, for example for a directory.
    error = "invalid data";
    return false;
  }
  if (steps.size() < 2 || steps.front().fraction != 0.0 || steps.back().fraction != 1.0)
  {
    error = "invalid data";
    return false;
  }
  out.swap(steps);
  return true;
}

bool waypoints_read_csv(const std::filesystem::path &file, bool headerless, std::vector<timestep> &steps,
                        std::string &error)
{
  // A pipe would block the window for ever, and a device might never end.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status) &&
      !std::filesystem::is_regular_file(status))
  {
    error = regular_file_problem(file);
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
  {
    error = "invalid data";
    return false;
  }
  return waypoints_read_csv(in, headerless, steps, error);
}

bool timeline_import_csv(timeline *tl, std::istream &in, bool headerless, std::string &error)
{
  // The waypoints change only once the whole file has been accepted.
  if (!tl || !waypoints_read_csv(in, headerless, tl->steps, error))
    return false;
  ++tl->generation;
  return true;
}

bool timeline_import_csv(timeline *tl, const std::filesystem::path &file, bool headerless, std::string &error)
{
  if (!tl || !waypoints_read_csv(file, headerless, tl->steps, error))
    return false;
  ++tl->generation;
  return true;
}

double timeline_keyframe_depth_limit(int keyframe_count, int width, int height)
{
  const double half_diagonal = std::max(1.0, 0.5 * std::hypot(double(width), double(height)));
  return keyframe_count - std::log2(half_diagonal);
}

bool timeline_set_fraction(timeline *tl, int ix, double fraction)
{
  if (!tl || ix < 0 || ix >= int(tl->steps.size()))
    return false;
  const bool moves = tl->steps[ix].fraction != fraction;
  if (!waypoints_change_fraction(tl->steps, ix, fraction))
    return false;
  if (moves)
    ++tl->generation;
  return true;
}

std::string timeline_depth_warning(const timeline *tl, double depth_limit)
{
  if (!tl || !std::isfinite(depth_limit))
    return "";
  // A phase that is not a number goes nowhere and is left out.
  double deepest = -HUGE_VAL;
  for (const timestep &ts : tl->steps)
    if (ts.phase > deepest)
      deepest = ts.phase;
  if (!(deepest > depth_limit))
    return "";
  char text[160];
  std::snprintf(text, sizeof text, "the centre runs out of keyframes past Z = %.2f (the timeline goes to Z = %.2f)",
                depth_limit, deepest);
  return text;
}
