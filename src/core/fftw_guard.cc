#include "fftw_guard.h"

#include <fftw3.h>

#include <mutex>

void fftw_guard_install()
{
  // Once a process: the planners it guards are the process's.
  static std::once_flag installed;
  std::call_once(installed,
                 []
                 {
                   fftw_make_planner_thread_safe();
                   fftwf_make_planner_thread_safe();
                 });
}
