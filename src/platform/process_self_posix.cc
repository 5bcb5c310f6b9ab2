// This process and its machine on POSIX systems.
#include "process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Asks for a regular file first, because a folder can carry the execute bit too. With the error
// code overload a missing file is a plain false, not an exception.
bool executable(const fs::path &file)
{
  std::error_code ec;
  return fs::is_regular_file(file, ec) && access(file.c_str(), X_OK) == 0;
}

} // namespace

std::string process_find_program(const std::string &name)
{
  if (name.empty())
    return "";
  // A name with a slash is a path already, so PATH is not searched for it.
  if (name.find('/') != std::string::npos)
    return executable(name) ? name : "";
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
  {
    // An empty entry, as in the middle of "/bin::/usr/bin", stands for the current folder.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (executable(candidate))
      return candidate.string();
  }
  return "";
}

long process_self_id() { return long(getpid()); }

std::string process_host_name()
{
  // One byte less is offered than the zeroed array holds, so a name cut short still ends in a
  // zero.
  char host[256] = "";
  if (gethostname(host, sizeof(host) - 1) != 0)
    return "";
  return host;
}

double process_processor_seconds()
{
  double seconds = 0;
  // The second sum covers children that have ended and been waited for.
  for (const int who : { RUSAGE_SELF, RUSAGE_CHILDREN })
  {
    rusage usage{};
    getrusage(who, &usage);
    seconds += double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 +
               double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
  }
  return seconds;
}

void process_environment_default(const std::string &name, const std::string &value)
{
  // The final 0 keeps a value that is already set.
  setenv(name.c_str(), value.c_str(), 0);
}

void process_ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

std::string process_signal_name(int signal)
{
  const char *name = strsignal(signal);
  return name ? name : "signal " + std::to_string(signal);
}
