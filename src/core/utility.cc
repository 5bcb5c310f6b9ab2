#include "utility.h"

#include <chrono>

#include <cstdlib>
#include <cstring>

bool starts_with(const std::string &haystack, const std::string &needle)
{
  return needle.size() <= haystack.size() && haystack.compare(0, needle.size(), needle) == 0;
}

bool ends_with(const std::string &haystack, const std::string &needle)
{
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

char *mystrdup(const char *s)
{
  const size_t bytes = std::strlen(s) + 1;
  char *copy = static_cast<char *>(std::malloc(bytes));
  if (copy)
    std::memcpy(copy, s, bytes);
  return copy;
}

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
      if (buffer->sgetc() == '\n')
        buffer->sbumpc();
      return stream;
    case std::streambuf::traits_type::eof():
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
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
