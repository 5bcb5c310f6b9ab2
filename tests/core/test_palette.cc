// Palette colouring in the shader library, drawn with the colouring
// program built from small palette files over synthetic keyframes, and
// compared with references computed here on the CPU.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "colour.h"
#include "gl_context.h"
#include "gl_draw.h"
#include "resource.h"
#include "scratch_dir.h"
#include "shader_hash.h"
#include "srgb.h"

namespace
{

const double pi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Palette files written here.

std::string escape(const std::string &glsl)
{
  // Backslashes are doubled as well, so a backslash already in the source can't be read back as
  // the start of an escape. A line break becomes the two characters \n, which keeps a whole shader
  // on one line of the file.
  std::string out;
  for (char c : glsl)
    switch (c)
    {
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += c; break;
    }
  return out;
}

using settings = std::vector<std::pair<std::string, std::string>>;

// Settings go out in the order given, one "key: value" per line, and the escaped GLSL goes last.
// Lines end in CR LF, so the file has to be written in binary mode to keep these bytes as they
// are.
std::string palette_text(const settings &keys, const std::string &glsl)
{
  std::string text;
  for (const auto &k : keys)
    text += k.first + ": " + k.second + "\r\n";
  return text + "GLSL: " + escape(glsl) + "\r\n";
}

// ---------------------------------------------------------------------------
// Synthetic keyframes: W x H strips, L layers; index (layer * H + row) * W + column.

struct keyframes
{
  int W = 1, H = 1, L = 1;
  // The counts are split into a whole part here and a fraction in NF. N0 must stay declared ahead
  // of the float arrays: members are initialised in declaration order, and the constructor sizes
  // the others from N0.size().
  std::vector<uint32_t> N0;
  std::vector<float> NF, T, DEX, DEY;
  keyframes() = default;
  // Every array starts out filled with zeros, so a test sets only the planes it cares about.
  keyframes(int w, int h, int l) : W(w), H(h), L(l), N0(size_t(w * h * l)), NF(N0.size()), T(N0.size()), DEX(N0.size()), DEY(N0.size()) {}
  // The layer is widened to size_t first, so the rest of the sum is done in that type. With W = 4
  // and H = 2, column 1 of row 1 in layer 1 is (1 * 2 + 1) * 4 + 1 = 13.
  size_t at(int column, int row, int layer) const { return (size_t(layer) * H + row) * W + column; }
  // The smooth count the library's getN reads, bias included.
  double count(size_t i, double bias) const { return double(N0[i]) + double(NF[i]) - bias; }
};

// With a single texel, every position in the picture reads the same count, so neither jitter nor
// the projection can affect the result.
keyframes constant_keyframes(uint32_t n0, float nf)
{
  keyframes k(1, 1, 1);
  k.N0[0] = n0;
  k.NF[0] = nf;
  return k;
}

// ---------------------------------------------------------------------------
// CPU references of the library's sampling: the jitter of the one sample
// per pixel and the flat projection with its layer mapping.

float uniform01(uint32_t a) { return float(a) / 4294967296.0f; }

// The aspect factors divide by the diagonal, which puts the picture's corners at radius 1 whatever
// its shape. For 32 x 32 both are 0.7071, and hypot(0.7071, 0.7071) = 1.
struct view
{
  int width, height;    // output pixels
  int keyframe_count;   // phase_range (0, keyframe_count)
  int layers;           // NUMBER_OF_LAYERS
  double aspect_x() const { return width / std::hypot(width, height); }
  double aspect_y() const { return height / std::hypot(width, height); }
};

// Sample position in coord_0 space of output pixel (i, j) (framebuffer
// row j), with shutter times (0, 0) and one sample per pixel.
void sample_position(int i, int j, const view &v, double &x, double &y)
{
  // The hash takes the pixel centre as floats, followed by the two shutter times. The jitter
  // repeats from draw to draw, so a reference can be computed for exactly the point the shader
  // samples.
  const float fx = float(i) + 0.5f, fy = float(j) + 0.5f;
  const uint32_t h = shader_hash4(fx, fy, 0.0f, 0.0f);
  // The constants 1 and 2 give x and y separate random values from one pixel hash. Subtracting 0.5
  // centres the jitter, so the sample moves by at most half a pixel and stays within its own
  // pixel.
  x = (i + 0.5 + (double(uniform01(shader_hash(1u ^ h))) - 0.5)) / v.width;
  y = (j + 0.5 + (double(uniform01(shader_hash(2u ^ h))) - 0.5)) / v.height;
}

// The texel a coord_0 position shows, with the distance-estimate scale.
size_t texel(double px, double py, const view &v, const keyframes &k, double *scale = nullptr)
{
  // Maps coord_0 from 0 ... 1 to a plane centred on the picture. The angle then picks the column,
  // and the logarithm of the radius picks the layer and row.
  const double dx = (2 * px - 1) * v.aspect_x(), dy = (2 * py - 1) * v.aspect_y();
  double x = std::atan2(dy, dx) / (2 * pi);
  // atan2 gives -0.5 ... 0.5 of a turn, and this wraps the negative half upwards, so -0.25 becomes
  // 0.75. Column 0 therefore starts at the positive x axis.
  x -= std::floor(x);
  const double r = std::hypot(dx, dy);
  if (scale)
    *scale = r;
  // Each halving of the radius goes one keyframe deeper: r = 1 gives 0 and r = 0.5 gives 1. For r
  // = 0.3 the depth is 1.737, which is layer 1 at 0.737 of its height.
  double y = -std::log2(r);
  int z;
  if (0 <= y && y < v.keyframe_count)
  {
    // Keeps the depth below the number of layers, so the modulo further down can't wrap the
    // deepest position round to layer 0 when there are at least as many keyframes as layers.
    y = std::clamp(y, 0.0, v.layers * 0.9999);
    const double zf = std::floor(y);
    y -= zf;
    z = int(zf) % v.layers;
  }
  else if (y < 0)
  {
    // Positions beyond the corners have a radius above 1. A stencil neighbour of an edge pixel can
    // land there, and it takes the first row of layer 0.
    y = 0;
    z = 0;
  }
  else
  {
    // Depths past the last keyframe take its last row. The exact centre ends up here too, since a
    // radius of 0 gives an infinite depth.
    y = 1;
    z = (v.keyframe_count - 1) % v.layers;
  }
  const int column = std::clamp(int(std::floor(x * k.W)), 0, k.W - 1);
  // The clamp is needed for y = 1, which would otherwise give row H, one past the end.
  const int row = std::clamp(int(std::floor(y * k.H)), 0, k.H - 1);
  return k.at(column, row, std::clamp(z, 0, k.L - 1));
}

// The 3x3 stencil of counts relative to the centre, p[di + 1][dj + 1].
struct stencil
{
  // The first index steps along x and the second along y, the same layout as the GLSL matrices p[i
  // + 1][j + 1] in the tests below.
  double p[3][3];
  double P(int di, int dj) const { return p[di + 1][dj + 1]; }
  double r; // radius of the centre sample (1 at the corners)
};

stencil stencil_at(int i, int j, const view &v, const keyframes &k, double bias)
{
  // The centre is jittered once and its neighbours lie exactly one pixel from that jittered point.
  // They don't get a jitter of their own.
  stencil s;
  double x, y;
  sample_position(i, j, v, x, y);
  // Counts are subtracted in double and only the difference is rounded to float. Rounding counts
  // in the thousands first would lose digits of the small differences the estimates depend on. The
  // centre entry is exactly 0.
  const double centre = k.count(texel(x, y, v, k, &s.r), bias);
  for (int di = -1; di <= 1; ++di)
    for (int dj = -1; dj <= 1; ++dj)
      s.p[di + 1][dj + 1] =
        float(k.count(texel(x + double(di) / v.width, y + double(dj) / v.height, v, k), bias) - centre);
  return s;
}

// 2 sqrt 2, the common divisor of the four estimates below that take the square root of a sum or
// of a Laplacian. The traditional estimate doesn't use it.
const double root8 = 2.8284271247461903;

double traditional(const stencil &s)
{
  // The two diagonal neighbours are sqrt 2 pixels away, so their differences are divided by d to
  // give a change per pixel, while the axis differences are not. A flat stencil makes the sum 0
  // and the result infinite.
  const double d = std::sqrt(2.0);
  const double gx = (s.P(-1, 0) - s.P(0, 0)) * 1.414, gy = (s.P(0, -1) - s.P(0, 0)) * 1.414;
  const double gu = (s.P(-1, -1) - s.P(0, 0)) * 1.414 / d, gv = (s.P(-1, 1) - s.P(0, 0)) * 1.414 / d;
  return 1 / (std::fabs(gx) + std::fabs(gy) + std::fabs(gu) + std::fabs(gv));
}

double forward3x3(const stencil &s)
{
  // Squared differences to the eight neighbours, each divided by its squared distance. The centre
  // adds 0, and max keeps its division from being 0 / 0. For counts rising 3 per pixel along x,
  // the axes give 18 and the diagonals 18, so sqrt(0.25 * 36) = 3 is the gradient.
  double sum = 0;
  for (int di = -1; di <= 1; ++di)
    for (int dj = -1; dj <= 1; ++dj)
      sum += std::pow(s.P(di, dj) - s.P(0, 0), 2) / std::max(1, di * di + dj * dj);
  return 1 / (std::sqrt(0.25 * sum) * root8);
}

double central3x3(const stencil &s)
{
  // Opposite neighbours are 2 pixels apart on the axes and 2 sqrt 2 on the diagonals, hence the
  // divisors 4 and 8. A rise of 3 per pixel along x gives 9 + 0 + 4.5 + 4.5 = 18, and sqrt(0.5 *
  // 18) = 3.
  const double sum = std::pow(s.P(1, 0) - s.P(-1, 0), 2) / 4 + std::pow(s.P(0, 1) - s.P(0, -1), 2) / 4 +
                     std::pow(s.P(1, 1) - s.P(-1, -1), 2) / 8 + std::pow(s.P(-1, 1) - s.P(1, -1), 2) / 8;
  return 1 / (std::sqrt(0.5 * sum) * root8);
}

double diagonal2x2(const stencil &s)
{
  // Uses the two crossing diagonals of the 2 x 2 block towards lower x and y. They are
  // perpendicular, so the squares add up to the squared gradient: a rise of 3 per pixel along x
  // gives 4.5 + 4.5 = 9.
  const double gu = std::pow(s.P(-1, -1) - s.P(0, 0), 2) / 2, gv = std::pow(s.P(-1, 0) - s.P(0, -1), 2) / 2;
  return 1 / (std::sqrt(gu + gv) * root8);
}

double laplacian3x3(const stencil &s)
{
  // Nine-point Laplacian with weights 1, 4 and -20 over 6, which add up to 0, so a constant or
  // evenly sloping stencil gives 0. For i^2 + j^2 the corners give 8 and the edges 16, so 24 / 6 =
  // 4.
  const double L = (s.P(-1, -1) + 4 * s.P(-1, 0) + s.P(-1, 1) + 4 * s.P(0, -1) - 20 * s.P(0, 0) + 4 * s.P(0, 1) +
                    s.P(1, -1) + 4 * s.P(1, 0) + s.P(1, 1)) /
                   6;
  // A Laplacian is a second derivative, so its square root is taken where the other estimates use
  // a first difference. The absolute value allows for counts that curve downwards.
  return 1 / (std::sqrt(std::fabs(L * 1.4426950408889634)) * root8);
}

// Palette lookup of key colours (linear RGB) at index ix.
std::vector<double> palette_lookup(const std::vector<std::vector<double>> &colours, double ix, bool smooth)
{
  const int n = int(colours.size());
  if (n == 0)
    return { 0, 0, 0 };
  // The index repeats with period 1 and addresses a table of 1024 entries. Taking floor away also
  // wraps negative values: -0.3 becomes 0.7, which is position 716.8.
  ix = (ix - std::floor(ix)) * 1024;
  auto entry = [&](int e) {
    // Spreads the n key colours evenly over the table. With two colours, entry 256 has t = 0.5, so
    // p = 0 and the sine is 0, which gives f = 0.5, an equal mix.
    const double t = double(e) * n / 1024, p = std::floor(t);
    const double f = std::sin((t - p - 0.5) * pi) / 2 + 0.5;
    // The colour after the last one is the first, so the palette closes into a loop without a
    // jump.
    const auto &a = colours[size_t(p)], &b = colours[size_t((int(p) + 1) % n)];
    return std::vector<double>{ a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f };
  };
  const int e = int(std::floor(ix));
  std::vector<double> c0 = entry(e);
  if (!smooth)
    return c0;
  // Smoothing mixes neighbouring table entries, and entry 1023 is followed by entry 0. Index 0.25
  // + 0.5 / 1024 lands at 256.5, half-way between entries 256 and 257.
  const std::vector<double> c1 = entry((e + 1) % 1024);
  const double t = ix - e;
  return { c0[0] + (c1[0] - c0[0]) * t, c0[1] + (c1[1] - c0[1]) * t, c0[2] + (c1[2] - c0[2]) * t };
}

std::string literal(double x)
{
  // The fixed format writes a decimal point even for whole numbers, so GLSL reads the text as a
  // float and not as an int.
  char text[64];
  std::snprintf(text, sizeof(text), "%.10f", x);
  return text;
}

// Colour values leave the shader squeezed into 0 ... 1 and come back here.
const char *glsl_encode = "float enc(float e) { return 0.5 + 0.5 * e / (1.0 + abs(e)); }\n";
double decode(float srgb)
{
  // The image holds sRGB, so it is made linear before enc is undone. A value of 3 is sent as 0.5 +
  // 0.5 * 3 / 4 = 0.875, giving y = 0.75 here and 0.75 / 0.25 = 3. The sign survives because the
  // middle, 0.5, stands for 0.
  const double y = 2 * srgb_to_linear(srgb) - 1;
  return y / (1 - std::fabs(y));
}

// ---------------------------------------------------------------------------
// The colouring program over keyframes bound on their units, drawn into a
// float image.

class PaletteColouring : public ::testing::TestWithParam<bool>
{
protected:
  void SetUp() override
  {
    // The context comes first because the colouring object is created with its GLSL version. A
    // failed ASSERT here skips the test body, but gtest still calls TearDown.
    ASSERT_TRUE(gl_context_create(ctx, GetParam())) << "no OpenGL context";
    clr = colour_new(ctx.glsl_version);
    dir = scratch_dir_make("pelmora-palette");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override
  {
    // Without a context there are no GL objects to delete. Otherwise they must go before the
    // context is destroyed. GL ignores the name 0, so a test that never drew needs no special
    // case.
    if (ctx)
    {
      glDeleteTextures(GLsizei(textures.size()), textures.data());
      glDeleteFramebuffers(1, &fbo);
      glDeleteTextures(1, &image);
      colour_delete(clr);
    }
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  // Builds the colouring program from a palette file; false with the log
  // reported when it does not build.
  bool load(const settings &keys, const std::string &glsl, const char *extension = ".qwp")
  {
    // The counter gives each load a new file name, so a path is not used twice within a test.
    const std::filesystem::path path = dir / ("p" + std::to_string(files++) + extension);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before colour_set_colour is given its path.
    std::ofstream(path, std::ios::binary) << palette_text(keys, glsl);
    long long generation = colour_get_generation(clr);
    const bool ok = colour_set_colour(clr, path);
    // The generation has to change whether or not the program builds, so this check comes before
    // the result is looked at.
    EXPECT_NE(colour_get_generation(clr), generation);
    if (!ok)
      ADD_FAILURE() << colour_get_shader_log(clr);
    return ok;
  }

  void array_texture(int unit, GLint internal, GLenum format, GLenum type, int w, int h, int l, const void *data)
  {
    // Remembers the texture name so that the next bind or TearDown deletes it.
    textures.push_back(gl_array_texture(unit, internal, format, type, w, h, l, data));
  }

  void bind(const keyframes &k)
  {
    // Frees the textures of the previous bind, so a test can change its keyframes and bind again.
    // The list is cleared afterwards so no name is deleted twice.
    glDeleteTextures(GLsizei(textures.size()), textures.data());
    textures.clear();
    const float zero[1] = { 0 };
    // The whole part of the count stays an integer texture and needs the matching GL_RED_INTEGER
    // format. A float holds whole numbers exactly only up to 2^24.
    array_texture(TEXTURE_N0, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, k.W, k.H, k.L, k.N0.data());
    array_texture(TEXTURE_NF, GL_R32F, GL_RED, GL_FLOAT, k.W, k.H, k.L, k.NF.data());
    array_texture(TEXTURE_T, GL_R32F, GL_RED, GL_FLOAT, k.W, k.H, k.L, k.T.data());
    array_texture(TEXTURE_DEX, GL_R32F, GL_RED, GL_FLOAT, k.W, k.H, k.L, k.DEX.data());
    array_texture(TEXTURE_DEY, GL_R32F, GL_RED, GL_FLOAT, k.W, k.H, k.L, k.DEY.data());
    for (int unit : { TEXTURE_R, TEXTURE_G, TEXTURE_B })
      array_texture(unit, GL_R32F, GL_RED, GL_FLOAT, 1, 1, 1, zero);
  }

  // Draws the whole output image; RGBA as written (sRGB-encoded), framebuffer rows bottom first.
  std::vector<float> draw(const view &v)
  {
    // The float image is kept between draws and made again only when the size changes, as most
    // tests draw many times at one size.
    if (!image || image_w != v.width || image_h != v.height)
    {
      glDeleteFramebuffers(1, &fbo);
      glDeleteTextures(1, &image);
      gl_render_target(GL_RGBA32F, v.width, v.height, GL_RGBA, GL_FLOAT, image, fbo);
      EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
      image_w = v.width;
      image_h = v.height;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, v.width, v.height);
    // Mid grey is the mark of a pixel the shader left unwritten. 0.5 is exact in a float image, so
    // GlitchesAreDroppedUnlessShown can compare for equality.
    glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    colour_draw(clr, 0, 0, 0, 0, false, 0, v.aspect_x(), v.aspect_y(), v.keyframe_count, v.layers, v.width,
                v.height);
    std::vector<float> pixels(size_t(v.width) * v.height * 4);
    glReadPixels(0, 0, v.width, v.height, GL_RGBA, GL_FLOAT, pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // GL keeps an error until it is asked for, so this also catches errors left by earlier calls
    // such as the texture uploads.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    return pixels;
  }

  gl_context ctx;
  colour *clr = nullptr;
  std::filesystem::path dir;
  int files = 0;
  // Names of the keyframe textures now bound, owned by the fixture and replaced as a set by bind.
  std::vector<GLuint> textures;
  GLuint fbo = 0, image = 0;
  // Size the image was made with, compared in draw to decide whether it still fits.
  int image_w = 0, image_h = 0;
};

float channel(const std::vector<float> &pixels, const view &v, int i, int j, int c)
{
  // Row 0 is the bottom of the picture. In an image 4 wide, pixel (1, 2) starts at (2 * 4 + 1) * 4
  // = 36.
  return pixels[(size_t(j) * v.width + i) * 4 + c];
}

} // namespace

// ---------------------------------------------------------------------------

TEST_P(PaletteColouring, PaletteLookup)
{
  // The first three are the worked examples checked at the end. The fifth falls between two table
  // entries, so it tells smoothing from no smoothing, and 1.125 and -0.3 lie outside 0 ... 1 to
  // test the wrapping.
  const std::vector<double> ix = { 0.0, 0.25, 0.5, 0.75, 0.25 + 0.5 / 1024, 1.125, -0.3, 0.9 };
  std::string glsl = "const float ix[8] = float[](";
  for (size_t k = 0; k < ix.size(); ++k)
    glsl += literal(ix[k]) + (k + 1 < ix.size() ? ", " : ");\n");
  glsl += "vec3 colour(void) { return QW_Palette(ix[clamp(int(coord_0.x * float(ImageSize.x)), 0, 7)]); }\n";
  // One pixel per index: the shader turns its x position back into the pixel number and looks up
  // that element.
  const view v{ int(ix.size()), 1, 1, 1 };
  struct
  {
    const char *what;
    // Colours are stored as blue, green, red, so "0,0,255" is red and matches { 1, 0, 0 } in the
    // next field.
    settings keys;
    std::vector<std::vector<double>> colours; // linear
    bool smooth;
    double tolerance; // the GPU's own sRGB decoding is close, not exact
  } cases[] = {
    { "red and blue", { { "Colors", "0,0,255,255,0,0" } }, { { 1, 0, 0 }, { 0, 0, 1 } }, false, 2e-4 },
    { "red and blue, smoothed", { { "Colors", "0,0,255,255,0,0" }, { "Smooth", "1" } }, { { 1, 0, 0 }, { 0, 0, 1 } }, true, 2e-4 },
    { "three colours in sRGB",
      { { "Colors", "0,0,128,64,255,0,10,20,200" }, { "UseSRGB", "1" } },
      { { srgb_to_linear(128 / 255.0), 0, 0 }, { 0, 1, srgb_to_linear(64 / 255.0) }, { srgb_to_linear(200 / 255.0), srgb_to_linear(20 / 255.0), srgb_to_linear(10 / 255.0) } },
      false, 2e-3 },
    { "no colours gives black", { { "Smooth", "1" } }, {}, true, 0 },
  };
  // Any ordinary count will do, since this colour() depends on the position alone.
  bind(constant_keyframes(2000, 0.5f));
  for (const auto &c : cases)
  {
    ASSERT_TRUE(load(c.keys, glsl)) << c.what;
    const std::vector<float> pixels = draw(v);
    for (size_t k = 0; k < ix.size(); ++k)
    {
      const std::vector<double> want = palette_lookup(c.colours, ix[k], c.smooth);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(srgb_to_linear(channel(pixels, v, int(k), 0, ch)), want[size_t(ch)], c.tolerance)
          << c.what << ", index " << ix[k] << ", channel " << ch;
    }
  }
  // The worked examples: first colour, half-way mix, second colour.
  ASSERT_TRUE(load(cases[0].keys, glsl));
  // The palette had to be loaded again just before this, because the loop ended with the case that
  // has no colours.
  const std::vector<float> pixels = draw(v);
  const double want[3][3] = { { 1, 0, 0 }, { 0.5, 0, 0.5 }, { 0, 0, 1 } };
  for (int k = 0; k < 3; ++k)
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR(srgb_to_linear(channel(pixels, v, k, 0, ch)), want[k][ch], 1e-4) << k;
}

// Parameter files carry the same settings and colouring text.
TEST_P(PaletteColouring, ParameterFilesColourLikePaletteFiles)
{
  bind(constant_keyframes(1024 + 40, 0.5f));
  const view v{ 2, 2, 1, 1 };
  // getN with the palette's bias of 1024 reads 40.5
  const std::string glsl = std::string(glsl_encode) +
    "vec3 colour(void) { return vec3(enc(to_float(getN()) / 64.0), enc(IterationsBias / 2048.0), QW_Palette(0.5).b); }\n";
  for (const char *extension : { ".qwp", ".qwr" })
  {
    ASSERT_TRUE(load({ { "Colors", "0,0,255,255,0,0" } }, glsl, extension)) << extension;
    const std::vector<float> pixels = draw(v);
    // Multiplying by 64 undoes the scaling in the shader, which keeps the value where enc still
    // resolves it well. The third channel is sent without enc and read directly.
    EXPECT_NEAR(decode(channel(pixels, v, 0, 0, 0)) * 64, 40.5, 1e-3) << extension;
    EXPECT_NEAR(decode(channel(pixels, v, 0, 0, 1)) * 2048, 1024, 1e-2) << extension;
    EXPECT_NEAR(channel(pixels, v, 0, 0, 2), 1.0f, 1e-6) << extension;
  }
}

TEST_P(PaletteColouring, InverseTransition)
{
  const std::string glsl = std::string(glsl_encode) +
    "const float n[4] = float[](5.25, 5.0, 0.5, 17.0);\n"
    "vec3 colour(void)\n{\n  float49 a = float49_(n[clamp(int(coord_0.x * float(ImageSize.x)), 0, 3)]);\n"
    "  float49 b = QW_InverseTransition(a);\n  float49 c = QW_InverseTransition(b);\n"
    "  return vec3(enc(to_float(b) / 16.0), enc(to_float(c) / 16.0), 0.0);\n}\n";
  const view v{ 4, 1, 1, 1 };
  bind(constant_keyframes(2000, 0.5f));
  ASSERT_TRUE(load({}, glsl));
  const std::vector<float> pixels = draw(v);
  // The function keeps the whole part and turns the fraction f into 1 - f: 5.25 becomes 5.75 and
  // then 5.25 again. A whole number has f = 0 and moves up by one each time, 5 to 6 to 7, so there
  // the second call doesn't undo the first.
  const double once[4] = { 5.75, 6, 0.5, 18 }, twice[4] = { 5.25, 7, 0.5, 19 };
  for (int k = 0; k < 4; ++k)
  {
    EXPECT_NEAR(decode(channel(pixels, v, k, 0, 0)) * 16, once[k], 1e-3) << k;
    EXPECT_NEAR(decode(channel(pixels, v, k, 0, 1)) * 16, twice[k], 1e-3) << k;
  }
}

// With a phase strength of 0 the inverse transition inside the transform
// and the one after the phase term cancel for every fractional index.
TEST_P(PaletteColouring, InverseTransitionTwiceCancelsWithoutPhase)
{
  keyframes k(4, 1, 1);
  for (int c = 0; c < 4; ++c)
  {
    k.N0[size_t(c)] = 3000u + 37u * uint32_t(c);
    // The fractions 0.125, 0.325, 0.525 and 0.725 avoid 0, where applying the inverse transition
    // twice moves the count by 2 and doesn't restore it.
    k.NF[size_t(c)] = 0.125f + 0.2f * float(c);
  }
  bind(k);
  const view v{ 16, 16, 1, 1 };
  const settings base = { { "Colors", "0,0,255,0,255,0,255,0,0,40,80,120" }, { "IterDiv", "0.5" }, { "ShowGlitches", "1" } };
  ASSERT_TRUE(load(base, "vec3 colour(void) { return QW_Colour(); }\n"));
  const std::vector<float> plain = draw(v);
  settings inverted = base;
  inverted.push_back({ "InverseTransition", "1" });
  ASSERT_TRUE(load(inverted, "vec3 colour(void) { return QW_Colour(); }\n"));
  const std::vector<float> twice = draw(v);
  for (size_t i = 0; i < plain.size(); ++i)
    EXPECT_NEAR(twice[i], plain[i], 1e-5) << i;
  // A phase term breaks the cancellation.
  inverted.push_back({ "ColorPhaseStrength", "10" });
  for (float &t : k.T)
    t = 0.3f;
  // The textures hold copies of the arrays, so the new T values reach the shader only after
  // another bind.
  bind(k);
  ASSERT_TRUE(load(inverted, "vec3 colour(void) { return QW_Colour(); }\n"));
  const std::vector<float> phased = draw(v);
  double difference = 0;
  for (size_t i = 0; i < plain.size(); ++i)
    difference += std::fabs(phased[i] - plain[i]);
  // Summed over all pixels and channels, since the phase need not change each of them. Without
  // this check, a setting that was simply ignored would pass the comparison above.
  EXPECT_GT(difference, 0.1);
}

TEST_P(PaletteColouring, InfiniteWaves)
{
  struct
  {
    // Triples whose third number is the kind: 0 hue, 1 saturation, 2 value. A negative period
    // gives a constant, its size over 100, so -50 means 0.5. Waves of one kind are averaged: -20
    // and -80 give (0.2 + 0.8) / 2 = 0.5.
    const char *waves;
    settings extra;
    double red, green, blue;
  } cases[] = {
    { "-50,0,2", {}, 0.5, 0.5, 0.5 },
    { "-20,0,2,-80,0,2", {}, 0.5, 0.5, 0.5 },
    { "-50,0,0,-100,0,1", {}, 0, 0, 0 },                // no wave of the value kind
    { "-50,0,2,-100,0,1,0,0,0", {}, 0.5, 0, 0 },        // hue 0, full saturation, value 0.5
    { "-50,0,2,-25,0,1,-50,0,0", {}, 0.375, 0.5, 0.5 }, // hue 0.5, saturation 0.25
    { "-50,0,2,-100,0,7", {}, 0.5, 0.5, 0.5 },          // unknown kinds are ignored
    { "0,0,2", {}, 0, 0, 0 },                           // a wave without a period is left out
    { "-50,0,2,0,0,2", {}, 0.5, 0.5, 0.5 },
    { "-50,0,2", { { "BlendMC", "1" } }, 0.75, 0.25, 0.25 }, // half and half with the red palette
  };
  bind(constant_keyframes(5000, 0.25f));
  const view v{ 4, 4, 1, 1 };
  for (const auto &c : cases)
  {
    // The single red colour shows up only when BlendMC is on: (1 + 0.5) / 2 = 0.75 in red and (0 +
    // 0.5) / 2 = 0.25 in the others.
    settings keys = { { "Colors", "0,0,255" }, { "IterDiv", "1" }, { "MultiColor", "1" }, { "MultiColors", c.waves } };
    keys.insert(keys.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(load(keys, "vec3 colour(void) { return QW_Colour(); }\n")) << c.waves;
    const std::vector<float> pixels = draw(v);
    const double want[3] = { c.red, c.green, c.blue };
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR(srgb_to_linear(channel(pixels, v, 1, 2, ch)), want[ch], 1e-4) << c.waves << ", channel " << ch;
  }
}

TEST_P(PaletteColouring, InfiniteWavesFollowTheCount)
{
  // value = sin(2 pi wrap(n / 2P)) / 2 + 0.5 with n the transformed count,
  // or its whole part without smoothing.
  const uint32_t n0 = 5000;
  const float nf = 0.25f;
  bind(constant_keyframes(n0, nf));
  const view v{ 2, 2, 1, 1 };
  for (bool smooth : { false, true })
    for (int period : { 7, 64, 1000 })
    {
      settings keys = { { "IterDiv", "2" }, { "ColorOffset", "3.5" }, { "MultiColor", "1" },
                        { "MultiColors", std::to_string(period) + ",0,2" }, { "Smooth", smooth ? "1" : "0" } };
      ASSERT_TRUE(load(keys, "vec3 colour(void) { return QW_Colour(); }\n"));
      const std::vector<float> pixels = draw(v);
      // The fraction counts downwards, as 1 - nf, before the division and the offset: 5000.75 / 2
      // + 3.5 = 2503.875, or 2503 without smoothing.
      double n = (double(n0) + 1 - nf) / 2 + 3.5;
      if (!smooth)
        n = std::floor(n);
      // One wave lasts twice the period. For period 7 the smooth count gives 2503.875 / 14 =
      // 178.848, and the fraction 0.848 gives a value of about 0.092.
      double w = n / (2.0 * period);
      const double value = std::sin(2 * pi * (w - std::floor(w))) / 2 + 0.5;
      EXPECT_NEAR(srgb_to_linear(channel(pixels, v, 0, 0, 0)), value, 2e-4) << period << " smooth " << smooth;
    }
}

TEST_P(PaletteColouring, GlitchesAreDroppedUnlessShown)
{
  // Column 0 of the strip (the upper half of the picture, y > 0) is glitched.
  keyframes k(2, 1, 1);
  // A whole count of 0 marks a glitch. Column 0 covers angles from 0 to half a turn.
  k.N0 = { 0u, 3000u };
  bind(k);
  const view v{ 16, 16, 1, 1 };
  for (bool show : { false, true })
  {
    ASSERT_TRUE(load({ { "Colors", "0,0,255,255,0,0" }, { "IterDiv", "1" }, { "ShowGlitches", show ? "1" : "0" } },
                     "vec3 colour(void) { return QW_Colour(); }\n"));
    const std::vector<float> pixels = draw(v);
    int grey = 0, glitched = 0;
    for (int j = 0; j < v.height; ++j)
      for (int i = 0; i < v.width; ++i)
      {
        if (j == 7 || j == 8)
          continue; // rows at the border between the halves
        // The palette holds only red, blue and their mixes, so green stays 0 and a coloured pixel
        // can't be mistaken for the grey background.
        const bool is_grey = channel(pixels, v, i, j, 0) == 0.5f && channel(pixels, v, i, j, 1) == 0.5f &&
                             channel(pixels, v, i, j, 2) == 0.5f;
        grey += is_grey;
        if (j > 8)
        {
          ++glitched;
          EXPECT_EQ(is_grey, !show) << i << "," << j;
        }
      }
    // grey also counts the lower half, so equality with the 7 * 16 = 112 glitched pixels shows
    // that no ordinary pixel was dropped.
    EXPECT_EQ(grey, show ? 0 : glitched);
  }
}

TEST_P(PaletteColouring, InteriorPixelsTakeTheInteriorColour)
{
  keyframes k(2, 1, 1);
  // The largest 32-bit count marks the interior of the set.
  k.N0 = { 0xFFFFFFFFu, 3000u };
  bind(k);
  const view v{ 8, 8, 1, 1 };
  // Strong slopes are switched on to show that shading leaves the interior colour alone: the
  // checks below expect pure blue.
  ASSERT_TRUE(load({ { "Colors", "0,255,0" }, { "IterDiv", "1" }, { "InteriorColor", "255,0,0" }, { "Slopes", "1" },
                     { "SlopePower", "100" }, { "SlopeRatio", "100" } },
                   "vec3 colour(void) { return QW_Colour(); }\n"));
  const std::vector<float> pixels = draw(v);
  for (int i = 0; i < v.width; ++i)
  {
    // upper half interior: blue (the file stores blue, green, red)
    EXPECT_EQ(channel(pixels, v, i, 7, 0), 0.0f);
    EXPECT_EQ(channel(pixels, v, i, 7, 1), 0.0f);
    EXPECT_FLOAT_EQ(channel(pixels, v, i, 7, 2), 1.0f);
  }
}

// ---------------------------------------------------------------------------
// Distance estimates on keyframes whose counts grow smoothly with depth.

namespace
{

// One column per strip, fine rows: the count grows with the depth in
// keyframes, with a square term so that its Laplacian is not zero.
keyframes radial_keyframes(int H, int L, double A, double dex, double dey)
{
  // A single column makes the count depend on the radius alone. The depth formula below is the
  // inverse of the row and layer choice in texel, taken at the middle of each row.
  keyframes k(1, H, L);
  for (int z = 0; z < L; ++z)
    for (int row = 0; row < H; ++row)
    {
      const double depth = z + (row + 0.5) / H;
      // The 1024 cancels the bias that getN takes off. With A = 10 the count is 6024 at depth 0
      // and 6024 + 20 + 80 = 6124 at depth 2.
      const double count = 1024 + 5000 + A * depth + 2 * A * depth * depth;
      const size_t i = k.at(0, row, z);
      k.N0[i] = uint32_t(std::floor(count));
      k.NF[i] = float(count - std::floor(count));
      // The x derivative grows by a tenth per keyframe, so an analytic estimate read from the
      // wrong layer gives a different value.
      k.DEX[i] = float(dex * (1 + 0.1 * depth));
      k.DEY[i] = float(dey);
    }
  return k;
}

// Pixels whose neighbourhood lies within the resident keyframes and away
// from the singular centre.
bool usable(int i, int j, const view &v)
{
  // Works in pixels from the middle of the picture. At 32 x 32 the corner is 22.6 pixels out, so
  // the limit of 4 pixels means a depth of at most log2(22.6 / 4) = 2.5, well within 6 keyframes.
  const double cx = (i + 0.5) - v.width / 2.0, cy = (j + 0.5) - v.height / 2.0;
  const double radius_px = std::hypot(cx, cy), corner_px = std::hypot(v.width, v.height) / 2;
  return radius_px > 4 && radius_px < corner_px - 2 && -std::log2(radius_px / corner_px) < v.keyframe_count - 0.2;
}

} // namespace

TEST_P(PaletteColouring, DistanceEstimatesMatchTheReference)
{
  const view v{ 32, 32, 6, 8 };
  // The 8192 rows keep the steps between texels small next to the count differences between
  // pixels. With coarse rows the stencils would mostly measure the staircase.
  const keyframes k = radial_keyframes(8192, 8, 10, 0.3, 0.4);
  bind(k);
  using method = std::function<double(const stencil &)>;
  const double dex = 0.3, dey = 0.4;
  struct
  {
    const char *what;
    settings keys;
    const char *glsl_methods; // three distance estimates, one per channel
    // A null entry means the analytic estimate, which has no stencil and is worked out in the loop
    // from DEX and DEY.
    method reference[3];
  } cases[] = {
    { "traditional, forward, central", {}, "QW_Traditional(), QW_Forward3x3(), QW_Central3x3()",
      { traditional, forward3x3, central3x3 } },
    { "diagonal, laplacian, forward on a given stencil", {},
      "QW_Diagonal2x2(), QW_Laplacian3x3(), stencil_forward()", { diagonal2x2, laplacian3x3, forward3x3 } },
    { "by number: 1, 2, 3", {}, "QW_DE(1), QW_DE(2), QW_DE(3)", { forward3x3, central3x3, diagonal2x2 } },
    { "by number: 6, and 4, 5 as traditional", {}, "QW_DE(6), QW_DE(4), QW_DE(5)",
      { laplacian3x3, traditional, traditional } },
    { "diagonal with a jitter seed, unknown numbers as traditional", { { "JitterSeed", "7" } },
      "QW_Diagonal2x2(), QW_DE(-1), QW_DE(8)", { diagonal2x2, traditional, traditional } },
    { "analytic", {}, "QW_Analytic(), QW_DE(7), QW_Analytic(ivec2(0))",
      { nullptr, nullptr, nullptr } },
  };
  for (const auto &c : cases)
  {
    const std::string glsl = std::string(glsl_encode) +
      "float stencil_forward()\n{\n  mat3 p = mat3(nan, nan, nan, nan, nan, nan, nan, nan, nan);\n"
      "  mat3 px = mat3(0.0), py = mat3(0.0);\n  getN3x3(p, px, py);\n  return QW_Forward3x3(p, px, py);\n}\n"
      "vec3 colour(void)\n{\n  vec3 e = vec3(" + c.glsl_methods + ");\n  return vec3(enc(e.x), enc(e.y), enc(e.z));\n}\n";
    ASSERT_TRUE(load(c.keys, glsl)) << c.what;
    const std::vector<float> pixels = draw(v);
    int compared = 0, off = 0;
    for (int j = 0; j < v.height; ++j)
      for (int i = 0; i < v.width; ++i)
      {
        if (!usable(i, j, v))
          continue;
        // The 1024 here is the palette's default bias. It cancels in the differences, but the
        // counts are read the way getN reads them.
        const stencil s = stencil_at(i, j, v, k, 1024);
        for (int ch = 0; ch < 3; ++ch)
        {
          double want;
          if (c.reference[ch])
            want = c.reference[ch](s);
          else
          {
            // |(DEX, DEY)| times the radius, from the centre sample's texel
            double x, y, r;
            sample_position(i, j, v, x, y);
            const size_t t = texel(x, y, v, k, &r);
            want = std::hypot(double(k.DEX[t]), double(k.DEY[t])) * r;
          }
          const double got = decode(channel(pixels, v, i, j, ch));
          ++compared;
          // a neighbour read one row off on the GPU's side of a texel border changes little
          if (std::fabs(got - want) > 0.02 * std::fabs(want))
          {
            ++off;
            EXPECT_LT(std::fabs(got - want), 0.1 * std::fabs(want))
              << c.what << ", channel " << ch << " at " << i << "," << j << ": " << got << " vs " << want;
          }
        }
      }
    // Each usable pixel counts three times, once per channel, so this asks for more than 200
    // pixels and guards against usable rejecting nearly everything.
    EXPECT_GT(compared, 600) << c.what;
    // Fewer than 2% of the values may miss by more than 2%, and those were already held to 10%
    // above.
    EXPECT_LT(off, compared / 50) << c.what;
  }
  (void)dex;
  (void)dey;
}

// Distance estimates worked out by hand, on stencils made in the colouring
// itself with the neighbours exactly one pixel apart. Counts rising 3 a
// pixel along x: a gradient of 3, so every estimate from first differences
// is 1 / (2 sqrt 2 * 3) = 0.117851, but the traditional one, which adds up
// four absolute differences, each scaled to a step of one pixel:
// 1 / (3 sqrt 2 + 0 + 3 + 3) = 0.097631. Counts of i^2 + j^2: the
// Laplacian is 4, 4 / ln 2 = 5.770780 in octaves, and the estimate
// 1 / (2 sqrt 2 * sqrt 5.770780) = 0.147176.
TEST_P(PaletteColouring, DistanceEstimatesOfKnownStencils)
{
  // One pixel is enough, as the stencils are filled in by the shader and don't depend on the
  // keyframes.
  const view v{ 1, 1, 1, 1 };
  bind(constant_keyframes(3000, 0.5f));
  const std::string stencils = std::string(glsl_encode) +
    "void known(out mat3 plane, out mat3 bowl, out mat3 px, out mat3 py)\n{\n"
    "  for (int i = -1; i <= 1; ++i)\n    for (int j = -1; j <= 1; ++j)\n    {\n"
    "      plane[i + 1][j + 1] = 3.0 * float(i);\n      bowl[i + 1][j + 1] = float(i * i + j * j);\n"
    "      px[i + 1][j + 1] = float(i);\n      py[i + 1][j + 1] = float(j);\n    }\n}\n";
  const struct
  {
    const char *estimates; // three, one per channel
    double want[3];
  } cases[] = {
    { "QW_Traditional(plane, px, py), QW_Forward3x3(plane, px, py), QW_Central3x3(plane, px, py)",
      { 0.097631, 0.117851, 0.117851 } },
    { "QW_Diagonal2x2(plane, px, py), QW_Laplacian3x3(bowl, px, py), QW_DE(2, plane, px, py)",
      { 0.117851, 0.147176, 0.117851 } },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.estimates);
    ASSERT_TRUE(load({}, stencils + "vec3 colour(void)\n{\n  mat3 plane, bowl, px, py;\n  known(plane, bowl, px, py);\n"
                                    "  vec3 e = vec3(" + c.estimates + ");\n"
                                    "  return vec3(enc(e.x), enc(e.y), enc(e.z));\n}\n"));
    const std::vector<float> pixels = draw(v);
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR(decode(channel(pixels, v, 0, 0, ch)), c.want[ch], 2e-4) << "channel " << ch;
  }
}

// The distance-estimate method 4 gives the same image as method 0.
TEST_P(PaletteColouring, LeastSquaresMethodsDrawAsTraditional)
{
  const view v{ 32, 32, 6, 8 };
  bind(radial_keyframes(1024, 8, 40, 0.3, 0.4));
  auto image = [&](const char *differences) {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda has
    // to return an image.
    EXPECT_TRUE(load({ { "Colors", "0,0,255,0,255,0,255,0,0" }, { "ColorMethod", "5" }, { "IterDiv", "0.01" },
                       { "Differences", differences } },
                     "vec3 colour(void) { return QW_Colour(); }\n"));
    return draw(v);
  };
  const std::vector<float> traditional_image = image("0");
  // Exact equality is possible because the jitter depends only on the pixel, so the same
  // calculation gives the same floats in every draw.
  EXPECT_EQ(image("4"), traditional_image);
  EXPECT_EQ(image("5"), traditional_image);
  EXPECT_EQ(image("12"), traditional_image);
  EXPECT_NE(image("2"), traditional_image) << "the distance estimate must matter to this image";
}

// ---------------------------------------------------------------------------
// Colour methods: the palette index from the count.

TEST_P(PaletteColouring, ColourMethods)
{
  // counts as (high word, low word, fraction)
  struct count
  {
    unsigned hi, lo;
    float f;
    // The high word counts in units of 2^32, so { 1, 600, 0 } is 4294967896, more than a 32-bit
    // count can hold.
    double value() const { return hi * 4294967296.0 + lo + f; }
  };
  const std::vector<count> counts = { { 0, 0, 0.5f }, { 0, 3, 0 }, { 0, 100, 0 }, { 0, 5000, 0.25f }, { 1, 600, 0 } };
  std::string glsl = std::string(glsl_encode) + "float49 count(int i)\n{\n";
  for (size_t i = 0; i < counts.size(); ++i)
    glsl += "  if (i == " + std::to_string(i) + ") return float49_(" + std::to_string(counts[i].hi) + "u, " +
            std::to_string(counts[i].lo) + "u, " + literal(counts[i].f) + ");\n";
  // three scales, so that large results keep their precision
  glsl += "  return float49_(0.0);\n}\nvec3 colour(void)\n{\n"
          "  float t = to_float(QW_IterTransform(count(int(coord_0.x * float(ImageSize.x)))));\n"
          "  return vec3(enc(t), enc(t / 65536.0), enc(t / 4294967296.0));\n}\n";
  const view v{ int(counts.size()), 1, 1, 1 };
  // These must match the IterDiv and ColorOffset strings passed to load below.
  const double div = 16, offset = 0.25;
  auto cap = [](double a) { return a > 1024 ? 1024 : a; };
  // Analytic distance estimate |(DEX, DEY)| * r on a single texel.
  for (double dex : { 0.003, 3e-12 })
  {
    keyframes k = constant_keyframes(3000, 0.5f);
    k.DEX[0] = float(dex);
    // Sides in the ratio 3 to 4 make the length of the vector exactly 5/3 of dex, 0.005 for the
    // first value.
    k.DEY[0] = float(dex * 4 / 3);
    bind(k);
    auto distance = [&](int i) {
      double x, y, r;
      sample_position(i, 0, v, x, y);
      texel(x, y, v, k, &r);
      // The inverse of the estimate, scaled by the picture width relative to 640 pixels. Every
      // pixel reads the same texel, but each has its own radius, so the result differs by pixel.
      return 1 / (std::hypot(double(k.DEX[0]), double(k.DEY[0])) * r) * v.width / 640;
    };
    struct
    {
      // 99 is an unknown method number and is expected to behave like 0.
      int method;
      std::function<double(double n, int pixel)> transform;
    } cases[] = {
      { 0, [](double n, int) { return n; } },
      { 1, [](double n, int) { return std::sqrt(n); } },
      { 2, [](double n, int) { return std::cbrt(n); } },
      { 3, [](double n, int) { return std::log(std::max(1.0, n)); } },
      { 4, [](double n, int) { return 1024 * (n - 100) / 4294967296.0; } },
      { 5, [&](double, int i) { return cap(distance(i)); } },
      { 6, [&](double n, int i) { const double s = cap(std::sqrt(distance(i))); return s > div ? n : s; } },
      { 7, [&](double, int i) { return cap(std::log(1 + distance(i))); } },
      { 8, [&](double, int i) { return cap(std::sqrt(distance(i))); } },
      { 9, [](double n, int) { return std::log(1 + std::log(1 + n)); } },
      { 10, [](double n, int) { return std::atan(n); } },
      { 11, [](double n, int) { return std::sqrt(std::sqrt(n)); } },
      { 99, [](double n, int) { return n; } },
    };
    for (const auto &c : cases)
    {
      // The limits are exactly 2^32 apart, which gives method 4 its divisor: the count less 100,
      // times 1024, over 4294967296.
      ASSERT_TRUE(load({ { "ColorMethod", std::to_string(c.method) }, { "IterDiv", "16" }, { "ColorOffset", "0.25" },
                         { "Differences", "7" }, { "IterationsMin", "100" }, { "IterationsMax", "4294967396" } },
                       glsl))
        << c.method;
      const std::vector<float> pixels = draw(v);
      for (size_t i = 0; i < counts.size(); ++i)
      {
        // Method 1 on a count of 100 gives 10 / 16 + 0.25 = 0.875.
        const double want = c.transform(counts[i].value(), int(i)) / div + offset;
        // Picks the channel whose scaling leaves the value in the range enc resolves well. The
        // count 5000.25 under method 0 gives 312.77, so it is read from the second channel, scaled
        // by 65536.
        const double scale = std::fabs(want) < 100 ? 1 : std::fabs(want) < 100 * 65536.0 ? 65536 : 4294967296.0;
        const int ch = scale == 1 ? 0 : scale == 65536 ? 1 : 2;
        const double got = decode(channel(pixels, v, int(i), 0, ch)) * scale;
        EXPECT_NEAR(got, want, 2e-4 * std::max(1.0, std::fabs(want)))
          << "method " << c.method << ", count " << counts[i].value() << ", DEX " << dex;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Slopes: black towards the light, white away from it.

TEST_P(PaletteColouring, SlopesShadeByTheCountGradient)
{
  const view v{ 32, 32, 6, 8 };
  const keyframes k = radial_keyframes(8192, 8, 10, 0.3, 0.4);
  bind(k);
  struct
  {
    const char *angle, *power, *ratio, *differences;
  } cases[] = { { "0", "20", "50", "0" }, { "90", "5", "100", "0" }, { "210", "40", "30", "2" }, { "45", "3", "80", "7" } };
  for (const auto &c : cases)
  {
    // one grey palette colour, so the base colour is known everywhere
    ASSERT_TRUE(load({ { "Colors", "128,128,128" }, { "IterDiv", "1" }, { "Slopes", "1" }, { "SlopeAngle", c.angle },
                       { "SlopePower", c.power }, { "SlopeRatio", c.ratio }, { "Differences", c.differences } },
                     "vec3 colour(void) { return QW_Colour(); }\n"));
    const std::vector<float> pixels = draw(v);
    // Power is relative to a width of 640 pixels, so "20" becomes 20 * 32 / 640 = 1 here. The
    // ratio is a percentage, and the grey is taken as linear since UseSRGB is not set.
    const double a = std::atof(c.angle) * pi / 180, power = std::atof(c.power) * v.width / 640.0,
                 ratio = std::atof(c.ratio) / 100, base = 128 / 255.0;
    int compared = 0, off = 0;
    for (int j = 0; j < v.height; ++j)
      for (int i = 0; i < v.width; ++i)
      {
        if (!usable(i, j, v))
          continue;
        double vx, vy;
        if (std::string(c.differences) == "7")
        {
          double x, y, r;
          sample_position(i, j, v, x, y);
          const size_t t = texel(x, y, v, k, &r);
          // The derivatives are scaled by the radius as in the analytic estimate. Dividing the
          // vector by its squared length keeps its direction and inverts its length, so a large
          // estimate gives a gentle slope.
          const double dx = k.DEX[t] * r, dy = k.DEY[t] * r;
          vx = dx / (dx * dx + dy * dy);
          vy = -dy / (dx * dx + dy * dy);
        }
        else
        {
          const stencil s = stencil_at(i, j, v, k, 1024);
          // P is already relative to the centre, so these are one-pixel differences: the centre
          // minus its right neighbour, and the neighbour below minus the centre.
          vx = -s.P(1, 0);
          vy = s.P(0, -1);
        }
        // Projects the gradient onto the light direction. The sign chooses black or white, and the
        // size sets how strongly it is mixed in.
        const double slope = (vx * std::cos(a) + vy * std::sin(a)) * power;
        // The arctangent keeps the weight between 0 and the ratio however steep the slope. A slope
        // of 1 gives half the ratio: with a ratio of 0.5 the weight is 0.25, and black takes the
        // base 0.502 down to 0.376.
        const double weight = std::atan(std::fabs(slope)) / (pi / 2) * ratio;
        const double shade = slope >= 0 ? 0 : 1;
        const double want = base + (shade - base) * weight;
        // One channel is enough, as the palette colour and both shades are grey.
        const double got = srgb_to_linear(channel(pixels, v, i, j, 1));
        ++compared;
        if (std::fabs(got - want) > 0.01)
        {
          ++off;
          EXPECT_LT(std::fabs(got - want), 0.05) << c.angle << " at " << i << "," << j;
        }
      }
    EXPECT_GT(compared, 200);
    // As in the distance-estimate test, a neighbour that falls on the other side of a texel border
    // may cause a few small misses, but fewer than 2% of the pixels.
    EXPECT_LT(off, compared / 50) << c.angle;
  }
}

// Both version lines the program may run with: 4.00 has fused multiply-add, 3.30 not.
INSTANTIATE_TEST_SUITE_P(Versions, PaletteColouring, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "GLSL330" : "GLSL400"; });
