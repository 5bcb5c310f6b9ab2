// Child processes on Windows.
//
// Implemented features:
//   binary, non-inherited CRT pipes of 64 KiB, the child's standard streams
//   set up by redirecting ours around a no-wait spawn, each argument quoted
//   for the child's command line; reads and the wait for the child's end
//   with a time limit (the pipe is peeked at in short naps); the child ended
//   by TerminateProcess.
// Issues:
//   opening redirects this program's own streams for a moment, so it must be
//   done from one thread only (the main thread);
//   a write blocks in the C runtime, so the idle limit of
//   process_stdin_within is not kept: a child that stops reading blocks it;
//   process_kill ends the child alone, not the programs it started.

#include "process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The C runtime's spawn functions live in its <process.h>, which our own
// process.h shadows on the include path; their declarations are repeated.
extern "C" {
intptr_t __cdecl _spawnvp(int mode, const char *file, const char *const *argv);
intptr_t __cdecl _cwait(int *status, intptr_t pid, int action);
}
#ifndef _P_NOWAIT
#define _P_NOWAIT 1
#endif
#ifndef _WAIT_CHILD
#define _WAIT_CHILD 0
#endif

struct process
{
  // Child
  std::string program;
  std::vector<std::string> arguments; // quoted
  intptr_t pid = -1;     // the process handle of the spawn call
  bool exited = false;   // waited for
  int exit_status = -1;  // once exited

  // Pipes: [0] read end, [1] write end; -1 once closed
  int in[2] = { -1, -1 };
  int out[2] = { -1, -1 };
  int err[2] = { -1, -1 };
};

namespace
{

const unsigned pipe_bytes = 65536;

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start)
{
  return std::chrono::duration<double>(steady::now() - start).count();
}

void close_fd(int &fd)
{
  if (fd >= 0)
    _close(fd);
  fd = -1;
}

void close_all(process *proc)
{
  for (int *p : { proc->in, proc->out, proc->err })
  {
    close_fd(p[0]);
    close_fd(p[1]);
  }
}

// Puts the child's ends on our descriptors 0, 1 and 2 (the duplicates made
// by _dup2 are inheritable, the pipes themselves are not), spawns, and
// restores our own streams.
bool spawn(process *proc, std::string &error)
{
  int saved[3] = { _dup(0), _dup(1), _dup(2) };
  const int child_end[3] = { proc->in[0], proc->out[1], proc->err[1] };
  bool ok = true;
  for (int k = 0; k < 3; ++k)
    ok = ok && _dup2(child_end[k], k) == 0;
  if (ok)
  {
    std::vector<const char *> argv;
    for (const std::string &a : proc->arguments)
      argv.push_back(a.c_str());
    argv.push_back(nullptr);
    proc->pid = _spawnvp(_P_NOWAIT, proc->program.c_str(), argv.data());
    ok = proc->pid != -1;
    if (!ok)
      error = std::strerror(errno);
  }
  else
    error = "the child's streams could not be set up";
  for (int k = 0; k < 3; ++k)
    if (saved[k] >= 0)
    {
      _dup2(saved[k], k);
      _close(saved[k]);
    }
  return ok;
}

} // namespace

process *process_open(const std::vector<std::string> &command_line)
{
  std::string ignored;
  return process_open(command_line, ignored);
}

process *process_open(const std::vector<std::string> &command_line, std::string &error)
{
  if (command_line.empty() || command_line[0].empty())
  {
    error = "no program named";
    return nullptr;
  }
  process *proc = nullptr;
  try
  {
    proc = new process;
    proc->program = command_line[0];
    for (const std::string &a : command_line)
      proc->arguments.push_back(process_quote_argument(a));
  }
  catch (const std::bad_alloc &)
  {
    delete proc;
    error = std::strerror(ENOMEM);
    return nullptr;
  }
  const int mode = _O_BINARY | _O_NOINHERIT;
  const bool piped = _pipe(proc->in, pipe_bytes, mode) == 0 && _pipe(proc->out, pipe_bytes, mode) == 0 &&
                     _pipe(proc->err, pipe_bytes, mode) == 0;
  if (!piped)
    error = std::strerror(errno);
  if (!piped || !spawn(proc, error))
  {
    close_all(proc);
    delete proc;
    return nullptr;
  }
  close_fd(proc->in[0]);
  close_fd(proc->out[1]);
  close_fd(proc->err[1]);
  return proc;
}

std::ptrdiff_t process_stdin(process *proc, const void *data, size_t bytes)
{
  if (!proc || proc->in[1] < 0)
    return -1;
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  while (done < bytes)
  {
    const size_t chunk = bytes - done > 0x40000000 ? 0x40000000 : bytes - done;
    const int n = _write(proc->in[1], p + done, unsigned(chunk));
    if (n <= 0)
      return -1;
    done += size_t(n);
  }
  return std::ptrdiff_t(done);
}

std::ptrdiff_t process_stdin_within(process *proc, const void *data, size_t bytes, double)
{
  return process_stdin(proc, data, bytes);
}

void process_stdin_eof(process *proc)
{
  if (proc)
    close_fd(proc->in[1]);
}

static std::ptrdiff_t read_stream(int fd, void *data, size_t bytes)
{
  if (fd < 0)
    return -1;
  const unsigned chunk = bytes > 0x40000000 ? 0x40000000 : unsigned(bytes);
  const int n = _read(fd, data, chunk);
  // A pipe whose writer has gone reads as end of file.
  if (n < 0 && errno == EPIPE)
    return 0;
  return n;
}

// Waits until the pipe holds a byte or its writer has gone (then the read
// that follows sees the end); false when the seconds passed first.
static bool wait_readable(int fd, double seconds)
{
  const HANDLE pipe = HANDLE(_get_osfhandle(fd));
  const steady::time_point start = steady::now();
  for (;;)
  {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0)
      return true;
    if (seconds_since(start) >= seconds)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::ptrdiff_t process_stdout(process *proc, void *data, size_t bytes)
{
  return proc ? read_stream(proc->out[0], data, bytes) : -1;
}

std::ptrdiff_t process_stderr(process *proc, void *data, size_t bytes)
{
  return proc ? read_stream(proc->err[0], data, bytes) : -1;
}

std::ptrdiff_t process_stdout_within(process *proc, void *data, size_t bytes, double seconds)
{
  if (!proc || proc->out[0] < 0)
    return -1;
  if (seconds >= 0 && !wait_readable(proc->out[0], seconds))
    return process_timed_out;
  return read_stream(proc->out[0], data, bytes);
}

std::ptrdiff_t process_stderr_within(process *proc, void *data, size_t bytes, double seconds)
{
  if (!proc || proc->err[0] < 0)
    return -1;
  if (seconds >= 0 && !wait_readable(proc->err[0], seconds))
    return process_timed_out;
  return read_stream(proc->err[0], data, bytes);
}

bool process_wait(process *proc, double seconds)
{
  if (!proc || proc->exited || proc->pid == -1)
    return true;
  const DWORD limit = seconds < 0 ? INFINITE : DWORD(std::min(seconds * 1000, 4e9));
  if (WaitForSingleObject(HANDLE(proc->pid), limit) != WAIT_OBJECT_0)
    return false;
  int status = 0;
  if (_cwait(&status, proc->pid, _WAIT_CHILD) != -1)
    proc->exit_status = status;
  proc->exited = true;
  return true;
}

bool process_wait_group(process *proc, double seconds) { return process_wait(proc, seconds); }

void process_kill(process *proc)
{
  if (proc && !proc->exited && proc->pid != -1)
    TerminateProcess(HANDLE(proc->pid), 1);
}

int process_close(process *proc)
{
  if (!proc)
    return -1;
  close_all(proc);
  process_wait(proc, -1);
  const int result = proc->exit_status;
  delete proc;
  return result;
}

// No parent-death signal here: a child that should end with this program is
// one it waits for.
process *process_open_tied(const std::vector<std::string> &command_line, std::string &error)
{
  return process_open(command_line, error);
}
