// libFuzzer target for the reader of a colouring's parameter annotations
// and the text the program builds from them: any bytes are read without
// reading outside the text, every parameter read is whole (a name, its
// components' default within its range), and the program's text keeps
// every line of the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "colour_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // A copy on the heap of exactly the input's size, so that the address
  // sanitizer catches any read past its end.
  char *bytes = static_cast<char *>(std::malloc(size ? size : 1));
  for (size_t i = 0; i < size; ++i)
    bytes[i] = char(data[i]);
  const std::string text(bytes, size);
  std::free(bytes);
  std::vector<std::string> problems;
  const std::vector<colour_param> params = colour_params_read(text, "fuzz.glsl", problems);
  for (const colour_param &p : params)
  {
    if (p.name.empty() || p.line < 1 || int(p.fallback.size()) != colour_param_components(p.kind) ||
        (p.is_colour && p.kind != colour_param_vec3) || (p.ranged && !(p.min < p.max)))
      std::abort();
    for (size_t k = 0; k < p.fallback.size(); ++k)
      if (colour_param_fit(p, int(k), p.fallback[k]) != p.fallback[k])
        std::abort();
  }
  for (const std::string &problem : problems)
    if (problem.rfind("fuzz.glsl:", 0) != 0)
      std::abort();
  const std::string built = colour_params_program_text(text, params, 4);
  if (params.empty() ? built != text
                     : std::count(built.begin(), built.end(), '\n') < std::count(text.begin(), text.end(), '\n'))
    std::abort();
  return 0;
}
