// This process and its machine on Windows.
// Issues: the processor time is this process's alone (Windows keeps no
// sum of the children waited for); the broken-pipe signal does not exist.
#include "process.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace fs = std::filesystem;

std::string process_find_program(const std::string &name)
{
  if (name.empty())
    return "";
  std::error_code ec;
  // Either slash makes the name a path: it is checked as given, with no ".exe" tried and no
  // search.
  if (name.find_first_of("/\\") != std::string::npos)
    return fs::is_regular_file(name, ec) ? name : "";
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ';'))
    for (const char *ending : { "", ".exe" })
    {
      // Both spellings are tried in one folder before the next: "tool" finds "tool", else
      // "tool.exe", in the first folder that has either.
      const fs::path candidate = fs::path(dir.empty() ? "." : dir) / (name + ending);
      if (fs::is_regular_file(candidate, ec))
        return candidate.string();
    }
  return "";
}

long process_self_id() { return long(GetCurrentProcessId()); }

std::string process_host_name()
{
  char host[MAX_COMPUTERNAME_LENGTH + 1] = "";
  // Goes in as the buffer's capacity, the closing zero included.
  DWORD size = sizeof(host);
  return GetComputerNameA(host, &size) ? std::string(host) : std::string();
}

double process_processor_seconds()
{
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    return 0;
  // A FILETIME counts steps of 100 ns in two 32-bit halves, so 10,000,000 steps make 1 second. The
  // high half is widened before the shift, which would not fit in 32 bits.
  auto seconds = [](const FILETIME &t) {
    return double((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
  };
  return seconds(kernel) + seconds(user);
}

void process_environment_default(const std::string &name, const std::string &value)
{
  // _putenv_s overwrites, so the test is what lets an existing value stand.
  if (!std::getenv(name.c_str()))
    _putenv_s(name.c_str(), value.c_str());
}

void process_ignore_broken_pipe() {}

std::string process_signal_name(int signal) { return "signal " + std::to_string(signal); }
