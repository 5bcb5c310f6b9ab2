// Child processes on POSIX systems.
//
// Implemented features:
//   pipes created close-on-exec, posix_spawnp with file actions that put the
//   pipe ends on descriptors 0, 1 and 2, search-path lookup of bare names,
//   the child's signal mask and broken-pipe action reset to the defaults,
//   the child in a process group of its own (the terminal's Ctrl+C is not its),
//   a standard input pipe of 1 MiB where the system allows it, written
//   without blocking and with short naps while it is full.
// Issues:
//   the caller's broken-pipe signal must be ignored (main does so at start-up).

#include "process.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct process
{
  // Child
  std::string program;
  std::vector<std::string> arguments;
  pid_t pid = -1;

  // Pipes: [0] read end, [1] write end; -1 once closed
  int in[2] = { -1, -1 };
  int out[2] = { -1, -1 };
  int err[2] = { -1, -1 };
};

namespace
{

const int input_pipe_bytes = 1 << 20;

void close_fd(int &fd)
{
  if (fd >= 0)
    close(fd);
  fd = -1;
}

// A close-on-exec pipe whose ends are above the standard descriptors, so
// that putting a child end onto 0, 1 or 2 is always a real duplication
// (which clears close-on-exec) even when the caller has closed one of them.
bool make_pipe(int fds[2])
{
  if (pipe2(fds, O_CLOEXEC) != 0)
    return false;
  for (int k = 0; k < 2; ++k)
  {
    if (fds[k] > 2)
      continue;
    const int high = fcntl(fds[k], F_DUPFD_CLOEXEC, 3);
    if (high < 0)
    {
      close_fd(fds[0]);
      close_fd(fds[1]);
      return false;
    }
    close(fds[k]);
    fds[k] = high;
  }
  return true;
}

void close_all(process *proc)
{
  for (int *p : { proc->in, proc->out, proc->err })
  {
    close_fd(p[0]);
    close_fd(p[1]);
  }
}

bool spawn(process *proc)
{
  std::vector<char *> argv;
  for (std::string &a : proc->arguments)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return false;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0)
  {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  bool ok = posix_spawn_file_actions_adddup2(&actions, proc->in[0], 0) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, proc->out[1], 1) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, proc->err[1], 2) == 0;
  // Every pipe end is close-on-exec, so the child keeps only 0, 1 and 2.
  // It gets the ordinary broken-pipe behaviour back: the ignored signal of
  // this program would otherwise be inherited.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  // A process group of its own: Ctrl+C on the terminal interrupts this
  // program, which then closes the child's input so that it finishes its
  // work in order, instead of reaching the child too and cutting it short.
  ok = ok && posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
       posix_spawnattr_setsigmask(&attr, &empty) == 0 && posix_spawnattr_setpgroup(&attr, 0) == 0 &&
       posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP) == 0;
  pid_t pid = -1;
  ok = ok && posix_spawnp(&pid, proc->program.c_str(), &actions, &attr, argv.data(), environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (ok)
    proc->pid = pid;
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
    proc->arguments = command_line;
  }
  catch (const std::bad_alloc &)
  {
    delete proc;
    return nullptr;
  }
  if (!make_pipe(proc->in) || !make_pipe(proc->out) || !make_pipe(proc->err) || !spawn(proc))
  {
    close_all(proc);
    delete proc;
    return nullptr;
  }
#ifdef F_SETPIPE_SZ
  // Frames are megabytes: a larger input pipe means far fewer switches
  // between writer and child. Where the system refuses, the default stays.
  fcntl(proc->in[1], F_SETPIPE_SZ, input_pipe_bytes);
#endif
  // Our end does not block; see process_stdin.
  fcntl(proc->in[1], F_SETFL, fcntl(proc->in[1], F_GETFL) | O_NONBLOCK);
  // The child's ends belong to the child now; closing them here lets each
  // side see end of file when the other one closes.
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
    const std::ptrdiff_t n = write(proc->in[1], p + done, bytes - done);
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return -1;
      // The pipe is full. A writer blocked in the kernel is woken by each
      // read of the child, and an encoder reads a whole frame in one burst
      // of small reads: those wake-ups slow the child down, most of all on
      // a virtual machine. A short nap lets it drain the pipe undisturbed;
      // only a child that is still not reading after it is waited for.
      const timespec nap = { 0, 200000 };
      nanosleep(&nap, nullptr);
      pollfd room = { proc->in[1], POLLOUT, 0 };
      while (poll(&room, 1, -1) < 0 && errno == EINTR)
      {
      }
      continue;
    }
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
  for (;;)
  {
    const std::ptrdiff_t n = read(fd, data, bytes);
    if (n < 0 && errno == EINTR)
      continue;
    return n;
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

int process_close(process *proc)
{
  if (!proc)
    return -1;
  close_all(proc);
  int result = -1;
  if (proc->pid > 0)
  {
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(proc->pid, &status, 0)) < 0 && errno == EINTR)
    {
    }
    if (waited == proc->pid && WIFEXITED(status))
      result = WEXITSTATUS(status);
    proc->pid = -1;
  }
  delete proc;
  return result;
}
