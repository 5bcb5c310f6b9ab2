// [SECTION] Choices
// [SECTION] CSV exchange

#include "track_edit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <istream>

#include "file_replace.h"
#include "resource.h"
#include "utility.h"

// [SECTION] Choices

std::vector<track_choice> track_choices(const session_settings &s, const std::vector<track_choice> &params)
{
  std::vector<track_choice> choices;
  // The projection decides which view values are offered: yaw, pitch and roll, or the angle, not
  // both.
  if (s.colour.projection == projection_equirectangular360)
  {
    choices.push_back({ "yaw", 1, false, false, 0, 0, { s.colour.yaw } });
    choices.push_back({ "pitch", 1, false, false, 0, 0, { s.colour.pitch } });
    choices.push_back({ "roll", 1, false, false, 0, 0, { s.colour.roll } });
  }
  else
    choices.push_back({ "angle", 1, false, false, 0, 0, { s.colour.angle } });
  // c is a copy, so it can be adjusted and moved from without touching params.
  for (track_choice c : params)
  {
    c.components = std::max(c.components, 1);
    // The saved values are looked up by the name without its "param." prefix.
    const auto saved = s.colour.params.find(track_param_name(c.key));
    // A saved value counts if it has the declared number of components. Three saved numbers for a
    // two-component parameter are ignored and the default stays.
    if (saved != s.colour.params.end() && int(saved->second.size()) == c.components)
      c.now = saved->second;
    // Pads or cuts the value, so that now has exactly one number a component.
    c.now.resize(size_t(c.components), 0.0);
    choices.push_back(std::move(c));
  }
  return choices;
}

std::vector<track_choice> track_param_choices(const std::vector<colour_param> &params)
{
  // The braces below fill track_choice in the order of its fields, so a field added or moved there
  // must be matched here.
  std::vector<track_choice> choices;
  for (const colour_param &p : params)
    if (p.kind != colour_param_bool)
      choices.push_back({ track_param_prefix + p.name, colour_param_components(p.kind), p.is_colour, p.ranged, p.min,
                          p.max, p.fallback });
  return choices;
}

track track_new(const track_choice &choice)
{
  // Resized and clamped as a copy. With a range of 0 to 1, a value of 1.5 starts the track at 1.
  std::vector<double> value = choice.now;
  value.resize(size_t(std::max(choice.components, 1)), 0.0);
  if (choice.ranged)
    for (double &v : value)
      v = std::min(std::max(v, choice.min), choice.max);
  // Two equal waypoints make a flat curve, so the value holds steady along the video until one is
  // edited.
  return { choice.key, { { 0.0, value, interpolation_linear }, { 1.0, value, interpolation_linear } } };
}

std::string track_curve_name(const std::string &key, int component, int components, bool is_colour)
{
  // Besides plain numbers, this catches components that would index past the three suffixes below.
  // Component 1 of the colour "param.tint" becomes "param.tint.g".
  if (components <= 1 || component < 0 || component > 2)
    return key;
  static const char *const xyz[] = { ".x", ".y", ".z" };
  static const char *const rgb[] = { ".r", ".g", ".b" };
  return key + (is_colour ? rgb : xyz)[component];
}

// [SECTION] CSV exchange

namespace
{

const char line_end[] = "\r\n";

// The shortest text that reads back as the same number.
void append_number(std::string &out, double value)
{
  char text[64];
  // to_chars ignores the locale and writes a decimal point, so the comma stays free to separate
  // fields. It adds no terminating null, hence the append up to result.ptr.
  const auto result = std::to_chars(text, text + sizeof(text), value);
  out.append(text, result.ptr);
}

// Used by both the writer and the reader, so a change here alters what is accepted as well as what
// is written. Two components with a mode give "Fraction,X,Y,Interpolation".
std::string header(const char *first, int components, bool with_mode)
{
  std::string h = first;
  if (components == 1)
    h += ",Value";
  else
    for (int c = 0; c < components && c < 3; ++c)
      h += std::string(",") + "XYZ"[c];
  if (with_mode)
    h += ",Interpolation";
  return h;
}

std::vector<std::string> split(const std::string &line)
{
  // Starts with one empty field, so there is always one more field than commas: "0,1," gives
  // three, the last empty. Quotes have no special meaning.
  std::vector<std::string> fields(1);
  for (const char ch : line)
    if (ch == ',')
      fields.emplace_back();
    else
      fields.back() += ch;
  return fields;
}

// A number filling the field, spaces around it allowed.
bool parse_number(const std::string &field, double &value)
{
  // Trims by moving the two ends, without copying the field.
  size_t a = 0, b = field.size();
  while (a < b && (field[a] == ' ' || field[a] == '\t'))
    ++a;
  while (b > a && (field[b - 1] == ' ' || field[b - 1] == '\t' || field[b - 1] == '\r'))
    --b;
  const char *p = field.data() + a;
  if (p < field.data() + b && *p == '+')
    ++p;
  // from_chars takes no leading plus, so it was skipped above. It may stop early, so "1.5x" is
  // refused by the check that it reached the end. It does accept "inf" and "nan", which callers
  // must rule out themselves.
  const auto result = std::from_chars(p, field.data() + b, value);
  return result.ec == std::errc() && result.ptr == field.data() + b && p != field.data() + b;
}

// Trims the end only, including the carriage return that std::getline leaves on a CR LF line.
std::string trimmed(std::string s)
{
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
  return s;
}

bool parse_mode(const std::string &name, interpolation_mode &mode)
{
  // The index into the names is the mode's own value. The match is exact apart from trailing
  // blanks, so "linear" is refused, and mode is untouched on failure.
  for (int i = 0; i < 3; ++i)
    if (trimmed(name) == interpolation_mode_string[i])
    {
      mode = interpolation_mode(i);
      return true;
    }
  return false;
}

} // namespace

std::string track_csv_text(const track &tr, bool interpolated, bool headerless, int frames)
{
  const int components = track_components(tr);
  std::string out;
  if (!interpolated)
  {
    if (!headerless)
      out.append(header("Fraction", components, true)).append(line_end);
    for (const track_point &p : tr.points)
    {
      append_number(out, p.t);
      for (int c = 0; c < components; ++c)
      {
        out += ',';
        // A waypoint with fewer values than the first is padded with zeros, so every line has the
        // number of fields the reader wants.
        append_number(out, size_t(c) < p.value.size() ? p.value[size_t(c)] : 0.0);
      }
      out += ',';
      // A mode outside the three known ones is written as Linear, since it would index past the
      // names.
      out.append(interpolation_mode_string[p.mode >= interpolation_step && p.mode <= interpolation_cubic
                                             ? p.mode
                                             : interpolation_linear])
        .append(line_end);
    }
    return out;
  }
  if (!headerless)
    out.append(header("Frame", components, false)).append(line_end);
  // Built once before the loop, where track_value would rebuild a curve for each frame and
  // component.
  std::vector<std::vector<timestep>> curves;
  for (int c = 0; c < components; ++c)
    curves.push_back(track_curve(tr, c));
  // With no frames or a negative count the loop does not run, so the division below never sees a
  // zero.
  for (int frame = 0; frame < std::max(frames, 0); ++frame)
  {
    out += std::to_string(frame);
    for (const std::vector<timestep> &curve : curves)
    {
      out += ',';
      // Frame 50 of 100 samples at 0.5 and the last, 99, at 0.99, so the value at exactly 1 is not
      // sampled.
      append_number(out, curve.empty() ? 0.0 : waypoints_interpolate(curve, double(frame) / frames).phase);
    }
    out.append(line_end);
  }
  return out;
}

bool track_export_csv(const track &tr, const std::filesystem::path &file, bool interpolated, bool headerless,
                      int frames, std::string &error)
{
  // A full disk never leaves half a file in place of a good one.
  return file_replace(file, track_csv_text(tr, interpolated, headerless, frames), error);
}

bool track_read_csv(std::istream &in, bool headerless, int components, std::vector<track_point> &points,
                    std::string &error)
{
  components = std::max(components, 1);
  // Waypoints collect here and reach points in the final swap, so a failure at any line leaves the
  // caller's list alone.
  std::vector<track_point> read;
  std::string line;
  int line_number = 0;
  // Returns false so that a check can report and leave in one statement. It captures line_number
  // by reference and so names the line being read.
  auto fail = [&](const std::string &why) {
    error = "line " + std::to_string(line_number) + ": " + why;
    return false;
  };
  try
  {
    while (std::getline(in, line))
    {
      // Blank lines are counted too, so the number matches what a text editor shows.
      ++line_number;
      // A byte order mark from a spreadsheet is no part of the first line.
      if (line_number == 1 && starts_with(line, "\xEF\xBB\xBF"))
        line.erase(0, 3);
      // The header must be the very first line; a blank line there is refused rather than skipped.
      if (line_number == 1 && !headerless)
      {
        const std::string wanted = header("Fraction", components, true);
        if (trimmed(line) != wanted)
          return fail("the header is not \"" + wanted + "\"");
        continue;
      }
      if (trimmed(line).empty())
        continue;
      const std::vector<std::string> fields = split(line);
      // The fraction and the mode surround the values, so a two-component track needs exactly four
      // fields.
      if (int(fields.size()) != components + 2)
        return fail("wanted " + std::to_string(components + 2) + " fields (the fraction, " +
                    (components == 1 ? std::string("the value") : std::to_string(components) + " values") +
                    ", the interpolation), found " + std::to_string(fields.size()));
      track_point p;
      if (!parse_number(fields[0], p.t))
        return fail("the fraction \"" + trimmed(fields[0]) + "\" is not a number");
      // The finite check is needed because a NaN passes both range comparisons and would upset the
      // sort below.
      if (!std::isfinite(p.t) || p.t < 0 || p.t > 1)
        return fail("the fraction " + trimmed(fields[0]) + " lies outside 0 ... 1");
      for (int c = 0; c < components; ++c)
      {
        double v = 0;
        if (!parse_number(fields[size_t(c) + 1], v))
          return fail("the value \"" + trimmed(fields[size_t(c) + 1]) + "\" is not a number");
        if (!std::isfinite(v))
          return fail("the value " + trimmed(fields[size_t(c) + 1]) + " is not finite");
        p.value.push_back(v);
      }
      if (!parse_mode(fields.back(), p.mode))
        return fail("the interpolation \"" + trimmed(fields.back()) + "\" is none of Step, Linear and Cubic");
      read.push_back(std::move(p));
    }
  }
  catch (const std::exception &)
  {
    // The stream buffer throws on read errors, for example for a directory.
    error = "cannot be read";
    return false;
  }
  // Reaching the end sets eofbit and failbit but not badbit, so this catches real read errors that
  // did not throw.
  if (in.bad())
  {
    error = "cannot be read";
    return false;
  }
  // A file holding just the header ends up here.
  if (read.empty())
  {
    error = "no waypoint in it";
    return false;
  }
  // track_insert and track_set_curve rely on this order.
  std::stable_sort(read.begin(), read.end(), [](const track_point &a, const track_point &b) { return a.t < b.t; });
  points.swap(read);
  return true;
}

bool track_read_csv(const std::filesystem::path &file, bool headerless, int components,
                    std::vector<track_point> &points, std::string &error)
{
  // A pipe would block the window for ever, and a device might never end.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);
  // A missing file passes this test and is reported by the failed open below.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
  {
    error = regular_file_problem(file);
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
  {
    error = file.string() + ": cannot be opened";
    return false;
  }
  if (!track_read_csv(in, headerless, components, points, error))
  {
    // "FILE:3: why", as a session's lines are told.
    error = file.string() + ":" + (starts_with(error, "line ") ? error.substr(5) : " " + error);
    return false;
  }
  return true;
}
