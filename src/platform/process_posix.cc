// Child processes on POSIX systems.
//
// Implemented features:
//   pipes created close-on-exec, posix_spawnp with file actions that put the
//   pipe ends on descriptors 0, 1 and 2, search-path lookup of bare names,
//   the child's signal mask and broken-pipe action reset to the defaults,
//   the child in a process group of its own (the terminal's Ctrl+C is not its),
//   a standard input pipe of 1 MiB where the system allows it, written
//   without blocking and with short naps while it is full; writes, reads
//   and the wait for the child's end with a time limit; the child ended
//   with its whole process group; a child tied to its caller (and
//   process_start_child) by fork and exec, since posix_spawn cannot set the
//   signal that ends a child with the thread that started it.
// Issues:
//   the caller's broken-pipe signal must be ignored (main does so at start-up).

#include "process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <time.h>
#include <unistd.h>

extern char **environ;

struct process
{
  // Child
  std::string program;
  std::vector<std::string> arguments;
  pid_t pid = -1;
  bool exited = false;  // waited for: pid names no child of ours any more
  int exit_status = -1; // once exited: the status, or -1 after a signal

  // Pipes: [0] read end, [1] write end; -1 once closed
  int in[2] = { -1, -1 };
  int out[2] = { -1, -1 };
  int err[2] = { -1, -1 };
};

namespace
{

const int input_pipe_bytes = 1 << 20;

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start)
{
  return std::chrono::duration<double>(steady::now() - start).count();
}

// Milliseconds for poll from the seconds left of a limit: -1 (no limit)
// for a negative limit, never 0 while time is left.
int poll_milliseconds(double limit, steady::time_point start)
{
  if (limit < 0)
    return -1;
  const double left = limit - seconds_since(start);
  if (left <= 0)
    return 0;
  return int(std::min(std::ceil(left * 1000), 1e9));
}

void collect_status(process *proc, int status)
{
  proc->exited = true;
  proc->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

// The file a bare program name stands for on the search path; the name
// itself when it holds a folder or is found nowhere.
std::string search_path(const std::string &program)
{
  if (program.find('/') != std::string::npos)
    return program;
  const char *path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();)
  {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = (end > start ? dirs.substr(start, end - start) : std::string(".")) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return program;
}

// fork and exec, for what posix_spawn cannot set: the signal that ends the
// child with its parent. Everything the child does before exec is safe
// after a fork in a program with threads. stdio: the descriptors to put
// on 0, 1 and 2 (-1 keeps this process's).
pid_t fork_child(const std::vector<std::string> &command_line, const int stdio[3], bool own_group, int death_signal,
                 std::string &error)
{
  const std::string file = search_path(command_line[0]);
  std::vector<char *> argv;
  for (const std::string &a : command_line)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // The exec's failure comes back on this pipe; its success closes it.
  int told[2];
  if (pipe2(told, O_CLOEXEC) != 0)
  {
    error = std::strerror(errno);
    return -1;
  }
  // Every signal held back until the child has its own dispositions: no
  // handler of this program runs in it.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0)
  {
#ifdef __linux__
    if (death_signal && (prctl(PR_SET_PDEATHSIG, death_signal) != 0 || getppid() != parent))
      _exit(127); // the parent has already gone
#endif
    for (int k = 0; k < 3; ++k)
      if (stdio[k] >= 0 && dup2(stdio[k], k) < 0)
        _exit(127);
    if (own_group)
      setpgid(0, 0);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(file.c_str(), argv.data(), environ);
    const int reason = errno;
    ssize_t ignored = write(told[1], &reason, sizeof(reason));
    (void)ignored;
    _exit(127);
  }
  const int forked = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close(told[1]);
  if (pid < 0)
  {
    close(told[0]);
    error = std::strerror(forked);
    return -1;
  }
  int reason = 0;
  ssize_t n;
  while ((n = read(told[0], &reason, sizeof(reason))) < 0 && errno == EINTR)
  {
  }
  close(told[0]);
  if (n == ssize_t(sizeof(reason)))
  {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    error = std::strerror(reason);
    return -1;
  }
  return pid;
}

bool spawn_tied(process *proc, std::string &error)
{
  const int stdio[3] = { proc->in[0], proc->out[1], proc->err[1] };
  proc->pid = fork_child(proc->arguments, stdio, true, SIGKILL, error);
  return proc->pid > 0;
}

bool spawn(process *proc, std::string &error)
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
  if (ok)
  {
    const int result = posix_spawnp(&pid, proc->program.c_str(), &actions, &attr, argv.data(), environ);
    if (result != 0)
      error = std::strerror(result);
    ok = result == 0;
  }
  else
    error = "the child's streams could not be set up";
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (ok)
    proc->pid = pid;
  return ok;
}

} // namespace

process *process_open(const std::vector<std::string> &command_line)
{
  std::string ignored;
  return process_open(command_line, ignored);
}

pid_t process_start_child(const std::vector<std::string> &command_line, const process_start &how, std::string &error)
{
  if (command_line.empty() || command_line[0].empty())
  {
    error = "no program named";
    return -1;
  }
  const int stdio[3] = { -1, -1, how.stderr_fd };
  return fork_child(command_line, stdio, how.own_group, how.death_signal, error);
}

namespace
{

process *open_child(const std::vector<std::string> &command_line, std::string &error, bool tied)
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
    proc->arguments = command_line;
  }
  catch (const std::bad_alloc &)
  {
    delete proc;
    error = std::strerror(ENOMEM);
    return nullptr;
  }
  const bool piped = make_pipe(proc->in) && make_pipe(proc->out) && make_pipe(proc->err);
  if (!piped)
    error = std::strerror(errno);
  if (!piped || !(tied ? spawn_tied(proc, error) : spawn(proc, error)))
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

} // namespace

process *process_open(const std::vector<std::string> &command_line, std::string &error)
{
  return open_child(command_line, error, false);
}

process *process_open_tied(const std::vector<std::string> &command_line, std::string &error)
{
  return open_child(command_line, error, true);
}

std::ptrdiff_t process_stdin(process *proc, const void *data, size_t bytes)
{
  return process_stdin_within(proc, data, bytes, -1);
}

std::ptrdiff_t process_stdin_within(process *proc, const void *data, size_t bytes, double idle_seconds)
{
  if (!proc || proc->in[1] < 0)
    return -1;
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  steady::time_point idle_since = steady::now();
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
      const int wait = poll_milliseconds(idle_seconds, idle_since);
      if (wait == 0)
        return std::ptrdiff_t(done); // the child took nothing for the whole limit
      pollfd room = { proc->in[1], POLLOUT, 0 };
      while (poll(&room, 1, wait) < 0 && errno == EINTR)
      {
      }
      continue;
    }
    done += size_t(n);
    idle_since = steady::now();
  }
  return std::ptrdiff_t(done);
}

void process_stdin_eof(process *proc)
{
  if (proc)
    close_fd(proc->in[1]);
}

static std::ptrdiff_t read_stream(int fd, void *data, size_t bytes, double seconds)
{
  if (fd < 0)
    return -1;
  const steady::time_point start = steady::now();
  for (;;)
  {
    if (seconds >= 0)
    {
      pollfd ready = { fd, POLLIN, 0 };
      const int r = poll(&ready, 1, poll_milliseconds(seconds, start));
      if (r < 0 && errno == EINTR)
        continue;
      if (r == 0)
        return process_timed_out;
    }
    const std::ptrdiff_t n = read(fd, data, bytes);
    if (n < 0 && errno == EINTR)
      continue;
    return n;
  }
}

std::ptrdiff_t process_stdout(process *proc, void *data, size_t bytes)
{
  return proc ? read_stream(proc->out[0], data, bytes, -1) : -1;
}

std::ptrdiff_t process_stderr(process *proc, void *data, size_t bytes)
{
  return proc ? read_stream(proc->err[0], data, bytes, -1) : -1;
}

std::ptrdiff_t process_stdout_within(process *proc, void *data, size_t bytes, double seconds)
{
  return proc ? read_stream(proc->out[0], data, bytes, seconds) : -1;
}

std::ptrdiff_t process_stderr_within(process *proc, void *data, size_t bytes, double seconds)
{
  return proc ? read_stream(proc->err[0], data, bytes, seconds) : -1;
}

namespace
{

// Waits at most seconds (for ever when negative) for the child to end;
// true once it has. With collect it is collected; without, it is only
// looked at, so that its number cannot be given to another process or
// group until it is.
bool wait_for_end(process *proc, double seconds, bool collect)
{
  const steady::time_point start = steady::now();
  long nap_ns = 1000000;
  for (;;)
  {
    int status = 0;
    siginfo_t info{};
    const int flags = seconds < 0 ? 0 : WNOHANG;
    const pid_t waited = collect ? waitpid(proc->pid, &status, flags)
                         : waitid(P_PID, id_t(proc->pid), &info, WEXITED | WNOWAIT | flags) == 0 ? info.si_pid
                                                                                                   : -1;
    if (waited == proc->pid)
    {
      if (collect)
        collect_status(proc, status);
      return true;
    }
    if (waited < 0 && errno != EINTR)
    {
      // Not ours to wait for (any more): nothing will come of waiting.
      proc->exited = true;
      return true;
    }
    if (waited == 0)
    {
      if (seconds_since(start) >= seconds)
        return false;
      // Short naps first, for a child that is about to end.
      const timespec nap = { 0, nap_ns };
      nanosleep(&nap, nullptr);
      nap_ns = std::min(nap_ns * 2, 20000000L);
    }
  }
}

} // namespace

bool process_wait(process *proc, double seconds)
{
  if (!proc || proc->exited || proc->pid <= 0)
    return true;
  return wait_for_end(proc, seconds, true);
}

bool process_wait_group(process *proc, double seconds)
{
  if (!proc || proc->exited || proc->pid <= 0)
    return true;
  if (!wait_for_end(proc, seconds, false))
    return false;
  if (!proc->exited)
    kill(-proc->pid, SIGKILL);
  return process_wait(proc, -1);
}

void process_kill(process *proc)
{
  // Only a child not yet waited for: its number could be another's now.
  if (!proc || proc->exited || proc->pid <= 0)
    return;
  kill(-proc->pid, SIGKILL);
  kill(proc->pid, SIGKILL);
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
