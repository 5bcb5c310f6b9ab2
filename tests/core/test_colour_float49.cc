// float49, the shader library's float-float arithmetic, computed on the GPU
// (llvmpipe) over tables of inputs and compared with long double on the
// CPU, on both GLSL version lines: 4.00 forms the product errors with a
// fused multiply-add, 3.30 by splitting.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "colour.h"
#include "gl_context.h"
#include "gl_draw.h"
#include "resource.h"

// Checks float-float shader arithmetic by drawing one row of pixels per expression, each pixel
// working on its own operands and writing back a (high, low) pair. A table gives each operation
// its GLSL text, input generator, CPU reference and tolerance. The fixture's run() splices the
// text into a fragment shader, uploads the operands as a texture, draws and reads the pairs back
// for the tests to compare. The GL context is made anew for each test and must exist before run()
// is called.
extern const char main_vert[];
extern const char main_frag[];

namespace
{

using ld = long double;

// Inputs of one case: a = (a_hi, a_lo), b = (b_hi, b_lo).
struct operands
{
  // An array of these is uploaded as it stands, one struct per RGBA32F texel, so the four floats
  // and their order must match v.x to v.w in the test shader.
  float a_hi, a_lo, b_hi, b_lo;
};

// A long double as the nearest normalised float pair.
void to_pair(ld x, float &hi, float &lo)
{
  // The high part has to be rounded first, since the low part is what that rounding lost. 2^24 +
  // 1.25 gives 16777218 and -0.75, so the two parts may differ in sign.
  hi = float(x);
  lo = float(x - ld(hi));
}

struct op
{
  const char *name;
  const char *glsl;             // result from float49 a, b
  // Called once per column with the test's generator, whose state it advances.
  std::function<operands(std::mt19937 &)> input;
  // Gets both operands as the sums of their pairs; operations on one operand ignore the second.
  std::function<ld(ld, ld)> reference;
  double tolerance;             // relative; 0 means the exact pair
};

ld value(float hi, float lo) { return ld(hi) + ld(lo); }

// A random float49 of magnitude 2^lo_exp ... 2^hi_exp, random sign when
// asked, with a low part of its own.
ld random_value(std::mt19937 &rng, double lo_exp, double hi_exp, bool signed_)
{
  // The exponent is uniform, not the value, so small magnitudes turn up as often as large ones.
  std::uniform_real_distribution<double> e(lo_exp, hi_exp);
  std::uniform_real_distribution<ld> u(-1, 1);
  // The factor moves the value by at most 1e-9 of itself, about 2^-30. That is below a float's 24
  // bits, so it mostly alters the low part.
  ld x = std::pow(ld(2), ld(e(rng))) * (1 + u(rng) * 1e-9L);
  // Unsigned requests stop at the first condition and draw no number for the sign.
  if (signed_ && u(rng) < 0)
    x = -x;
  return x;
}

std::function<operands(std::mt19937 &)> pairs(double lo_exp, double hi_exp, bool signed_)
{
  // Captures by value, because the table keeps the closure long after the arguments are gone.
  return [=](std::mt19937 &rng)
  {
    operands o;
    to_pair(random_value(rng, lo_exp, hi_exp, signed_), o.a_hi, o.a_lo);
    to_pair(random_value(rng, lo_exp, hi_exp, signed_), o.b_hi, o.b_lo);
    return o;
  };
}

// a uniform in [lo, hi], b unused; skipping values for which the result is
// too close to zero for a relative measure.
std::function<operands(std::mt19937 &)> uniform(ld lo, ld hi, std::function<bool(ld)> keep = nullptr)
{
  return [=](std::mt19937 &rng)
  {
    std::uniform_real_distribution<ld> u(lo, hi);
    // Zeroes b as well, which stays (0, 0) unless the caller fills it in, as the pow and fmod rows
    // do.
    operands o{};
    // Ends only when keep accepts a value, so keep must hold on a fair share of [lo, hi].
    for (;;)
    {
      const ld x = u(rng);
      to_pair(x, o.a_hi, o.a_lo);
      // Tests the rounded pair and not x, since the pair is what the shader and the reference work
      // on.
      if (!keep || keep(value(o.a_hi, o.a_lo)))
        break;
    }
    return o;
  };
}

// Floats only: the low parts are 0.
std::function<operands(std::mt19937 &)> floats(double lo_exp, double hi_exp)
{
  return [=](std::mt19937 &rng)
  {
    operands o = pairs(lo_exp, hi_exp, true)(rng);
    // With 24 bits in each operand a product needs at most 48, so a long double with a 64-bit
    // mantissa holds the reference exactly and the table can ask for tolerance 0.
    o.a_lo = o.b_lo = 0;
    return o;
  };
}

// 4 * 2^-44 is 2^-42, about 2.3e-13; the bound for functions below is four times wider, about
// 9.1e-13.
const double basic = std::ldexp(4.0, -44);   // a few units of 2^-44
const double function = std::ldexp(1.0, -40);

const std::vector<op> &ops()
{
  // Built on the first call and shared by both GLSL versions. Where a row passes b.x[0], the
  // shader sees only the high part; the reference gets the same number by rounding the sum back
  // with float(b).
  static const std::vector<op> table = {
    { "add", "add(a, b)", pairs(-8, 8, true), [](ld a, ld b) { return a + b; }, basic },
    { "sub", "sub(a, b)", pairs(-8, 8, true), [](ld a, ld b) { return a - b; }, basic },
    { "mul", "mul(a, b)", pairs(-8, 8, true), [](ld a, ld b) { return a * b; }, basic },
    { "div", "div(a, b)", pairs(-8, 8, true), [](ld a, ld b) { return a / b; }, basic },
    { "add float", "add(a, b.x[0])", pairs(-8, 8, true), [](ld a, ld b) { return a + ld(float(b)); }, basic },
    { "sub float", "sub(a.x[0], b)", pairs(-8, 8, true), [](ld a, ld b) { return ld(float(a)) - b; }, basic },
    { "mul float", "mul(a, b.x[0])", pairs(-8, 8, true), [](ld a, ld b) { return a * ld(float(b)); }, basic },
    { "div float", "div(a, b.x[0])", pairs(-8, 8, true), [](ld a, ld b) { return a / ld(float(b)); }, basic },
    { "sqr", "sqr(a)", pairs(-8, 8, true), [](ld a, ld) { return a * a; }, basic },
    { "sqrt", "sqrt(a)", pairs(-20, 20, false), [](ld a, ld) { return std::sqrt(a); }, basic },
    // the exact error of a product and of a sum of two floats
    { "f49_mul", "f49_mul(a.x[0], b.x[0])", floats(-20, 20), [](ld a, ld b) { return a * b; }, 0 },
    { "f49_sqr", "f49_sqr(a.x[0])", floats(-20, 20), [](ld a, ld) { return a * a; }, 0 },
    { "f49_add", "f49_add(a.x[0], b.x[0])", floats(-10, 10), [](ld a, ld b) { return a + b; }, 0 },
    { "f49_div", "f49_div(a.x[0], b.x[0])", floats(-10, 10), [](ld a, ld b) { return a / b; }, basic },
    { "floor", "floor(a)", uniform(-1e6L, 1e6L), [](ld a, ld) { return std::floor(a); }, 0 },
    { "nint", "nint(a)", uniform(-1e6L, 1e6L), [](ld a, ld) { return std::nearbyint(a); }, 0 },
    { "exp", "exp(a)", uniform(-30, 30), [](ld a, ld) { return std::exp(a); }, function },
    { "log", "log(a)", pairs(-30, 30, false), [](ld a, ld) { return std::log(a); }, function },
    { "sin", "sin(a)", uniform(-20, 20, [](ld a) { return std::fabs(std::sin(a)) > 0.1L; }),
      [](ld a, ld) { return std::sin(a); }, function },
    { "cos", "cos(a)", uniform(-20, 20, [](ld a) { return std::fabs(std::cos(a)) > 0.1L; }),
      [](ld a, ld) { return std::cos(a); }, function },
    { "atan2", "atan(a, b)", pairs(-6, 6, true), [](ld a, ld b) { return std::atan2(a, b); }, function },
    { "atan", "atan(a)", uniform(-50, 50, [](ld a) { return std::fabs(a) > 0.01L; }),
      [](ld a, ld) { return std::atan(a); }, function },
    { "tan", "tan(a)", uniform(-1.5L, 1.5L, [](ld a) { return std::fabs(a) > 0.01L; }),
      [](ld a, ld) { return std::tan(a); }, function },
    { "asin", "asin(a)", uniform(-0.99L, 0.99L, [](ld a) { return std::fabs(a) > 0.01L; }),
      [](ld a, ld) { return std::asin(a); }, function },
    { "acos", "acos(a)", uniform(-0.99L, 0.99L), [](ld a, ld) { return std::acos(a); }, function },
    { "sinh", "sinh(a)", uniform(-5, 5, [](ld a) { return std::fabs(a) > 0.001L; }),
      [](ld a, ld) { return std::sinh(a); }, function },
    { "cosh", "cosh(a)", uniform(-5, 5), [](ld a, ld) { return std::cosh(a); }, function },
    { "tanh", "tanh(a)", uniform(-5, 5, [](ld a) { return std::fabs(a) > 0.001L; }),
      [](ld a, ld) { return std::tanh(a); }, function },
    { "log10", "log10(a)", pairs(-30, 30, false), [](ld a, ld) { return std::log10(a); }, function },
    { "pow int", "pow(a, 5)", uniform(0.5L, 2), [](ld a, ld) { return std::pow(a, ld(5)); }, function },
    { "pow", "pow(a, b)", [](std::mt19937 &rng) {
        operands o = uniform(0.5L, 4)(rng);
        // Replaces the zero b left by uniform() with an exponent of either sign; the base stays
        // positive, so the power is real.
        to_pair(std::uniform_real_distribution<ld>(-3, 3)(rng), o.b_hi, o.b_lo);
        return o; }, [](ld a, ld b) { return std::pow(a, b); }, function },
    { "cbrt", "cbrt(a)", pairs(-20, 20, true), [](ld a, ld) { return std::cbrt(a); }, function },
    { "nroot 4", "nroot(a, 4)", pairs(-20, 20, false), [](ld a, ld) { return std::pow(a, 0.25L); }, function },
    { "asinh", "asinh(a)", uniform(0.1L, 50), [](ld a, ld) { return std::asinh(a); }, function },
    { "acosh", "acosh(a)", uniform(1.5L, 50), [](ld a, ld) { return std::acosh(a); }, function },
    { "atanh", "atanh(a)", uniform(0.1L, 0.9L), [](ld a, ld) { return std::atanh(a); }, function },
    { "fmod", "fmod(a, b)", [](std::mt19937 &rng) {
        // The quotient can reach 1000 / 0.5 = 2000, so the remainder may be far smaller than a and
        // its relative error larger. Hence the wider tolerance of 2^-42 * 1024 = 2^-32.
        operands o = uniform(1, 1000)(rng);
        to_pair(std::uniform_real_distribution<ld>(0.5L, 3)(rng), o.b_hi, o.b_lo);
        return o; }, [](ld a, ld b) { return std::fmod(a, b); }, basic * 1024 },
  };
  return table;
}

const int columns = 64;

// The library without its main(), and a main() that writes the pair that
// expr gives for the operands on input column x.
std::string test_fragment(const std::string &expr)
{
  const std::string library = main_frag;
  // Has to match the library's text character for character, rule line included, as the cut is
  // made where it begins.
  const std::string marker = "//-----------------------------------------------------------------------------\n"
                             "// [SECTION] main\n";
  const size_t cut = library.find(marker);
  EXPECT_NE(cut, std::string::npos);
  // The expression is pasted in as text and may use a, b or the raw texel v. Pixel centres lie at
  // x + 0.5, which ivec2 truncates to column x. Internal_One is set before any arithmetic and
  // needs a nonzero samples uniform.
  return library.substr(0, cut) +
         "uniform sampler2D inputs;\n"
         "vec3 colour(void) { return vec3(0.0); }\n"
         "void main()\n"
         "{\n"
         "  Internal_One = Internal_Zero + float(samples / samples);\n"
         "  vec4 v = texelFetch(inputs, ivec2(gl_FragCoord.xy), 0);\n"
         "  float49 a = float49_(v.x, v.y), b = float49_(v.z, v.w);\n"
         "  float49 r = " + expr + ";\n"
         "  ocolour = vec4(r.x[0], r.x[1], 0.0, 1.0);\n"
         "}\n";
}

// An iteration count as it comes from the keyframes: a 32-bit word given
// as two 16-bit halves, then the fractional part and the bias.
const char iteration_count[] = "sub(add(float49_(uint(v.x) * 65536u + uint(v.y)), v.z), v.w)";

// The parameter picks the shader version: true for 3.30, false for 4.00.
class Float49Test : public ::testing::TestWithParam<bool>
{
protected:
  void SetUp() override
  {
    // A fatal failure here keeps the test body from running without a context.
    ASSERT_TRUE(gl_context_create(ctx, GetParam())) << "no OpenGL context";
  }
  void TearDown() override { gl_context_destroy(ctx); }

  // Runs expr over one row of inputs; returns (hi, lo) of each result.
  std::vector<float> run(const std::string &expr, const std::vector<operands> &inputs)
  {
    // Makes the corners from the vertex number, with no vertex buffer: 0 to 3 give (-1,-1),
    // (1,-1), (-1,1) and (1,1), a strip that fills the viewport.
    const std::string vertex = "\nvoid main() { gl_Position = vec4(vec2(gl_VertexID & 1, gl_VertexID >> 1) * 2.0 - 1.0, 0.0, 1.0); }\n";
    const std::string fragment = "\n" + test_fragment(expr);
    std::string log;
    const GLuint program = colour_build_program(ctx.glsl_version, vertex, fragment, nullptr, log);
    EXPECT_NE(program, 0u) << log;
    // An empty result tells the caller that the program did not build; the tests assert on it
    // before indexing.
    if (!program)
      return {};
    const int n = int(inputs.size());
    GLuint in = 0, out = 0, fbo = 0, vao = 0;
    glGenTextures(1, &in);
    // Unit 3 is the number given to the sampler uniform below; the two must agree.
    glActiveTexture(GL_TEXTURE0 + 3);
    glBindTexture(GL_TEXTURE_2D, in);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, n, 1, 0, GL_RGBA, GL_FLOAT, inputs.data());
    // Only level 0 exists. The default minifying filter expects mipmaps and would leave the
    // texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Later texture binds then go to unit 0 and leave the inputs bound on unit 3.
    glActiveTexture(GL_TEXTURE0);
    gl_render_target(GL_RGBA32F, n, 1, GL_RGBA, GL_FLOAT, out, fbo);
    // A core profile needs a bound vertex array to draw, even when no attributes are read.
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glViewport(0, 0, n, 1);
    // Must come before the glUniform calls, which act on the current program.
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "inputs"), 3);
    // Set by its fixed location; main() divides samples by itself, so it may not stay at the
    // default 0.
    glUniform1i(7, 1); // samples
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Four floats per pixel: column x has its high part at 4x and its low part at 4x + 1.
    std::vector<float> result(size_t(n) * 4);
    glReadPixels(0, 0, n, 1, GL_RGBA, GL_FLOAT, result.data());
    glDeleteVertexArrays(1, &vao);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &out);
    glDeleteTextures(1, &in);
    // The program is still current, so GL marks it now and frees it once it is no longer in use.
    glDeleteProgram(program);
    return result;
  }

  gl_context ctx;
};

std::string version_name(const ::testing::TestParamInfo<bool> &info) { return info.param ? "GLSL330" : "GLSL400"; }

} // namespace

TEST_P(Float49Test, OperationsMatchALongDoubleReference)
{
  // A fixed seed makes runs repeatable. The rows share the generator, so adding or moving one
  // changes the inputs of those after it.
  std::mt19937 rng(49);
  for (const op &o : ops())
  {
    std::vector<operands> inputs(columns);
    for (operands &in : inputs)
      in = o.input(rng);
    const std::vector<float> result = run(o.glsl, inputs);
    ASSERT_FALSE(result.empty()) << o.name;
    double worst = 0;
    for (int x = 0; x < columns; ++x)
    {
      const operands &in = inputs[x];
      const float hi = result[x * 4 + 0];
      const float lo = result[x * 4 + 1];
      // Computed from the uploaded pairs, so what to_pair() rounded away does not count as an
      // error of the shader.
      const ld want = o.reference(value(in.a_hi, in.a_lo), value(in.b_hi, in.b_lo));
      const ld got = value(hi, lo);
      // Exact rows compare the sums and skip the division below, which floor and nint could not
      // use: floor(0.3) is 0, and the relative error would be 0 / 0.
      if (o.tolerance == 0)
      {
        EXPECT_EQ(got, want) << o.name << " of (" << in.a_hi << ", " << in.a_lo << "), (" << in.b_hi << ", "
                             << in.b_lo << ")";
        continue;
      }
      // Needs a nonzero reference, which is why some generators drop values near a zero of their
      // function. A NaN fails the comparison below but leaves worst as it was.
      const double error = double(std::fabs((got - want) / want));
      worst = std::max(worst, error);
      EXPECT_LE(error, o.tolerance) << o.name << " of (" << in.a_hi << ", " << in.a_lo << "), (" << in.b_hi
                                    << ", " << in.b_lo << "): got " << double(got) << " want " << double(want);
      // results are normalised: the low part is at most half an ulp of the high part
      EXPECT_LE(std::fabs(lo), std::ldexp(1.0f, std::ilogb(hi) - 24) * 1.0001f) << o.name;
    }
    // Logged as a power of two, so -45 means 2^-45. An error of 0 is recorded as about -997, as
    // its logarithm would be minus infinity.
    if (o.tolerance != 0)
      RecordProperty(o.name, std::to_string(std::log2(worst > 0 ? worst : 1e-300)));
  }
}

// Iteration counts beyond a float's 24 bits keep every unit.
TEST_P(Float49Test, IterationCountsFromTheirWords)
{
  std::mt19937 rng(32);
  std::uniform_int_distribution<uint32_t> word;
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<operands> inputs(columns);
  for (int x = 0; x < columns; ++x)
  {
    // the first: 2^24 + 1 with 0.25 and no bias
    const uint32_t n = x == 0 ? (1u << 24) + 1 : word(rng);
    const float nf = x == 0 ? 0.25f : unit(rng);
    const float bias = x == 0 ? 0.0f : x % 2 ? 1024.0f : 0.0f;
    // The operand fields carry other things here: high half, low half, fraction, bias. Each half
    // is below 65536 and so exact as a float; 2^24 + 1 becomes 256 and 1.
    inputs[x] = { float(n >> 16), float(n & 0xFFFF), nf, bias };
  }
  const std::vector<float> result = run(iteration_count, inputs);
  ASSERT_FALSE(result.empty());
  // 2^24 + 1.25 held as (2^24 + 2, -0.75)
  EXPECT_EQ(result[0], 16777218.0f);
  // Floats just above 2^24 are 2 apart and 16777217.25 is nearer to 16777218, so the low part is
  // negative.
  EXPECT_EQ(result[1], -0.75f);
  for (int x = 1; x < columns; ++x)
  {
    const operands &in = inputs[x];
    const ld n = ld(uint32_t(in.a_hi) * 65536u + uint32_t(in.a_lo));
    const ld want = n + in.b_hi - in.b_lo;
    // Near 2^32 this allows about 2^-14 of an iteration, so a count off by one unit fails.
    EXPECT_LE(double(std::fabs((value(result[x * 4], result[x * 4 + 1]) - want) / want)), std::ldexp(1.0, -46)) << n;
  }
}

// Special values and the edges of the domains.
TEST_P(Float49Test, SpecialValues)
{
  // e^709 would fit a double but not a float, so exp has to overflow to infinity in both parts.
  const float inf = INFINITY;
  // Each case brings its own operands in the expression. Halves go up in nint, so 2.5 gives 3, and
  // the three-argument float49_ weighs its first word by 2^32: 2^24 * 2^32 = 2^56, with 5 + 0.5 in
  // the low part.
  const struct
  {
    const char *expr;
    float hi, lo; // NaN: both parts NaN
  } cases[] = {
    { "nroot(float49_(-8.0), 2)", NAN, NAN },
    { "nroot(float49_(-8.0), 3)", -2.0f, 0.0f },
    { "nroot(float49_(5.0), 0)", NAN, NAN },
    { "npwr(float49_(0.0), 0)", NAN, NAN },
    { "npwr(float49_(3.0), 0)", 1.0f, 0.0f },
    { "npwr(float49_(2.0), -3)", 0.125f, 0.0f },
    { "sqrt(float49_(-1.0))", NAN, NAN },
    { "sqrt(float49_(0.0))", 0.0f, 0.0f },
    { "log(float49_(-1.0))", NAN, NAN },
    { "log(float49_(1.0))", 0.0f, 0.0f },
    { "exp(float49_(709.0))", inf, inf },
    { "exp(float49_(-709.0))", 0.0f, 0.0f },
    { "exp(float49_(0.0))", 1.0f, 0.0f },
    { "atan(float49_(0.0), float49_(0.0))", NAN, NAN },
    { "atan(float49_(1.0), float49_(0.0))", 1.57079637f, -4.37113883e-08f },
    { "atan(float49_(-2.0), float49_(-2.0))", -2.3561945f, 5.96244032e-09f },
    { "asin(float49_(1.0))", 1.57079637f, -4.37113883e-08f },
    { "asin(float49_(1.5))", NAN, NAN },
    { "acos(float49_(-1.0))", 3.14159274f, -8.74227766e-08f },
    { "acosh(float49_(0.5))", NAN, NAN },
    { "atanh(float49_(1.0))", NAN, NAN },
    { "float49_(to_float(float49_(1.0, 1e-9)))", 1.0f, 0.0f },
    // max with a float gives the float only when it is strictly greater
    { "max(2.0, float49_(2.0, 1e-9))", 2.0f, 1e-9f },
    { "max(2.0, float49_(2.0, -1e-9))", 2.0f, 0.0f },
    { "max(float49_(2.0, -1e-9), float49_(2.0, -2e-9))", 2.0f, -1e-9f },
    { "floor(float49_(16777216.0, -0.5))", 16777215.0f, 0.0f },
    { "nint(float49_(2.5, 0.0))", 3.0f, 0.0f },
    { "nint(float49_(3.0, -0.5))", 3.0f, 0.0f },
    { "float49_(16777216u, 5u, 0.5)", 72057594037927936.0f, 5.5f },
    { "wrap(float49_(16777216.0, 0.25))", 0.25f, 0.0f },
  };
  for (const auto &c : cases)
  {
    // One zeroed operand set gives a single pixel; the expressions do not read it.
    const std::vector<float> r = run(c.expr, std::vector<operands>(1));
    ASSERT_FALSE(r.empty()) << c.expr;
    // Handled first, because NaN is unequal even to itself and EXPECT_EQ would fail.
    if (std::isnan(c.hi))
    {
      EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[1])) << c.expr << ": " << r[0] << ", " << r[1];
      continue;
    }
    // This root is held to 1e-12 on the sum instead of bit for bit. The text must equal the one in
    // the table, or the case falls through to the exact check.
    if (c.expr == std::string("nroot(float49_(-8.0), 3)"))
    {
      EXPECT_NEAR(double(value(r[0], r[1])), -2.0, 1e-12) << c.expr;
      continue;
    }
    // Both parts must match, not just their sum; infinities compare equal, and so do 0 and -0.
    EXPECT_EQ(r[0], c.hi) << c.expr;
    EXPECT_EQ(r[1], c.lo) << c.expr;
  }
}

// Runs every test above twice, first on GLSL 4.00 and then on 3.30.
INSTANTIATE_TEST_SUITE_P(Versions, Float49Test, ::testing::Values(false, true), version_name);
