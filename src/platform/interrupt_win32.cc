// Requests to end the program on Windows.
// Implemented: the console's Ctrl+C (as SIGINT) and Ctrl+Break and close
// events (as SIGTERM) through SetConsoleCtrlHandler; a second one ends the
// process with the status of its signal.
// Issues: the flag is the one state at file scope: a handler has nothing
// else to reach.
#include "interrupt.h"

#include <windows.h>

#include <csignal>

namespace
{

volatile LONG requested = 0;

BOOL WINAPI handler(DWORD event)
{
  const LONG signal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  if (InterlockedCompareExchange(&requested, signal, 0) != 0)
    ExitProcess(UINT(interrupt_exit_status(int(signal))));
  return TRUE;
}

} // namespace

void interrupt_install()
{
  InterlockedExchange(&requested, 0);
  SetConsoleCtrlHandler(handler, TRUE);
}

int interrupt_get_signal() { return int(requested); }

int interrupt_exit_status(int signal) { return 128 + signal; }

void interrupt_hold_in_this_thread() {}
