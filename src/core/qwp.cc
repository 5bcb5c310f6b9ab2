// Palette files: a line-based text of "Key: value" pairs, lines ending in
// CR or CR LF. The reader works on byte positions checked against the
// text's size, so no content can make it read past the end.
#include "qwp.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "resource.h"

struct qwp
{
  qwp_settings settings;
};

namespace
{

// A decimal integer read the way atoll reads it (leading white space,
// optional sign, digits up to the first other byte, 0 without digits);
// out-of-range values saturate instead of being undefined.
long long read_integer(const std::string &value)
{
  return std::strtoll(value.c_str(), nullptr, 10);
}

// A number read the way atof reads it; values beyond the range of a float
// become infinities rather than an undefined conversion.
float read_float(const std::string &value)
{
  const double d = std::strtod(value.c_str(), nullptr);
  if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX))
    return d > 0 ? INFINITY : -INFINITY;
  return float(d);
}

int32_t low32(long long v) { return int32_t(uint32_t(uint64_t(v))); }

// Pieces cut at every "," and TAB; an empty piece reads as 0, a separator
// at the very end adds nothing, an empty value adds nothing.
template <typename T> void read_list(const std::string &value, std::vector<T> &list)
{
  size_t start = 0;
  while (start < value.size())
  {
    size_t end = value.find_first_of(",\t", start);
    if (end == std::string::npos)
      end = value.size();
    const long long v = read_integer(value.substr(start, end - start));
    list.push_back(T(uint64_t(v)));
    start = end + 1;
  }
}

std::string unescape(const std::string &text)
{
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
  {
    if (text[i] != '\\')
    {
      out += text[i];
      continue;
    }
    if (++i == text.size())
      break; // a backslash at the very end is dropped
    switch (text[i])
    {
    case 't': out += '\t'; break;
    case 'r': out += '\r'; break;
    case 'n': out += '\n'; break;
    default: out += text[i]; break; // backslash, space and any other byte stand for themselves
    }
  }
  return out;
}

using store_function = void (*)(qwp_settings &, const std::string &);

struct key_entry
{
  const char *key;
  store_function store;
};

#define INTEGER(field) [](qwp_settings &s, const std::string &v) { s.field = decltype(s.field)(low32(read_integer(v))); }
#define UNSIGNED64(field) [](qwp_settings &s, const std::string &v) { s.field = uint64_t(read_integer(v)); }
#define BOOLEAN(field) [](qwp_settings &s, const std::string &v) { s.field = read_integer(v) != 0; }
#define FLOAT(field) [](qwp_settings &s, const std::string &v) { s.field = read_float(v); }
#define STRING(field) [](qwp_settings &s, const std::string &v) { s.field = v; }
#define LIST(field) [](qwp_settings &s, const std::string &v) { read_list(v, s.field); }

const key_entry keys[] = {
  { "ColorMethod", INTEGER(ColorMethod) },
  { "ColorOffset", FLOAT(ColorOffset) },
  { "Differences", INTEGER(Differences) },
  { "Flat", BOOLEAN(Flat) },
  { "InteriorColor", LIST(InteriorColor) },
  { "InverseTransition", BOOLEAN(InverseTransition) },
  { "IterDiv", FLOAT(IterDiv) },
  { "Iterations", UNSIGNED64(Iterations) },
  { "IterationsMax", UNSIGNED64(IterationsMax) },
  { "IterationsMin", UNSIGNED64(IterationsMin) },
  { "JitterScale", FLOAT(JitterScale) },
  { "JitterSeed", INTEGER(JitterSeed) },
  { "JitterShape", BOOLEAN(JitterShape) },
  { "MultiColor", BOOLEAN(MultiWavesEnabled) },
  { "MultiWavesCount", INTEGER(MultiWavesCount) },
  { "BlendMC", BOOLEAN(MultiWavesBlend) },
  { "MultiColors", LIST(MultiWaves) },
  { "Colors", LIST(Palette) },
  { "ColorPhaseStrength", FLOAT(PhaseColorStrength) },
  { "ShowGlitches", BOOLEAN(ShowGlitches) },
  { "Slopes", BOOLEAN(Slopes) },
  { "SlopeAngle", FLOAT(SlopeAngle) },
  { "SlopePower", FLOAT(SlopePower) },
  { "SlopeRatio", FLOAT(SlopeRatio) },
  { "Smooth", BOOLEAN(Smooth) },
  { "TextureEnabled", BOOLEAN(TextureEnabled) },
  { "TextureFile", STRING(TextureFile) },
  { "TextureMerge", FLOAT(TextureMerge) },
  { "TexturePower", FLOAT(TexturePower) },
  { "TextureRatio", FLOAT(TextureRatio) },
  { "UseSRGB", BOOLEAN(sRGB) },
  { "UseOpenGL", BOOLEAN(UseOpenGL) },
  { "GLSL", STRING(GLSL) },
};

#undef INTEGER
#undef UNSIGNED64
#undef BOOLEAN
#undef FLOAT
#undef STRING
#undef LIST

void store(qwp_settings &s, const std::string &key, const std::string &value)
{
  for (const key_entry &entry : keys)
    if (key == entry.key)
    {
      entry.store(s, value);
      return;
    }
}

double srgb_to_linear(double c)
{
  c = std::clamp(c, 0.0, 1.0);
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

const qwp_settings no_settings = [] {
  qwp_settings s;
  s.InteriorColor.assign(3, 0);
  return s;
}();

} // namespace

qwp *qwp_new(const std::string &text, double IterationsBias)
{
  qwp *record = new qwp;
  qwp_settings &s = record->settings;
  s.IterationsBias = IterationsBias;
  const size_t size = text.size();
  size_t i = 0;
  while (i < size)
  {
    // Key: up to the next ":", then one optional space.
    size_t key_end = text.find(':', i);
    if (key_end == std::string::npos)
      key_end = size;
    const std::string key = text.substr(i, key_end - i);
    i = key_end;
    if (i < size)
      ++i;
    if (i < size && text[i] == ' ')
      ++i;
    // Value: up to the next carriage return, then one optional line feed.
    size_t value_end = text.find('\r', i);
    if (value_end == std::string::npos)
      value_end = size;
    const std::string value = text.substr(i, value_end - i);
    i = value_end;
    if (i < size)
      ++i;
    if (i < size && text[i] == '\n')
      ++i;
    store(s, key, value);
  }
  if (s.InteriorColor.size() < 3)
    s.InteriorColor.resize(3, 0);
  // Whatever a "MultiWavesCount" line said, only complete triples count.
  s.MultiWavesCount = int(std::min<size_t>(s.MultiWaves.size() / 3, MultiWavesCountMax));
  s.GLSL = unescape(s.GLSL);
  return record;
}

void qwp_delete(qwp *record) { delete record; }

const qwp_settings &qwp_get_settings(const qwp *record) { return record ? record->settings : no_settings; }

std::string qwp_get_glsl(const qwp *record) { return record ? record->settings.GLSL : std::string(); }

void qwp_get_interior_colour(const qwp *record, float rgb[3])
{
  const qwp_settings &s = qwp_get_settings(record);
  for (int k = 0; k < 3; ++k)
  {
    // The file stores blue, green, red.
    double c = s.InteriorColor[2 - k] / 255.0;
    if (s.sRGB)
      c = srgb_to_linear(c);
    rgb[k] = float(c);
  }
}

namespace
{

GLint location(GLuint program, const char *name) { return glGetUniformLocation(program, name); }

void upload_palette(const qwp_settings &s)
{
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // A palette longer than the GPU allows keeps its first colours rather
  // than failing the upload and leaving the previous palette in place.
  const GLsizei texels = GLsizei(std::min<size_t>(s.Palette.size() / 3, size_t(std::max(max_size, 1))));
  GLint unpack_buffer = 0, alignment = 4;
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage1D(GL_TEXTURE_1D, 0, s.sRGB ? GL_SRGB8 : GL_RGB8, texels, 0, GL_BGR, GL_UNSIGNED_BYTE,
               texels ? s.Palette.data() : nullptr);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpack_buffer));
}

} // namespace

void qwp_set_uniforms(unsigned int program, const qwp *record)
{
  if (!record)
    return;
  const qwp_settings &s = record->settings;
  glUniform1f(location(program, "IterationsBias"), float(s.IterationsBias));
  glUniform1i(location(program, "QWP_ColorMethod"), s.ColorMethod);
  // The colour offset is a parameter of the colouring (colour_offset),
  // set with the driven values.
  glUniform1i(location(program, "QWP_Differences"), s.Differences);
  glUniform1i(location(program, "QWP_Flat"), s.Flat);
  float interior[3];
  qwp_get_interior_colour(record, interior);
  glUniform3f(location(program, "QWP_InteriorColor"), interior[0], interior[1], interior[2]);
  glUniform1i(location(program, "QWP_InverseTransition"), s.InverseTransition);
  glUniform1f(location(program, "QWP_IterDiv"), s.IterDiv);
  // (low word, high word): counts beyond 32 bits keep their high word, so
  // the stretched colour method still spans the right range.
  glUniform2ui(location(program, "QWP_IterationsMax"), GLuint(s.IterationsMax & 0xFFFFFFFFu), GLuint(s.IterationsMax >> 32));
  glUniform2ui(location(program, "QWP_IterationsMin"), GLuint(s.IterationsMin & 0xFFFFFFFFu), GLuint(s.IterationsMin >> 32));
  glUniform1f(location(program, "QWP_JitterScale"), s.JitterScale);
  glUniform1ui(location(program, "QWP_JitterSeed"), s.JitterSeed);
  glUniform1i(location(program, "QWP_JitterShape"), s.JitterShape);
  glUniform1i(location(program, "QWP_MultiWavesEnabled"), s.MultiWavesEnabled);
  glUniform1i(location(program, "QWP_MultiWavesCount"), s.MultiWavesCount);
  glUniform1i(location(program, "QWP_MultiWavesBlend"), s.MultiWavesBlend);
  if (s.MultiWavesCount > 0)
    glUniform3iv(location(program, "QWP_MultiWaves"), s.MultiWavesCount, s.MultiWaves.data());
  upload_palette(s);
  glUniform1i(location(program, "QWP_Palette"), TEXTURE_PALETTE);
  glUniform1f(location(program, "QWP_PhaseColorStrength"), s.PhaseColorStrength);
  glUniform1i(location(program, "QWP_ShowGlitches"), s.ShowGlitches);
  glUniform1i(location(program, "QWP_Slopes"), s.Slopes);
  const double a = double(s.SlopeAngle) * 0.017453292519943295;
  glUniform2f(location(program, "QWP_SlopeDir"), float(std::cos(a)), float(std::sin(a)));
  glUniform1f(location(program, "QWP_SlopePower"), s.SlopePower);
  glUniform1f(location(program, "QWP_SlopeRatio"), s.SlopeRatio);
  glUniform1i(location(program, "QWP_Smooth"), s.Smooth);
  glUniform1i(location(program, "QWP_TextureEnabled"), s.TextureEnabled);
  glUniform1f(location(program, "QWP_TextureMerge"), s.TextureMerge);
  glUniform1f(location(program, "QWP_TexturePower"), s.TexturePower);
  glUniform1f(location(program, "QWP_TextureRatio"), s.TextureRatio);
  glUniform1i(location(program, "QWP_sRGB"), s.sRGB);
}
