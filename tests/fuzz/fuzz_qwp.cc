// libFuzzer target for the palette file reader: any bytes must parse
// without reading outside the text, and the record must stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qwp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // A copy on the heap of exactly the input's size, so that the address
  // sanitizer catches any read past its end.
  char *bytes = static_cast<char *>(std::malloc(size ? size : 1));
  for (size_t i = 0; i < size; ++i)
    bytes[i] = char(data[i]);
  const std::string text(bytes, size);
  std::free(bytes);
  qwp *record = qwp_new(text, 1024);
  const qwp_settings &s = qwp_get_settings(record);
  if (s.InteriorColor.size() < 3 || s.MultiWavesCount < 0 || s.MultiWavesCount > MultiWavesCountMax ||
      size_t(s.MultiWavesCount) * 3 > s.MultiWaves.size() || s.GLSL.size() > size || s.IterationsBias != 1024)
    std::abort();
  float rgb[3];
  qwp_get_interior_colour(record, rgb);
  for (float c : rgb)
    if (!(c >= 0 && c <= 1))
      std::abort();
  qwp_delete(record);
  return 0;
}
