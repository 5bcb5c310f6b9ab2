// Quoting of one argument for a Windows command line. Portable, so that it
// is tested everywhere; only process_win32.cc uses it.

#include "process.h"

std::string process_quote_argument(const std::string &argument)
{
  const bool enclose = argument.find_first_of(" \t") != std::string::npos;
  std::string quoted;
  if (enclose)
    quoted += '"';
  // Backslashes are literal unless a double quote follows them; then each
  // one must be doubled, so runs of them are counted before they are copied.
  size_t backslashes = 0;
  for (const char c : argument)
  {
    if (c == '\\')
    {
      backslashes += 1;
      continue;
    }
    if (c == '"')
    {
      quoted.append(2 * backslashes + 1, '\\');
      quoted += '"';
    }
    else
    {
      quoted.append(backslashes, '\\');
      quoted += c;
    }
    backslashes = 0;
  }
  // Before the closing quote the trailing run is doubled, or it would escape
  // that quote.
  quoted.append(enclose ? 2 * backslashes : backslashes, '\\');
  if (enclose)
    quoted += '"';
  return quoted;
}
