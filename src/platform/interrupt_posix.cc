// Requests to end the program on POSIX systems.
// Implemented: SIGINT and SIGTERM through sigaction; the first sets a flag,
// a second one ends the process with _exit, which is safe in a handler.
// Issues: the flag is the one state at file scope: a handler has nothing
// else to reach.
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

namespace
{

volatile sig_atomic_t requested = 0;

void handler(int signal)
{
  if (requested != 0)
    _exit(interrupt_exit_status(signal));
  requested = signal;
}

} // namespace

void interrupt_install()
{
  requested = 0;
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Restarted, so that the reads and waits of other threads do not fail
  // because of a request they have nothing to do with.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int interrupt_get_signal() { return requested; }

int interrupt_exit_status(int signal) { return 128 + signal; }
