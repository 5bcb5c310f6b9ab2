// The running program's file on POSIX systems.
// Implemented: Linux's /proc/self/exe, whose link names the file with every
// link on the way resolved.
// Issues: other systems say nothing, and the install's files are then
// found by the callers' fixed fallbacks only.
#include "program_files.h"

#include <system_error>

std::filesystem::path program_file()
{
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}
