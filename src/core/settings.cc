// [SECTION] The record
// [SECTION] Where a session file gave each key
// [SECTION] Texts for messages

#include "settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "resource.h"

namespace fs = std::filesystem;

// [SECTION] The record

namespace
{

bool same(double a, double b)
{
  return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

bool operator==(const timestep &a, const timestep &b)
{
  return same(a.fraction, b.fraction) && same(a.phase, b.phase) && a.mode == b.mode;
}

bool operator==(const session_settings::audio_part &a, const session_settings::audio_part &b)
{
  return a.sound == b.sound && same(a.duration, b.duration) && a.soundtrack == b.soundtrack && a.beats == b.beats &&
         same(a.time, b.time) &&
         same(a.speed, b.speed) && same(a.volume, b.volume) && a.mute == b.mute && a.loop == b.loop &&
         a.playing == b.playing;
}

bool operator==(const session_settings::input_part &a, const session_settings::input_part &b)
{
  return a.folder == b.folder && a.vram_override == b.vram_override && a.channels == b.channels &&
         a.reverse == b.reverse && a.flip == b.flip && a.invert == b.invert && a.layers == b.layers;
}

bool operator==(const session_settings::colour_part &a, const session_settings::colour_part &b)
{
  return a.file == b.file && a.watch == b.watch && a.samples == b.samples && same(a.shutter, b.shutter) &&
         a.projection == b.projection && same(a.angle, b.angle) && same(a.axis[0], b.axis[0]) &&
         same(a.axis[1], b.axis[1]) && same(a.axis[2], b.axis[2]);
}

bool operator==(const session_settings::output_part &a, const session_settings::output_part &b)
{
  return a.ffmpeg == b.ffmpeg && a.width == b.width && a.height == b.height && same(a.fps, b.fps) &&
         a.advanced == b.advanced && a.twopass == b.twopass && a.pass1 == b.pass1 && a.pass2 == b.pass2 &&
         a.output == b.output && a.overwrite == b.overwrite && a.codec == b.codec && a.bit_depth == b.bit_depth &&
         a.video_crf == b.video_crf &&
         same(a.audio_kbps, b.audio_kbps);
}

bool operator==(const session_settings &a, const session_settings &b)
{
  return a.audio == b.audio && a.input == b.input && a.colour == b.colour && a.waypoints == b.waypoints &&
         a.output == b.output;
}

double settings_default_end(const session_settings &s, int keyframes)
{
  // The centre of the flat view shows the strips down to about Z + log2 of
  // half its diagonal, so the zoom stops where they still fill it; where
  // that is not a doubling deep, or the deepest strip is not at the centre
  // (the 360 view, the inverted zoom), it runs through them all.
  if (s.colour.projection != projection_rectangular2d || s.input.invert)
    return keyframes;
  const double filled = timeline_keyframe_depth_limit(keyframes, s.output.width, s.output.height);
  return filled >= 1 ? std::min(filled, double(keyframes)) : double(keyframes);
}

std::vector<timestep> settings_waypoints(const session_settings &s, int keyframes)
{
  if (!s.waypoints.empty())
    return s.waypoints;
  return { { 0.0, 0.0, interpolation_cubic }, { 1.0, settings_default_end(s, keyframes), interpolation_cubic } };
}

// [SECTION] Where a session file gave each key

std::string session_places::where(const std::string &table, const std::string &key) const
{
  std::string at = file.string();
  for (const std::string &name : { table + "." + key, table })
  {
    const auto it = keys.find(name);
    if (it != keys.end() && it->second.line > 0)
      return at + ":" + std::to_string(it->second.line);
  }
  return at;
}

std::string session_places::found(const std::string &table, const std::string &key) const
{
  const auto it = keys.find(table + "." + key);
  return it == keys.end() ? std::string() : it->second.found;
}

// [SECTION] Texts for messages

std::string settings_number_text(double v)
{
  if (std::isnan(v))
    return "nan";
  if (std::isinf(v))
    return v < 0 ? "-inf" : "inf";
  // The shortest text that reads back as the same number.
  char buffer[40];
  for (int digits = 1; digits <= 17; ++digits)
  {
    std::snprintf(buffer, sizeof(buffer), "%.*g", digits, v);
    if (std::strtod(buffer, nullptr) == v)
      break;
  }
  return buffer;
}

std::string settings_quoted(const std::string &s)
{
  // Long texts are cut at a character boundary: the line stays a line.
  const size_t longest = 60;
  size_t end = s.size();
  if (end > longest)
  {
    end = longest;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
      --end;
  }
  std::string q = "\"";
  for (size_t i = 0; i < end; ++i)
  {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\')
      q += '\\', q += char(c);
    else if (c == '\n')
      q += "\\n";
    else if (c == '\t')
      q += "\\t";
    else if (c < 0x20 || c == 0x7F)
    {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      q += hex;
    }
    else
      q += char(c);
  }
  return q + (end < s.size() ? "...\"" : "\"");
}

std::string settings_named(const fs::path &path)
{
  std::string q = "'";
  for (const char ch : path.string())
  {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
    {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      q += hex;
    }
    else
      q += ch;
  }
  return q + "'";
}

std::string settings_missing(const fs::path &path, bool folder)
{
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec.value() == ELOOP)
    return settings_named(path) + " is a loop of symbolic links";
  if (!fs::exists(status))
    return "no " + std::string(folder ? "folder " : "file ") + settings_named(path);
  if (folder && !fs::is_directory(status))
    return settings_named(path) + " is not a folder";
  if (!folder && fs::is_directory(status))
    return settings_named(path) + " is a folder, not a file";
  return "";
}

bool settings_on_search_path(const std::string &name)
{
  const char *path = std::getenv("PATH");
  const char separator = fs::path::preferred_separator == '/' ? ':' : ';';
  std::string folders = path ? path : "";
  for (size_t start = 0; start <= folders.size();)
  {
    size_t end = folders.find(separator, start);
    if (end == std::string::npos)
      end = folders.size();
    // An empty entry is the working directory.
    const fs::path folder = end > start ? fs::path(folders.substr(start, end - start)) : fs::path(".");
    std::error_code ec;
    for (const std::string &file : { name, name + ".exe" })
      if (fs::is_regular_file(folder / file, ec))
        return true;
    start = end + 1;
  }
  return false;
}

bool settings_has_separator(const std::string &text)
{
  return text.find('/') != std::string::npos ||
         (fs::path::preferred_separator != '/' && text.find(char(fs::path::preferred_separator)) != std::string::npos);
}
