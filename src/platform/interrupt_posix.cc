// Requests to end the program on POSIX systems.
// Implemented: SIGINT and SIGTERM through sigaction; the first sets a flag,
// a second one ends the process with _exit, which is safe in a handler.
// Requests within interrupt_window_seconds of the first are that same
// request: `timeout` signals the program and then its whole group, and
// both come at once.
// Issues: the flag and the time of the first request are the one state at
// file scope: a handler has nothing else to reach.
#include "interrupt.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace
{

// Read by every thread that waits, so an atomic rather than a volatile
// sig_atomic_t, which is safe only for the thread the handler interrupts;
// being free of locks, it is safe in the handler too.
std::atomic<int> requested{ 0 };
static_assert(std::atomic<int>::is_always_lock_free, "the handler's flag must take no lock");
timespec first_request{}; // written before requested is set, and read only by the handler

double seconds_between(const timespec &a, const timespec &b)
{
  return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9;
}

void handler(int signal)
{
  // The interrupted code may be about to read errno.
  const int saved_errno = errno;
  // clock_gettime is safe in a handler.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (requested != 0)
  {
    if (seconds_between(first_request, now) >= interrupt_window_seconds)
      _exit(interrupt_exit_status(signal));
    errno = saved_errno;
    return;
  }
  first_request = now;
  requested = signal;
  errno = saved_errno;
}

} // namespace

void interrupt_install()
{
  requested = 0;
  struct sigaction action = {};
  action.sa_handler = handler;
  // Each handler runs with both requests held back, so that one never
  // interrupts the other.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // Restarted, so that the reads and waits of other threads do not fail
  // because of a request they have nothing to do with.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int interrupt_get_signal() { return requested; }

int interrupt_exit_status(int signal) { return 128 + signal; }

void interrupt_hold_in_this_thread()
{
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGINT);
  sigaddset(&requests, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &requests, nullptr);
}
