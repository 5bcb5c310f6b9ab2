// The facts of a file on Windows: its size, last write and change times
// and file index, by handle. Issues: the change time is the last write's.
#include "file_facts.h"

#include <cstdint>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

std::string file_facts_of(const std::filesystem::path &file)
{
  const HANDLE h = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return "";
  BY_HANDLE_FILE_INFORMATION info {};
  const bool ok = GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(h);
  if (!ok)
    return "";
  auto join = [](DWORD high, DWORD low) { return (std::uint64_t(high) << 32) | low; };
  const std::string written = std::to_string(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  return std::to_string(join(info.nFileSizeHigh, info.nFileSizeLow)) + " " + written + " " + written + " " +
         std::to_string(join(info.nFileIndexHigh, info.nFileIndexLow));
}
