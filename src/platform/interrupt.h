// Requests to end the program from outside: SIGINT and SIGTERM (on Windows
// the console's Ctrl+C, Ctrl+Break and close events). The handler only
// records which request came; the frame loops read it and end in order. A
// second request ends the process at once, unless it came within
// interrupt_window_seconds of the first: then it is the same request (a
// program such as `timeout` signals a child and then its group).
#pragma once

constexpr double interrupt_window_seconds = 0.1;

// Installs the handlers; the requests so far are forgotten.
void interrupt_install();
// The signal number of the first request (SIGINT or SIGTERM), 0 while none
// came.
int interrupt_get_signal();
// The exit status for a request ended by that signal: 128 + its number,
// 130 for SIGINT and 143 for SIGTERM.
int interrupt_exit_status(int signal);
// The calling thread takes no requests from now on: they reach the
// threads that wait for them (process_run_attended), which hand them on
// to their children at once. Nothing on Windows, where no thread takes them.
void interrupt_hold_in_this_thread();
