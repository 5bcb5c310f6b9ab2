// The machine's memory on Windows.
// Implemented: GlobalMemoryStatusEx's total physical memory.
#include "memory.h"

#include <windows.h>

std::int64_t memory_physical_bytes()
{
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status))
    return 0;
  return std::int64_t(status.ullTotalPhys);
}
