// The machine's memory on POSIX systems.
// Implemented: sysconf's count of physical pages times the page size.
#include "memory.h"

#include <unistd.h>

std::int64_t memory_physical_bytes()
{
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0)
    return 0;
  return std::int64_t(pages) * std::int64_t(page_size);
}
