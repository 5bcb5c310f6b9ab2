// Sessions: every setting of a working session in one TOML file, the path of
// the current session file, the version report and the export of the
// program's own source archive. The Session window is src/ui/session_window.h.
//
// [SECTION] Paths in a session file
// [SECTION] Session file: writing
// [SECTION] Session file: reading
// [SECTION] Version report
// [SECTION] Source archive

#include "session.h"

#include <OpenEXR/openexr_base.h>
#include <Imath/ImathConfig.h>
#include <SDL2/SDL_version.h>
#include <fftw3.h>
#include <sndfile.h>
#include <toml++/toml.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "file_replace.h"
#include "input.h"
#include "report.h"
#include "resource.h"
#include "timeline.h"
#include "utility.h"

namespace fs = std::filesystem;

const char pelmora_source_7z[] = "pelmora-" PELMORA_VERSION_STRING ".7z";

// The archive's bytes, embedded by the build.
extern "C" const char pelmora_source_archive_begin[];
extern "C" const char pelmora_source_archive_end[];

struct session
{
  // The session file last saved or loaded through the interface
  fs::path path;
};

session *session_new()
{
  return new (std::nothrow) session;
}

void session_delete(session *ses)
{
  delete ses;
}

fs::path session_get_path(const session *ses)
{
  return ses ? ses->path : fs::path();
}

bool session_set_path(session *ses, const fs::path &file)
{
  if (!ses)
    return false;
  ses->path = file;
  return true;
}

// [SECTION] Paths in a session file

namespace
{

// Lexically normal, without a trailing separator, so that paths compare
// by their names.
fs::path tidy(const fs::path &path)
{
  fs::path p = path.lexically_normal();
  if (p.has_relative_path() && p.filename().empty())
    p = p.parent_path();
  return p;
}

// The folder that the session file's relative paths start from: that of
// the file itself, and for a link that of the file it points to, as
// editors and compilers take it.
fs::path folder_of(const fs::path &session)
{
  std::error_code ec;
  fs::path file = fs::absolute(session, ec);
  if (ec)
    file = session;
  const fs::path real = fs::weakly_canonical(file, ec);
  return (ec ? tidy(file) : tidy(real)).parent_path();
}

// The path relative to the folder when it lies in it or below it.
std::optional<fs::path> inside(const fs::path &folder, const fs::path &path)
{
  const fs::path relative = path.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..")
    return std::nullopt;
  return relative;
}

bool has_separator(const std::string &text)
{
  return text.find('/') != std::string::npos ||
         (fs::path::preferred_separator != '/' && text.find(char(fs::path::preferred_separator)) != std::string::npos);
}

} // namespace

fs::path session_resolve_path(const fs::path &session, const std::string &text)
{
  if (text.empty())
    return fs::path();
  const fs::path path(text);
  if (path.is_absolute() || session.empty())
    return path;
  return tidy(folder_of(session) / path);
}

fs::path session_resolve_program(const fs::path &session, const std::string &text)
{
  return has_separator(text) ? session_resolve_path(session, text) : fs::path(text);
}

fs::path session_relative_path(const fs::path &session, const fs::path &path)
{
  if (path.empty())
    return path;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec)
    return path;
  const fs::path where = tidy(absolute);
  if (session.empty())
    return where;
  const fs::path folder = folder_of(session);
  if (const std::optional<fs::path> relative = inside(folder, where))
    return *relative;
  // A path may reach the folder through a link to it; its own last name
  // is kept, so that a link inside the folder stays a link.
  const fs::path real_parent = fs::weakly_canonical(where.parent_path(), ec);
  if (!ec)
    if (const std::optional<fs::path> relative = inside(folder, tidy(real_parent / where.filename())))
      return *relative;
  return where;
}

fs::path session_relative_program(const fs::path &session, const fs::path &program)
{
  if (!has_separator(program.string()))
    return program;
  const fs::path written = session_relative_path(session, program);
  // A bare name would be looked up on PATH when read back.
  if (!has_separator(written.string()))
    return fs::path(".") / written;
  return written;
}

// [SECTION] Session file: writing

namespace
{

bool is_utf8(const std::string &s)
{
  size_t i = 0;
  while (i < s.size())
  {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int more = 0;
    uint32_t code = 0, least = 0;
    if (c < 0x80)
    {
      ++i;
      continue;
    }
    else if ((c & 0xE0) == 0xC0)
      more = 1, code = c & 0x1F, least = 0x80;
    else if ((c & 0xF0) == 0xE0)
      more = 2, code = c & 0x0F, least = 0x800;
    else if ((c & 0xF8) == 0xF0)
      more = 3, code = c & 0x07, least = 0x10000;
    else
      return false;
    if (i + size_t(more) >= s.size())
      return false;
    for (int k = 1; k <= more; ++k)
    {
      const unsigned char d = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((d & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (d & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += size_t(more) + 1;
  }
  return true;
}

// Text for the file: TOML holds UTF-8 only, and anything else would be
// stored escaped and read back as other text, so a path or argument that
// is not UTF-8 fails the save rather than making a session that opens the
// wrong files.
std::string text(const std::string &s)
{
  if (!is_utf8(s))
    throw std::runtime_error("'" + s + "' is not UTF-8 text and cannot be kept in a session file");
  return s;
}

std::string text(const fs::path &path)
{
  return text(path.string());
}

toml::table audio_settings(const audio *au, const fs::path &file)
{
  toml::table t;
  if (audio_get_type(au) == audio_type_soundtrack)
  {
    t.insert("type", "soundtrack");
    t.insert("path", text(session_relative_path(file, audio_get_soundtrack(au))));
  }
  else
  {
    t.insert("type", "silence");
    t.insert("duration", audio_get_duration(au));
  }
  t.insert("time", audio_get_time(au));
  t.insert("speed", audio_get_speed(au));
  t.insert("volume", audio_get_volume(au));
  t.insert("mute", audio_get_mute(au));
  t.insert("loop", audio_get_loop(au));
  t.insert("playing", audio_get_playing(au));
  return t;
}

toml::table input_settings(const input *in, const fs::path &file)
{
  toml::table t;
  t.insert("input", text(session_relative_path(file, input_get_input(in))));
  t.insert("vram_override", input_get_vram_override(in));
  toml::array channels;
  for (const std::string &name : input_get_wanted_channels(in)) // a set: ascending
    channels.push_back(name);
  t.insert("channels", std::move(channels));
  t.insert("reverse", input_get_reverse(in));
  t.insert("flip", input_get_flip(in));
  t.insert("invert", input_get_invert(in));
  t.insert("layers", int64_t(input_get_layers(in)));
  return t;
}

toml::table colour_settings(const colour *clr, const fs::path &file)
{
  toml::table t;
  t.insert("colour", text(session_relative_path(file, colour_get_colour(clr))));
  t.insert("watch", colour_get_watch(clr));
  t.insert("samples", int64_t(colour_get_samples(clr)));
  t.insert("shutter", double(colour_get_shutter(clr)));
  const bool is_360 = colour_get_projection(clr) == projection_equirectangular360;
  t.insert("projection", is_360 ? "360" : "2D");
  t.insert("angle", double(colour_get_rotation_angle(clr)));
  if (is_360)
  {
    double x = 0, y = 0, z = 0;
    colour_get_rotation_axis(clr, &x, &y, &z);
    t.insert("axis", toml::array{ x, y, z });
  }
  return t;
}

toml::table timeline_settings(const timeline *tl)
{
  toml::array steps;
  for (int ix = 0; ix < timeline_get_count(tl); ++ix)
  {
    const timestep ts = timeline_get_timestep(tl, ix);
    toml::table step;
    step.insert("t", ts.fraction);
    step.insert("Z", ts.phase);
    step.insert("interpolation", interpolation_mode_string[ts.mode]);
    steps.push_back(std::move(step));
  }
  toml::table t;
  t.insert("timeline", std::move(steps));
  return t;
}

toml::table output_settings(ffmpeg *enc, const fs::path &file)
{
  toml::table t;
  // A program a loaded session named and the user has not yet decided on
  // is the session's: saving keeps it.
  const fs::path pending = ffmpeg_get_pending_ffmpeg(enc);
  t.insert("ffmpeg", text(session_relative_program(file, pending.empty() ? ffmpeg_get_ffmpeg(enc) : pending)));
  t.insert("width", int64_t(ffmpeg_get_width(enc)));
  t.insert("height", int64_t(ffmpeg_get_height(enc)));
  t.insert("fps", double(ffmpeg_get_fps(enc)));
  t.insert("advanced", ffmpeg_get_advanced(enc));
  t.insert("twopass", ffmpeg_get_twopass(enc));
  t.insert("pass1", text(ffmpeg_get_pass_1(enc)));
  t.insert("pass2", text(ffmpeg_get_pass_2(enc)));
  t.insert("output", text(session_relative_path(file, ffmpeg_get_output(enc))));
  t.insert("overwrite", ffmpeg_get_overwrite(enc));
  t.insert("codec", text(std::string(ffmpeg_codec_name(ffmpeg_get_codec(enc)))));
  t.insert("bit_depth", int64_t(ffmpeg_get_bit_depth(enc)));
  t.insert("video_crf", int64_t(ffmpeg_get_video_crf(enc)));
  t.insert("audio_kbps", double(ffmpeg_get_audio_kbps(enc)));
  return t;
}

} // namespace

bool session_save(const fs::path &file, audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc)
{
  try
  {
    toml::table doc;
    doc.insert("audio", audio_settings(au, file));
    doc.insert("input", input_settings(in, file));
    doc.insert("colour", colour_settings(clr, file));
    doc.insert("timeline", timeline_settings(tl));
    doc.insert("output", output_settings(enc, file));
    std::ostringstream text;
    text << doc << "\n";
    // A failed save never costs the session that was there before.
    std::string failure;
    if (!file_replace(file, text.str(), failure))
    {
      report(REPORT_SESSION, REPORT_ERROR, "session save error: %s", failure.c_str());
      return false;
    }
    return true;
  }
  catch (const std::exception &e)
  {
    report(REPORT_SESSION, REPORT_ERROR, "session save error: %s", e.what());
    return false;
  }
}

// [SECTION] Session file: reading

namespace
{

// How a message shows a value it found.
std::string number_text(double v)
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

std::string quoted(const std::string &s)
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

std::string found(const toml::node &n)
{
  switch (n.type())
  {
  case toml::node_type::string: return "the text " + quoted(*n.value_exact<std::string>());
  case toml::node_type::integer: return std::to_string(*n.value_exact<int64_t>());
  case toml::node_type::floating_point:
  {
    // As a float is written: 1.0, not 1, which would read as an integer.
    const std::string text = number_text(*n.value_exact<double>());
    return text.find_first_of(".ein") == std::string::npos ? text + ".0" : text;
  }
  case toml::node_type::boolean: return *n.value_exact<bool>() ? "true" : "false";
  case toml::node_type::array: return "an array";
  case toml::node_type::table: return "a table";
  case toml::node_type::date: return "a date";
  case toml::node_type::time: return "a time of day";
  case toml::node_type::date_time: return "a date and time";
  default: return "nothing";
  }
}

// A path in single quotes; a control character in it is shown as \xNN,
// so that the message stays one line.
std::string named(const fs::path &path)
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

// A number: a float, or an integer small enough to be exact as one.
const int64_t exact_integer = int64_t(1) << 53;

std::optional<double> number_of(const toml::node &n)
{
  if (const std::optional<double> f = n.value_exact<double>())
    return *f;
  if (const std::optional<int64_t> i = n.value_exact<int64_t>())
    if (*i >= -exact_integer && *i <= exact_integer)
      return double(*i);
  return std::nullopt;
}

// A whole number that fits an int: an integer, or a float with such an
// integral value.
std::optional<int> whole_of(const toml::node &n)
{
  const double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  if (const std::optional<int64_t> i = n.value_exact<int64_t>())
    if (double(*i) >= lo && double(*i) <= hi)
      return int(*i);
  if (const std::optional<double> f = n.value_exact<double>())
    if (std::isfinite(*f) && std::floor(*f) == *f && *f >= lo && *f <= hi)
      return int(*f);
  return std::nullopt;
}

// What one load knows beside the subsystems: the session file as the
// caller named it (for the messages), and whether everything so far was
// present, of the right type and taken.
struct load_state
{
  fs::path file;
  bool ok = true;

  // One message, placed at the line of the file it is about.
  void say(const toml::source_region &where, const std::string &what,
           report_level level = REPORT_WARNING) const
  {
    std::string at = file.string();
    if (where.begin.line > 0)
      at += ":" + std::to_string(where.begin.line);
    report(REPORT_SESSION, level, "%s: %s", at.c_str(), what.c_str());
  }
  void fail(const toml::source_region &where, const std::string &what)
  {
    say(where, what, REPORT_ERROR);
    ok = false;
  }
};

// The keys of one table of the file ("[audio]"), or of one waypoint in it
// ("[timeline]" and "waypoint 2"), read with messages that name them.
struct keys
{
  load_state &ls;
  const toml::table &t;
  std::string table;
  std::string item = "";

  std::string subject(const char *key) const
  {
    return table + (item.empty() ? "" : " " + item + ",") + " key " + key;
  }

  // Warns about keys outside `known`: a typo should not pass unseen.
  void unknown(std::initializer_list<const char *> known) const
  {
    for (const auto &[key, value] : t)
    {
      bool listed = false;
      for (const char *k : known)
        listed |= key.str() == k;
      if (listed)
        continue;
      const std::string name(key.str());
      ls.say(key.source(), item.empty() ? "unknown key " + table + " " + name + ", ignored"
                                        : "unknown key " + name + " in " + table + " " + item + ", ignored");
    }
  }

  // A required key; a missing one fails the load.
  const toml::node *need(const char *key, const std::string &expected) const
  {
    const toml::node *n = t.get(key);
    if (!n)
      ls.fail(t.source(), subject(key) + ": missing, expected " + expected);
    return n;
  }
  void wrong(const char *key, const toml::node &n, const std::string &expected) const
  {
    ls.fail(n.source(), subject(key) + ": expected " + expected + ", found " + found(n));
  }
  void refused(const char *key, const std::string &reason) const
  {
    const toml::node *n = t.get(key);
    ls.fail(n ? n->source() : t.source(), subject(key) + ": " + reason);
  }
  void warn(const char *key, const toml::node &n, const std::string &what) const
  {
    ls.say(n.source(), subject(key) + ": " + what);
  }

  std::optional<double> number(const char *key) const
  {
    const toml::node *n = need(key, "a number");
    if (!n)
      return std::nullopt;
    const std::optional<double> v = number_of(*n);
    if (!v)
      wrong(key, *n, n->is_integer() ? "a number that a float holds exactly" : "a number");
    return v;
  }
  std::optional<int> whole(const char *key) const
  {
    const toml::node *n = need(key, "a whole number");
    if (!n)
      return std::nullopt;
    const std::optional<int> v = whole_of(*n);
    if (!v)
    {
      // An integral value out of range is told the range.
      const std::optional<double> f = n->value_exact<double>();
      const bool integral = n->is_integer() || (f && std::isfinite(*f) && std::floor(*f) == *f);
      wrong(key, *n, integral ? "a whole number from " + std::to_string(std::numeric_limits<int>::min()) + " to " +
                                  std::to_string(std::numeric_limits<int>::max())
                              : "a whole number");
    }
    return v;
  }
  std::optional<bool> boolean(const char *key) const
  {
    const toml::node *n = need(key, "true or false");
    if (!n)
      return std::nullopt;
    const std::optional<bool> v = n->value_exact<bool>();
    if (!v)
      wrong(key, *n, "true or false");
    return v;
  }
  std::optional<std::string> text(const char *key, const std::string &expected = "text in quotes") const
  {
    const toml::node *n = need(key, expected);
    if (!n)
      return std::nullopt;
    const std::optional<std::string> v = n->value_exact<std::string>();
    if (!v)
      wrong(key, *n, expected);
    return v;
  }
  std::optional<fs::path> path(const char *key) const
  {
    const std::optional<std::string> v = text(key, "a path in quotes");
    if (!v)
      return std::nullopt;
    return session_resolve_path(ls.file, *v);
  }

  // A setter's answer: a refusal fails the load, naming the value as the
  // file gives it.
  void taken(const char *key, bool accepted) const
  {
    if (!accepted)
      refused(key, found(*t.get(key)) + " was refused");
  }
};

// Why a file or folder named by a key cannot be used, when the file system
// can say; empty when it is there.
std::string missing(const fs::path &path, bool folder)
{
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status))
    return "no " + std::string(folder ? "folder " : "file ") + named(path);
  if (folder && !fs::is_directory(status))
    return named(path) + " is not a folder";
  if (!folder && fs::is_directory(status))
    return named(path) + " is a folder, not a file";
  return "";
}

// Whether a bare program name is found in a folder of PATH.
bool on_search_path(const std::string &name)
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

// An optional key of the wrong kind keeps its default, and says so.
void optional_warning(const keys &k, const char *key, const std::string &expected, const std::string &used)
{
  if (const toml::node *n = k.t.get(key))
    k.warn(key, *n, "expected " + expected + ", found " + found(*n) + "; " + used + " used");
}

void load_audio(load_state &ls, const toml::table &t, audio *au)
{
  const keys k{ ls, t, "[audio]" };
  k.unknown({ "type", "duration", "path", "time", "speed", "volume", "mute", "loop", "playing" });
  const std::string types = "\"silence\" or \"soundtrack\"";
  std::optional<std::string> type;
  if (const toml::node *n = k.need("type", types))
  {
    type = n->value_exact<std::string>();
    if (!type || (*type != "silence" && *type != "soundtrack"))
    {
      k.wrong("type", *n, types);
      type.reset();
    }
  }
  if (type == "silence")
  {
    if (const std::optional<double> seconds = k.number("duration"); seconds && !audio_set_silence(au, *seconds))
      k.refused("duration", audio_get_open_error(au));
  }
  else if (type == "soundtrack")
  {
    if (const std::optional<fs::path> file = k.path("path"); file && !audio_set_soundtrack(au, *file))
      k.refused("path", audio_get_open_error(au));
  }
  // Without a source the transport refuses everything; that failure was
  // told with the source.
  const bool source = audio_is_open(au);
  auto transport = [&](const char *key, bool accepted)
  {
    if (source)
      k.taken(key, accepted);
    else
      ls.ok = ls.ok && accepted;
  };
  if (const std::optional<double> v = k.number("time"))
    transport("time", audio_set_time(au, *v));
  if (const std::optional<double> v = k.number("speed"))
    transport("speed", audio_set_speed(au, *v));
  if (const std::optional<double> v = k.number("volume"))
    transport("volume", audio_set_volume(au, *v));
  if (const std::optional<bool> v = k.boolean("mute"))
    transport("mute", audio_set_mute(au, *v));
  if (const std::optional<bool> v = k.boolean("loop"))
    transport("loop", audio_set_loop(au, *v));
  if (const std::optional<bool> v = k.boolean("playing"))
    transport("playing", audio_set_playing(au, *v));
}

// The layer count: an integer in 32 bits, a float with such an integral
// value, or a boolean; 16 otherwise.
int layer_count(const keys &k)
{
  const toml::node *n = k.t.get("layers");
  if (!n)
    return 16;
  if (const std::optional<int> layers = whole_of(*n))
    return *layers;
  if (const std::optional<bool> b = n->value_exact<bool>())
    return *b ? 1 : 0;
  optional_warning(k, "layers", "a whole number", "16");
  return 16;
}

void load_input(load_state &ls, const toml::table &t, input *in)
{
  const keys k{ ls, t, "[input]" };
  k.unknown({ "input", "vram_override", "channels", "reverse", "flip", "invert", "layers" });
  // Forget the old directory first: the setters below reload whenever their
  // value changes, and must not load from it.
  input_set_input(in, fs::path());
  if (const std::optional<bool> v = k.boolean("invert"))
    input_set_invert(in, *v);
  if (const std::optional<bool> v = k.boolean("flip"))
    input_set_flip(in, *v);
  if (const std::optional<bool> v = k.boolean("reverse"))
    input_set_reverse(in, *v);
  if (const std::optional<bool> v = k.boolean("vram_override"))
    input_set_vram_override(in, *v);
  const std::string names = "an array of channel names";
  if (const toml::node *n = k.need("channels", names))
  {
    const toml::array *channels = n->as_array();
    bool all_names = channels != nullptr;
    if (!channels)
      k.wrong("channels", *n, names);
    else
      for (size_t i = 0; i < channels->size() && all_names; ++i)
        if (!(*channels)[i].is_string())
        {
          ls.fail((*channels)[i].source(), k.subject("channels") + ": expected channel names in quotes, found " +
                                             found((*channels)[i]) + " as element " + std::to_string(i + 1));
          all_names = false;
        }
    if (all_names)
    {
      std::set<std::string> wanted;
      for (const toml::node &name : *channels)
      {
        const std::string channel = *name.value_exact<std::string>();
        bool known = false;
        for (const char *c : input_known_channels)
          known |= channel == c;
        if (!known)
          k.warn("channels", name, "no channel is called " + quoted(channel) +
                                     "; the channels are R, G, B, N, NF, T, DEX and DEY");
        wanted.insert(channel);
      }
      input_set_wanted_channels(in, wanted);
    }
  }
  if (const std::optional<fs::path> dir = k.path("input"); dir && !input_set_input(in, *dir))
  {
    std::string reason = missing(*dir, true);
    if (reason.empty())
    {
      std::error_code ec;
      fs::directory_iterator list(*dir, ec);
      reason = ec ? "cannot read the folder " + named(*dir) + ": " + ec.message()
               : input_get_count(in) == 0 ? "no .exr strips in " + named(*dir)
                                          : "the strips in " + named(*dir) + " could not be loaded";
    }
    k.refused("input", reason);
  }
  // A count the setter refuses (none, or more than the GL has) would
  // record a video of empty frames: it fails the load.
  if (!input_set_layers(in, layer_count(k)))
  {
    if (t.get("layers"))
      k.taken("layers", false);
    else
      ls.ok = false;
  }
}

// The first line of the colouring's build messages.
std::string first_line(const std::string &log)
{
  size_t start = 0;
  while (start < log.size() && (log[start] == '\n' || log[start] == '\r'))
    ++start;
  const size_t end = log.find_first_of("\r\n", start);
  return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// An angle or axis component: a number, or 0 with a warning.
double component(const keys &k, const char *key, const toml::node *n, const std::string &element)
{
  if (!n)
    return 0.0;
  if (const std::optional<double> v = number_of(*n))
    return *v;
  k.warn(key, *n, "expected a number" + element + ", found " + found(*n) + "; 0 used");
  return 0.0;
}

void load_colour(load_state &ls, const toml::table &t, colour *clr)
{
  const keys k{ ls, t, "[colour]" };
  k.unknown({ "colour", "watch", "samples", "shutter", "projection", "angle", "axis" });
  if (const std::optional<fs::path> file = k.path("colour"); file && !colour_set_colour(clr, *file))
  {
    // A pipe or a device is never opened here either: it could block.
    std::string reason = missing(*file, false);
    if (reason.empty())
      reason = regular_file_problem(*file);
    const std::string log = first_line(colour_get_shader_log(clr));
    // The colouring refused the file before building anything from it.
    if (reason.empty() && starts_with(log, "ERROR: '"))
      reason = log.substr(7);
    if (reason.empty())
    {
      std::ifstream readable(*file, std::ios::binary);
      // The compiler's lines follow, each placed in the file.
      std::string errors = colour_get_errors(clr);
      while (!errors.empty() && errors.back() == '\n')
        errors.pop_back();
      reason = readable ? named(*file) + " does not compile:" + (errors.empty() ? " " + log : "\n" + errors)
                        : "cannot open " + named(*file) + ": " + std::strerror(errno);
    }
    k.refused("colour", reason);
  }
  if (const std::optional<bool> v = k.boolean("watch"))
    colour_set_watch(clr, *v);
  if (const std::optional<int> v = k.whole("samples"))
    k.taken("samples", colour_set_samples(clr, *v));
  if (const std::optional<double> v = k.number("shutter"))
    k.taken("shutter", colour_set_shutter(clr, *v));
  // Exactly "360" selects the 360 view; anything else is the 2D view.
  const toml::node *projection = t.get("projection");
  const std::optional<std::string> name = projection ? projection->value_exact<std::string>() : std::nullopt;
  if (projection && name != "360" && name != "2D")
    optional_warning(k, "projection", "\"2D\" or \"360\"", "2D");
  colour_set_projection(clr, name == "360" ? projection_equirectangular360 : projection_rectangular2d);
  if (!colour_set_rotation_angle(clr, component(k, "angle", t.get("angle"), "")))
    k.taken("angle", false);
  double axis[3] = { 0, 0, 0 };
  if (const toml::node *n = t.get("axis"))
  {
    if (const toml::array *a = n->as_array())
      for (size_t i = 0; i < 3; ++i)
        axis[i] = component(k, "axis", a->get(i), " as element " + std::to_string(i + 1));
    else
      k.warn("axis", *n, "expected an array of three numbers, found " + found(*n) + "; 0 used");
  }
  if (!colour_set_rotation_axis(clr, axis[0], axis[1], axis[2]))
    k.refused("axis", "an axis of " + number_text(axis[0]) + ", " + number_text(axis[1]) + ", " + number_text(axis[2]) +
                        " was refused: its components must be finite numbers");
}

// All or nothing: the loaded waypoints form a valid timeline, or the
// timeline is reset to its default.
void load_timeline(load_state &ls, const toml::table &t, timeline *tl)
{
  const keys k{ ls, t, "[timeline]" };
  k.unknown({ "timeline" });
  timeline_clear(tl);
  const std::string waypoints = "an array of waypoint tables";
  const toml::node *list = k.need("timeline", waypoints);
  const toml::array *steps = list ? list->as_array() : nullptr;
  // Every waypoint so far had its keys, of the right types; after one that
  // did not, the rest are still checked but none is inserted.
  bool typed = steps != nullptr;
  if (list && !steps)
    k.wrong("timeline", *list, waypoints);
  else if (steps && steps->empty())
  {
    k.refused("timeline", "expected waypoints, found an empty array");
    typed = false;
  }
  for (size_t i = 0; steps && i < steps->size(); ++i)
  {
    const toml::node &node = (*steps)[i];
    const std::string item = "waypoint " + std::to_string(i + 1);
    const toml::table *step = node.as_table();
    if (!step)
    {
      ls.fail(node.source(), "[timeline] " + item + ": expected a table, found " + found(node));
      typed = false;
      continue;
    }
    const keys w{ ls, *step, "[timeline]", item };
    w.unknown({ "t", "Z", "interpolation" });
    const std::optional<double> fraction = w.number("t");
    const std::optional<double> phase = w.number("Z");
    const std::optional<std::string> name = w.text("interpolation", "\"Step\", \"Linear\" or \"Cubic\"");
    typed = typed && fraction && phase && name;
    if (!typed)
      continue;
    int mode = -1;
    for (int m = interpolation_step; m <= interpolation_cubic; ++m)
      if (*name == interpolation_mode_string[m])
        mode = m;
    // Waypoints that cannot be placed are skipped, which alone is no
    // failure; a depth that is not a finite number cannot be drawn.
    if (mode < 0)
      w.warn("interpolation", *step->get("interpolation"),
             "expected \"Step\", \"Linear\" or \"Cubic\", found " + found(*step->get("interpolation")) +
               "; waypoint skipped");
    else if (!(0 <= *fraction && *fraction <= 1))
      w.warn("t", *step->get("t"), "expected a number from 0 to 1, found " + found(*step->get("t")) + "; waypoint skipped");
    else if (!std::isfinite(*phase))
      w.warn("Z", *step->get("Z"), "expected a finite number, found " + found(*step->get("Z")) + "; waypoint skipped");
    // A depth the timeline refuses (beyond its limit) fails the part.
    else if (!timeline_insert_timestep(tl, timestep{ *fraction, *phase, interpolation_mode(mode) }))
    {
      w.refused("Z", found(*step->get("Z")) + " is deeper than the " + number_text(timeline_depth_limit) +
                       " keyframes a depth may lie from 0");
      typed = false;
    }
  }
  if (typed && !timeline_is_valid(tl))
  {
    const int count = timeline_get_count(tl);
    const std::string first = count > 0 ? number_text(timeline_get_timestep(tl, 0).fraction) : "";
    const std::string last = count > 0 ? number_text(timeline_get_timestep(tl, count - 1).fraction) : "";
    k.refused("timeline", "expected waypoints from t = 0 to t = 1, found " +
                            (count == 0   ? std::string("none that can be used")
                             : count == 1 ? "only one, at t = " + first
                                          : "them from t = " + first + " to t = " + last));
    typed = false;
  }
  if (!typed)
  {
    ls.ok = false;
    timeline_reset(tl);
  }
}

void load_output(load_state &ls, const toml::table &t, ffmpeg *enc, session_programs programs)
{
  const keys k{ ls, t, "[output]" };
  k.unknown({ "ffmpeg", "width", "height", "fps", "advanced", "twopass", "pass1", "pass2", "output", "overwrite",
              "video_crf", "audio_kbps", "codec", "bit_depth" });
  std::string program_refused; // why the encoder program cannot be used
  if (const std::optional<std::string> text = k.text("ffmpeg", "a program name or path in quotes"))
  {
    const fs::path program = session_resolve_program(ls.file, *text);
    // Held, the program runs only once the user confirms it.
    if (programs == session_programs_hold)
      ffmpeg_hold_ffmpeg(enc, program);
    else if (!ffmpeg_set_ffmpeg(enc, program))
    {
      // Where the program is, the probe tells what went wrong with it.
      program_refused = has_separator(*text)        ? missing(program, false)
                        : !on_search_path(*text) ? "no program " + named(program) + " on the search path"
                                                 : "";
      if (program_refused.empty())
        program_refused = ffmpeg_get_probe_problem(enc);
      if (program_refused.empty())
        program_refused = named(program) + " does not answer -version as FFmpeg does";
    }
  }
  if (const std::optional<int> v = k.whole("width"))
    k.taken("width", ffmpeg_set_width(enc, *v));
  if (const std::optional<int> v = k.whole("height"))
    k.taken("height", ffmpeg_set_height(enc, *v));
  if (const std::optional<double> v = k.number("fps"))
    k.taken("fps", ffmpeg_set_fps(enc, *v));
  // Advanced mode is optional: without it, the simple mode's keys are read.
  bool advanced = false;
  if (const toml::node *n = t.get("advanced"))
  {
    if (const std::optional<bool> v = n->value_exact<bool>())
      advanced = ffmpeg_set_advanced(enc, *v) && ffmpeg_get_advanced(enc);
    else
      optional_warning(k, "advanced", "true or false", "the simple mode");
  }
  if (advanced)
  {
    if (const std::optional<bool> v = k.boolean("twopass"))
      k.taken("twopass", ffmpeg_set_twopass(enc, *v));
    if (const std::optional<std::string> v = k.text("pass1"); v && !ffmpeg_set_pass_1(enc, *v))
      k.refused("pass1", quoted(*v) + " was refused");
    if (const std::optional<std::string> v = k.text("pass2"); v && !ffmpeg_set_pass_2(enc, *v))
      k.refused("pass2", quoted(*v) + " was refused");
  }
  else
  {
    if (const std::optional<fs::path> v = k.path("output"); v && !ffmpeg_set_output(enc, *v))
      k.refused("output", named(*v) + " was refused");
    if (const std::optional<bool> v = k.boolean("overwrite"))
      k.taken("overwrite", ffmpeg_set_overwrite(enc, *v));
    if (const std::optional<int> v = k.whole("video_crf"))
      k.taken("video_crf", ffmpeg_set_video_crf(enc, *v));
    if (const std::optional<double> v = k.number("audio_kbps"))
      k.taken("audio_kbps", ffmpeg_set_audio_kbps(enc, *v));
    // Sessions from before the codecs were chosen record H.264 at 8 bits,
    // the values of the reset.
    if (t.get("codec"))
      if (const std::optional<std::string> v = k.text("codec"))
      {
        ffmpeg_codec codec = ffmpeg_codec_h264;
        if (!ffmpeg_codec_from_name(*v, codec))
        {
          std::string names;
          for (int c = 0; c < ffmpeg_codec_count; ++c)
            names += std::string(c == 0 ? "" : c + 1 == ffmpeg_codec_count ? " or " : ", ") +
                     ffmpeg_codec_name(ffmpeg_codec(c));
          k.refused("codec", quoted(*v) + " is no codec; expected " + names);
        }
        else
          k.taken("codec", ffmpeg_set_codec(enc, codec));
      }
    if (t.get("bit_depth"))
      if (const std::optional<int> v = k.whole("bit_depth"))
        if (!ffmpeg_set_bit_depth(enc, *v))
          k.refused("bit_depth", std::to_string(*v) + " was refused: it must be 8, 10 or 16");
  }
  // An image sequence is written without an encoder program, so a program
  // that cannot be run here does not fail such a session.
  if (!program_refused.empty())
  {
    if (!ffmpeg_get_image_sequence(enc))
      k.refused("ffmpeg", program_refused);
    else if (const toml::node *n = t.get("ffmpeg"))
      k.warn("ffmpeg", *n, program_refused + "; an image sequence needs no encoder");
  }
}

// The whole file as text; false with the reason when it cannot be had.
bool read_text(const fs::path &file, std::string &text, std::string &failure)
{
  // Only a regular file: a directory reads as an empty document, and a pipe
  // or a device could block or never end.
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (fs::exists(status) && !fs::is_regular_file(status))
  {
    failure = "not a regular file";
    return false;
  }
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in)
  {
    failure = std::string("cannot open the file: ") + std::strerror(errno ? errno : ENOENT);
    return false;
  }
  // At most one byte past the limit: a session is a small text, and a
  // huge file would only fill the memory.
  text.clear();
  char block[65536];
  while (in && text.size() <= text_file_limit)
  {
    in.read(block, std::streamsize(std::min(sizeof(block), text_file_limit + 1 - text.size())));
    text.append(block, size_t(in.gcount()));
  }
  if (in.bad())
  {
    failure = std::string("cannot read the file: ") + std::strerror(errno ? errno : EIO);
    return false;
  }
  if (text.size() > text_file_limit)
  {
    failure = "larger than the " + std::to_string(text_file_limit >> 20) + " MiB a session may have";
    return false;
  }
  return true;
}

// The TOML parser follows dotted keys, arrays and inline tables by
// recursion, so a header of tens of thousands of dotted keys ran it out of
// stack. A session needs two levels; texts deeper than this are refused
// before they are parsed.
const int toml_depth_limit = 100;

// Where the text goes deeper than the limit: its line (from 1) and what is
// too deep; 0 when nowhere. Key segments are counted along one dotted key
// (bare or quoted parts joined by dots, so "1.5" counts two and a comma
// ends the run), nesting by the open brackets and braces around them;
// strings and comments are skipped.
int toml_depth_problem(const std::string &text, std::string &what)
{
  int line = 1;
  int nesting = 0;  // open [ and { around the position
  int segments = 0; // parts of the dotted key being read
  bool in_bare = false, after_dot = false;
  auto segment = [&]() { segments = after_dot ? segments + 1 : 1; after_dot = false; };
  auto end_key = [&]() { segments = 0; in_bare = false; after_dot = false; };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n)
  {
    const char c = text[i];
    const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (bare)
    {
      if (!in_bare)
        segment();
      in_bare = true;
      i += 1;
    }
    else if (c == '"' || c == '\'')
    {
      // A string of any of the four kinds is one part of a key.
      const bool multi = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
      const bool escapes = c == '"';
      i += multi ? 3 : 1;
      while (i < n)
      {
        if (escapes && text[i] == '\\')
        {
          if (i + 1 < n && text[i + 1] == '\n')
            line += 1;
          i += 2;
          continue;
        }
        if (text[i] == '\n')
        {
          line += 1;
          if (!multi)
            break;
        }
        if (text[i] == c && (!multi || (i + 2 < n && text[i + 1] == c && text[i + 2] == c)))
        {
          i += multi ? 3 : 1;
          break;
        }
        i += 1;
      }
      in_bare = false;
      segment();
    }
    else if (c == '.' && segments > 0 && !after_dot)
    {
      in_bare = false;
      after_dot = true;
      i += 1;
    }
    else if (c == ' ' || c == '\t')
    {
      in_bare = false;
      i += 1;
    }
    else
    {
      end_key();
      if (c == '[' || c == '{')
        nesting += 1;
      else if ((c == ']' || c == '}') && nesting > 0)
        nesting -= 1;
      else if (c == '#')
        while (i + 1 < n && text[i + 1] != '\n')
          i += 1;
      else if (c == '\n')
        line += 1;
      i += 1;
    }
    if (nesting + segments > toml_depth_limit)
    {
      what = segments > nesting ? "a dotted key of more than " + std::to_string(toml_depth_limit) + " parts"
                                : "arrays and tables nested more than " + std::to_string(toml_depth_limit) + " deep";
      return line;
    }
  }
  return 0;
}

// Every setting back to that of a freshly started program, so that what a
// load leaves behind depends on its file alone, never on a load before it.
void reset(audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc)
{
  audio_reset(au);
  input_reset(in);
  colour_reset(clr);
  timeline_reset(tl);
  timeline_set_duration(tl, 1);
  timeline_set_time(tl, 0);
  ffmpeg_reset(enc);
}

} // namespace

bool session_load(const fs::path &file, audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc,
                  session_programs programs)
{
  std::string text, failure;
  if (!read_text(file, text, failure))
  {
    load_state{ file }.say(toml::source_region{}, "parse error: " + failure, REPORT_ERROR);
    return false;
  }
  return session_load_text(text, file, au, in, clr, tl, enc, programs);
}

bool session_load_text(const std::string &text, const fs::path &file, audio *au, input *in, colour *clr,
                       timeline *tl, ffmpeg *enc, session_programs programs)
{
  load_state ls{ file };
  toml::table doc;
  {
    std::string deep;
    if (const int line = toml_depth_problem(text, deep))
    {
      report(REPORT_SESSION, REPORT_ERROR, "%s:%d: parse error: %s, deeper than a session goes", file.string().c_str(),
             line, deep.c_str());
      return false;
    }
    try
    {
      doc = toml::parse(text, file.string());
    }
    catch (const toml::parse_error &e)
    {
      const toml::source_position at = e.source().begin;
      std::string where = file.string();
      if (at.line > 0)
        where += ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
      report(REPORT_SESSION, REPORT_ERROR, "%s: parse error: %s", where.c_str(), std::string(e.description()).c_str());
      return false;
    }
  }
  for (const auto &[key, value] : doc)
  {
    const std::string name(key.str());
    if (name != "audio" && name != "input" && name != "colour" && name != "timeline" && name != "output")
      ls.say(key.source(), (value.is_table() ? "unknown table [" + name + "]" : "unknown key " + name) + ", ignored");
  }

  reset(au, in, clr, tl, enc);
  // Each part only when its table is there; a missing one fails the load
  // but does not stop the others.
  auto part = [&](const char *name, auto load)
  {
    const toml::node *n = doc.get(name);
    if (!n)
      ls.fail(toml::source_region{}, std::string("table [") + name + "] is missing");
    else if (!n->is_table())
      ls.fail(n->source(), std::string("key ") + name + ": expected a table, found " + found(*n));
    else
      load(*n->as_table());
  };
  part("audio", [&](const toml::table &t) { load_audio(ls, t, au); });
  part("input", [&](const toml::table &t) { load_input(ls, t, in); });
  part("colour", [&](const toml::table &t) { load_colour(ls, t, clr); });
  part("timeline", [&](const toml::table &t) { load_timeline(ls, t, tl); });
  // The waypoints' fractions keep their meaning against the new duration;
  // it is refused only without a sound source, which was told already.
  ls.ok = timeline_set_duration(tl, audio_get_duration(au)) && ls.ok;
  part("output", [&](const toml::table &t) { load_output(ls, t, enc, programs); });
  return ls.ok;
}

// [SECTION] Version report

namespace
{

std::string dotted(int major, int minor, int patch)
{
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string compiler_version()
{
#if defined(__clang__)
  return dotted(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return dotted(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// OpenEXR's core library says which release is loaded.
std::string openexr_version()
{
  int major = 0, minor = 0, patch = 0;
  const char *extra = nullptr;
  exr_get_library_version(&major, &minor, &patch, &extra);
  return dotted(major, minor, patch) + (extra ? extra : "");
}

std::string sdl_version()
{
  SDL_version linked;
  SDL_GetVersion(&linked);
  return dotted(linked.major, linked.minor, linked.patch);
}

const char *text(const void *s)
{
  return s ? static_cast<const char *>(s) : "";
}

} // namespace

// Twelve lines, one per library, from the libraries actually loaded where
// they can say. Imath stands where IlmBase stood before OpenEXR 3; the file
// dialog is our own, and SDL with libsndfile plays the sound.
std::string pelmora_version(const std::string &glfw_version, const std::string &imgui_version)
{
  std::string report;
  report += "pelmora version " PELMORA_VERSION_STRING "\n";
  report += PELMORA_COMPILER_NAME " version " + compiler_version() + "\n";
  report += std::string("zlib version ") + zlibVersion() + "\n";
  report += "ilmbase version " IMATH_VERSION_STRING "\n";
  report += "openexr version " + openexr_version() + "\n";
  report += "glfw version " + glfw_version + "\n";
  report += "epoxy version " PELMORA_EPOXY_VERSION "\n";
  report += "imgui version " + imgui_version + "\n";
  report += "filebrowser version " PELMORA_VERSION_STRING "\n";
  report += "tomlplusplus version " + dotted(TOML_LANG_MAJOR, TOML_LANG_MINOR, TOML_LANG_PATCH) + " (v" +
            dotted(TOML_LIB_MAJOR, TOML_LIB_MINOR, TOML_LIB_PATCH) + ")\n";
  report += "sdl version " + sdl_version() + " (" + text(sf_version_string()) + ")\n";
  report += std::string("fftw version ") + fftw_version + "\n";
  return report;
}

// [SECTION] Source archive

bool pelmora_source(const std::filesystem::path &file)
{
  std::printf("writing '%s'... ", file.string().c_str());
  std::fflush(stdout);
  // "x": created exclusively, so an archive already there is never touched.
  std::FILE *f = std::fopen(file.string().c_str(), "wbx");
  if (!f)
  {
    std::printf("FAILED\n");
    return false;
  }
  const size_t bytes = size_t(pelmora_source_archive_end - pelmora_source_archive_begin);
  const bool written = std::fwrite(pelmora_source_archive_begin, 1, bytes, f) == bytes;
  const bool closed = std::fclose(f) == 0;
  if (!(written && closed))
  {
    // The file is ours and incomplete: leave nothing that looks like an archive.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::printf("FAILED\n");
    return false;
  }
  std::printf("ok\n");
  return true;
}
