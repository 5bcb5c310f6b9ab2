/*
 * Helpers for strings, sets, line reading, time and files, which keep no state between calls. The
 * file part works in two stages: regular_file_problem puts into words why a path cannot be read as
 * a plain file, and read_regular_file asks it first, then reads the contents up to a limit.
 * Failures there come back as text, not as exceptions of their own.
 */
#include "utility.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

bool starts_with(const std::string &haystack, const std::string &needle)
{
  return needle.size() <= haystack.size() && haystack.compare(0, needle.size(), needle) == 0;
}

bool ends_with(const std::string &haystack, const std::string &needle)
{
  // The size test comes first because the subtraction below would wrap around for a needle longer
  // than the haystack.
  return needle.size() <= haystack.size() &&
         haystack.compare(haystack.size() - needle.size(), needle.size(), needle) == 0;
}

bool contains(const std::set<std::string> &set, const std::string &needle)
{
  return set.find(needle) != set.end();
}

std::set<std::string> intersection(const std::set<std::string> &s1, const std::set<std::string> &s2)
{
  std::set<std::string> result;
  for (const auto &s : s1)
    if (contains(s2, s))
      result.insert(s);
  return result;
}

// Ends a line at LF, CR LF or a lone CR, and leaves the ending out of line.
std::istream &getline(std::istream &stream, std::string &line)
{
  line.clear();
  // A sentry skips nothing (noskipws) but sets the stream state correctly.
  std::istream::sentry sentry(stream, true);
  if (!sentry)
    return stream;
  std::streambuf *buffer = stream.rdbuf();
  for (;;)
  {
    const int c = buffer->sbumpc();
    switch (c)
    {
    case '\n':
      return stream;
    case '\r':
      // Peeks before consuming, so "a\r\nb" gives two lines and not an empty one between them.
      if (buffer->sgetc() == '\n')
        buffer->sbumpc();
      return stream;
    case std::streambuf::traits_type::eof():
      // An unterminated last line sets eofbit alone, so a loop on the stream still handles it; the
      // next call then fails. "a\nb" and "a\nb\n" both give two lines.
      if (line.empty())
        stream.setstate(std::ios::failbit | std::ios::eofbit);
      else
        stream.setstate(std::ios::eofbit);
      return stream;
    default:
      line += char(c);
    }
  }
}

double clock_seconds()
{
  using namespace std::chrono;
  // A steady clock does not jump when the system time is set. Its starting point is arbitrary, so
  // use differences between two calls.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string regular_file_problem(const std::filesystem::path &file)
{
  const std::string name = "'" + file.string() + "'";
  if (file.empty())
    return "no file named";
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);
  // In the words the session's refusals use for the same causes.
  if (ec.value() == ELOOP)
    return name + " is a loop of symbolic links";
  // Tested before the general error below, since a missing file may set ec as well.
  if (status.type() == std::filesystem::file_type::not_found)
    return "no file " + name;
  if (ec)
    return name + ": " + ec.message();
  if (std::filesystem::is_directory(status))
    return name + " is a folder, not a file";
  if (!std::filesystem::is_regular_file(status))
    return name + " is not a regular file";
  // Empty means no problem, which is what read_regular_file tests for.
  return "";
}

bool read_regular_file(const std::filesystem::path &file, std::size_t limit, std::string &text, std::string &error)
{
  text.clear();
  error = regular_file_problem(file);
  if (!error.empty())
    return false;
  const std::string name = "'" + file.string() + "'";
  std::ifstream in(file, std::ios::binary);
  if (!in)
  {
    error = name + " cannot be opened: " + std::strerror(errno);
    return false;
  }
  // Read up to one byte past the limit: the size on record may be wrong
  // (files of /proc say 0) or grow while it is read.
  char block[65536];
  // With a limit of 10 at most 11 bytes are read: 10 pass, and an 11th proves the file too large
  // without reading the rest.
  while (in && text.size() <= limit)
  {
    const std::size_t want = std::min(sizeof(block), limit + 1 - text.size());
    in.read(block, std::streamsize(want));
    text.append(block, std::size_t(in.gcount()));
  }
  // The short read at the end of the file sets failbit and eofbit, not badbit, so it is no error
  // here.
  if (in.bad())
  {
    text.clear();
    error = name + " cannot be read";
    return false;
  }
  if (text.size() > limit)
  {
    text.clear();
    // Whole mebibytes are shown as such: 2097152 reads "2 MiB", while 1500000 reads "1500000
    // bytes".
    const bool mib = limit >= (std::size_t(1) << 20) && limit % (std::size_t(1) << 20) == 0;
    error = name + " is larger than " + (mib ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes");
    return false;
  }
  return true;
}
