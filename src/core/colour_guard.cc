// The compile guard: the checker run as a child with its limits.
#include "colour_guard.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "memory.h"
#include "process.h"
#include "program_files.h"

namespace
{

// Multiplying by a double keeps the product out of int, which holds 1 << 30 but not four times it.
const double default_memory = 4.0 * (1 << 30);
const double least_memory = 1.0 * (1 << 30);
const double stack_margin = 1 << 20;
const double default_seconds = 60;

#ifdef _WIN32
const char checker_name[] = "pelmora-glsl-check.exe";
#else
const char checker_name[] = "pelmora-glsl-check";
#endif

// Rounds to whole MiB for the refusal messages: 4294967296 bytes read "4096 MiB".
std::string bytes_text(double bytes)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MiB", bytes / (1 << 20));
  return text;
}

} // namespace

colour_guard_limits colour_guard_default_limits()
{
  colour_guard_limits limits;
  const double physical = double(memory_physical_bytes());
  // Half the physical memory, held between the two constants: 6 GiB gives 3 GiB, 64 GiB stops at 4
  // GiB, and 1.5 GiB is raised to 1 GiB. A physical size of 0 takes the default.
  limits.memory_bytes = physical > 0 ? std::max(least_memory, std::min(default_memory, physical / 2)) : default_memory;
  // The compile in this program runs on its main thread, as deep as its
  // stack allows; the checker's thread has less, so a text it builds has
  // room to spare here.
  double stack = 8.0 * (1 << 20);
  rlimit limit{};
  // When the limit cannot be read or is unlimited, the 8 MiB above stand.
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    stack = double(limit.rlim_cur);
  // An 8 MiB stack gives 7 MiB. Below 2 MiB the half is the larger of the two, so a small stack
  // never yields zero or a negative limit.
  limits.stack_bytes = std::max(stack - stack_margin, stack / 2);
  limits.seconds = default_seconds;
  return limits;
}

std::filesystem::path colour_guard_program()
{
  const std::filesystem::path installed = program_helper(checker_name);
  if (!installed.empty())
    return installed;
  // Programs that are neither beside it nor installed with it (the tests).
  std::error_code ec;
  // With the error code given, a folder that does not exist counts as no match instead of
  // throwing, and the next one is tried.
  for (const char *folder : { PELMORA_CHECKER_BUILD_DIR, PELMORA_CHECKER_INSTALL_DIR })
    if (std::filesystem::is_regular_file(std::filesystem::path(folder) / checker_name, ec))
      return std::filesystem::path(folder) / checker_name;
  return {};
}

colour_guard_result colour_guard_check(const std::string &version, const std::string &fragment,
                                       const colour_guard_limits &given, std::string &reason)
{
  reason.clear();
  const colour_guard_limits defaults = colour_guard_default_limits();
  // Each limit falls back on its own, so a caller can set only the seconds and leave the others at
  // 0.
  const double memory = given.memory_bytes > 0 ? given.memory_bytes : defaults.memory_bytes;
  const double stack = given.stack_bytes > 0 ? given.stack_bytes : defaults.stack_bytes;
  const double seconds = given.seconds > 0 ? given.seconds : defaults.seconds;
  const std::filesystem::path checker = colour_guard_program();
  if (checker.empty())
  {
    reason = std::string("no ") + checker_name + " was found beside the program to build the colouring safely";
    return colour_guard_unchecked;
  }
  char memory_arg[32], stack_arg[32];
  // "%.0f" writes the byte count as plain digits, without an exponent or a fraction.
  std::snprintf(memory_arg, sizeof memory_arg, "%.0f", memory);
  std::snprintf(stack_arg, sizeof stack_arg, "%.0f", stack);
  std::string out, err, error;
  bool timed_out = false;
  const int status =
    process_run({ checker.string(), version, memory_arg, stack_arg }, fragment, seconds, out, err, timed_out, error, 4096);
  // A checker that did not start has judged nothing, so this is unchecked and not a refusal of the
  // text.
  if (status == -2)
  {
    reason = checker.string() + " could not be started: " + error;
    return colour_guard_unchecked;
  }
  char limit[64];
  std::snprintf(limit, sizeof limit, "%g s", seconds);
  // A timeout goes before whatever status the ended child left, so it gets a case value of its
  // own.
  switch (timed_out ? -3 : status)
  {
  // Built and failed both leave reason empty.
  case 0: return colour_guard_built;
  case 1: return colour_guard_failed;
  case 3:
  case 5:
    reason = "building it took more than the " + bytes_text(memory) + " of memory a colouring may have";
    return colour_guard_refused;
  case 4:
    reason = "building it took more than the " + bytes_text(stack) +
             " of stack a colouring may have (an expression or nesting too deep)";
    return colour_guard_refused;
  case 6:
    reason = "the GLSL compiler crashed on it (as it does when it runs out of the " + bytes_text(memory) +
             " of memory a colouring may have)";
    return colour_guard_refused;
  case -3: reason = "building it took longer than " + std::string(limit); return colour_guard_refused;
  case 2:
    // No GL in the checker: it cannot judge, and says why.
    reason = err.substr(0, err.find('\n'));
    return colour_guard_unchecked;
  // Any status not listed counts against the text: it is refused, not unchecked.
  default:
    reason = "the GLSL compiler ended abnormally on it (status " + std::to_string(status) + ")";
    return colour_guard_refused;
  }
}
