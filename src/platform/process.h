// Child processes with their three standard streams on pipes.
//
// One implementation per operating system behind this interface:
// process_posix.cc (pipes and posix_spawnp) and process_win32.cc (CRT pipes
// and a no-wait spawn), with process_attended_* (a program on this
// process's own streams) and process_self_* (this process and its machine);
// process_run.cc is the same on both. No shell is involved anywhere: the argument vector
// reaches the child element by element.
#pragma once

#include <cstddef>
#include <string>
#include <vector>


struct process;

// Starts command_line[0] (a path, or a bare name looked up on the search
// path) with the whole vector as its arguments; none when anything fails,
// and then error says why in the system's words.
process *process_open(const std::vector<std::string> &command_line);
process *process_open(const std::vector<std::string> &command_line, std::string &error);

// As process_open, and the child is ended (SIGKILL) when the thread that
// started it ends, however that ends, so that a child outlives no caller
// that was killed (Linux; elsewhere as process_open). Only for a child
// that its starting thread waits for.
process *process_open_tied(const std::vector<std::string> &command_line, std::string &error);

#ifndef _WIN32
#include <sys/types.h>

// How a child of process_start_child starts.
struct process_start
{
  int stderr_fd = -1;        // its standard error, -1: this process's own
  bool own_group = false;    // in a process group of its own, ended with process_end_group
  int death_signal = 0;      // sent to it when the thread that started it ends (Linux), 0: none
};
// Starts command_line[0] (a path, or a bare name looked up on the search
// path) with this process's standard input and output, the signal mask
// empty and the broken-pipe signal at its default; its process id, or -1
// with the reason in error.
pid_t process_start_child(const std::vector<std::string> &command_line, const process_start &how, std::string &error);
#endif

// Writes all of data to the child's standard input, blocking while the pipe
// is full; the count written, or negative when the child has gone or its
// input is closed.
std::ptrdiff_t process_stdin(process *proc, const void *data, size_t bytes);

// As process_stdin, but gives up once the child has taken nothing for
// idle_seconds (for ever when negative): the count written, short when the
// child stopped reading its input.
std::ptrdiff_t process_stdin_within(process *proc, const void *data, size_t bytes, double idle_seconds);

// Closes the child's standard input so that it reads end of file.
void process_stdin_eof(process *proc);

// One blocking read of at most bytes; 0 at end of file, negative on error.
std::ptrdiff_t process_stdout(process *proc, void *data, size_t bytes);
std::ptrdiff_t process_stderr(process *proc, void *data, size_t bytes);

// The result of a read that found nothing in its time.
constexpr std::ptrdiff_t process_timed_out = -2;
// As process_stdout and process_stderr, but waits at most seconds for the
// first byte (for ever when negative): process_timed_out when none came.
std::ptrdiff_t process_stdout_within(process *proc, void *data, size_t bytes, double seconds);
std::ptrdiff_t process_stderr_within(process *proc, void *data, size_t bytes, double seconds);

// Waits at most seconds (for ever when negative) for the child to end;
// true once it has. Its exit status is kept for process_close, which then
// returns at once. Not while another thread is in process_kill.
bool process_wait(process *proc, double seconds);

// As process_wait, and once the child has ended, ends at once what is left
// of its process group (the programs it started and left running), before
// the child is collected, so that the group's number is still the child's.
// On Windows, where there are no process groups, as process_wait.
bool process_wait_group(process *proc, double seconds);

// Ends a child that will not end by itself, at once, together with the
// programs it started in its process group; process_close still collects it.
void process_kill(process *proc);

// Closes every pipe, waits for the child to end and releases the handle;
// the child's exit status, or -1 when it was ended by a signal (or there
// was none). No other thread may be reading from the handle.
int process_close(process *proc);

// One argument quoted for a Windows command line, so that the child's
// C runtime splits it back into exactly this element.
std::string process_quote_argument(const std::string &argument);

// A whole run of a short-lived child: starts command_line, writes input to
// its standard input and closes it, collects both output streams to their
// end (each kept up to keep bytes), and waits for the child, ending what
// is left of its process group. A child still running after seconds is
// ended, and timed_out set. The exit status as process_close gives it, or
// -2 when it could not be started (error says why).
int process_run(const std::vector<std::string> &command_line, const std::string &input, double seconds,
                std::string &out, std::string &err, bool &timed_out, std::string &error, size_t keep = 1 << 20);

// How process_run_with runs its child.
struct process_run_options
{
  std::string input;             // written to its standard input, which is then closed
  double seconds = -1;           // ended after this long; for ever when negative
  bool tied = false;             // ended with the thread that started it (process_open_tied)
  bool ends_on_request = false;  // ended as soon as a request to end comes (interrupt.h)
  size_t keep = 1 << 20;         // of each stream, the first bytes kept
  size_t keep_last = 0;          // and of what comes past them, the last few thousand bytes
                                 // (between keep_last and twice as many), after a line "[...]"
};
// How a child of process_run_with ended, and what it said.
struct process_run_result
{
  int status = -2;               // as process_close gives it; -2 when it could not be started
  bool timed_out = false;        // ended here after its time
  bool ended = false;            // ended here: after its time, or on a request to end
  std::string out, err;
  std::string error;             // why it could not be started
};
// process_run with every choice open: a child that ends of itself when
// done, read on both streams side by side so that a flood on one never
// blocks it, and ended with what is left of its process group.
process_run_result process_run_with(const std::vector<std::string> &command_line, const process_run_options &how);

// How a child of process_run_attended ended.
struct process_ending
{
  bool started = false;
  int status = -1;               // its exit status, -1 when it did not exit
  int signal = 0;                // the signal that ended it, when one did
  bool timed_out = false;        // said nothing for the silence allowed and was ended here
};
// Runs a program with this process's standard streams and waits for it.
// A request to end (interrupt.h) that reaches this process is handed on to
// the program at once: `kill PID`, `timeout` and schedulers signal this
// process alone, where Ctrl+C reaches the whole group. With a limit of 0
// or more seconds of silence its standard error passes through this
// process, and a program that says nothing there for that long is ended.
// The program is asked to end (SIGTERM) when the thread that started it
// ends without ending it, so that it never works on without an owner. In
// a group of its own (own_group), whatever it starts is ended and handed
// requests with it: a wrapper that does not exec its program. error says
// why it could not be started.
process_ending process_run_attended(const std::vector<std::string> &command_line, double silence_seconds,
                                    bool own_group, std::string &error);

// [SECTION] This process

// The file a program name stands for: a name holding a folder when it is
// an executable regular file, a bare name looked up on the search path;
// empty when there is none.
std::string process_find_program(const std::string &name);
// This process's number, and the machine's name ("" when it has none).
long process_self_id();
std::string process_host_name();
// The processor time of this process and of the children it has waited
// for, in seconds.
double process_processor_seconds();
// Sets an environment variable for this process and the children it starts
// from now, unless it is set already.
void process_environment_default(const std::string &name, const std::string &value);
// A write to a child that has gone fails instead of ending this process.
void process_ignore_broken_pipe();
// A signal's description ("Killed"), or "signal N" where the system has none.
std::string process_signal_name(int signal);
