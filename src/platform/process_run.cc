// A whole run of a short-lived child over the process interface: what the
// movie check, the colouring's compile guard and the farm's probes need.
#include <algorithm>
#include <chrono>

#include "interrupt.h"
#include "process.h"

int process_run(const std::vector<std::string> &command_line, const std::string &input, double seconds,
                std::string &out, std::string &err, bool &timed_out, std::string &error, size_t keep)
{
  process_run_options how;
  how.input = input;
  how.seconds = seconds;
  how.keep = keep;
  process_run_result r = process_run_with(command_line, how);
  out = std::move(r.out);
  err = std::move(r.err);
  timed_out = r.timed_out;
  error = std::move(r.error);
  return r.status;
}

namespace
{

// How long the streams of a child ended here are read on for what it said
// last.
constexpr int streams_after_end_seconds = 5;

// What a stream said: its first bytes, and the last ones past them.
struct kept_stream
{
  std::string head, tail;
  bool open = true;

  void add(const char *data, size_t n, const process_run_options &how)
  {
    const size_t take = std::min(n, how.keep - std::min(how.keep, head.size()));
    head.append(data, take);
    if (take == n || how.keep_last == 0)
      return;
    tail.append(data + take, n - take);
    if (tail.size() > 2 * how.keep_last)
      tail.erase(0, tail.size() - how.keep_last);
  }
  std::string text() { return tail.empty() ? std::move(head) : head + "\n[...]\n" + tail; }
};

} // namespace

process_run_result process_run_with(const std::vector<std::string> &command_line, const process_run_options &how)
{
  process_run_result r;
  process *proc = how.tied ? process_open_tied(command_line, r.error) : process_open(command_line, r.error);
  if (!proc)
    return r;
  const auto start = std::chrono::steady_clock::now();
  const bool limited = how.seconds >= 0;
  auto left = [&]() {
    return how.seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Written whole before anything is read: a child that reads its input
  // to the end first cannot block on a full output pipe meanwhile.
  if (!how.input.empty())
    process_stdin_within(proc, how.input.data(), how.input.size(), limited ? std::max(left(), 0.0) : -1.0);
  process_stdin_eof(proc);
  kept_stream streams[2];
  std::chrono::steady_clock::time_point ended_at;
  char buffer[65536];
  while (streams[0].open || streams[1].open)
  {
    if (!r.ended && ((limited && left() <= 0) || (how.ends_on_request && interrupt_get_signal())))
    {
      // Its streams are read on to their end, which comes at once now,
      // unless a program it started outside its group holds them open:
      // then they are left after a few seconds.
      r.timed_out = limited && left() <= 0;
      r.ended = true;
      ended_at = std::chrono::steady_clock::now();
      process_kill(proc);
    }
    if (r.ended && (!how.ends_on_request ||
                    std::chrono::steady_clock::now() - ended_at > std::chrono::seconds(streams_after_end_seconds)))
      break;
    for (int which = 0; which < 2; ++which)
    {
      if (!streams[which].open)
        continue;
      const double wait = r.ended ? 0.2 : limited ? std::min(0.05, std::max(left(), 0.0)) : 0.05;
      const std::ptrdiff_t n = which == 0 ? process_stdout_within(proc, buffer, sizeof(buffer), wait)
                                          : process_stderr_within(proc, buffer, sizeof(buffer), wait);
      if (n == process_timed_out)
        continue;
      if (n <= 0)
        streams[which].open = false;
      else
        streams[which].add(buffer, size_t(n), how);
    }
  }
  if (!process_wait_group(proc, r.ended ? 0.0 : limited ? std::max(left(), 0.0) : -1.0))
  {
    r.timed_out = r.timed_out || !r.ended;
    r.ended = true;
    process_kill(proc);
  }
  r.out = streams[0].text();
  r.err = streams[1].text();
  const int status = process_close(proc);
  r.status = r.ended ? -1 : status;
  return r;
}
