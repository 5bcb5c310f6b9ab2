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

#include "file_replace.h"
#include "input.h"
#include "report.h"
#include "resource.h"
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
  return settings_has_separator(text) ? session_resolve_path(session, text) : fs::path(text);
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
  if (!settings_has_separator(program.string()))
    return program;
  const fs::path written = session_relative_path(session, program);
  // A bare name would be looked up on PATH when read back.
  if (!settings_has_separator(written.string()))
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

toml::array timeline_array(const std::vector<timestep> &waypoints)
{
  toml::array steps;
  for (const timestep &ts : waypoints)
  {
    toml::table step;
    step.insert("t", ts.fraction);
    step.insert("Z", ts.phase);
    step.insert("interpolation", interpolation_mode_string[ts.mode]);
    steps.push_back(std::move(step));
  }
  return steps;
}

// A waypoint's value: a number, or an array for a vector parameter.
toml::array numbers_array(const std::vector<double> &values)
{
  toml::array a;
  for (double v : values)
    a.push_back(v);
  return a;
}

void insert_value(toml::table &t, const std::string &name, const std::vector<double> &values)
{
  if (values.size() == 1)
    t.insert(name, values.front());
  else
    t.insert(name, numbers_array(values));
}

toml::array track_array(const track &tr)
{
  toml::array points;
  for (const track_point &p : tr.points)
  {
    toml::table point;
    point.insert("t", p.t);
    insert_value(point, "value", p.value);
    point.insert("interpolation", interpolation_mode_string[p.mode]);
    points.push_back(std::move(point));
  }
  return points;
}

// One key into its table, as its row says it is written.
void write_key(toml::table &t, const settings_key &key, session_settings &s, const fs::path &file)
{
  const settings_ref v = key.member(s);
  switch (key.kind)
  {
  case settings_kind_number: t.insert(key.name, *v.number); break;
  case settings_kind_whole: t.insert(key.name, int64_t(*v.whole)); break;
  case settings_kind_boolean: t.insert(key.name, *v.boolean); break;
  case settings_kind_path: t.insert(key.name, text(session_relative_path(file, *v.path))); break;
  case settings_kind_program: t.insert(key.name, text(session_relative_program(file, *v.path))); break;
  case settings_kind_text: t.insert(key.name, text(*v.text)); break;
  case settings_kind_choice: t.insert(key.name, key.choice_name(v.get_choice())); break;
  case settings_kind_vector: t.insert(key.name, toml::array{ v.number[0], v.number[1], v.number[2] }); break;
  case settings_kind_names:
  {
    toml::array names;
    for (const std::string &name : *v.names) // a set: ascending
      names.push_back(text(name));
    t.insert(key.name, std::move(names));
    break;
  }
  case settings_kind_waypoints:
    // The default timeline is written as the waypoints it stands for
    // without keyframes; a session always says where its zoom goes.
    t.insert(key.name, timeline_array(settings_waypoints(s, 0)));
    break;
  case settings_kind_tracks:
    // The table is the tracks': one key each.
    for (const track &tr : *v.tracks)
      t.insert(text(tr.key), track_array(tr));
    break;
  case settings_kind_params:
  {
    toml::table params;
    for (const auto &[name, values] : *v.params)
      insert_value(params, text(name), values);
    t.insert(key.name, std::move(params));
    break;
  }
  }
}

// The tables of the keys whose flags hold all of `flags`.
toml::table document(const session_settings &settings, const fs::path &file, unsigned flags)
{
  session_settings s = settings;
  // No source at all is written as the silence of no length it plays.
  if (s.audio.sound == settings_sound_none)
  {
    s.audio.sound = settings_sound_silence;
    s.audio.duration = 0;
  }
  toml::table doc;
  for (const settings_key &key : settings_keys())
  {
    if ((key.flags & flags) != flags || (key.written && !key.written(s)))
      continue;
    if (!doc.contains(key.table))
      doc.insert(key.table, toml::table{});
    write_key(*doc[key.table].as_table(), key, s, file);
  }
  return doc;
}

} // namespace

bool session_format(const session_settings &s, const fs::path &file, std::string &out, std::string &error,
                    unsigned flags)
{
  try
  {
    const toml::table doc = document(s, file, flags);
    std::ostringstream stream;
    stream << doc << "\n";
    out = stream.str();
    return true;
  }
  catch (const std::exception &e)
  {
    error = e.what();
    return false;
  }
}

bool session_write(const fs::path &file, const session_settings &s)
{
  std::string text, failure;
  // A failed save never costs the session that was there before.
  if (!session_format(s, file, text, failure) || !file_replace(file, text, failure))
  {
    report(REPORT_SESSION, REPORT_ERROR, "session save error: %s", failure.c_str());
    return false;
  }
  return true;
}

// [SECTION] Session file: reading

namespace
{

std::string found(const toml::node &n)
{
  switch (n.type())
  {
  case toml::node_type::string: return "the text " + settings_quoted(*n.value_exact<std::string>());
  case toml::node_type::integer: return std::to_string(*n.value_exact<int64_t>());
  case toml::node_type::floating_point:
  {
    // As a float is written: 1.0, not 1, which would read as an integer.
    const std::string text = settings_number_text(*n.value_exact<double>());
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

// A message of the reading: through the sink, or kept in lines.
void tell(std::string *lines, report_level level, const std::string &line)
{
  if (lines)
    *lines += line + "\n";
  else
    report(REPORT_SESSION, level, "%s", line.c_str());
}

// What one reading knows beside the record: the session file as the caller
// named it (for the messages), where each key stood, and whether everything
// so far was there and of the right kind.
struct read_state
{
  fs::path file;
  session_places *places = nullptr;
  std::string *lines = nullptr; // the messages, when not through the sink
  bool ok = true;

  // One line, placed at the line of the file it is about.
  void say(const toml::source_region &where, const std::string &what, report_level level = REPORT_WARNING) const
  {
    std::string at = file.string();
    if (where.begin.line > 0)
      at += ":" + std::to_string(where.begin.line);
    tell(lines, level, at + ": " + what);
  }
  void fail(const toml::source_region &where, const std::string &what)
  {
    say(where, what, REPORT_ERROR);
    ok = false;
  }
  void place(const std::string &name, const toml::node &n, const std::string &value) const
  {
    if (places)
      places->keys[name] = session_places::place{ int(n.source().begin.line), value };
  }
};

// The keys of one table of the file ("[audio]"), or of one waypoint in it
// ("[timeline]" and "waypoint 2"), read with messages that name them. Every
// key may be left out (its default stays) unless it is read with `need`.
struct keys
{
  read_state &rs;
  const toml::table &t;
  std::string name; // "audio"
  std::string item = "";

  std::string table() const { return "[" + name + "]"; }
  std::string subject(const char *key) const
  {
    return table() + (item.empty() ? "" : " " + item + ",") + " key " + key;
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
      const std::string key_name(key.str());
      rs.say(key.source(), item.empty() ? "unknown key " + table() + " " + key_name + ", ignored"
                                        : "unknown key " + key_name + " in " + table() + " " + item + ", ignored");
    }
  }

  // The same for the keys the table of keys gives this table.
  void unknown_rows() const
  {
    for (const auto &[key, value] : t)
      if (!settings_key_find(name, std::string(key.str())))
        rs.say(key.source(), "unknown key " + table() + " " + std::string(key.str()) + ", ignored");
  }

  // A key that may be left out; where it stands is kept.
  const toml::node *get(const char *key) const
  {
    const toml::node *n = t.get(key);
    if (n && item.empty())
      rs.place(name + "." + key, *n, found(*n));
    return n;
  }
  // A key the session needs; a missing one fails the reading.
  const toml::node *need(const char *key, const std::string &expected) const
  {
    const toml::node *n = get(key);
    if (!n)
      rs.fail(t.source(), subject(key) + ": missing, expected " + expected);
    return n;
  }
  void wrong(const char *key, const toml::node &n, const std::string &expected) const
  {
    rs.fail(n.source(), subject(key) + ": expected " + expected + ", found " + found(n));
  }
  void refused(const char *key, const std::string &reason) const
  {
    const toml::node *n = t.get(key);
    rs.fail(n ? n->source() : t.source(), subject(key) + ": " + reason);
  }
  void warn(const char *key, const toml::node &n, const std::string &what) const
  {
    rs.say(n.source(), subject(key) + ": " + what);
  }

  std::optional<double> number(const toml::node *n, const char *key) const
  {
    if (!n)
      return std::nullopt;
    const std::optional<double> v = number_of(*n);
    if (!v)
      wrong(key, *n, n->is_integer() ? "a number that a float holds exactly" : "a number");
    return v;
  }
  std::optional<double> number(const char *key) const { return number(get(key), key); }
  std::optional<int> whole(const char *key) const
  {
    const toml::node *n = get(key);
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
    const toml::node *n = get(key);
    if (!n)
      return std::nullopt;
    const std::optional<bool> v = n->value_exact<bool>();
    if (!v)
      wrong(key, *n, "true or false");
    return v;
  }
  std::optional<std::string> text(const toml::node *n, const char *key, const std::string &expected) const
  {
    if (!n)
      return std::nullopt;
    const std::optional<std::string> v = n->value_exact<std::string>();
    if (!v)
      wrong(key, *n, expected);
    return v;
  }
  std::optional<std::string> text(const char *key, const std::string &expected = "text in quotes") const
  {
    return text(get(key), key, expected);
  }
  std::optional<fs::path> path(const toml::node *n, const char *key) const
  {
    const std::optional<std::string> v = text(n, key, "a path in quotes");
    if (!v)
      return std::nullopt;
    return session_resolve_path(rs.file, *v);
  }

  // Reads a key into `into` when it is there and of the right kind.
  template <typename T, typename V> void read(T &into, const std::optional<V> &v) const
  {
    if (v)
      into = T(*v);
  }
};

// An optional key of the wrong kind keeps its default, and says so.
void optional_warning(const keys &k, const char *key, const std::string &expected, const std::string &used)
{
  if (const toml::node *n = k.t.get(key))
    k.warn(key, *n, "expected " + expected + ", found " + found(*n) + "; " + used + " used");
}

// The names of a choice as a message lists them: "\"2D\" or \"360\"".
std::string choice_names(const settings_key &key, bool quoted)
{
  std::vector<std::string> names;
  for (int c = 0; key.choice_name(c); ++c)
    if (*key.choice_name(c))
      names.push_back(quoted ? "\"" + std::string(key.choice_name(c)) + "\"" : key.choice_name(c));
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text;
}

// A number its row refuses fails the reading, with the row's reason.
template <typename T>
std::optional<T> in_range(const keys &k, const settings_key &key, const toml::node &n, std::optional<T> v)
{
  if (!v)
    return v;
  const std::string problem = settings_key_problem(key, double(*v));
  if (problem.empty())
    return v;
  k.refused(key.name, found(n) + " was refused: " + problem);
  return std::nullopt;
}

void read_params(read_state &rs, const toml::node &n, std::map<std::string, std::vector<double>> &params);

// One key as its row says, into the record; a key left out keeps its
// default. False when the key is there and could not be taken.
void read_key(const keys &k, const settings_key &key, session_settings &s)
{
  const settings_ref v = key.member(s);
  const char *name = key.name;
  const bool lenient = key.flags & settings_lenient;
  const toml::node *n = (key.flags & settings_needed) ? k.need(name, key.kind == settings_kind_program
                                                                            ? "a program name or path in quotes"
                                                                            : "a path in quotes")
                                                      : k.get(name);
  if (!n)
    return;
  switch (key.kind)
  {
  case settings_kind_number:
  {
    const std::optional<double> d = number_of(*n);
    if (!d && lenient)
      optional_warning(k, name, "a number", key.fallback);
    else
      k.read(*v.number, in_range(k, key, *n, k.number(n, name)));
    break;
  }
  case settings_kind_whole:
  {
    std::optional<int> w = whole_of(*n);
    // Older sessions wrote a switch where the count now stands.
    if (!w && lenient)
    {
      if (const std::optional<bool> b = n->value_exact<bool>())
        *v.whole = *b ? 1 : 0;
      else
        optional_warning(k, name, "a whole number", key.fallback);
    }
    else
      k.read(*v.whole, in_range(k, key, *n, k.whole(name)));
    break;
  }
  case settings_kind_boolean:
    if (lenient && !n->value_exact<bool>())
      optional_warning(k, name, "true or false", key.fallback);
    else
      k.read(*v.boolean, k.boolean(name));
    break;
  case settings_kind_path:
    k.read(*v.path, k.path(n, name));
    break;
  case settings_kind_program:
    if (const std::optional<std::string> program = k.text(n, name, "a program name or path in quotes"))
      *v.path = session_resolve_program(k.rs.file, *program);
    break;
  case settings_kind_text:
    k.read(*v.text, k.text(n, name, "text in quotes"));
    break;
  case settings_kind_choice:
  {
    const std::optional<std::string> text = n->value_exact<std::string>();
    int chosen = -1;
    for (int c = 0; text && key.choice_name(c); ++c)
      if (*key.choice_name(c) && *text == key.choice_name(c))
        chosen = c;
    if (chosen >= 0)
      v.set_choice(chosen);
    else if (lenient)
      optional_warning(k, name, choice_names(key, true), key.fallback);
    else if (text && key.noun)
      k.refused(name, settings_quoted(*text) + " is no " + key.noun + "; expected " + choice_names(key, false));
    else
      k.wrong(name, *n, choice_names(key, true));
    break;
  }
  case settings_kind_vector:
    // A component that is no number is 0, with a warning.
    if (const toml::array *a = n->as_array())
      for (size_t i = 0; i < 3; ++i)
      {
        const toml::node *c = a->get(i);
        const std::optional<double> d = c ? number_of(*c) : std::optional<double>(0.0);
        if (!d)
          k.warn(name, *c, "expected a number as element " + std::to_string(i + 1) + ", found " + found(*c) + "; 0 used");
        v.number[i] = d.value_or(0.0);
      }
    else
      k.warn(name, *n, "expected an array of three numbers, found " + found(*n) + "; 0 used");
    break;
  case settings_kind_names:
  {
    const toml::array *names = n->as_array();
    if (!names)
    {
      k.wrong(name, *n, "an array of channel names");
      break;
    }
    for (size_t i = 0; i < names->size(); ++i)
      if (!(*names)[i].is_string())
      {
        k.rs.fail((*names)[i].source(), k.subject(name) + ": expected channel names in quotes, found " +
                                          found((*names)[i]) + " as element " + std::to_string(i + 1));
        return;
      }
    std::set<std::string> wanted;
    for (const toml::node &element : *names)
    {
      const std::string channel = *element.value_exact<std::string>();
      bool known = false;
      for (const char *c : input_known_channels)
        known |= channel == c;
      if (!known)
        k.warn(name, element, "no channel is called " + settings_quoted(channel) +
                                "; the channels are R, G, B, N, NF, T, DEX and DEY");
      wanted.insert(channel);
    }
    *v.names = wanted;
    break;
  }
  case settings_kind_waypoints:
    break; // read_timeline
  case settings_kind_tracks:
    break; // read_tracks
  case settings_kind_params:
    read_params(k.rs, *n, *v.params);
    break;
  }
}

// Whether the audio part gave the video a length of its own.
bool read_audio(read_state &rs, const toml::table &t, session_settings &s)
{
  const keys k{ rs, t, "audio" };
  k.unknown_rows();
  // Without a type, a path is a soundtrack and anything else silence.
  s.audio.sound = t.get("path") && !t.get("type") ? settings_sound_soundtrack : settings_sound_silence;
  for (const settings_key &key : settings_keys())
  {
    if (std::strcmp(key.table, "audio") != 0)
      continue;
    // The duration is the silence's, the path the soundtrack's.
    if ((key.flags & settings_by_source) && !key.written(s))
      continue;
    read_key(k, key, s);
    // A source that cannot be named opens nothing.
    const toml::node *type = t.get("type");
    if (key.kind == settings_kind_choice && type &&
        !(type->value_exact<std::string>() == std::optional<std::string>("silence") ||
          type->value_exact<std::string>() == std::optional<std::string>("soundtrack")))
      s.audio.sound = settings_sound_none;
  }
  return s.audio.sound == settings_sound_soundtrack || (s.audio.sound == settings_sound_silence && t.get("duration"));
}

void read_table(read_state &rs, const toml::table &t, const char *table, session_settings &s)
{
  const keys k{ rs, t, table };
  k.unknown_rows();
  for (const settings_key &key : settings_keys())
  {
    if (std::strcmp(key.table, table) != 0)
      continue;
    // Each mode reads its own keys; those of the other are ignored.
    if (((key.flags & settings_simple_only) && s.output.advanced) ||
        ((key.flags & settings_advanced_only) && !s.output.advanced))
      continue;
    read_key(k, key, s);
  }
  // Once every key of the table is read: those it leaves out may follow them.
  for (const settings_key &key : settings_keys())
    if (key.left_out && std::strcmp(key.table, table) == 0 &&
        (!t.get(key.name) || ((key.flags & settings_simple_only) && s.output.advanced) ||
         ((key.flags & settings_advanced_only) && !s.output.advanced)))
      key.left_out(s);
}

// All or nothing: the waypoints form a valid timeline, or the record gets
// the two waypoints of a reset timeline. Whether the file gave waypoints.
bool read_timeline(read_state &rs, const toml::table &t, std::vector<timestep> &waypoints)
{
  const keys k{ rs, t, "timeline" };
  k.unknown_rows();
  const std::string expected = "an array of waypoint tables";
  const toml::node *list = k.get("timeline");
  if (!list)
    return false;
  const toml::array *steps = list->as_array();
  // Every waypoint so far had its keys, of the right types; after one that
  // did not, the rest are still checked but none is taken.
  bool typed = steps != nullptr;
  std::vector<timestep> read;
  if (!steps)
    k.wrong("timeline", *list, expected);
  else if (steps->empty())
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
      rs.fail(node.source(), "[timeline] " + item + ": expected a table, found " + found(node));
      typed = false;
      continue;
    }
    const keys w{ rs, *step, "timeline", item };
    w.unknown({ "t", "Z", "interpolation" });
    const std::optional<double> fraction = w.number(w.need("t", "a number"), "t");
    const std::optional<double> phase = w.number(w.need("Z", "a number"), "Z");
    // A waypoint that names no interpolation is Linear.
    const toml::node *interpolation = w.get("interpolation");
    const std::optional<std::string> name =
      interpolation ? w.text(interpolation, "interpolation", "\"Step\", \"Linear\" or \"Cubic\"")
                    : std::optional<std::string>(interpolation_mode_string[interpolation_linear]);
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
    // A depth the timeline would refuse fails the part.
    else if (std::fabs(*phase) > timeline_depth_limit)
    {
      w.refused("Z", found(*step->get("Z")) + " is deeper than the " + settings_number_text(timeline_depth_limit) +
                       " keyframes a depth may lie from 0");
      typed = false;
    }
    else
    {
      // In the timeline's order: by position, equal ones as they come.
      const timestep ts{ *fraction, *phase, interpolation_mode(mode) };
      read.insert(std::upper_bound(read.begin(), read.end(), ts,
                                   [](const timestep &a, const timestep &b) { return a.fraction < b.fraction; }),
                  ts);
    }
  }
  if (typed && !(read.size() >= 2 && read.front().fraction == 0.0 && read.back().fraction == 1.0))
  {
    const std::string first = !read.empty() ? settings_number_text(read.front().fraction) : "";
    const std::string last = !read.empty() ? settings_number_text(read.back().fraction) : "";
    k.refused("timeline", "expected waypoints from t = 0 to t = 1, found " +
                            (read.empty()       ? std::string("none that can be used")
                             : read.size() == 1 ? "only one, at t = " + first
                                                : "them from t = " + first + " to t = " + last));
    typed = false;
  }
  if (!typed)
  {
    rs.ok = false;
    read = { { 0.0, 0.0, interpolation_cubic }, { 1.0, 0.0, interpolation_cubic } };
  }
  waypoints = read;
  return true;
}

// A waypoint's value or a parameter's: a number, or an array of numbers
// (one a component). A NaN or an infinity is refused by name, as is
// anything else; nothing when refused.
std::optional<std::vector<double>> read_numbers(const keys &k, const char *key, const toml::node &n)
{
  std::vector<double> values;
  if (const toml::array *a = n.as_array())
  {
    if (a->empty())
    {
      k.refused(key, "expected one or more numbers, found an empty array");
      return std::nullopt;
    }
    for (size_t i = 0; i < a->size(); ++i)
    {
      const std::optional<double> d = number_of((*a)[i]);
      if (!d)
      {
        k.rs.fail((*a)[i].source(), k.subject(key) + ": expected a number as element " + std::to_string(i + 1) +
                                      ", found " + found((*a)[i]));
        return std::nullopt;
      }
      values.push_back(*d);
    }
  }
  else if (const std::optional<double> d = number_of(n))
    values.push_back(*d);
  else
  {
    k.wrong(key, n, "a number or an array of numbers");
    return std::nullopt;
  }
  for (double v : values)
    if (!std::isfinite(v))
    {
      k.rs.fail(n.source(), k.subject(key) + ": " + settings_number_text(v) + " was refused: it must be a finite number");
      return std::nullopt;
    }
  return values;
}

// [colour.params]: each parameter's value, in the colour part. Whether the
// colouring declares them is known once it is built: the apply step tells.
void read_params(read_state &rs, const toml::node &n, std::map<std::string, std::vector<double>> &params)
{
  const toml::table *t = n.as_table();
  if (!t)
  {
    rs.fail(n.source(), "[colour] key params: expected a table of parameter values, found " + found(n));
    return;
  }
  const keys k{ rs, *t, "colour.params" };
  for (const auto &[key, value] : *t)
  {
    const std::string name(key.str());
    rs.place("colour.params." + name, value, found(value));
    if (const std::optional<std::vector<double>> values = read_numbers(k, name.c_str(), value))
      params[name] = *values;
  }
}

// [tracks]: one key per value that moves. A track of a value this program
// does not know is kept, with a warning at its line, so that the next save
// still holds it; one whose waypoints cannot be read fails the reading.
void read_tracks(read_state &rs, const toml::table &t, std::vector<track> &tracks)
{
  // The parser keeps a table's keys by name: back into the file's order.
  std::vector<std::pair<const toml::key *, const toml::node *>> entries;
  for (const auto &[key, value] : t)
    entries.push_back({ &key, &value });
  std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b)
                   { return a.first->source().begin < b.first->source().begin; });
  for (const auto &[key_entry, value_entry] : entries)
  {
    const toml::key &key = *key_entry;
    const toml::node &value = *value_entry;
    const std::string name(key.str());
    rs.place("tracks." + name, value, "");
    const keys k{ rs, t, "tracks" };
    const bool view = track_is_view_key(name);
    if (!view && !track_is_param_key(name))
      rs.say(key.source(), "[tracks] " + settings_quoted(name) +
                             " drives no value this program knows (angle, yaw, pitch, roll or \"param.NAME\"); "
                             "kept for the next save");
    const toml::array *points = value.as_array();
    if (!points)
    {
      k.wrong(name.c_str(), value, "an array of waypoint tables");
      continue;
    }
    if (points->empty())
    {
      k.refused(name.c_str(), "expected waypoints, found an empty array");
      continue;
    }
    track tr{ name, {} };
    bool typed = true;
    for (size_t i = 0; i < points->size(); ++i)
    {
      const toml::node &node = (*points)[i];
      const std::string item = "waypoint " + std::to_string(i + 1);
      const toml::table *point = node.as_table();
      if (!point)
      {
        rs.fail(node.source(), "[tracks] " + name + ", " + item + ": expected a table, found " + found(node));
        typed = false;
        continue;
      }
      const keys w{ rs, *point, "tracks", name + ", " + item };
      w.unknown({ "t", "value", "interpolation" });
      const std::optional<double> fraction = w.number(w.need("t", "a number"), "t");
      const toml::node *given = w.need("value", "a number or an array of numbers");
      const std::optional<std::vector<double>> values = given ? read_numbers(w, "value", *given) : std::nullopt;
      const toml::node *interpolation = w.get("interpolation");
      const std::optional<std::string> mode_name =
        interpolation ? w.text(interpolation, "interpolation", "\"Step\", \"Linear\" or \"Cubic\"")
                      : std::optional<std::string>(interpolation_mode_string[interpolation_linear]);
      if (!(fraction && values && mode_name))
      {
        typed = false;
        continue;
      }
      int mode = -1;
      for (int m = interpolation_step; m <= interpolation_cubic; ++m)
        if (*mode_name == interpolation_mode_string[m])
          mode = m;
      if (mode < 0)
        w.refused("interpolation", "expected \"Step\", \"Linear\" or \"Cubic\", found " + found(*interpolation));
      else if (!(0 <= *fraction && *fraction <= 1))
        w.refused("t", "expected a number from 0 to 1, found " + found(*point->get("t")));
      else if (view && values->size() != 1)
        w.refused("value", "expected a number, found an array: " + name + " is one number");
      else if (!tr.points.empty() && values->size() != tr.points.front().value.size())
        w.refused("value", "expected " + std::to_string(tr.points.front().value.size()) +
                             " numbers as the track's first waypoint has, found " + std::to_string(values->size()));
      else
      {
        track_insert(tr, { *fraction, *values, interpolation_mode(mode) });
        continue;
      }
      typed = false;
    }
    if (typed)
      tracks.push_back(std::move(tr));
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

} // namespace

session_parse_result session_parse_file(const fs::path &file, session_settings &s, session_places *places)
{
  std::string text, failure;
  if (!read_text(file, text, failure))
  {
    s = session_settings();
    report(REPORT_SESSION, REPORT_ERROR, "%s: parse error: %s", file.string().c_str(), failure.c_str());
    return session_unreadable;
  }
  return session_parse(text, file, s, places);
}

session_parse_result session_parse(const std::string &text, const fs::path &file, session_settings &s,
                                   session_places *places, std::string *lines)
{
  s = session_settings();
  if (places)
    *places = session_places{ file, {} };
  read_state rs{ file, places, lines };
  std::string deep;
  if (const int line = toml_depth_problem(text, deep))
  {
    tell(lines, REPORT_ERROR,
         file.string() + ":" + std::to_string(line) + ": parse error: " + deep + ", deeper than a session goes");
    return session_unreadable;
  }
  toml::table doc;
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
    tell(lines, REPORT_ERROR, where + ": parse error: " + std::string(e.description()));
    return session_unreadable;
  }
  for (const auto &[key, value] : doc)
  {
    const std::string name(key.str());
    if (std::none_of(settings_tables().begin(), settings_tables().end(),
                     [&](const char *table) { return name == table; }))
      rs.say(key.source(), (value.is_table() ? "unknown table [" + name + "]" : "unknown key " + name) + ", ignored");
  }
  // Each part only when its table is there; a table that is something else
  // fails the reading but does not stop the others.
  auto part = [&](const char *name, bool needed, auto read)
  {
    const toml::node *n = doc.get(name);
    if (!n)
    {
      if (needed)
        rs.fail(toml::source_region{}, std::string("table [") + name + "] is missing");
    }
    else if (!n->is_table())
      rs.fail(n->source(), std::string("key ") + name + ": expected a table, found " + found(*n));
    else
    {
      rs.place(name, *n, "");
      read(*n->as_table());
    }
  };
  bool has_length = false, has_timeline = false;
  part("audio", false, [&](const toml::table &t) { has_length = read_audio(rs, t, s); });
  part("input", true, [&](const toml::table &t) { read_table(rs, t, "input", s); });
  part("colour", true, [&](const toml::table &t) { read_table(rs, t, "colour", s); });
  part("timeline", false, [&](const toml::table &t) { has_timeline = read_timeline(rs, t, s.waypoints); });
  part("tracks", false, [&](const toml::table &t) { read_tracks(rs, t, s.tracks); });
  part("output", false, [&](const toml::table &t) { read_table(rs, t, "output", s); });
  // The video needs a length, and a zoom that knows where to go: one gives
  // the other its default.
  if (!has_length && !has_timeline)
    rs.fail(toml::source_region{}, "no [timeline] and no [audio] duration: a session needs at least one of them");
  return rs.ok ? session_parsed : session_parse_faults;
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

std::string pelmora_source(const std::filesystem::path &file)
{
  std::string reason;
  // "x": created exclusively, so an archive already there is never touched.
  errno = 0;
  std::FILE *f = std::fopen(file.string().c_str(), "wbx");
  if (!f)
    reason = std::strerror(errno ? errno : EIO);
  else
  {
    const size_t bytes = size_t(pelmora_source_archive_end - pelmora_source_archive_begin);
    errno = 0;
    const bool written = std::fwrite(pelmora_source_archive_begin, 1, bytes, f) == bytes;
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!(written && closed))
    {
      reason = std::strerror(write_errno ? write_errno : errno ? errno : EIO);
      // The file is ours and incomplete: leave nothing that looks like an archive.
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  }
  if (reason.empty())
    report(REPORT_PROGRAM, REPORT_INFO, "wrote the source archive %s", settings_named(file).c_str());
  else
    report(REPORT_PROGRAM, REPORT_ERROR, "cannot write the source archive %s: %s", settings_named(file).c_str(),
           reason.c_str());
  return reason;
}
