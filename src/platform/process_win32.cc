// Child processes on Windows.
//
// Implemented features:
//   binary, non-inherited CRT pipes of 64 KiB, the child's standard streams
//   set up by redirecting ours around a no-wait spawn, each argument quoted
//   for the child's command line.
// Issues:
//   opening redirects this program's own streams for a moment, so it must be
//   done from one thread only (the main thread).

#include "process.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <io.h>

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
  intptr_t pid = -1;

  // Pipes: [0] read end, [1] write end; -1 once closed
  int in[2] = { -1, -1 };
  int out[2] = { -1, -1 };
  int err[2] = { -1, -1 };
};

namespace
{

const unsigned pipe_bytes = 65536;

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
bool spawn(process *proc)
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
  }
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
  if (command_line.empty() || command_line[0].empty())
    return nullptr;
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
    return nullptr;
  }
  const int mode = _O_BINARY | _O_NOINHERIT;
  if (_pipe(proc->in, pipe_bytes, mode) != 0 || _pipe(proc->out, pipe_bytes, mode) != 0 ||
      _pipe(proc->err, pipe_bytes, mode) != 0 || !spawn(proc))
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

std::ptrdiff_t process_stdout(process *proc, void *data, size_t bytes)
{
  return proc ? read_stream(proc->out[0], data, bytes) : -1;
}

std::ptrdiff_t process_stderr(process *proc, void *data, size_t bytes)
{
  return proc ? read_stream(proc->err[0], data, bytes) : -1;
}

int process_close(process *proc)
{
  if (!proc)
    return -1;
  close_all(proc);
  int result = -1;
  if (proc->pid != -1)
  {
    int status = 0;
    if (_cwait(&status, proc->pid, _WAIT_CHILD) != -1)
      result = status;
    proc->pid = -1;
  }
  delete proc;
  return result;
}
