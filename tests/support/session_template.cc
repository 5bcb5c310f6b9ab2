/*
 * Builds the text of a session file from a built-in set of tables. session_template_text makes the
 * tables afresh, runs the changes over them in order and prints what remains, so no change
 * outlasts a call. Since each change works on what the earlier ones left, the order of a list
 * matters. A change that fits no table is reported as a test failure and passed over, while the
 * others still apply.
 */
#include "session_template.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "scratch_dir.h"

namespace
{

struct table_lines
{
  std::string name;   // "audio", "timeline.0"
  std::string header; // "[audio]", "[[timeline.timeline]]"
  // An empty value marks a removed key, whose place stays in the list but is not printed.
  std::vector<std::pair<std::string, std::string>> keys;
  std::string whole; // the table's text as a test gave it
  bool given_whole = false;
};

std::vector<table_lines> template_tables()
{
  const std::string passthrough = std::string(PELMORA_SOURCE_DIR) + "/presets/rgb-passthrough.glsl";
  return {
    { "audio",
      "[audio]",
      { { "type", "'silence'" },
        { "duration", "2.0" },
        { "time", "0.0" },
        { "speed", "1.0" },
        { "volume", "1.0" },
        { "mute", "true" },
        { "loop", "false" },
        { "playing", "false" } },
      "",
      false },
    { "input",
      "[input]",
      { { "input", "'strips'" },
        { "vram_override", "false" },
        { "channels", "['B', 'DEX', 'DEY', 'G', 'N', 'NF', 'R', 'T']" },
        { "reverse", "true" },
        { "flip", "false" },
        { "invert", "false" },
        { "layers", "8" } },
      "",
      false },
    { "colour",
      "[colour]",
      { { "colour", "'" + passthrough + "'" }, { "watch", "false" }, { "samples", "1" }, { "shutter", "0.5" } },
      "",
      false },
    { "timeline.0",
      "[[timeline.timeline]]",
      { { "t", "0.0" }, { "Z", "0.0" }, { "interpolation", "'Linear'" } },
      "",
      false },
    { "timeline.1",
      "[[timeline.timeline]]",
      { { "t", "1.0" }, { "Z", "4.0" }, { "interpolation", "'Linear'" } },
      "",
      false },
    { "output",
      "[output]",
      { { "ffmpeg", "'ffmpeg'" },
        { "width", "64" },
        { "height", "36" },
        { "fps", "25.0" },
        { "advanced", "false" },
        { "twopass", "false" },
        { "pass1", "''" },
        { "pass2", "''" },
        { "output", "'zoom.mp4'" },
        { "overwrite", "true" },
        { "video_crf", "20" },
        { "audio_kbps", "192.0" } },
      "",
      false },
  };
}

table_lines *table_named(std::vector<table_lines> &tables, const std::string &name)
{
  // The pointer looks into the vector, so it holds only while no table is added or removed.
  for (table_lines &t : tables)
    if (t.name == name)
      return &t;
  return nullptr;
}

void apply(std::vector<table_lines> &tables, const session_change &change)
{
  if (change.key.size() > 2 && change.key.front() == '[' && change.key.back() == ']')
  {
    table_lines *t = table_named(tables, change.key.substr(1, change.key.size() - 2));
    if (!t)
    {
      ADD_FAILURE() << "the session template has no table " << change.key;
      return;
    }
    t->given_whole = true;
    t->whole = change.value;
    // Closes the text with a line end, so that the next table's header starts on its own line.
    if (!t->whole.empty() && t->whole.back() != '\n')
      t->whole += '\n';
    return;
  }
  // The last dot splits the name, because table names may hold dots themselves: timeline.1.Z is
  // key Z of timeline.1.
  const size_t dot = change.key.rfind('.');
  table_lines *t = dot == std::string::npos ? nullptr : table_named(tables, change.key.substr(0, dot));
  // Once a table was given whole its keys are no longer printed, so a change to one of them is a
  // failure.
  if (!t || t->given_whole)
  {
    ADD_FAILURE() << "the session template cannot change " << change.key;
    return;
  }
  // A removed key leaves its line empty, for the next key added to fill.
  const std::string key = change.key.substr(dot + 1);
  for (auto &[name, value] : t->keys)
    if (name == key && !value.empty())
    {
      value = change.value;
      return;
    }
  // Removing a key that is not there changes nothing.
  if (change.value.empty())
    return;
  // After audio.duration is removed, audio.path lands here in its place, between type and time.
  for (auto &[name, value] : t->keys)
    if (value.empty())
    {
      name = key;
      value = change.value;
      return;
    }
  t->keys.emplace_back(key, change.value);
}

} // namespace

std::string session_template_text(const std::vector<session_change> &changes)
{
  std::vector<table_lines> tables = template_tables();
  for (const session_change &c : changes)
    apply(tables, c);
  std::string text;
  for (const table_lines &t : tables)
  {
    text += t.header + "\n";
    if (t.given_whole)
      text += t.whole;
    else
      for (const auto &[key, value] : t.keys)
        if (!value.empty())
          text += key + " = " + value + "\n";
  }
  return text;
}

std::filesystem::path write_session_template(const std::filesystem::path &file,
                                             const std::vector<session_change> &changes)
{
  write_file(file, session_template_text(changes));
  return file;
}

std::string toml_text(const std::filesystem::path &path)
{
  return "'" + path.string() + "'";
}

std::string toml_number(double value)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  std::string s = text;
  // 25 prints as 25 and becomes 25.0, so that TOML reads a float and not an integer. Text with a
  // point, an exponent, or the n of inf and nan stays as it is.
  if (s.find_first_of(".en") == std::string::npos)
    s += ".0";
  return s;
}

std::vector<session_change> soundtrack_changes(const std::filesystem::path &path)
{
  // The removal stands before the path, so that the path finds the empty place.
  return { { "audio.type", "'soundtrack'" }, { "audio.duration", "" }, { "audio.path", toml_text(path) } };
}

std::vector<session_change> changes_of_lines(const std::string &table, const std::string &text)
{
  std::vector<session_change> changes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
  {
    // Splits at the first match, so the value may hold another: in table timeline.1, Z = 4.0
    // becomes key timeline.1.Z with value 4.0.
    const size_t equals = line.find(" = ");
    if (equals == std::string::npos)
    {
      ADD_FAILURE() << "not a key line of [" << table << "]: " << line;
      continue;
    }
    changes.push_back({ table + "." + line.substr(0, equals), line.substr(equals + 3) });
  }
  return changes;
}

std::vector<session_change> operator+(std::vector<session_change> a, const std::vector<session_change> &b)
{
  // The second list follows the first, so its value wins where both set the same key.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
