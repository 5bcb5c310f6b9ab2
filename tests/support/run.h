// Runs a program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct run_result
{
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

// argv[0] is the program; env entries ("NAME=value") are added to the
// child's environment, and an entry without "=" ("DISPLAY") removes that
// variable from it; dir is its working directory when not empty.
run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                       const std::string &dir = "", double timeout_seconds = 120);

// The lines of a program's output, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

// A program left running while the caller acts on it, its standard output
// thrown away and its standard error collected.
struct running_program
{
  int pid = -1;
  int err_fd = -1;
  std::string err; // standard error so far
};

// Starts a program as run_program does; pid stays -1 when it cannot start.
running_program spawn_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                              const std::string &dir = "");
// Collects standard error until done(err) holds (true) or the program
// closes it or the seconds pass (false).
bool read_stderr_until(running_program &p, bool (*done)(const std::string &err), double timeout_seconds);
// Collects what the program has written to standard error so far, without
// waiting for more; p.err.
const std::string &read_stderr_now(running_program &p);
// Collects standard error until text appears at or after from; where the
// line that holds it ends (or the end of what was read), or npos when the
// program closed it or the seconds passed first.
size_t read_stderr_until_text(running_program &p, const std::string &text, size_t from, double timeout_seconds);
// Collects the rest of standard error and waits for the end: the exit
// status, 128 + the signal's number when a signal ended it, or -1 when it
// was still running after the seconds and had to be killed.
int wait_program(running_program &p, double timeout_seconds);
