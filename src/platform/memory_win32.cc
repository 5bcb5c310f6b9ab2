// The machine's memory on Windows.
// Implemented: GlobalMemoryStatusEx's total physical memory; the processors
// of the process's affinity mask.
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

int processors_available()
{
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process)
  {
    int count = 0;
    for (; process; process &= process - 1)
      ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? int(info.dwNumberOfProcessors) : 1;
}
