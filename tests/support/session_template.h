// One session of every key, as the program's tests write them, and the
// changes each test makes to it: a key set, added or removed, or a whole
// table written out as the test gives it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The template: two seconds of muted silence; the strips of the session's
// folder (eight channels, reversed, in eight layers) coloured by the shipped
// rgb-passthrough.glsl with one sample and a half shutter; a linear zoom
// from depth 0 to depth 4; a 64 x 36 zoom.mp4 at 25 fps in simple mode,
// overwritten, at quality 20 with 192 kb/s of sound. Its tables are
// "audio", "input", "colour", the two waypoints "timeline.0" and
// "timeline.1", and "output", in that order.
//
// A change names "table.key" and gives its value as TOML text ("4.0",
// "'Cubic'"): the key's line is replaced where it stands; an empty value
// removes it; a new key takes the place of the first key removed from its
// table before it (so a soundtrack's path stands where the silence's
// duration stood), else it is added at the table's end. A change that names
// "[table]" gives the table's whole text, its key lines as they are to be
// written ("" for a table of no keys).
struct session_change
{
  std::string key;
  std::string value;
};

std::string session_template_text(const std::vector<session_change> &changes = {});
// Writes that text to file; file.
std::filesystem::path write_session_template(const std::filesystem::path &file,
                                             const std::vector<session_change> &changes = {});

// TOML text of a value: a path or text in single quotes; a number of
// seconds, frames a second or kilobits with its decimal point ("25.0").
std::string toml_text(const std::filesystem::path &path);
std::string toml_number(double value);

// The keys of a soundtrack at path instead of the silence.
std::vector<session_change> soundtrack_changes(const std::filesystem::path &path);
// The changes that set each "key = value" line of text in the table.
std::vector<session_change> changes_of_lines(const std::string &table, const std::string &text);
// Both lists, one after the other.
std::vector<session_change> operator+(std::vector<session_change> a, const std::vector<session_change> &b);
