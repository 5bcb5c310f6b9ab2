// The running program's file on Windows.
// Implemented: GetModuleFileNameW of the program's own module, with a
// buffer grown until the whole path fits.
#include "program_files.h"

#include <windows.h>

#include <vector>

std::filesystem::path program_file()
{
  std::vector<wchar_t> name(MAX_PATH);
  for (;;)
  {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
    if (length == 0)
      return {};
    if (length < name.size())
      return std::filesystem::path(std::wstring(name.data(), length));
    name.resize(name.size() * 2);
  }
}
