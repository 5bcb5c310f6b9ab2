// A program run with this process's standard streams on POSIX systems.
// Implemented: the child started by process_start_child (fork and exec,
// the death signal SIGTERM); SIGINT and SIGTERM blocked but while waiting
// in ppoll, so that none comes between a look at the requests and the
// wait; its end seen on a pidfd, its standard error passed through a pipe
// while its silence is timed.
// Issues: a system without pidfd_open (Linux before 5.3) is looked at every
// 200 ms instead.

#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "interrupt.h"

namespace
{

void pass_on(const char *data, ssize_t n)
{
  for (ssize_t done = 0; done < n;)
  {
    const ssize_t w = write(2, data + done, size_t(n - done));
    if (w <= 0 && errno != EINTR)
      break;
    done += w > 0 ? w : 0;
  }
}

} // namespace

process_ending process_run_attended(const std::vector<std::string> &command_line, double silence_seconds,
                                    bool own_group, std::string &error)
{
  process_ending e;
  int err[2] = { -1, -1 };
  if (silence_seconds >= 0 && pipe2(err, O_CLOEXEC) != 0)
  {
    error = "no pipe for its messages";
    return e;
  }
  sigset_t requests, before;
  sigemptyset(&requests);
  sigaddset(&requests, SIGINT);
  sigaddset(&requests, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &requests, &before);
  process_start how;
  how.stderr_fd = err[1];
  how.own_group = own_group;
  how.death_signal = SIGTERM;
  const pid_t pid = process_start_child(command_line, how, error);
  if (err[1] >= 0)
    close(err[1]);
  if (pid <= 0)
  {
    if (err[0] >= 0)
      close(err[0]);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return e;
  }
  // The program alone, or its whole group.
  const pid_t target = own_group ? -pid : pid;
  e.started = true;
  const int ended = int(syscall(SYS_pidfd_open, pid, 0));
  bool handed_on = false;
  int wstatus = 0;
  auto said = std::chrono::steady_clock::now();
  for (;;)
  {
    const int request = interrupt_get_signal();
    if (request && !handed_on)
    {
      kill(target, request);
      handed_on = true;
    }
    const pid_t waited = waitpid(pid, &wstatus, WNOHANG);
    if (waited == pid || (waited < 0 && errno != EINTR))
      break;
    if (err[0] >= 0 && !e.timed_out &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - said).count() > silence_seconds)
    {
      kill(target, SIGKILL);
      e.timed_out = true;
    }
    pollfd fds[2] = { { ended, POLLIN, 0 }, { err[0], POLLIN, 0 } };
    const timespec nap = { 0, 200000000 };
    ppoll(fds, 2, &nap, &before);
    if (err[0] >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
    {
      char buffer[4096];
      const ssize_t n = read(err[0], buffer, sizeof(buffer));
      if (n > 0)
      {
        said = std::chrono::steady_clock::now();
        pass_on(buffer, n);
      }
      else if (n == 0 || errno != EINTR)
      {
        close(err[0]);
        err[0] = -1;
      }
    }
  }
  if (err[0] >= 0)
  {
    // What is left, without waiting for programs it started that hold the
    // stream open.
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = read(err[0], buffer, sizeof(buffer))) > 0;)
      pass_on(buffer, n);
    close(err[0]);
  }
  if (ended >= 0)
    close(ended);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (WIFEXITED(wstatus))
    e.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    e.signal = WTERMSIG(wstatus);
  return e;
}
