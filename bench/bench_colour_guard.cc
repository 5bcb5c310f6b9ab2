// The colouring's compile guard, measured two ways: the checker in a child
// process (pelmora-glsl-check under a stack, memory and time limit, what
// the program does) against a compile in this process, which a guarded
// thread of a large stack would cost as much as. For the presets and a
// palette: milliseconds of each. For sums of many terms: what the checker
// decides at the default limits, and the stack a build in this process
// takes for them (measured on a thread of 512 MiB whose stack is filled
// with a mark beforehand), built in this process only when the checker
// built them: the others took the checker past its 4 GiB, and would take
// this process as far as the machine lets it. And the checker's peak
// memory. Mesa's shader cache is off unless --cache is given, so that every
// build compiles.

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "colour.h"
#include "colour_guard.h"
#include "gl_headless.h"
#include "qwp.h"
#include "utility.h"

namespace
{

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

std::string read_text(const std::filesystem::path &file)
{
  std::string text, error;
  read_regular_file(file, text_file_limit, text, error);
  return text;
}

std::string sum_of(int terms)
{
  std::string s = "vec3 colour(void)\n{\n  float s = getRGB().r";
  for (int k = 1; k < terms; ++k)
    s += "+0.5";
  return s + ";\n  return vec3(s);\n}\n";
}

// A build in this process on a thread of its own with a large stack, the
// stack marked first so that the depth it reached can be read afterwards.
struct in_process
{
  std::string version, fragment, log;
  bool built = false;
  double ms = 0;
  size_t stack_used = 0;
};

const size_t big_stack = size_t(512) << 20;

void *build_in_process(void *arg)
{
  in_process &j = *static_cast<in_process *>(arg);
  pthread_attr_t own;
  void *low = nullptr;
  size_t size = 0;
  pthread_getattr_np(pthread_self(), &own);
  pthread_attr_getstack(&own, &low, &size);
  pthread_attr_destroy(&own);
  // Marks the stack below this frame, leaving 64 KiB for it.
  char *bottom = static_cast<char *>(low);
  char here;
  const size_t free_bytes = size_t(&here - bottom) - 65536;
  std::memset(bottom, 0x5a, free_bytes);
  std::string error;
  gl_headless *gl = gl_headless_new(false, error);
  const auto start = clock_type::now();
  j.built = gl && colour_try_build(j.version, j.fragment, j.log);
  j.ms = ms_since(start);
  gl_headless_delete(gl);
  size_t untouched = 0;
  while (untouched < free_bytes && bottom[untouched] == 0x5a)
    ++untouched;
  j.stack_used = free_bytes - untouched + 65536;
  return nullptr;
}

in_process run_in_process(const std::string &version, const std::string &fragment)
{
  in_process j;
  j.version = version;
  j.fragment = fragment;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, big_stack);
  pthread_t thread;
  pthread_create(&thread, &attributes, build_in_process, &j);
  pthread_join(thread, nullptr);
  return j;
}

const char *result_name(colour_guard_result r)
{
  switch (r)
  {
  case colour_guard_built: return "built";
  case colour_guard_failed: return "failed";
  case colour_guard_refused: return "refused";
  case colour_guard_unchecked: return "unchecked";
  }
  return "?";
}

} // namespace

int main(int argc, char **argv)
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool cache = argc > 1 && std::strcmp(argv[1], "--cache") == 0;
  if (!cache)
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  std::printf("Mesa's shader cache %s\n", cache ? "on" : "off");
  const std::string version = "#version 400 core";
  const std::filesystem::path presets = std::filesystem::path(PELMORA_SOURCE_DIR) / "presets";
  const colour_guard_limits limits = colour_guard_default_limits();
  std::printf("checker: %s\nlimits: %.0f MiB of memory, %.1f MiB of stack, %.0f s\n\n",
              colour_guard_program().c_str(), limits.memory_bytes / (1 << 20), limits.stack_bytes / (1 << 20),
              limits.seconds);

  std::printf("%-24s %14s %14s\n", "colouring", "checker ms", "in-process ms");
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char *name : { "rgb-passthrough.glsl", "cycling-waves.glsl", "binary-decomposition.glsl" })
    texts.push_back({ name, read_text(presets / name) });
  qwp *palette = qwp_new(read_text(presets / "ember.qwp"), 1024);
  texts.push_back({ "ember.qwp", palette ? qwp_get_glsl(palette) : std::string() });
  qwp_delete(palette);
  for (const auto &[name, text] : texts)
  {
    std::vector<double> checked, inside;
    for (int run = 0; run < 5; ++run)
    {
      std::string reason;
      const auto start = clock_type::now();
      colour_guard_check(version, text, limits, reason);
      checked.push_back(ms_since(start));
      inside.push_back(run_in_process(version, text).ms);
    }
    std::sort(checked.begin(), checked.end());
    std::sort(inside.begin(), inside.end());
    std::printf("%-24s %14.0f %14.0f\n", name.c_str(), checked[2], inside[2]);
  }

  std::printf("\n%-14s %8s %10s %12s %14s %14s\n", "sum of terms", "KB", "checker", "checker ms", "in-process ms",
              "stack MiB");
  for (int terms : { 1000, 2500, 5000, 7500, 10000, 20000, 40000 })
  {
    const std::string text = sum_of(terms);
    std::string reason;
    const auto start = clock_type::now();
    const colour_guard_result r = colour_guard_check(version, text, limits, reason);
    const double checker_ms = ms_since(start);
    if (r != colour_guard_built)
    {
      std::printf("%-14d %8zu %10s %12.0f %14s %14s  %s\n", terms, text.size() / 1024, result_name(r), checker_ms, "-",
                  "-", reason.c_str());
      continue;
    }
    const in_process j = run_in_process(version, text);
    std::printf("%-14d %8zu %10s %12.0f %14.0f %14.1f\n", terms, text.size() / 1024, result_name(r), checker_ms,
                j.ms, double(j.stack_used) / (1 << 20));
  }

  // The huge array only through the checker: in this process it would
  // take the machine's memory.
  {
    std::string reason;
    const auto start = clock_type::now();
    const colour_guard_result r = colour_guard_check(
      version, "vec3 colour(void)\n{\n  float big[200000000];\n  big[0] = 1.0;\n  return vec3(big[int(getRGB().r)]);\n}\n",
      limits, reason);
    std::printf("\nfloat big[200000000]: %s in %.0f ms: %s\n", result_name(r), ms_since(start), reason.c_str());
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  std::printf("largest checker: %.0f MiB resident at its peak\n", double(usage.ru_maxrss) / 1024);
  return 0;
}
