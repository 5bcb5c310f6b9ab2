// Small string and stream helpers.
#pragma once

#include <istream>
#include <set>
#include <string>

// Prefix and suffix tests; false when the needle is longer than the haystack.
bool starts_with(const std::string &haystack, const std::string &needle);
bool ends_with(const std::string &haystack, const std::string &needle);

bool contains(const std::set<std::string> &set, const std::string &needle);
std::set<std::string> intersection(const std::set<std::string> &s1, const std::set<std::string> &s2);

// A newly allocated copy (free with free()), or nullptr when memory runs out.
char *mystrdup(const char *s);

// Reads one line ended by LF, CR or CR LF; the end is consumed, not stored.
// A last line without an end is still returned; the stream signals end of
// file only when no character was read.
std::istream &getline(std::istream &stream, std::string &line);

// Seconds on a steady clock, from an arbitrary start.
double clock_seconds();
