// A whole run of a short-lived child over the process interface: what the
// movie check and the colouring's compile guard need.
#include <algorithm>
#include <chrono>

#include "process.h"

int process_run(const std::vector<std::string> &command_line, const std::string &input, double seconds,
                std::string &out, std::string &err, bool &timed_out, std::string &error, size_t keep)
{
  out.clear();
  err.clear();
  timed_out = false;
  process *proc = process_open(command_line, error);
  if (!proc)
    return -2;
  const auto start = std::chrono::steady_clock::now();
  auto left = [&]() {
    return seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Written whole before anything is read: a child that reads its input
  // to the end first cannot block on a full output pipe meanwhile.
  if (!input.empty())
    process_stdin_within(proc, input.data(), input.size(), std::max(left(), 0.0));
  process_stdin_eof(proc);
  std::string *streams[2] = { &out, &err };
  bool open[2] = { true, true };
  char buffer[65536];
  while ((open[0] || open[1]) && left() > 0)
    for (int which = 0; which < 2; ++which)
    {
      if (!open[which])
        continue;
      const double wait = std::min(0.05, std::max(left(), 0.0));
      const std::ptrdiff_t n = which == 0 ? process_stdout_within(proc, buffer, sizeof(buffer), wait)
                                          : process_stderr_within(proc, buffer, sizeof(buffer), wait);
      if (n == process_timed_out)
        continue;
      if (n <= 0)
        open[which] = false;
      else if (streams[which]->size() < keep)
        streams[which]->append(buffer, std::min(size_t(n), keep - streams[which]->size()));
    }
  const bool ended = process_wait_group(proc, std::max(left(), 0.0));
  if (!ended)
  {
    timed_out = true;
    process_kill(proc);
  }
  return process_close(proc);
}
