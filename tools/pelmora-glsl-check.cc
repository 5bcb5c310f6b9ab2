// pelmora-glsl-check: builds one colouring in a process of its own for
// pelmora's compile guard (src/core/colour_guard.h), so that a colouring
// that overflows the GLSL compiler's stack or makes it allocate without
// bound ends this process, not pelmora.
//
// Usage: pelmora-glsl-check VERSION MEMORY_BYTES STACK_BYTES < fragment
// VERSION is the GLSL version line ("#version 400 core"). The address space
// is limited to MEMORY_BYTES, and the build runs on a thread of STACK_BYTES
// of stack, in a headless GL context of that version.
// Exit status: 0 built, 1 the GL refused it (its log on standard output),
// 2 no GL or wrong use, 3 out of memory, 4 out of stack, 5 the compiler
// aborted (LLVM does when an allocation fails), 6 it crashed otherwise
// (a failed allocation it did not check, as a rule).
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <new>
#include <string>

#include "colour.h"
#include "gl_headless.h"
#include "report.h"

// A sanitizer reserves terabytes of address space for itself, which a
// limit of it would refuse: there the sanitizer's own limit of resident
// memory stands in. The sanitizer ends the checker that passes it, or
// that it finds at fault, with the status of a crash of the compiler, which
// is what either is to the guard; the compiler's own leaks are not told.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif
#ifdef SANITIZED
extern "C" const char *__asan_default_options() { return "hard_rss_limit_mb=4096:exitcode=6:detect_leaks=0"; }
extern "C" const char *__tsan_default_options() { return "memory_limit_mb=4096:exitcode=6"; }
#endif

namespace
{

enum status
{
  status_built = 0,
  status_failed = 1,
  status_usage = 2,
  status_memory = 3,
  status_stack = 4,
  status_aborted = 5,
  status_crashed = 6,
};

struct job
{
  std::string version, fragment, log;
  int result = status_usage;
};

// Where a fault of the compiling thread is answered: its own stack may be
// the one that ran out.
char fault_stack[1 << 16];
// The compiling thread's stack, lowest address first; a fault just below
// or at its bottom is an overflow.
char *stack_low = nullptr;
size_t stack_size = 0;

void on_fault(int signal, siginfo_t *info, void *)
{
  if (signal == SIGABRT)
    _exit(status_aborted);
  const char *at = static_cast<const char *>(info->si_addr);
  const size_t near = 1 << 20;
  const bool overflow = stack_low && at >= stack_low - near && at < stack_low + std::min(near, stack_size);
  _exit(overflow ? status_stack : status_crashed);
}

// The fault stack for the thread while it lives; the alternate stack it
// had before comes back as it ends, since a sanitizer frees the one it gave
// each thread when that thread ends.
struct fault_stack_in_use
{
  stack_t before{};
  fault_stack_in_use()
  {
    stack_t alternate{};
    alternate.ss_sp = fault_stack;
    alternate.ss_size = sizeof fault_stack;
    sigaltstack(&alternate, &before);
  }
  ~fault_stack_in_use()
  {
    before.ss_flags &= SS_DISABLE;
    sigaltstack(&before, nullptr);
  }
  fault_stack_in_use(const fault_stack_in_use &) = delete;
  fault_stack_in_use &operator=(const fault_stack_in_use &) = delete;
};

void *build(void *arg)
{
  job &j = *static_cast<job *>(arg);
  const fault_stack_in_use in_use;
  pthread_attr_t own;
  void *low = nullptr;
  if (pthread_getattr_np(pthread_self(), &own) == 0)
  {
    pthread_attr_getstack(&own, &low, &stack_size);
    pthread_attr_destroy(&own);
  }
  stack_low = static_cast<char *>(low);
  struct sigaction action = {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_ONSTACK | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
  try
  {
    std::string error;
    gl_headless *gl = gl_headless_new(j.version.find(" 330") != std::string::npos, error);
    if (!gl)
    {
      report_line(REPORT_COLOUR, REPORT_ERROR, "pelmora-glsl-check: error: no GL context: %s", error.c_str());
      j.result = status_usage;
      return nullptr;
    }
    j.result = colour_try_build(j.version, j.fragment, j.log) ? status_built : status_failed;
    gl_headless_delete(gl);
  }
  catch (const std::bad_alloc &)
  {
    _exit(status_memory);
  }
  return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 4)
  {
    std::fprintf(stderr, "usage: pelmora-glsl-check VERSION MEMORY_BYTES STACK_BYTES < fragment\n");
    return status_usage;
  }
  job j;
  j.version = argv[1];
  const double memory = std::strtod(argv[2], nullptr), stack = std::strtod(argv[3], nullptr);
  if (!(memory > 0) || !(stack >= PTHREAD_STACK_MIN))
  {
    report_line(REPORT_COLOUR, REPORT_ERROR, "pelmora-glsl-check: error: the limits must be numbers of bytes");
    return status_usage;
  }
  j.fragment.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  // Mesa's shader cache is used here even where the program that asks has
  // it off (its tests do, to see every compiler message): the verdict on a
  // text is the same either way, only texts that built are cached, and a
  // text checked again is answered at once.
  unsetenv("MESA_SHADER_CACHE_DISABLE");
  std::set_new_handler([] { _exit(status_memory); });
#ifndef SANITIZED
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = rlim_t(memory);
  setrlimit(RLIMIT_AS, &limit);
#endif
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, size_t(stack));
  pthread_t thread;
  if (pthread_create(&thread, &attributes, build, &j) != 0)
    return status_memory;
  pthread_join(thread, nullptr);
  std::fwrite(j.log.data(), 1, j.log.size(), stdout);
  return j.result;
}
