// The colouring's parameters: reading the annotations costs one pass over
// the text, so it adds nothing a build would notice. Timed on texts of the
// largest size a colouring file may have: one of many annotated uniforms,
// one of plain code, and one that opens a block comment and never closes it.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "colour_params.h"
#include "utility.h"

namespace
{

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string repeated(const std::string &line, size_t bytes)
{
  std::string text;
  text.reserve(bytes + line.size());
  while (text.size() + line.size() <= bytes)
    text += line;
  return text;
}

// Uniforms of names of their own, each annotated.
std::string distinct_params(size_t bytes)
{
  std::string text;
  for (int i = 0; text.size() + 64 <= bytes; ++i)
    text += "uniform float p" + std::to_string(i) + "; // param 0.0 1.0 = 0.3\n";
  return text;
}

} // namespace

int main()
{
  // Goals: a text of the largest size read in at most 0.1 s (a fraction of
  // what building it takes), each annotation in at most 2 microseconds.
  const double text_goal = 0.1, param_goal = 2e-6;
  const size_t bytes = size_t(text_file_limit);
  const struct
  {
    const char *name;
    std::string text;
  } texts[] = {
    { "plain code", repeated("  c += vec3(0.25, 0.5, 1.0) * float(i); // a comment\n", bytes) },
    { "an unclosed comment", "/*\n" + repeated("uniform float x; // param = 1\n", bytes - 3) },
    { "annotated uniforms", distinct_params(bytes) },
  };
  bool met = true;
  for (const auto &t : texts)
  {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> problems;
    const size_t params = colour_params_read(t.text, "big.glsl", problems).size();
    const double took = seconds_since(start);
    const bool ok = params ? took / double(params) <= param_goal : took <= text_goal;
    std::printf("colour_params_read, %s: %.1f MiB in %.3f s (%.0f MiB/s), %zu parameters (%.2f us each), "
                "%zu messages: %s\n",
                t.name, double(t.text.size()) / (1 << 20), took, double(t.text.size()) / (1 << 20) / took, params,
                params ? took / double(params) * 1e6 : 0.0, problems.size(), ok ? "met" : "MISSED");
    met = met && ok;
  }
  std::printf("goals: a text in at most %.2f s, a parameter in at most %.1f us: %s\n", text_goal, param_goal * 1e6,
              met ? "met" : "MISSED");
  return met ? 0 : 1;
}
