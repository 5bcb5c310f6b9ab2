// Reprojection of keyframe strips into the output image, against a CPU
// reference in double precision. The keyframe channels encode their own
// column (R), row (G) and layer (B); one sample per pixel with the shutter
// closed, so the only freedom left is where within its pixel the sample
// lies, which the reference computes from the same hash. Texel boundaries
// are allowed a small margin for the GPU's float arithmetic.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "colour.h"
#include "gl_context.h"
#include "gl_draw.h"
#include "resource.h"
#include "scratch_dir.h"
#include "srgb.h"
#include "shader_hash.h"

namespace fs = std::filesystem;

namespace
{

// Keyframe strips: W x H texels, L layers resident, K keyframes in all.
const int W = 32, H = 16, L = 4;

// Output image.
const int OW = 64, OH = 36;

struct view
{
  const char *name;
  int projection;
  double phase;
  int keyframes;
  bool flip;
  double invert;
  double angle;        // degrees
  double axis[3];
  double margin;       // strip units allowed at texel boundaries
};

// ---- The reference, in double ---------------------------------------------

// The sample position of pixel (px, py), in coord_0 units: with the shutter
// closed at time 0 the jitter seed is (x, y, 0, 0) for both draws.
std::array<double, 2> sample_position(int px, int py)
{
  const float fx = float(px) + 0.5f, fy = float(py) + 0.5f;
  const uint32_t h = shader_hash4(fx, fy, 0.0f, 0.0f);
  const float jx = float(shader_hash(1u ^ h)) / 4294967296.0f;
  const float jy = float(shader_hash(2u ^ h)) / 4294967296.0f;
  return { (px + 0.5 + (jx - 0.5)) / OW, (py + 0.5 + (jy - 0.5)) / OH };
}

struct texel
{
  int column, row, layer;
  bool operator==(const texel &o) const { return column == o.column && row == o.row && layer == o.layer; }
};

// Depth y and column x of a sample before the layers are chosen.
struct strip_point
{
  double x, y, w;
};

strip_point flat(const view &v, double px, double py)
{
  const double diag = std::hypot(double(OW), double(OH));
  const double dx = (2 * px - 1) * (OW / diag), dy = (2 * py - 1) * (OH / diag);
  double x = std::atan2(dy, dx) / (2 * M_PI) - float(v.angle) / 360.0f;
  x -= std::floor(x);
  const double r = std::hypot(dx, dy);
  double y = -std::log2(r);
  if (v.invert > 0)
    y = v.invert - y;
  return { x, y, r };
}

strip_point equirect(const view &v, double px, double py)
{
  // the rotation uniform as the program fills it, read with w as the scalar
  const double t = float(v.angle) / 360.0 * M_PI;
  const double ax = float(v.axis[0]), ay = float(v.axis[1]), az = float(v.axis[2]);
  double c = std::cos(t), s = std::sin(t) / std::sqrt(ax * ax + ay * ay + az * az);
  if (!std::isfinite(s))
    c = 1, s = 0;
  const double q1 = c, q2 = s * ax, q3 = s * ay, q0 = s * az;
  const double R[3][3] = {
    { 2 * (q0 * q0 + q1 * q1) - 1, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2) },
    { 2 * (q1 * q2 + q0 * q3), 2 * (q0 * q0 + q2 * q2) - 1, 2 * (q2 * q3 - q0 * q1) },
    { 2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1), 2 * (q0 * q0 + q3 * q3) - 1 },
  };
  const double latitude = std::clamp(2 * py - 1, -1.0, 1.0) * M_PI / 2;
  const double longitude = 2 * M_PI * px;
  const double u[3] = { std::cos(longitude) * std::cos(latitude), std::sin(longitude) * std::cos(latitude),
                        std::sin(latitude) };
  double r[3];
  for (int i = 0; i < 3; ++i)
    r[i] = R[i][0] * u[0] + R[i][1] * u[1] + R[i][2] * u[2];
  double x = std::atan2(r[1], r[0]) / (2 * M_PI);
  x -= std::floor(x);
  const double phi = std::asin(std::clamp(r[2], -1.0, 1.0)) + M_PI / 2;
  double y = std::log2(std::max(0.0, std::tan(phi / 2))) + L * 0.5;
  if (v.invert > 0)
    y = v.invert - y;
  return { x, y, 0 };
}

// The layer mapping and the texel lookup.
texel lookup(const view &v, double x, double y)
{
  const int offset = int(std::floor(v.phase));
  const double phase = v.phase - offset;
  y += phase;
  const double k = y + offset;
  double z;
  if (0 <= k && k < v.keyframes)
  {
    y = std::clamp(y, 0.0, double(float(L * 0.9999)));
    z = std::floor(y);
    y -= z;
    z += offset;
    if (v.flip)
      y = 1 - y;
    z = std::fmod(z, double(L));
    if (z < 0)
      z += L;
  }
  else if (k < 0)
  {
    y = v.flip ? 1 : 0;
    z = 0;
  }
  else
  {
    y = v.flip ? 0 : 1;
    z = (v.keyframes - 1) % L;
  }
  return { std::clamp(int(std::floor(x * W)), 0, W - 1), std::clamp(int(std::floor(y * H)), 0, H - 1),
           std::clamp(int(z), 0, L - 1) };
}

// The texels a sample may read: the exact one and those a float's rounding
// near a texel boundary could give.
std::vector<texel> candidates(const view &v, int px, int py)
{
  const auto p = sample_position(px, py);
  const strip_point s = v.projection ? equirect(v, p[0], p[1]) : flat(v, p[0], p[1]);
  std::vector<texel> result;
  for (double ex : { 0.0, -v.margin, v.margin })
    for (double ey : { 0.0, -v.margin, v.margin })
    {
      double x = s.x + ex;
      x -= std::floor(x);
      result.push_back(lookup(v, x, s.y + ey));
    }
  return result;
}

// ---- The GPU side -----------------------------------------------------------

// Keyframe arrays: R, G, B hold column, row and layer as half floats; DEX
// and DEY are 1 and 2; the other channels are one layer of zeros.
struct keyframes
{
  GLuint textures[8] = {};
  keyframes()
  {
    glGenTextures(8, textures);
    std::vector<float> r(W * H * L), g(W * H * L), b(W * H * L), one(W * H * L, 1.0f), two(W * H * L, 2.0f);
    for (int z = 0; z < L; ++z)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
        {
          const size_t i = (size_t(z) * H + y) * W + x;
          r[i] = float(x);
          g[i] = float(y);
          b[i] = float(z);
        }
    const unsigned zero = 0;
    struct
    {
      int unit;
      GLenum internal, format, type;
      const void *data;
      bool full;
    } channels[8] = {
      { TEXTURE_R, GL_R16F, GL_RED, GL_FLOAT, r.data(), true },
      { TEXTURE_G, GL_R16F, GL_RED, GL_FLOAT, g.data(), true },
      { TEXTURE_B, GL_R16F, GL_RED, GL_FLOAT, b.data(), true },
      { TEXTURE_DEX, GL_R32F, GL_RED, GL_FLOAT, one.data(), true },
      { TEXTURE_DEY, GL_R32F, GL_RED, GL_FLOAT, two.data(), true },
      { TEXTURE_N0, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero, false },
      { TEXTURE_NF, GL_R32F, GL_RED, GL_FLOAT, &zero, false },
      { TEXTURE_T, GL_R32F, GL_RED, GL_FLOAT, &zero, false },
    };
    for (int i = 0; i < 8; ++i)
    {
      glActiveTexture(GL_TEXTURE0 + channels[i].unit);
      glBindTexture(GL_TEXTURE_2D_ARRAY, textures[i]);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      if (channels[i].full)
        glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, channels[i].internal, W, H, L, 0, channels[i].format,
                     channels[i].type, channels[i].data);
      else
        glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, channels[i].internal, 1, 1, 1, 0, channels[i].format,
                     channels[i].type, channels[i].data);
    }
    glActiveTexture(GL_TEXTURE0);
  }
  ~keyframes() { glDeleteTextures(8, textures); }
};

class ReprojectionTest : public ::testing::TestWithParam<bool>
{
protected:
  void SetUp() override
  {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    ASSERT_TRUE(gl_context_create(ctx, GetParam())) << "no OpenGL context";
    dir = scratch_dir_make("pelmora-reprojection");
    ASSERT_FALSE(dir.empty());
    clr = colour_new(ctx.glsl_version);
    data = new keyframes;
    gl_render_target(GL_RGBA32F, OW, OH, GL_RGBA, GL_FLOAT, out, fbo);
  }

  void TearDown() override
  {
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &out);
    delete data;
    colour_delete(clr);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  void use(const std::string &text)
  {
    const fs::path file = dir / (std::string(GetParam() ? "330" : "400") + ".glsl");
    std::ofstream(file) << text;
    ASSERT_TRUE(colour_set_colour(clr, file)) << colour_get_shader_log(clr);
  }

  // Draws the view; returns the linear RGBA of every pixel.
  std::vector<float> draw(const view &v)
  {
    colour_set_projection(clr, v.projection);
    colour_set_rotation_angle(clr, v.angle);
    colour_set_rotation_axis(clr, v.axis[0], v.axis[1], v.axis[2]);
    colour_set_samples(clr, 1);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, OW, OH);
    glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    const double diag = std::hypot(double(OW), double(OH));
    colour_draw(clr, v.phase, v.phase, 0, 0, v.flip, v.invert, OW / diag, OH / diag, v.keyframes, L, OW, OH);
    std::vector<float> pixels(OW * OH * 4);
    glReadPixels(0, 0, OW, OH, GL_RGBA, GL_FLOAT, pixels.data());
    for (size_t i = 0; i < pixels.size(); ++i)
      if (i % 4 != 3)
        pixels[i] = float(srgb_to_linear(pixels[i]));
    return pixels;
  }

  gl_context ctx;
  fs::path dir;
  colour *clr = nullptr;
  keyframes *data = nullptr;
  GLuint out = 0, fbo = 0;
};

std::string version_name(const ::testing::TestParamInfo<bool> &info) { return info.param ? "GLSL330" : "GLSL400"; }

const view views[] = {
  // name, projection, phase, keyframes, flip, invert, angle, axis, margin
  { "flat", 0, 0.5, 10, false, 0, 0, { 1, 0, 0 }, 1e-4 },
  { "flat whole phase", 0, 3.0, 10, false, 0, 0, { 1, 0, 0 }, 1e-4 },
  { "flat deep offset", 0, 5.25, 10, false, 0, 0, { 1, 0, 0 }, 1e-4 },
  { "flat flipped", 0, 1.75, 10, true, 0, 0, { 1, 0, 0 }, 1e-4 },
  { "flat inverted", 0, 2.5, 10, false, L - 1, 0, { 1, 0, 0 }, 1e-4 },
  { "flat rotated", 0, 0.5, 10, false, 0, 30, { 1, 0, 0 }, 1e-4 },
  { "outside the outermost keyframe", 0, -2.5, 10, false, 0, 0, { 1, 0, 0 }, 1e-4 },
  { "outside, flipped", 0, -1.25, 10, true, 0, 0, { 1, 0, 0 }, 1e-4 },
  { "deeper than the last keyframe", 0, 8.7, 10, false, 0, 0, { 1, 0, 0 }, 1e-4 },
  { "deeper, flipped", 0, 9.5, 10, true, 0, 0, { 1, 0, 0 }, 1e-4 },
  { "deeper than the resident layers", 0, 2.0, 100, false, 0, 0, { 1, 0, 0 }, 1e-4 },
  { "360 default", 1, 0.5, 10, false, 0, 0, { 1, 0, 0 }, 4e-3 },
  { "360 rotated", 1, 1.25, 10, false, 0, 45, { 0, 1, 0 }, 4e-3 },
  { "360 tilted, flipped", 1, 3.5, 10, true, 0, 120, { 1, 1, 0.5 }, 4e-3 },
  { "360 zero axis", 1, 0.5, 10, false, 0, 77, { 0, 0, 0 }, 4e-3 },
  { "360 inverted", 1, 2.5, 10, false, L - 1, 0, { 1, 0, 0 }, 4e-3 },
};

// The texel a pixel of a drawn image shows.
texel texel_at(const std::vector<float> &pixels, int px, int py)
{
  const float *p = &pixels[(size_t(py) * OW + px) * 4];
  return { int(std::lround(p[0] * 64)), int(std::lround(p[1] * 64)), int(std::lround(p[2] * 64)) };
}

} // namespace

TEST_P(ReprojectionTest, EveryPixelReadsTheReferenceTexel)
{
  use("vec3 colour(void) { return getRGB() / 64.0; }\n");
  for (const view &v : views)
  {
    const std::vector<float> pixels = draw(v);
    int mismatches = 0;
    std::ostringstream report;
    for (int py = 0; py < OH; ++py)
      for (int px = 0; px < OW; ++px)
      {
        const float *p = &pixels[(size_t(py) * OW + px) * 4];
        const texel got{ int(std::lround(p[0] * 64)), int(std::lround(p[1] * 64)), int(std::lround(p[2] * 64)) };
        const std::vector<texel> allowed = candidates(v, px, py);
        if (std::find(allowed.begin(), allowed.end(), got) == allowed.end())
        {
          if (mismatches++ < 5)
            report << " pixel (" << px << ", " << py << ") read (" << got.column << ", " << got.row << ", "
                   << got.layer << ") want (" << allowed[0].column << ", " << allowed[0].row << ", "
                   << allowed[0].layer << ");";
        }
      }
    EXPECT_EQ(mismatches, 0) << v.name << ":" << report.str();
  }
}

// Worked out by hand rather than by the reference above. At phase 0.5 of 10
// keyframes the four pixels about the centre lie about 0.02 of the half
// diagonal out, 5.6 octaves deep and more: past the 4 resident layers, so
// they show the deepest texel, row 15 of layer 3. The corners lie at the
// half diagonal, 0 octaves, so at depth 0.5 they show row 8 of layer 0, in
// the columns of their angles (29.4 degrees off the x axis): 0.082, 0.418,
// 0.582 and 0.918 of the turn, columns 2, 13, 18 and 29 of 32.
TEST_P(ReprojectionTest, TheCentreIsTheDeepestAndTheCornersTheirAngles)
{
  use("vec3 colour(void) { return getRGB() / 64.0; }\n");
  const std::vector<float> pixels = draw(views[0]);
  for (int py : { OH / 2 - 1, OH / 2 })
    for (int px : { OW / 2 - 1, OW / 2 })
    {
      const texel t = texel_at(pixels, px, py);
      EXPECT_EQ(t.row, H - 1) << px << ", " << py;
      EXPECT_EQ(t.layer, L - 1) << px << ", " << py;
    }
  const struct
  {
    int px, py; // framebuffer rows, the first at the bottom
    int column;
  } corners[] = { { OW - 1, OH - 1, 2 }, { 0, OH - 1, 13 }, { 0, 0, 18 }, { OW - 1, 0, 29 } };
  for (const auto &c : corners)
    EXPECT_EQ(texel_at(pixels, c.px, c.py), (texel{ c.column, 8, 0 })) << c.px << ", " << c.py;
}

// A quarter turn of the flat view moves every pixel's column by a quarter
// of the strip, 8 of 32, and leaves its row and layer.
TEST_P(ReprojectionTest, AQuarterTurnMovesEveryColumnByAQuarterOfTheStrip)
{
  use("vec3 colour(void) { return getRGB() / 64.0; }\n");
  const view still = views[0];
  view turned = still;
  turned.angle = 90;
  const std::vector<float> before = draw(still), after = draw(turned);
  int moved = 0;
  for (int py = 0; py < OH; ++py)
    for (int px = 0; px < OW; ++px)
    {
      const texel a = texel_at(before, px, py), b = texel_at(after, px, py);
      moved += b == texel{ (a.column - 8 + W) % W, a.row, a.layer };
    }
  // a sample within a float's rounding of a column's edge may fall either side
  EXPECT_GE(moved, OW * OH - 4);
}

// The distance estimate follows the on-screen size of the strip's pixels:
// in 2D it is scaled by the normalised radius, 1 at the corners.
TEST_P(ReprojectionTest, FlatDistanceEstimateScalesWithTheRadius)
{
  use("vec3 colour(void) { return vec3(getDE() / 4.0, 0.0); }\n");
  const view v = views[0];
  const std::vector<float> pixels = draw(v);
  for (int py = 0; py < OH; ++py)
    for (int px = 0; px < OW; ++px)
    {
      const auto s = sample_position(px, py);
      const double r = flat(v, s[0], s[1]).w;
      const float *p = &pixels[(size_t(py) * OW + px) * 4];
      ASSERT_NEAR(p[0] * 4, 1 * r, 1e-4 + 1e-4 * r) << px << ", " << py;
      ASSERT_NEAR(p[1] * 4, 2 * r, 1e-4 + 2e-4 * r) << px << ", " << py;
    }
}

// getCoord is the pixel position with its origin at the picture's
// bottom-left corner, so the first output row is at the top.
TEST_P(ReprojectionTest, CoordHasItsOriginAtTheBottomLeft)
{
  use("vec3 colour(void) { return vec3(getCoord() / vec2(ImageSize), 0.0); }\n");
  const std::vector<float> pixels = draw(views[0]);
  for (int py = 0; py < OH; ++py)
    for (int px = 0; px < OW; ++px)
    {
      const auto s = sample_position(px, py);
      const float *p = &pixels[(size_t(py) * OW + px) * 4];
      ASSERT_NEAR(p[0], s[0], 1e-4) << px << ", " << py;
      ASSERT_NEAR(p[1], 1 - s[1], 1e-4) << px << ", " << py;
    }
}

// The iteration count from the keyframes' 32-bit words and fractional part,
// beyond a float's 24 bits, and the interior and glitch marks.
TEST_P(ReprojectionTest, IterationCountsAndMarks)
{
  use("uniform float base;\n"
      "vec3 colour(void)\n"
      "{\n"
      "  float49 n = sub(getN(), base);\n"
      "  return vec3(to_float(n), getInterior() ? 1.0 : 0.0, getGlitch() ? 1.0 : 0.0) * 0.5;\n"
      "}\n");
  const struct
  {
    uint32_t n0;
    float nf, base;
    float count; // getN() - base
    bool interior, glitch;
  } cases[] = {
    { (1u << 24) + 1, 0.25f, 16777216.0f, 1.25f, false, false },
    { 4000000000u, 0.5f, 4000000000.0f, 0.5f, false, false },
    { 4000000001u, 0.75f, 4000000000.0f, 1.75f, false, false },
    { 0xFFFFFFFFu, 0.0f, 4294967296.0f, -1.0f, true, false },
    { 0u, 0.125f, 0.0f, 0.125f, false, true },
    { 1000u, 0.5f, 1000.0f, 0.5f, false, false },
  };
  GLuint n0 = 0, nf = 0;
  glGenTextures(1, &n0);
  glGenTextures(1, &nf);
  for (const auto &c : cases)
  {
    glActiveTexture(GL_TEXTURE0 + TEXTURE_N0);
    glBindTexture(GL_TEXTURE_2D_ARRAY, n0);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R32UI, 1, 1, 1, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, &c.n0);
    glActiveTexture(GL_TEXTURE0 + TEXTURE_NF);
    glBindTexture(GL_TEXTURE_2D_ARRAY, nf);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R32F, 1, 1, 1, 0, GL_RED, GL_FLOAT, &c.nf);
    glActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    draw(views[0]);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    GLint program = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glUniform1f(glGetUniformLocation(program, "base"), c.base);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    float p[4];
    glReadPixels(OW / 3, OH / 3, 1, 1, GL_RGBA, GL_FLOAT, p);
    // the count may be negative, which the output clamps to 0
    if (c.count > 0)
    {
      EXPECT_NEAR(srgb_to_linear(p[0]) * 2, c.count, 1e-5) << c.n0;
    }
    EXPECT_NEAR(srgb_to_linear(p[1]) * 2, c.interior ? 1 : 0, 1e-5) << c.n0;
    EXPECT_NEAR(srgb_to_linear(p[2]) * 2, c.glitch ? 1 : 0, 1e-5) << c.n0;
  }
  glDeleteTextures(1, &n0);
  glDeleteTextures(1, &nf);
}

INSTANTIATE_TEST_SUITE_P(Versions, ReprojectionTest, ::testing::Values(false, true), version_name);
