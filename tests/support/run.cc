/*
 * Starts child processes with fork and exec, leads their output into pipes, and reads these with
 * short polls so that time limits are noticed while nothing arrives. run_program does the whole
 * job in one call; spawn_program hands back a running_program, whose err grows as the read
 * functions are called. wait_program comes last, as it reaps the child and closes the pipe. In a
 * running_program, err_fd is -1 once the stream has ended, and pid is -1 when there is no child to
 * wait for.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace
{

void set_environment(const std::vector<std::string> &env)
{
  // Entries take effect in order, so a later one for the same name wins. putenv keeps the pointer
  // it is given, hence a strdup copy that outlives this loop.
  for (const auto &e : env)
    if (e.find('=') == std::string::npos)
      unsetenv(e.c_str());
    else
      putenv(strdup(e.c_str()));
}

double seconds_since(const timespec &start)
{
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative: from 1.9 s to 3.1 s the sum is 2 - 0.8 = 1.2.
  return double(now.tv_sec - start.tv_sec) + 1e-9 * double(now.tv_nsec - start.tv_nsec);
}

// Reads what is there within 100 ms; false once the stream has ended.
bool read_some(running_program &p)
{
  if (p.err_fd < 0)
    return false;
  pollfd fd = { p.err_fd, POLLIN, 0 };
  // Nothing to read yet is not the end, so callers get true and check their own time limit.
  if (poll(&fd, 1, 100) <= 0)
    return true;
  char buffer[4096];
  const ssize_t n = read(p.err_fd, buffer, sizeof(buffer));
  if (n <= 0)
  {
    close(p.err_fd);
    p.err_fd = -1;
    return false;
  }
  p.err.append(buffer, size_t(n));
  return true;
}

// In the child: its environment and folder, then the program; the child
// ends with 127 when either fails.
[[noreturn]] void exec_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                               const std::string &dir)
{
  set_environment(env);
  if (!dir.empty() && chdir(dir.c_str()) != 0)
    _exit(127);
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  // execvp finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

} // namespace

run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &dir, double timeout_seconds)
{
  run_result result;
  int out[2], err[2];
  if (pipe(out) != 0)
    return result;
  if (pipe(err) != 0)
  {
    close(out[0]);
    close(out[1]);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0)
  {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      dup2(devnull, 0);
    exec_program(argv, env, dir);
  }
  // The parent must drop its write ends, or the reads below would never see the end of the
  // streams.
  close(out[1]);
  close(err[1]);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0)
  {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double elapsed = double(now.tv_sec - start.tv_sec) + 1e-9 * double(now.tv_nsec - start.tv_nsec);
    // Killing does not leave the loop; reading goes on until both pipes have ended, so output
    // written before the kill is kept.
    if (!killed && elapsed > timeout_seconds)
    {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, 2, 100) < 0)
      break;
    for (int i = 0; i < 2; ++i)
    {
      // A closed stream's fd is -1, which poll skips. A hang-up still leads to a read, since data
      // may be left before read returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n <= 0)
      {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
      else
        (i == 0 ? result.out : result.err).append(buffer, size_t(n));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

running_program spawn_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                              const std::string &dir)
{
  running_program p;
  int err[2];
  if (pipe(err) != 0)
    return p;
  const pid_t pid = fork();
  if (pid == 0)
  {
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0)
    {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    exec_program(argv, env, dir);
  }
  close(err[1]);
  if (pid < 0)
  {
    close(err[0]);
    return p;
  }
  p.pid = pid;
  p.err_fd = err[0];
  return p;
}

bool read_stderr_until(running_program &p, bool (*done)(const std::string &err), double timeout_seconds)
{
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!done(p.err))
    if (!read_some(p) || seconds_since(start) > timeout_seconds)
      return done(p.err);
  return true;
}

const std::string &read_stderr_now(running_program &p)
{
  char buffer[4096];
  while (p.err_fd >= 0)
  {
    pollfd fd = { p.err_fd, POLLIN, 0 };
    if (poll(&fd, 1, 0) <= 0)
      break;
    const ssize_t n = read(p.err_fd, buffer, sizeof(buffer));
    if (n <= 0)
    {
      close(p.err_fd);
      p.err_fd = -1;
      break;
    }
    p.err.append(buffer, size_t(n));
  }
  return p.err;
}

size_t read_stderr_until_text(running_program &p, const std::string &text, size_t from, double timeout_seconds)
{
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // The search comes before the first read, as the text may already have been collected, and once
  // more after the last read.
  for (bool more = true;; more = read_some(p) && seconds_since(start) <= timeout_seconds)
  {
    const size_t at = p.err.find(text, from);
    if (at != std::string::npos)
    {
      const size_t end = p.err.find('\n', at);
      return end == std::string::npos ? p.err.size() : end;
    }
    if (!more)
      return std::string::npos;
  }
}

int wait_program(running_program &p, double timeout_seconds)
{
  if (p.pid < 0)
    return -1;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool killed = false;
  int status = 0;
  for (;;)
  {
    // Reading while waiting keeps the child from blocking on a full pipe.
    read_some(p);
    const pid_t r = waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid)
      break;
    if (r < 0) // reaped already by the caller
    {
      killed = true;
      break;
    }
    // Without an open pipe read_some returns at once, so this pause keeps the loop from spinning.
    if (p.err_fd < 0)
      usleep(10000);
    if (!killed && seconds_since(start) > timeout_seconds)
    {
      kill(p.pid, SIGKILL);
      killed = true;
    }
  }
  // What is left in the pipe; a process the program left behind may hold
  // it open, so only for a while.
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  while (read_some(p) && seconds_since(end) < 2)
  {
  }
  if (p.err_fd >= 0)
    close(p.err_fd);
  p.err_fd = -1;
  p.pid = -1;
  // The SIGKILL sent above would otherwise show up as 128 + 9 = 137.
  if (killed)
    return -1;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  // A program ended by SIGTERM, number 15, gives 143.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}
