// Child processes with pipes: real children, real pipes.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "interrupt.h"
#include "process.h"
#include "scratch_dir.h"

namespace
{

// As in the program: a write to a child that has gone must fail, not kill us.
const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);

std::string read_all(process *proc, bool from_stderr = false)
{
  std::string text;
  char buffer[4096];
  for (;;)
  {
    const std::ptrdiff_t n = from_stderr ? process_stderr(proc, buffer, sizeof(buffer))
                                         : process_stdout(proc, buffer, sizeof(buffer));
    if (n <= 0)
      return text;
    text.append(buffer, size_t(n));
  }
}

// Runs f on a thread and fails the whole program if it has not returned in
// time: a hung pipe would otherwise hang the test run.
template <typename F> void finishes(F f, const char *what)
{
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
  {
    std::fprintf(stderr, "deadlocked: %s\n", what);
    std::_Exit(1);
  }
  done.get();
}

TEST(Process, MissingProgramGivesNone)
{
  ASSERT_TRUE(sigpipe_ignored);
  for (const char *program : { "pelmora-no-such-program", "/nonexistent/dir/program", "" })
    EXPECT_EQ(process_open({ program }), nullptr) << program;
  EXPECT_EQ(process_open({}), nullptr);
}

TEST(Process, ArgumentsReachTheChildUnsplit)
{
  // A bare name is found on the search path; no shell sees the arguments.
  process *proc = process_open({ "printf", "[%s]", "a b", "", "c\"d", "$HOME", "*", ";x" });
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(read_all(proc), "[a b][][c\"d][$HOME][*][;x]");
  process_close(proc);
}

TEST(Process, StandardInputRoundTripsAndEndsWithEof)
{
  process *proc = process_open({ "cat" });
  ASSERT_NE(proc, nullptr);
  std::string data(300000, '\0');
  for (size_t k = 0; k < data.size(); ++k)
    data[k] = char(k * 7 + k / 251);
  std::string echoed;
  // The reader runs beside the writer, as the encoder's log readers do.
  auto reader = std::async(std::launch::async, [&] { echoed = read_all(proc); });
  EXPECT_EQ(process_stdin(proc, data.data(), data.size()), std::ptrdiff_t(data.size()));
  process_stdin_eof(proc);
  process_stdin_eof(proc); // a second close does nothing
  finishes([&] { reader.get(); }, "cat did not see end of file");
  EXPECT_EQ(echoed, data);
  EXPECT_LT(process_stdin(proc, "x", 1), 0) << "standard input was closed";
  process_close(proc);
}

// Frames are megabytes, many times the pipe: the writer waits for room
// again and again while a slow child catches up.
TEST(Process, SlowReaderGetsEveryByteInOrder)
{
  process *proc = process_open({ "sh", "-c", "sleep 0.3; exec cat" });
  ASSERT_NE(proc, nullptr);
  std::string data(6 << 20, '\0');
  for (size_t k = 0; k < data.size(); ++k)
    data[k] = char(k * 13 + k / 4093);
  std::string echoed;
  auto reader = std::async(std::launch::async, [&] { echoed = read_all(proc); });
  finishes([&] { EXPECT_EQ(process_stdin(proc, data.data(), data.size()), std::ptrdiff_t(data.size())); },
           "writing to a slow child");
  process_stdin_eof(proc);
  finishes([&] { reader.get(); }, "cat did not see end of file");
  EXPECT_TRUE(echoed == data) << echoed.size() << " of " << data.size() << " bytes came back, or in another order";
  process_close(proc);
}

// The child stops reading with the pipe full and exits later: the waiting
// writer must notice, not wait for ever.
TEST(Process, ChildLeavingWhileThePipeIsFullFailsTheWrite)
{
  process *proc = process_open({ "sh", "-c", "head -c 1000 > /dev/null; sleep 0.3" });
  ASSERT_NE(proc, nullptr);
  const std::string data(8 << 20, 'x');
  std::ptrdiff_t written = 0;
  finishes([&] { written = process_stdin(proc, data.data(), data.size()); }, "writing to a child that left");
  EXPECT_LT(written, 0);
  EXPECT_EQ(process_close(proc), 0);
}

TEST(Process, StandardErrorIsItsOwnStream)
{
  process *proc = process_open({ "sh", "-c", "printf out; printf err >&2" });
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(read_all(proc, true), "err");
  EXPECT_EQ(read_all(proc, false), "out");
  process_close(proc);
}

TEST(Process, ReadingAfterExitReturnsZero)
{
  process *proc = process_open({ "printf", "done" });
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(read_all(proc), "done");
  char c;
  EXPECT_EQ(process_stdout(proc, &c, 1), 0);
  EXPECT_EQ(process_stdout(proc, &c, 1), 0);
  EXPECT_EQ(process_stderr(proc, &c, 1), 0);
  process_close(proc);
}

TEST(Process, WritingToAnExitedChildIsAnError)
{
  process *proc = process_open({ "true" });
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(read_all(proc), ""); // end of file: the child has gone
  const std::string frame(1 << 20, 'x');
  std::ptrdiff_t written = 0;
  // The first writes may still land in the pipe before the child's end is
  // closed; a megabyte cannot.
  for (int k = 0; k < 4 && written >= 0; ++k)
    written = process_stdin(proc, frame.data(), frame.size());
  EXPECT_LT(written, 0);
  process_close(proc);
}

TEST(Process, CloseDoesNotDeadlockOnUnreadOutput)
{
  // Each child writes far more than a pipe holds to a stream nobody reads.
  const std::vector<std::vector<std::string>> children = {
    { "head", "-c", "4000000", "/dev/zero" },
    { "sh", "-c", "head -c 4000000 /dev/zero >&2" },
    { "yes" },
  };
  for (const auto &argv : children)
  {
    process *proc = process_open(argv);
    ASSERT_NE(proc, nullptr) << argv[0];
    finishes([&] { process_close(proc); }, argv.back().c_str());
  }
}

TEST(Process, PipesAreNotInheritedBySiblings)
{
  // If the second child held the first child's input open, the first would
  // never see end of file.
  process *first = process_open({ "cat" });
  ASSERT_NE(first, nullptr);
  process *second = process_open({ "cat" });
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(process_stdin(first, "abc", 3), 3);
  process_stdin_eof(first);
  std::string text;
  finishes([&] { text = read_all(first); }, "a sibling holds the pipe");
  EXPECT_EQ(text, "abc");
  process_close(first);
  process_close(second);
}

TEST(Process, WorksWhenTheCallersStandardInputIsClosed)
{
  // The first pipe then lands on descriptor 0 itself.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  process *proc = process_open({ "cat" });
  dup2(saved, 0);
  close(saved);
  ASSERT_NE(proc, nullptr);
  ASSERT_EQ(process_stdin(proc, "abc", 3), 3);
  process_stdin_eof(proc);
  std::string text;
  finishes([&] { text = read_all(proc); }, "cat with a closed input");
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(process_close(proc), 0);
}

TEST(Process, ChildGetsDefaultBrokenPipeAction)
{
  // This program ignores SIGPIPE; its children must not inherit that.
  process *proc = process_open({ "grep", "^SigIgn:", "/proc/self/status" });
  ASSERT_NE(proc, nullptr);
  const std::string line = read_all(proc);
  process_close(proc);
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  const unsigned long long ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST(Process, CloseGivesTheExitStatus)
{
  struct
  {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
    { { "true" }, 0 },
    { { "false" }, 1 },
    { { "sh", "-c", "exit 42" }, 42 },
    { { "sh", "-c", "kill -9 $$" }, -1 }, // ended by a signal
  };
  for (const auto &c : cases)
  {
    process *proc = process_open(c.argv);
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(process_close(proc), c.status) << c.argv.back();
  }
  EXPECT_EQ(process_close(nullptr), -1);
}

TEST(Process, MissingProgramSaysWhy)
{
  std::string error;
  EXPECT_EQ(process_open({ "/nonexistent/dir/program" }, error), nullptr);
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(process_open({ "/etc/passwd" }, error), nullptr);
  EXPECT_EQ(error, "Permission denied");
}

double seconds_of(const std::function<void()> &f)
{
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A child that neither reads, writes nor ends: each wait with a limit gives
// up after it, and the child is ended on request.
TEST(Process, WaitsWithALimitGiveUpOnAChildThatDoesNothing)
{
  process *proc = process_open({ "sleep", "100" });
  ASSERT_NE(proc, nullptr);
  // More than the pipe holds, so that the child's not reading shows.
  const std::string data(8 << 20, 'x');
  std::ptrdiff_t written = -1;
  double seconds = seconds_of([&] { written = process_stdin_within(proc, data.data(), data.size(), 0.3); });
  EXPECT_GE(written, 0);
  EXPECT_LT(written, std::ptrdiff_t(data.size())) << "short: the child took nothing more";
  EXPECT_GE(seconds, 0.3);
  EXPECT_LT(seconds, 3);

  char buffer[16];
  std::ptrdiff_t n = 0;
  seconds = seconds_of([&] { n = process_stdout_within(proc, buffer, sizeof(buffer), 0.2); });
  EXPECT_EQ(n, process_timed_out);
  EXPECT_GE(seconds, 0.2);
  EXPECT_EQ(process_stderr_within(proc, buffer, sizeof(buffer), 0), process_timed_out);

  bool ended = true;
  seconds = seconds_of([&] { ended = process_wait(proc, 0.2); });
  EXPECT_FALSE(ended);
  EXPECT_GE(seconds, 0.2);

  process_kill(proc);
  EXPECT_TRUE(process_wait(proc, 5));
  EXPECT_TRUE(process_wait(proc, 0)) << "once ended, always ended";
  EXPECT_EQ(process_close(proc), -1) << "ended by a signal";
}

TEST(Process, ReadsWithALimitStillGetTheDataAndTheEnd)
{
  process *proc = process_open({ "sh", "-c", "printf abc; printf def >&2" });
  ASSERT_NE(proc, nullptr);
  EXPECT_TRUE(process_wait(proc, 10));
  char buffer[16];
  EXPECT_EQ(process_stdout_within(proc, buffer, sizeof(buffer), 0), 3) << "written before the end";
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(process_stdout_within(proc, buffer, sizeof(buffer), 1), 0) << "then the end of the stream";
  EXPECT_EQ(process_stderr_within(proc, buffer, sizeof(buffer), -1), 3);
  EXPECT_EQ(process_close(proc), 0) << "the status was kept from the wait";
}

TEST(Process, KillEndsWhatTheChildStartedToo)
{
  // The child's own child keeps the child's standard output open.
  process *proc = process_open({ "sh", "-c", "sleep 100 & echo $!; wait" });
  ASSERT_NE(proc, nullptr);
  char buffer[32] = {};
  const std::ptrdiff_t n = process_stdout_within(proc, buffer, sizeof(buffer) - 1, 10);
  ASSERT_GT(n, 0);
  const int grandchild = std::atoi(buffer);
  ASSERT_GT(grandchild, 0);
  process_kill(proc);
  EXPECT_TRUE(process_wait(proc, 5));
  // Without it the stream would stay open for as long as the grandchild
  // lives; killed, it ends.
  std::ptrdiff_t last = 1;
  finishes([&] { last = process_stdout_within(proc, buffer, sizeof(buffer), 10); }, "the end of the stream");
  EXPECT_EQ(last, 0);
  process_close(proc);
  kill(grandchild, SIGKILL);
}

TEST(Process, WindowsQuoting)
{
  struct
  {
    const char *argument;
    const char *quoted;
  } cases[] = {
    { "C:\\My Videos\\zoom.mp4", "\"C:\\My Videos\\zoom.mp4\"" }, // blank in a folder name
    { "a\\\"b", "a\\\\\\\"b" },                                   // a \ " b -> a \\\ " b
    { "C:\\out dir\\", "\"C:\\out dir\\\\\"" },                   // trailing backslash inside quotes
    { "", "" },
    { "plain", "plain" },
    { "tab\there", "\"tab\there\"" },
    { "say \"hi\"", "\"say \\\"hi\\\"\"" },
    { "a\\\\\"b", "a\\\\\\\\\\\"b" },           // two backslashes before a quote: five
    { "C:\\x y\\\\", "\"C:\\x y\\\\\\\\\"" },    // two trailing backslashes: four
    { "C:\\dir\\file", "C:\\dir\\file" },       // backslashes elsewhere unchanged
  };
  for (const auto &c : cases)
    EXPECT_EQ(process_quote_argument(c.argument), c.quoted) << c.argument;
}

// A child that floods its standard error keeps its first bytes and its
// last ones, and the other stream whole.
TEST(ProcessRun, AFloodKeepsItsHeadAndItsLastBytes)
{
  const std::vector<std::string> flood = {
    "/bin/sh", "-c", "{ printf HEAD; head -c 200000 /dev/zero | tr '\\0' x; printf TAIL; } >&2; echo out"
  };
  process_run_options how;
  how.seconds = 60;
  how.keep = 100;
  how.keep_last = 50;
  const process_run_result r = process_run_with(flood, how);
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_FALSE(r.ended);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err.substr(0, 100), "HEAD" + std::string(96, 'x'));
  EXPECT_EQ(r.err.substr(100, 7), "\n[...]\n");
  const std::string last = r.err.substr(107);
  EXPECT_GE(last.size(), 50u);
  EXPECT_LE(last.size(), 100u);
  EXPECT_EQ(last, std::string(last.size() - 4, 'x') + "TAIL");

  how.keep_last = 0;
  EXPECT_EQ(process_run_with(flood, how).err, "HEAD" + std::string(96, 'x')) << "the head alone";
}

// A child past its time, or running when a request to end comes, is ended
// with what it started (here a second sleep holding its streams open); a
// program it started outside its group keeps the run waiting no longer.
TEST(ProcessRun, EndsWithWhatItStartedOnItsTimeOrARequest)
{
  const std::string group = "sleep 60 & sleep 60";
  const std::string outside = "setsid sh -c 'echo $$; exec sleep 60' & sleep 60";
  const struct
  {
    const char *name;
    const std::string &script;
    double seconds;
    bool ends_on_request, request, timed_out;
  } cases[] = {
    { "its time", group, 0.5, false, false, true },
    { "its time, read to the end", group, 0.5, true, false, true },
    { "a request", group, -1, true, true, false },
    { "a request, a program outside its group", outside, -1, true, true, false },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    interrupt_install();
    std::thread request;
    if (c.request)
      request = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(getpid(), SIGTERM);
      });
    process_run_options how;
    how.seconds = c.seconds;
    how.ends_on_request = c.ends_on_request;
    const auto start = std::chrono::steady_clock::now();
    const process_run_result r = process_run_with({ "/bin/sh", "-c", c.script }, how);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (request.joinable())
      request.join();
    if (const int left = std::atoi(r.out.c_str()); left > 0)
      kill(left, SIGKILL);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.status, -1);
    EXPECT_LT(seconds, 30) << "nothing it started kept it waiting";
  }
  interrupt_install();
}

TEST(ProcessAttended, ItsStatusItsSignalAndItsSilenceAreTold)
{
  const struct
  {
    std::vector<std::string> command;
    double silence;
    bool started;
    int status, signal;
    bool timed_out;
  } cases[] = {
    { { "/bin/sh", "-c", "exit 3" }, -1, true, 3, 0, false },
    { { "/bin/sh", "-c", "echo a line of its own >&2" }, 30, true, 0, 0, false },
    { { "/bin/sh", "-c", "kill -9 $$" }, -1, true, -1, SIGKILL, false },
    { { "/bin/sh", "-c", "echo said >&2; exec sleep 60" }, 0.5, true, -1, SIGKILL, true },
    { { "pelmora-no-such-program" }, -1, false, -1, 0, false },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.command.back());
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const process_ending e = process_run_attended(c.command, c.silence, false, error);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30);
    EXPECT_EQ(e.started, c.started);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.signal, c.signal);
    EXPECT_EQ(e.timed_out, c.timed_out);
    EXPECT_EQ(error.empty(), c.started) << error;
  }
}

// A request to end that reaches this process reaches the program at once:
// alone, or with the group of a wrapper that does not exec its program.
TEST(ProcessAttended, ARequestToEndIsHandedOn)
{
  const struct
  {
    std::vector<std::string> command;
    bool own_group;
  } cases[] = {
    { { "sleep", "60" }, false },
    { { "/bin/sh", "-c", "sleep 60; echo never" }, true },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.command.back());
    interrupt_install();
    std::thread request([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(getpid(), SIGTERM);
    });
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const process_ending e = process_run_attended(c.command, -1, c.own_group, error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    request.join();
    EXPECT_TRUE(e.started) << error;
    EXPECT_EQ(e.signal, SIGTERM);
    EXPECT_LT(seconds, 30);
  }
  interrupt_install();
}

TEST(ProcessSelf, ProgramsAreFoundByPathOrOnTheSearchPath)
{
  const std::string sh = process_find_program("sh");
  EXPECT_EQ(sh.substr(sh.size() - 3), "/sh") << sh;
  EXPECT_EQ(process_find_program("/bin/sh"), "/bin/sh");
  // A file that cannot be run, and a folder, are no programs.
  const std::string data = (scratch_dir_of_process() / "data").string();
  write_file(data, "not a program\n");
  for (const std::string &none : { data, std::string("/bin"), std::string("pelmora-no-such-program"), std::string() })
    EXPECT_EQ(process_find_program(none), "") << none;
}

} // namespace
