// The machine's memory on POSIX systems.
// Implemented: sysconf's count of physical pages times the page size; the
// processors of sched_getaffinity where there is one, else those online.
#include "memory.h"

#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

std::int64_t memory_physical_bytes()
{
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0)
    return 0;
  return std::int64_t(pages) * std::int64_t(page_size);
}

int processors_available()
{
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
  {
    const int count = CPU_COUNT(&set);
    if (count > 0)
      return count;
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? int(online) : 1;
}
