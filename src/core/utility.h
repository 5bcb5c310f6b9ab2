// Small string, stream and file helpers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <set>
#include <string>

// Prefix and suffix tests; false when the needle is longer than the haystack.
bool starts_with(const std::string &haystack, const std::string &needle);
bool ends_with(const std::string &haystack, const std::string &needle);

bool contains(const std::set<std::string> &set, const std::string &needle);
std::set<std::string> intersection(const std::set<std::string> &s1, const std::set<std::string> &s2);

// Reads one line ended by LF, CR or CR LF; the end is consumed, not stored.
// A last line without an end is still returned; the stream signals end of
// file only when no character was read.
std::istream &getline(std::istream &stream, std::string &line);

// Seconds on a steady clock, from an arbitrary start.
double clock_seconds();

// Why a file named by the user cannot be opened as one: "" when the path
// names a regular file (links followed); else one line naming the path,
// such as "'/dev/zero' is not a regular file". A pipe or a device is never
// opened, so that reading it can neither block nor run without end.
std::string regular_file_problem(const std::filesystem::path &file);

// The bytes of a regular file of at most limit bytes; false, with text
// empty and one line naming the file in error, when it is not a regular
// file, cannot be read or holds more.
bool read_regular_file(const std::filesystem::path &file, std::size_t limit, std::string &text, std::string &error);

// The limit of the text files a session names: colourings and palettes.
constexpr std::size_t text_file_limit = std::size_t(16) << 20;
