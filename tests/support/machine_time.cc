/*
 * Reads processor time from the kernel's running totals, so a benchmark takes the difference of
 * two calls.
 */
#include "machine_time.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

double cpu_seconds()
{
  double total = 0;
  for (int who : { RUSAGE_SELF, RUSAGE_CHILDREN })
  {
    rusage u;
    getrusage(who, &u);
    total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  }
  return total;
}

double stolen_seconds()
{
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double field[8] = {};
  if (!(stat >> cpu) || cpu != "cpu")
    return 0;
  for (double &f : field)
    stat >> f;
  // The eighth figure on the "cpu" line is steal time, in clock ticks: 250 ticks at 100 a second
  // are 2.5 s.
  return field[7] / double(sysconf(_SC_CLK_TCK));
}
