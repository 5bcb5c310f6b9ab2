// A program run with this process's standard streams on Windows.
// Implemented: a spawn that waits, each argument quoted for the child's
// command line. Issues: the child's messages are not timed, so no silence
// ends it; a request to end reaches it through the console, not from here;
// nothing ends it with its starter.
#include "process.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

extern "C" {
intptr_t __cdecl _spawnvp(int mode, const char *file, const char *const *argv);
}
#ifndef _P_WAIT
#define _P_WAIT 0
#endif

process_ending process_run_attended(const std::vector<std::string> &command_line, double, bool, std::string &error)
{
  process_ending e;
  if (command_line.empty() || command_line[0].empty())
  {
    error = "no program named";
    return e;
  }
  std::vector<std::string> quoted;
  for (const std::string &a : command_line)
    quoted.push_back(process_quote_argument(a));
  std::vector<const char *> argv;
  for (const std::string &a : quoted)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const intptr_t status = _spawnvp(_P_WAIT, command_line[0].c_str(), argv.data());
  if (status == -1)
  {
    error = std::strerror(errno);
    return e;
  }
  e.started = true;
  e.status = int(status);
  return e;
}
