// Fragment library of the colouring program. The colouring text follows it
// as source string 1 and defines vec3 colour(void).
#extension GL_ARB_explicit_uniform_location : require

// Index of this file
// [SECTION] Version macros
// [SECTION] Uniforms
// [SECTION] Palette uniforms
// [SECTION] Evaluation order
// [SECTION] Overload layer
// [SECTION] float49: constants
// [SECTION] float49: error-free transformations
// [SECTION] float49: arithmetic
// [SECTION] float49: comparisons, rounding and parts
// [SECTION] float49: powers and roots
// [SECTION] float49: exponential, logarithm, trigonometric, hyperbolic
// [SECTION] Dual2
// [SECTION] Helpers
// [SECTION] Random numbers
// [SECTION] Projections and layers
// [SECTION] Driven values
// [SECTION] Getters
// [SECTION] Soundtrack getters
// [SECTION] Palette colouring
// [SECTION] main

//-----------------------------------------------------------------------------
// [SECTION] Version macros
//-----------------------------------------------------------------------------

#define PELMORA_VERSION_MAJOR 3
#define PELMORA_VERSION_MINOR 1
#define PELMORA_VERSION_MIN(a,b) (PELMORA_VERSION_MAJOR > (a) || (PELMORA_VERSION_MAJOR == (a) && PELMORA_VERSION_MINOR >= (b)))
#define PELMORA_VERSION_MAX(a,b) (PELMORA_VERSION_MAJOR < (a) || (PELMORA_VERSION_MAJOR == (a) && PELMORA_VERSION_MINOR < (b)))

vec3 colour(void);

//-----------------------------------------------------------------------------
// [SECTION] Uniforms
//-----------------------------------------------------------------------------
// The locations are shared with the program side, which sends the values.

layout(location = 0) uniform usampler2DArray N0_0;
layout(location = 1) uniform sampler2DArray NF_0;
layout(location = 2) uniform sampler2DArray DEX_0;
layout(location = 3) uniform sampler2DArray DEY_0;
layout(location = 4) uniform int offset;            // whole keyframe number below both shutter phases
layout(location = 5) uniform vec2 phases;           // zoom depth at shutter open and close, relative to offset
layout(location = 6) uniform vec2 times;            // shutter open and close, seconds
layout(location = 7) uniform int samples;           // samples per pixel
layout(location = 8) uniform int projection;        // 0 flat, 1 equirectangular
layout(location = 9) uniform vec2 aspect;           // corners at distance 1 from the centre
layout(location = 10) uniform bool flip;            // mirror the rows of every strip
layout(location = 11) uniform float invert;         // > 0: turn the zoom inside out about this depth
layout(location = 12) uniform sampler2DArray R_0;
layout(location = 13) uniform sampler2DArray G_0;
layout(location = 14) uniform sampler2DArray B_0;
layout(location = 15) uniform sampler2DArray T_0;
layout(location = 16) uniform ivec2 phase_range;    // keyframes that exist, half-open
layout(location = 17) uniform vec4 rotation;        // rotation of the 360 view
layout(location = 18) uniform float angle;          // rotation of the flat view, turns
layout(location = 19) uniform float NUMBER_OF_LAYERS;
layout(location = 22) uniform float IterationsBias; // subtracted by getN()

in vec2 coord_0;
#if __VERSION__ >= 330
layout(location = 0, index = 0) out vec4 ocolour;
#else
#define ocolour gl_FragColor
#endif

//-----------------------------------------------------------------------------
// [SECTION] Palette uniforms
//-----------------------------------------------------------------------------
// Sent by name while a palette file is the colouring file; otherwise they
// read 0 or false, except QWP_Palette and QWP_Texture, which always point
// at textures of their own.

#define ColorMethod_Standard 0
#define ColorMethod_SquareRoot 1
#define ColorMethod_CubicRoot 2
#define ColorMethod_Logarithm 3
#define ColorMethod_Stretched 4
#define ColorMethod_DistanceLinear 5
#define ColorMethod_DEPlusStandard 6
#define ColorMethod_DistanceLog 7
#define ColorMethod_DistanceSqrt 8
#define ColorMethod_LogLog 9
#define ColorMethod_ATan 10
#define ColorMethod_FourthRoot 11

#define Differences_Traditional 0
#define Differences_Forward3x3 1
#define Differences_Central3x3 2
#define Differences_Diagonal2x2 3
#define Differences_LeastSquares2x2 4
#define Differences_LeastSquares3x3 5
#define Differences_Laplacian3x3 6
#define Differences_Analytic 7

const int QWP_MultiWavesCountMax = 32;

uniform sampler1D QWP_Palette;
uniform vec3 QWP_InteriorColor;
uniform bool QWP_ShowGlitches;
uniform uvec2 QWP_IterationsMin;
uniform uvec2 QWP_IterationsMax;
uniform uint QWP_JitterSeed;
uniform int QWP_JitterShape;
uniform float QWP_JitterScale;
uniform float QWP_IterDiv;
// A parameter of the colouring (colour_offset), set before every sample
float QWP_ColorOffset = 0.0;
uniform int QWP_ColorMethod;
uniform int QWP_Differences;
uniform float QWP_PhaseColorStrength;
uniform bool QWP_Smooth;
uniform bool QWP_Flat;
uniform bool QWP_InverseTransition;
uniform bool QWP_MultiWavesEnabled;
uniform bool QWP_MultiWavesBlend;
uniform int QWP_MultiWavesCount;
uniform ivec3 QWP_MultiWaves[QWP_MultiWavesCountMax];
uniform bool QWP_Slopes;
uniform float QWP_SlopePower;
uniform float QWP_SlopeRatio;
uniform vec2 QWP_SlopeDir;
uniform sampler2D QWP_Texture;
uniform bool QWP_TextureEnabled;
uniform float QWP_TextureMerge;
uniform float QWP_TexturePower;
uniform float QWP_TextureRatio;
uniform bool QWP_sRGB;

uniform ivec2 ImageSize; // output image, pixels

//-----------------------------------------------------------------------------
// [SECTION] Evaluation order
//-----------------------------------------------------------------------------

uniform float Internal_ZoomLog2; // zoom depth at shutter open
uniform bool Internal_Linear;    // the image holds linear light: no sRGB step
const float nan = 0.0 / 0.0;

// Never set by the program, so it reads 0; main() makes Internal_One 1 from
// it. Every intermediate result of the error-free transformations below
// passes through EXACT, an identity the compiler cannot see through, so it
// can neither reassociate nor fuse them and the rounding errors they compute
// survive optimisation. A multiplication by Internal_One is not enough:
// Mesa factors the common factor out of a sum and then cancels the sum.
// The bits of a value XORed with the bits of the unknown zero are.
uniform float Internal_Zero;
float Internal_One = 1.0;
#define EXACT(a) uintBitsToFloat(floatBitsToUint(a) ^ floatBitsToUint(Internal_Zero))

#if __VERSION__ >= 400
float _builtin_ldexp(float a, int b) { return ldexp(a, b); }
float ldexp(float a, int b) { return _builtin_ldexp(a, b); }
#else
// exp2 need not be exact at whole numbers; powers of two made from their
// bits are
float ldexp(float a, int b)
{
  b = clamp(b, -252, 254);
  int b1 = b / 2;
  int b2 = b - b1;
  return a * intBitsToFloat((b1 + 127) << 23) * intBitsToFloat((b2 + 127) << 23);
}
#endif

//-----------------------------------------------------------------------------
// [SECTION] Overload layer
//-----------------------------------------------------------------------------
// A function of the shader with a built-in's name hides the built-in forms.
// Each built-in is first wrapped as _builtin_<name> while it is visible,
// then the name is declared again for the same signatures, forwarding to
// the wrapper; the float49 forms are added later.

#define PELMORA_WRAP1(N, W, T) T W(T a) { return N(a); }
#define PELMORA_FWD1(N, W, T) T N(T a) { return W(a); }
#define PELMORA_WRAP2(N, W, T, U) T W(T a, U b) { return N(a, b); }
#define PELMORA_FWD2(N, W, T, U) T N(T a, U b) { return W(a, b); }
#define PELMORA_FLOATS1(M, N, W) M(N, W, float) M(N, W, vec2) M(N, W, vec3) M(N, W, vec4)
#define PELMORA_INTS1(M, N, W) M(N, W, int) M(N, W, ivec2) M(N, W, ivec3) M(N, W, ivec4)
#define PELMORA_DOUBLES1(M, N, W) M(N, W, double) M(N, W, dvec2) M(N, W, dvec3) M(N, W, dvec4)
#define PELMORA_FLOATS2(M, N, W) M(N, W, float, float) M(N, W, vec2, vec2) M(N, W, vec3, vec3) M(N, W, vec4, vec4)
#define PELMORA_MAX(M, N, W, S, V2, V3, V4) M(N, W, S, S) M(N, W, V2, V2) M(N, W, V3, V3) M(N, W, V4, V4) M(N, W, V2, S) M(N, W, V3, S) M(N, W, V4, S)

#define PELMORA_OVERLOADS(M1, M2) \
  PELMORA_INTS1(M1, abs, _builtin_abs) PELMORA_FLOATS1(M1, abs, _builtin_abs) \
  PELMORA_FLOATS1(M1, sqrt, _builtin_sqrt) \
  PELMORA_FLOATS1(M1, floor, _builtin_floor) \
  PELMORA_FLOATS1(M1, ceil, _builtin_ceil) \
  PELMORA_FLOATS1(M1, exp, _builtin_exp) \
  PELMORA_FLOATS1(M1, log, _builtin_log) \
  PELMORA_FLOATS1(M1, sin, _builtin_sin) \
  PELMORA_FLOATS1(M1, cos, _builtin_cos) \
  PELMORA_FLOATS1(M1, tan, _builtin_tan) \
  PELMORA_FLOATS1(M1, sinh, _builtin_sinh) \
  PELMORA_FLOATS1(M1, cosh, _builtin_cosh) \
  PELMORA_FLOATS1(M1, tanh, _builtin_tanh) \
  PELMORA_FLOATS1(M1, asin, _builtin_asin) \
  PELMORA_FLOATS1(M1, acos, _builtin_acos) \
  PELMORA_FLOATS1(M1, asinh, _builtin_asinh) \
  PELMORA_FLOATS1(M1, acosh, _builtin_acosh) \
  PELMORA_FLOATS1(M1, atanh, _builtin_atanh) \
  PELMORA_FLOATS1(M1, atan, _builtin_atan) PELMORA_FLOATS2(M2, atan, _builtin_atan) \
  PELMORA_FLOATS2(M2, pow, _builtin_pow) \
  PELMORA_MAX(M2, max, _builtin_max, float, vec2, vec3, vec4) \
  PELMORA_MAX(M2, max, _builtin_max, int, ivec2, ivec3, ivec4) \
  PELMORA_MAX(M2, max, _builtin_max, uint, uvec2, uvec3, uvec4)

#define PELMORA_OVERLOADS_DOUBLE(M1, M2) \
  PELMORA_DOUBLES1(M1, abs, _builtin_abs) \
  PELMORA_DOUBLES1(M1, sqrt, _builtin_sqrt) \
  PELMORA_DOUBLES1(M1, floor, _builtin_floor) \
  PELMORA_DOUBLES1(M1, ceil, _builtin_ceil) \
  PELMORA_MAX(M2, max, _builtin_max, double, dvec2, dvec3, dvec4)

PELMORA_OVERLOADS(PELMORA_WRAP1, PELMORA_WRAP2)
#if __VERSION__ >= 400
PELMORA_OVERLOADS_DOUBLE(PELMORA_WRAP1, PELMORA_WRAP2)
#endif
PELMORA_OVERLOADS(PELMORA_FWD1, PELMORA_FWD2)
#if __VERSION__ >= 400
PELMORA_OVERLOADS_DOUBLE(PELMORA_FWD1, PELMORA_FWD2)
#endif

//-----------------------------------------------------------------------------
// [SECTION] float49: constants
//-----------------------------------------------------------------------------
// An unevaluated sum of two floats, x[0] + x[1], with |x[1]| at most half a
// unit in the last place of x[0] once normalised: about 48 bits of
// significand. Constants hold the nearest float to the double value and the
// nearest float to the rest.

struct float49 { float x[2]; };

float49 float49_() { return float49(float[2](0.0, 0.0)); }
float49 float49_(float hi) { return float49(float[2](hi, 0.0)); }
float49 float49_(float hi, float lo) { return float49(float[2](hi, lo)); }

#define QD_IEEE_ADD
#if __VERSION__ >= 400
#define QD_FMS(a, b, s) fma(a, b, -(s))
#endif

const float49 f49_0 = float49(float[2](0.0, 0.0));
const float49 f49_1 = float49(float[2](1.0, 0.0));
const float49 f49_e = float49(float[2](2.71828175, 8.25484037e-08));
const float49 f49_log2 = float49(float[2](0.693147182, -1.90465421e-09));
const float49 f49_log10 = float49(float[2](2.30258512, -3.19754356e-08));
const float49 f49_2pi = float49(float[2](6.28318548, -1.74845553e-07));
const float49 f49_pi = float49(float[2](3.14159274, -8.74227766e-08));
const float49 f49_3pi4 = float49(float[2](2.3561945, -5.96244032e-09));
const float49 f49_pi2 = float49(float[2](1.57079637, -4.37113883e-08));
const float49 f49_pi4 = float49(float[2](0.785398185, -2.18556941e-08));
const float49 f49_pi16 = float49(float[2](0.196349546, -5.46392354e-09));
const float49 f49_nan = float49(float[2](0.0 / 0.0, 0.0 / 0.0));
const float49 f49_inf = float49(float[2](1.0 / 0.0, 1.0 / 0.0));

const float f49_eps = 1.42108547e-14;            // 2^-46
const float f49_min_normalized = 1.97215226e-31; // 2^(-126 + 24)
const float49 f49_max = float49(float[2](3.40282347e+38, 2.02824096e+31));
const float49 f49_safe_max = float49(float[2](3.40199297e+38, 2.02824096e+31));
const int f49_ndigits = 13;

const float _QD_SPLITTER = 4097.0;          // 2^12 + 1
const float _QD_SPLIT_THRESH = 4.15383749e+34; // 2^115

const int n_inv_fact = 15;
const float49 inv_fact[n_inv_fact] = float49[n_inv_fact](
  float49(float[2](0.166666672, -4.96705388e-09)),
  float49(float[2](0.0416666679, -1.24176347e-09)),
  float49(float[2](0.00833333377, -4.34617203e-10)),
  float49(float[2](0.00138888892, -3.36310944e-11)),
  float49(float[2](0.000198412701, -2.72559687e-12)),
  float49(float[2](2.48015876e-05, -3.40699609e-13)),
  float49(float[2](2.75573188e-06, 3.79357122e-14)),
  float49(float[2](2.755732e-07, -7.57511221e-15)),
  float49(float[2](2.50521079e-08, 4.41762304e-16)),
  float49(float[2](2.08767559e-09, 1.10828398e-16)),
  float49(float[2](1.60590444e-10, -5.35252651e-18)),
  float49(float[2](1.14707454e-11, 2.37220769e-19)),
  float49(float[2](7.64716361e-13, 1.22007105e-20)),
  float49(float[2](4.77947726e-14, 7.62544404e-22)),
  float49(float[2](2.81145736e-15, -1.04620847e-22))
);

const float49 sin_table[4] = float49[4](
  float49(float[2](0.195090324, -1.67047154e-09)),
  float49(float[2](0.382683426, 6.22335072e-09)),
  float49(float[2](0.555570245, -1.17695214e-08)),
  float49(float[2](0.707106769, 1.21016175e-08))
);

const float49 cos_table[4] = float49[4](
  float49(float[2](0.980785251, 2.97394731e-08)),
  float49(float[2](0.923879504, 2.83074897e-08)),
  float49(float[2](0.831469595, 1.68702634e-08)),
  float49(float[2](0.707106769, 1.21016175e-08))
);

//-----------------------------------------------------------------------------
// [SECTION] float49: error-free transformations
//-----------------------------------------------------------------------------

// |a| >= |b|
float quick_two_sum(float a, float b, out float err)
{
  float s = EXACT(a + b);
  err = EXACT(b - EXACT(s - a));
  return s;
}

float quick_two_diff(float a, float b, out float err)
{
  float s = EXACT(a - b);
  err = EXACT(EXACT(a - s) - b);
  return s;
}

float two_sum(float a, float b, out float err)
{
  float s = EXACT(a + b);
  float bb = EXACT(s - a);
  err = EXACT(EXACT(a - EXACT(s - bb)) + EXACT(b - bb));
  return s;
}

float two_diff(float a, float b, out float err)
{
  float s = EXACT(a - b);
  float bb = EXACT(s - a);
  err = EXACT(EXACT(a - EXACT(s - bb)) - EXACT(b + bb));
  return s;
}

void split(float a, out float hi, out float lo)
{
  if (a > _QD_SPLIT_THRESH || a < -_QD_SPLIT_THRESH)
  {
    a = EXACT(a * 3.7252902984e-09); // 2^-28
    float temp = EXACT(_QD_SPLITTER * a);
    hi = EXACT(temp - EXACT(temp - a));
    lo = EXACT(a - hi);
    hi = EXACT(hi * 268435456.0); // 2^28
    lo = EXACT(lo * 268435456.0);
  }
  else
  {
    float temp = EXACT(_QD_SPLITTER * a);
    hi = EXACT(temp - EXACT(temp - a));
    lo = EXACT(a - hi);
  }
}

// The error of a product comes from splitting, also where fma() exists:
// fma() may legally be evaluated as a multiplication and an addition, and
// llvmpipe does so even for precise results, which would make every error 0.
// The split is exact on any float unit that rounds to nearest.
float two_prod(float a, float b, out float err)
{
  float p = EXACT(a * b);
  float a_hi, a_lo, b_hi, b_lo;
  split(a, a_hi, a_lo);
  split(b, b_hi, b_lo);
  err = EXACT(EXACT(EXACT(EXACT(EXACT(a_hi * b_hi) - p) + EXACT(a_hi * b_lo)) + EXACT(a_lo * b_hi)) + EXACT(a_lo * b_lo));
  return p;
}

float two_sqr(float a, out float err)
{
  float q = EXACT(a * a);
  float hi, lo;
  split(a, hi, lo);
  err = EXACT(EXACT(EXACT(EXACT(hi * hi) - q) + EXACT(EXACT(2.0 * hi) * lo)) + EXACT(lo * lo));
  return q;
}

float nint(float d)
{
  if (d == floor(d))
    return d;
  return floor(d + 0.5);
}

float aint(float d) { return d >= 0.0 ? floor(d) : ceil(d); }

void sincosh(float a, out float s, out float c)
{
  s = sinh(a);
  c = cosh(a);
}

float sqr(float a) { return a * a; }
float to_float(float a) { return a; }
int to_int(float a) { return int(a); }

//-----------------------------------------------------------------------------
// [SECTION] float49: arithmetic
//-----------------------------------------------------------------------------

float49 f49_add(float a, float b)
{
  float e;
  float s = two_sum(a, b, e);
  return float49_(s, e);
}

float49 add(float49 a, float b)
{
  float s2;
  float s1 = two_sum(a.x[0], b, s2);
  s2 = EXACT(s2 + a.x[1]);
  s1 = quick_two_sum(s1, s2, s2);
  return float49_(s1, s2);
}

float49 ieee_add(float49 a, float49 b)
{
  float s2, t2;
  float s1 = two_sum(a.x[0], b.x[0], s2);
  float t1 = two_sum(a.x[1], b.x[1], t2);
  s2 = EXACT(s2 + t1);
  s1 = quick_two_sum(s1, s2, s2);
  s2 = EXACT(s2 + t2);
  s1 = quick_two_sum(s1, s2, s2);
  return float49_(s1, s2);
}

float49 sloppy_add(float49 a, float49 b)
{
  float e;
  float s = two_sum(a.x[0], b.x[0], e);
  e = EXACT(e + EXACT(a.x[1] + b.x[1]));
  s = quick_two_sum(s, e, e);
  return float49_(s, e);
}

float49 add(float49 a, float49 b)
{
#ifdef QD_IEEE_ADD
  return ieee_add(a, b);
#else
  return sloppy_add(a, b);
#endif
}

float49 add(float a, float49 b) { return add(b, a); }
void add_set(inout float49 a, float b) { a = add(a, b); }
void add_set(inout float49 a, float49 b) { a = add(a, b); }

float49 f49_sub(float a, float b)
{
  float e;
  float s = two_diff(a, b, e);
  return float49_(s, e);
}

float49 sub(float49 a, float b)
{
  float s2;
  float s1 = two_diff(a.x[0], b, s2);
  s2 = EXACT(s2 + a.x[1]);
  s1 = quick_two_sum(s1, s2, s2);
  return float49_(s1, s2);
}

float49 sub(float49 a, float49 b)
{
  float s2, t2;
  float s1 = two_diff(a.x[0], b.x[0], s2);
  float t1 = two_diff(a.x[1], b.x[1], t2);
  s2 = EXACT(s2 + t1);
  s1 = quick_two_sum(s1, s2, s2);
  s2 = EXACT(s2 + t2);
  s1 = quick_two_sum(s1, s2, s2);
  return float49_(s1, s2);
}

float49 sub(float a, float49 b)
{
  float s2;
  float s1 = two_diff(a, b.x[0], s2);
  s2 = EXACT(s2 - b.x[1]);
  s1 = quick_two_sum(s1, s2, s2);
  return float49_(s1, s2);
}

void sub_set(inout float49 a, float b) { a = sub(a, b); }
void sub_set(inout float49 a, float49 b) { a = sub(a, b); }
float49 neg(float49 a) { return float49_(-a.x[0], -a.x[1]); }

float49 f49_mul(float a, float b)
{
  float e;
  float p = two_prod(a, b, e);
  return float49_(p, e);
}

float49 mul(float49 a, float b)
{
  float p2;
  float p1 = two_prod(a.x[0], b, p2);
  p2 = EXACT(p2 + EXACT(a.x[1] * b));
  p1 = quick_two_sum(p1, p2, p2);
  return float49_(p1, p2);
}

float49 mul(float49 a, float49 b)
{
  float p2;
  float p1 = two_prod(a.x[0], b.x[0], p2);
  p2 = EXACT(p2 + EXACT(EXACT(a.x[0] * b.x[1]) + EXACT(a.x[1] * b.x[0])));
  p1 = quick_two_sum(p1, p2, p2);
  return float49_(p1, p2);
}

float49 mul(float a, float49 b) { return mul(b, a); }
void mul_set(inout float49 a, float b) { a = mul(a, b); }
void mul_set(inout float49 a, float49 b) { a = mul(a, b); }

// b a power of two
float49 mul_pwr2(float49 a, float b) { return float49_(a.x[0] * b, a.x[1] * b); }
float49 ldexp(float49 a, int b) { return float49_(ldexp(a.x[0], b), ldexp(a.x[1], b)); }

float49 sqr(float49 a)
{
  float p2;
  float p1 = two_sqr(a.x[0], p2);
  p2 = EXACT(p2 + EXACT(EXACT(2.0 * a.x[0]) * a.x[1]));
  p2 = EXACT(p2 + EXACT(a.x[1] * a.x[1]));
  float s2;
  float s1 = quick_two_sum(p1, p2, s2);
  return float49_(s1, s2);
}

float49 f49_sqr(float a)
{
  float e;
  float p = two_sqr(a, e);
  return float49_(p, e);
}

float49 f49_div(float a, float b)
{
  float q1 = EXACT(a / b);
  float p2, e;
  float p1 = two_prod(q1, b, p2);
  float s = two_diff(a, p1, e);
  e = EXACT(e - p2);
  float q2 = EXACT(EXACT(s + e) / b);
  s = quick_two_sum(q1, q2, e);
  return float49_(s, e);
}

float49 div(float49 a, float b)
{
  float q1 = EXACT(a.x[0] / b);
  float p2, e;
  float p1 = two_prod(q1, b, p2);
  float s = two_diff(a.x[0], p1, e);
  e = EXACT(e + a.x[1]);
  e = EXACT(e - p2);
  float q2 = EXACT(EXACT(s + e) / b);
  float r2;
  float r1 = quick_two_sum(q1, q2, r2);
  return float49_(r1, r2);
}

float49 sloppy_div(float49 a, float49 b)
{
  float q1 = EXACT(a.x[0] / b.x[0]);
  float49 r = mul(b, q1);
  float s2;
  float s1 = two_diff(a.x[0], r.x[0], s2);
  s2 = EXACT(s2 - r.x[1]);
  s2 = EXACT(s2 + a.x[1]);
  float q2 = EXACT(EXACT(s1 + s2) / b.x[0]);
  float e;
  float s = quick_two_sum(q1, q2, e);
  return float49_(s, e);
}

float49 accurate_div(float49 a, float49 b)
{
  float q1 = EXACT(a.x[0] / b.x[0]);
  float49 r = sub(a, mul(b, q1));
  float q2 = EXACT(r.x[0] / b.x[0]);
  r = sub(r, mul(b, q2));
  float q3 = EXACT(r.x[0] / b.x[0]);
  q1 = quick_two_sum(q1, q2, q2);
  return add(float49_(q1, q2), q3);
}

float49 div(float49 a, float49 b)
{
#ifdef QD_SLOPPY_DIV
  return sloppy_div(a, b);
#else
  return accurate_div(a, b);
#endif
}

float49 div(float a, float49 b) { return div(float49_(a), b); }
float49 inv(float49 a) { return div(1.0, a); }
void div_set(inout float49 a, float b) { a = div(a, b); }
void div_set(inout float49 a, float49 b) { a = div(a, b); }

float49 float49_(uint a)
{
  return f49_add(float(a & 0xFFFF0000u), float(a & 0x0000FFFFu));
}

float49 float49_(uint hi, uint lo)
{
  return add(mul_pwr2(float49_(hi), 4294967296.0), float49_(lo));
}

float49 float49_(uint hi, uint lo, float f) { return add(float49_(hi, lo), f); }

//-----------------------------------------------------------------------------
// [SECTION] float49: comparisons, rounding and parts
//-----------------------------------------------------------------------------

bool is_zero(float49 a) { return a.x[0] == 0.0; }
bool is_one(float49 a) { return a.x[0] == 1.0 && a.x[1] == 0.0; }
bool is_positive(float49 a) { return a.x[0] > 0.0; }
bool is_negative(float49 a) { return a.x[0] < 0.0; }

bool eq(float49 a, float b) { return a.x[0] == b && a.x[1] == 0.0; }
bool eq(float49 a, float49 b) { return a.x[0] == b.x[0] && a.x[1] == b.x[1]; }
bool eq(float a, float49 b) { return a == b.x[0] && b.x[1] == 0.0; }
bool ne(float49 a, float b) { return a.x[0] != b || a.x[1] != 0.0; }
bool ne(float49 a, float49 b) { return a.x[0] != b.x[0] || a.x[1] != b.x[1]; }
bool ne(float a, float49 b) { return a != b.x[0] || b.x[1] != 0.0; }
bool gt(float49 a, float b) { return a.x[0] > b || (a.x[0] == b && a.x[1] > 0.0); }
bool gt(float49 a, float49 b) { return a.x[0] > b.x[0] || (a.x[0] == b.x[0] && a.x[1] > b.x[1]); }
bool gt(float a, float49 b) { return a > b.x[0] || (a == b.x[0] && b.x[1] < 0.0); }
bool lt(float49 a, float b) { return a.x[0] < b || (a.x[0] == b && a.x[1] < 0.0); }
bool lt(float49 a, float49 b) { return a.x[0] < b.x[0] || (a.x[0] == b.x[0] && a.x[1] < b.x[1]); }
bool lt(float a, float49 b) { return a < b.x[0] || (a == b.x[0] && b.x[1] > 0.0); }
bool ge(float49 a, float b) { return a.x[0] > b || (a.x[0] == b && a.x[1] >= 0.0); }
bool ge(float49 a, float49 b) { return a.x[0] > b.x[0] || (a.x[0] == b.x[0] && a.x[1] >= b.x[1]); }
bool ge(float a, float49 b) { return a > b.x[0] || (a == b.x[0] && b.x[1] <= 0.0); }
bool le(float49 a, float b) { return a.x[0] < b || (a.x[0] == b && a.x[1] <= 0.0); }
bool le(float49 a, float49 b) { return a.x[0] < b.x[0] || (a.x[0] == b.x[0] && a.x[1] <= b.x[1]); }
bool le(float a, float49 b) { return a < b.x[0] || (a == b.x[0] && b.x[1] >= 0.0); }

float49 abs(float49 a)
{
  if (a.x[0] < 0.0)
    return neg(a);
  return a;
}

float49 fabs(float49 a) { return abs(a); }

float49 nint(float49 a)
{
  float hi = nint(a.x[0]);
  float lo;
  if (hi == a.x[0])
  {
    // the high part is whole: round the low part
    lo = nint(a.x[1]);
    hi = quick_two_sum(hi, lo, lo);
  }
  else
  {
    lo = 0.0;
    if (abs(hi - a.x[0]) == 0.5 && a.x[1] < 0.0)
      hi -= 1.0; // exactly halfway with a negative rest: round down
  }
  return float49_(hi, lo);
}

float49 floor(float49 a)
{
  float hi = floor(a.x[0]);
  float lo = 0.0;
  if (hi == a.x[0])
  {
    lo = floor(a.x[1]);
    hi = quick_two_sum(hi, lo, lo);
  }
  return float49_(hi, lo);
}

float49 ceil(float49 a)
{
  float hi = ceil(a.x[0]);
  float lo = 0.0;
  if (hi == a.x[0])
  {
    lo = ceil(a.x[1]);
    hi = quick_two_sum(hi, lo, lo);
  }
  return float49_(hi, lo);
}

float49 aint(float49 a)
{
  if (a.x[0] >= 0.0)
    return floor(a);
  return ceil(a);
}

float49 drem(float49 a, float49 b)
{
  float49 n = nint(div(a, b));
  return sub(a, mul(n, b));
}

float49 divrem(float49 a, float49 b, out float49 r)
{
  float49 n = nint(div(a, b));
  r = sub(a, mul(n, b));
  return n;
}

float49 fmod(float49 a, float49 b)
{
  float49 n = aint(div(a, b));
  return sub(a, mul(b, n));
}

float to_float(float49 a) { return a.x[0]; }
int to_int(float49 a) { return int(a.x[0]); }
void set(out float49 a, float b) { a = float49_(b); }

float49 max(float a, float49 b)
{
  if (gt(a, b))
    return float49_(a);
  return b;
}

float49 max(float49 a, float b)
{
  if (gt(b, a))
    return float49_(b);
  return a;
}

float49 max(float49 a, float49 b)
{
  if (gt(a, b))
    return a;
  return b;
}

//-----------------------------------------------------------------------------
// [SECTION] float49: powers and roots
//-----------------------------------------------------------------------------

float49 npwr(float49 a, int n)
{
  if (n == 0)
  {
    if (is_zero(a))
      return f49_nan;
    return f49_1;
  }
  float49 r = a;
  float49 s = f49_1;
  int N = abs(n);
  if (N > 1)
  {
    // binary exponentiation
    while (N > 0)
    {
      if (N % 2 == 1)
        s = mul(s, r);
      N /= 2;
      if (N > 0)
        r = sqr(r);
    }
  }
  else
    s = r;
  if (n < 0)
    return inv(s);
  return s;
}

float49 pow(float49 a, int n) { return npwr(a, n); }

float49 sqrt(float49 a)
{
  if (is_zero(a))
    return f49_0;
  if (is_negative(a))
    return f49_nan;
  // one correction of the float square root
  // through EXACT so that it is not turned into an approximate reciprocal
  // square root
  float x = 1.0 / EXACT(sqrt(a.x[0]));
  float ax = EXACT(a.x[0] * x);
  return f49_add(ax, EXACT(sub(a, f49_sqr(ax)).x[0] * EXACT(x * 0.5)));
}

float49 f49_sqrt(float a) { return sqrt(float49_(a)); }

float49 nroot(float49 a, int n)
{
  if (n <= 0)
    return f49_nan;
  if (n % 2 == 0 && is_negative(a))
    return f49_nan;
  if (n == 1)
    return a;
  if (n == 2)
    return sqrt(a);
  if (is_zero(a))
    return f49_0;
  // Newton step on x^-n = a from the float estimate, then invert
  float49 r = abs(a);
  float49 x = float49_(exp(-log(r.x[0]) / float(n)));
  x = add(x, div(mul(x, sub(1.0, mul(r, npwr(x, n)))), float(n)));
  if (a.x[0] < 0.0)
    x = neg(x);
  return inv(x);
}

float49 cbrt(float49 a) { return nroot(a, 3); }

//-----------------------------------------------------------------------------
// [SECTION] float49: exponential, logarithm, trigonometric, hyperbolic
//-----------------------------------------------------------------------------

float49 exp(float49 a)
{
  // Reduce a = m ln 2 + 512 r, sum e^r - 1 by its Taylor series, square
  // nine times and scale by 2^m.
  const float k = 512.0;
  const float inv_k = 1.0 / 512.0;
  if (a.x[0] <= -709.0)
    return f49_0;
  if (a.x[0] >= 709.0)
    return f49_inf;
  if (is_zero(a))
    return f49_1;
  if (is_one(a))
    return f49_e;
  float m = floor(a.x[0] / f49_log2.x[0] + 0.5);
  float49 r = mul_pwr2(sub(a, mul(f49_log2, m)), inv_k);
  float49 p = sqr(r);
  float49 s = add(r, mul_pwr2(p, 0.5));
  p = mul(p, r);
  float49 t = mul(p, inv_fact[0]);
  int i = 0;
  do
  {
    s = add(s, t);
    p = mul(p, r);
    ++i;
    t = mul(p, inv_fact[i]);
  } while (abs(to_float(t)) > inv_k * f49_eps && i < 5);
  s = add(s, t);
  for (int j = 0; j < 9; ++j)
    s = add(mul_pwr2(s, 2.0), sqr(s));
  s = add(s, 1.0);
  return ldexp(s, int(m));
}

float49 log(float49 a)
{
  if (is_one(a))
    return f49_0;
  if (a.x[0] <= 0.0)
    return f49_nan;
  // one Newton step from the float logarithm
  float49 x = float49_(log(a.x[0]));
  x = sub(add(x, mul(a, exp(neg(x)))), 1.0);
  return x;
}

float49 log10(float49 a) { return div(log(a), f49_log10); }
float49 pow(float49 a, float49 b) { return exp(mul(b, log(a))); }

float49 sin_taylor(float49 a)
{
  float thresh = 0.5 * abs(to_float(a)) * f49_eps;
  if (is_zero(a))
    return f49_0;
  int i = 0;
  float49 x = neg(sqr(a));
  float49 s = a;
  float49 r = a;
  float49 t;
  do
  {
    r = mul(r, x);
    t = mul(r, inv_fact[i]);
    s = add(s, t);
    i += 2;
  } while (i < n_inv_fact && abs(to_float(t)) > thresh);
  return s;
}

float49 cos_taylor(float49 a)
{
  const float thresh = 0.5 * f49_eps;
  if (is_zero(a))
    return f49_1;
  float49 x = neg(sqr(a));
  float49 r = x;
  float49 s = add(1.0, mul_pwr2(r, 0.5));
  float49 t;
  int i = 1;
  do
  {
    r = mul(r, x);
    t = mul(r, inv_fact[i]);
    s = add(s, t);
    i += 2;
  } while (i < n_inv_fact && abs(to_float(t)) > thresh);
  return s;
}

void sincos_taylor(float49 a, out float49 sin_a, out float49 cos_a)
{
  if (is_zero(a))
  {
    sin_a = f49_0;
    cos_a = f49_1;
    return;
  }
  sin_a = sin_taylor(a);
  cos_a = sqrt(sub(1.0, sqr(sin_a)));
}

// a = 2 pi z + pi/2 j + pi/16 k + t; false when the reduction fails
bool reduce_angle(float49 a, out float49 t, out int j, out int k)
{
  float49 z = nint(div(a, f49_2pi));
  float49 r = sub(a, mul(f49_2pi, z));
  float q = floor(r.x[0] / f49_pi2.x[0] + 0.5);
  t = sub(r, mul(f49_pi2, q));
  j = int(q);
  q = floor(t.x[0] / f49_pi16.x[0] + 0.5);
  t = sub(t, mul(f49_pi16, q));
  k = int(q);
  return !(j < -2 || j > 2 || abs(k) > 4);
}

float49 sin(float49 a)
{
  if (is_zero(a))
    return f49_0;
  float49 t;
  int j, k;
  if (!reduce_angle(a, t, j, k))
    return f49_nan;
  if (k == 0)
  {
    if (j == 0)
      return sin_taylor(t);
    if (j == 1)
      return cos_taylor(t);
    if (j == -1)
      return neg(cos_taylor(t));
    return neg(sin_taylor(t));
  }
  int abs_k = abs(k);
  float49 u = cos_table[abs_k - 1];
  float49 v = sin_table[abs_k - 1];
  float49 sin_t, cos_t, r;
  sincos_taylor(t, sin_t, cos_t);
  if (j == 0)
  {
    if (k > 0)
      r = add(mul(u, sin_t), mul(v, cos_t));
    else
      r = sub(mul(u, sin_t), mul(v, cos_t));
  }
  else if (j == 1)
  {
    if (k > 0)
      r = sub(mul(u, cos_t), mul(v, sin_t));
    else
      r = add(mul(u, cos_t), mul(v, sin_t));
  }
  else if (j == -1)
  {
    if (k > 0)
      r = sub(mul(v, sin_t), mul(u, cos_t));
    else
      r = sub(neg(mul(u, cos_t)), mul(v, sin_t));
  }
  else
  {
    if (k > 0)
      r = sub(neg(mul(u, sin_t)), mul(v, cos_t));
    else
      r = sub(mul(v, cos_t), mul(u, sin_t));
  }
  return r;
}

float49 cos(float49 a)
{
  if (is_zero(a))
    return f49_1;
  float49 t;
  int j, k;
  if (!reduce_angle(a, t, j, k))
    return f49_nan;
  if (k == 0)
  {
    if (j == 0)
      return cos_taylor(t);
    if (j == 1)
      return neg(sin_taylor(t));
    if (j == -1)
      return sin_taylor(t);
    return neg(cos_taylor(t));
  }
  int abs_k = abs(k);
  float49 u = cos_table[abs_k - 1];
  float49 v = sin_table[abs_k - 1];
  float49 sin_t, cos_t, r;
  sincos_taylor(t, sin_t, cos_t);
  if (j == 0)
  {
    if (k > 0)
      r = sub(mul(u, cos_t), mul(v, sin_t));
    else
      r = add(mul(u, cos_t), mul(v, sin_t));
  }
  else if (j == 1)
  {
    if (k > 0)
      r = sub(neg(mul(u, sin_t)), mul(v, cos_t));
    else
      r = sub(mul(v, cos_t), mul(u, sin_t));
  }
  else if (j == -1)
  {
    if (k > 0)
      r = add(mul(u, sin_t), mul(v, cos_t));
    else
      r = sub(mul(u, sin_t), mul(v, cos_t));
  }
  else
  {
    if (k > 0)
      r = sub(mul(v, sin_t), mul(u, cos_t));
    else
      r = sub(neg(mul(u, cos_t)), mul(v, sin_t));
  }
  return r;
}

void sincos(float49 a, out float49 sin_a, out float49 cos_a)
{
  if (is_zero(a))
  {
    sin_a = f49_0;
    cos_a = f49_1;
    return;
  }
  float49 t;
  int j, k;
  if (!reduce_angle(a, t, j, k))
  {
    sin_a = f49_nan;
    cos_a = f49_nan;
    return;
  }
  float49 sin_t, cos_t, s, c;
  sincos_taylor(t, sin_t, cos_t);
  if (k == 0)
  {
    s = sin_t;
    c = cos_t;
  }
  else
  {
    float49 u = cos_table[abs(k) - 1];
    float49 v = sin_table[abs(k) - 1];
    if (k > 0)
    {
      s = add(mul(u, sin_t), mul(v, cos_t));
      c = sub(mul(u, cos_t), mul(v, sin_t));
    }
    else
    {
      s = sub(mul(u, sin_t), mul(v, cos_t));
      c = add(mul(u, cos_t), mul(v, sin_t));
    }
  }
  if (j == 0)
  {
    sin_a = s;
    cos_a = c;
  }
  else if (j == 1)
  {
    sin_a = c;
    cos_a = neg(s);
  }
  else if (j == -1)
  {
    sin_a = neg(c);
    cos_a = s;
  }
  else
  {
    sin_a = neg(s);
    cos_a = neg(c);
  }
}

float49 tan(float49 a)
{
  float49 s, c;
  sincos(a, s, c);
  return div(s, c);
}

float49 atan(float49 y, float49 x)
{
  if (is_zero(x))
  {
    if (is_zero(y))
      return f49_nan;
    if (is_positive(y))
      return f49_pi2;
    return neg(f49_pi2);
  }
  else if (is_zero(y))
  {
    if (is_positive(x))
      return f49_0;
    return f49_pi;
  }
  if (eq(x, y))
  {
    if (is_positive(y))
      return f49_pi4;
    return neg(f49_3pi4);
  }
  if (eq(x, neg(y)))
  {
    if (is_positive(y))
      return f49_3pi4;
    return neg(f49_pi4);
  }
  float49 r = sqrt(add(sqr(x), sqr(y)));
  float49 xx = div(x, r);
  float49 yy = div(y, r);
  // Newton steps from the float angle. One step squares the error of the
  // start; a float atan may be good to only 20 bits, so a second step makes
  // sure of the full precision.
  float49 z = float49_(atan(to_float(y), to_float(x)));
  for (int step = 0; step < 2; ++step)
  {
    float49 sin_z, cos_z;
    sincos(z, sin_z, cos_z);
    if (abs(xx.x[0]) > abs(yy.x[0]))
      z = add(z, div(sub(yy, sin_z), cos_z));
    else
      z = sub(z, div(sub(xx, cos_z), sin_z));
  }
  return z;
}

float49 atan(float49 a) { return atan(a, f49_1); }

float49 asin(float49 a)
{
  float49 abs_a = abs(a);
  if (gt(abs_a, 1.0))
    return f49_nan;
  if (is_one(abs_a))
  {
    if (is_positive(a))
      return f49_pi2;
    return neg(f49_pi2);
  }
  return atan(a, sqrt(sub(1.0, sqr(a))));
}

float49 acos(float49 a)
{
  float49 abs_a = abs(a);
  if (gt(abs_a, 1.0))
    return f49_nan;
  if (is_one(abs_a))
  {
    if (is_positive(a))
      return f49_0;
    return f49_pi;
  }
  return atan(sqrt(sub(1.0, sqr(a))), a);
}

float49 sinh(float49 a)
{
  if (is_zero(a))
    return f49_0;
  if (gt(abs(a), 0.05))
  {
    float49 ea = exp(a);
    return mul_pwr2(sub(ea, inv(ea)), 0.5);
  }
  // the difference of exponentials would cancel: use the series
  float49 s = a;
  float49 t = a;
  float49 r = sqr(t);
  float m = 1.0;
  float thresh = abs(to_float(a) * f49_eps);
  do
  {
    m += 2.0;
    t = mul(t, r);
    t = div(t, (m - 1.0) * m);
    s = add(s, t);
  } while (gt(abs(t), thresh));
  return s;
}

float49 cosh(float49 a)
{
  if (is_zero(a))
    return f49_1;
  float49 ea = exp(a);
  return mul_pwr2(add(ea, inv(ea)), 0.5);
}

float49 tanh(float49 a)
{
  if (is_zero(a))
    return f49_0;
  if (abs(to_float(a)) > 0.05)
  {
    float49 ea = exp(a);
    float49 inv_ea = inv(ea);
    return div(sub(ea, inv_ea), add(ea, inv_ea));
  }
  float49 s = sinh(a);
  float49 c = sqrt(add(1.0, sqr(s)));
  return div(s, c);
}

void sincosh(float49 a, out float49 s, out float49 c)
{
  if (abs(to_float(a)) <= 0.05)
  {
    s = sinh(a);
    c = sqrt(add(1.0, sqr(s)));
  }
  else
  {
    float49 ea = exp(a);
    float49 inv_ea = inv(ea);
    s = mul_pwr2(sub(ea, inv_ea), 0.5);
    c = mul_pwr2(add(ea, inv_ea), 0.5);
  }
}

float49 asinh(float49 a) { return log(add(a, sqrt(add(sqr(a), 1.0)))); }

float49 acosh(float49 a)
{
  if (lt(a, 1.0))
    return f49_nan;
  return log(add(a, sqrt(sub(sqr(a), 1.0))));
}

float49 atanh(float49 a)
{
  if (ge(abs(a), 1.0))
    return f49_nan;
  return mul_pwr2(log(div(add(1.0, a), sub(1.0, a))), 0.5);
}

float49 wrap(float49 a) { return sub(a, floor(a)); }

//-----------------------------------------------------------------------------
// [SECTION] Dual2
//-----------------------------------------------------------------------------
// A value with its derivatives along the sample's x and y.

struct Dual2 { float x; float d[2]; };

Dual2 dual2(float x, int k) { return Dual2(x, float[2](k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0)); }
Dual2 dual2(float x) { return Dual2(x, float[2](0.0, 0.0)); }

Dual2 add(Dual2 a, Dual2 b) { return Dual2(a.x + b.x, float[2](a.d[0] + b.d[0], a.d[1] + b.d[1])); }
Dual2 add(float a, Dual2 b) { return Dual2(a + b.x, b.d); }
Dual2 add(Dual2 a, float b) { return Dual2(a.x + b, a.d); }
Dual2 sub(Dual2 a, Dual2 b) { return Dual2(a.x - b.x, float[2](a.d[0] - b.d[0], a.d[1] - b.d[1])); }
Dual2 sub(float a, Dual2 b) { return Dual2(a - b.x, float[2](-b.d[0], -b.d[1])); }
Dual2 sub(Dual2 a, float b) { return Dual2(a.x - b, a.d); }
Dual2 mul(Dual2 a, Dual2 b) { return Dual2(a.x * b.x, float[2](a.d[0] * b.x + a.x * b.d[0], a.d[1] * b.x + a.x * b.d[1])); }
Dual2 mul(float a, Dual2 b) { return Dual2(a * b.x, float[2](a * b.d[0], a * b.d[1])); }
Dual2 mul(Dual2 a, float b) { return Dual2(a.x * b, float[2](a.d[0] * b, a.d[1] * b)); }

// the operand with the larger value, a on a tie
Dual2 max_(Dual2 a, Dual2 b)
{
  if (a.x >= b.x)
    return a;
  return b;
}

Dual2 clamp_(Dual2 a, float lo, float hi)
{
  if (lo <= a.x && a.x <= hi)
    return a;
  if (a.x <= lo)
    return dual2(lo);
  if (a.x >= hi)
    return dual2(hi);
  return dual2(nan);
}

Dual2 floor_(Dual2 a) { return dual2(floor(a.x)); }

// f(a) with the chain rule, f' given at a.x
Dual2 chain(float f, float df, Dual2 a) { return Dual2(f, float[2](df * a.d[0], df * a.d[1])); }

Dual2 cos_(Dual2 a) { return chain(cos(a.x), -sin(a.x), a); }
Dual2 sin_(Dual2 a) { return chain(sin(a.x), cos(a.x), a); }
Dual2 asin_(Dual2 a) { return chain(asin(a.x), 1.0 / sqrt(max(0.0, 1.0 - a.x * a.x)), a); }
Dual2 tan_(Dual2 a)
{
  float c = cos(a.x);
  return chain(tan(a.x), 1.0 / (c * c), a);
}
Dual2 log2_(Dual2 a) { return chain(log2(a.x), 1.0 / (0.6931471805599453 * a.x), a); }

Dual2 atan_(Dual2 y, Dual2 x)
{
  if (x.x == 0.0 && y.x == 0.0)
    return dual2(0.0);
  float r2 = x.x * x.x + y.x * y.x;
  return Dual2(atan(y.x, x.x), float[2]((x.x * y.d[0] - y.x * x.d[0]) / r2, (x.x * y.d[1] - y.x * x.d[1]) / r2));
}

struct vec3_ { Dual2 x, y, z; };

// Rotation matrix of a quaternion whose scalar part is w (m[j][i] is row i,
// column j, as GLSL stores matrices).
mat3 rotate(vec4 q)
{
  float q0 = q.w, q1 = q.x, q2 = q.y, q3 = q.z;
  return mat3(
    2.0 * (q0 * q0 + q1 * q1) - 1.0, 2.0 * (q1 * q2 + q0 * q3), 2.0 * (q1 * q3 - q0 * q2),
    2.0 * (q1 * q2 - q0 * q3), 2.0 * (q0 * q0 + q2 * q2) - 1.0, 2.0 * (q2 * q3 + q0 * q1),
    2.0 * (q1 * q3 + q0 * q2), 2.0 * (q2 * q3 - q0 * q1), 2.0 * (q0 * q0 + q3 * q3) - 1.0);
}

vec3_ mul(mat3 m, vec3_ v)
{
  return vec3_(
    add(add(mul(m[0][0], v.x), mul(m[1][0], v.y)), mul(m[2][0], v.z)),
    add(add(mul(m[0][1], v.x), mul(m[1][1], v.y)), mul(m[2][1], v.z)),
    add(add(mul(m[0][2], v.x), mul(m[1][2], v.y)), mul(m[2][2], v.z)));
}

//-----------------------------------------------------------------------------
// [SECTION] Helpers
//-----------------------------------------------------------------------------

const float pi = 3.141592653589793;

float linear2sRGB(float c)
{
  c = clamp(c, 0.0, 1.0);
  if (c <= 0.0031308)
    return 12.92 * c;
  return 1.055 * pow(c, 1.0 / 2.4) - 0.055;
}

vec3 linear2sRGB(vec3 c) { return vec3(linear2sRGB(c.r), linear2sRGB(c.g), linear2sRGB(c.b)); }

float sRGB2linear(float c)
{
  c = clamp(c, 0.0, 1.0);
  if (c <= 0.04045)
    return c / 12.92;
  return pow((c + 0.055) / 1.055, 2.4);
}

vec3 sRGB2linear(vec3 c) { return vec3(sRGB2linear(c.r), sRGB2linear(c.g), sRGB2linear(c.b)); }

vec3 hsv2rgb(vec3 c)
{
  vec4 K = vec4(1.0, 2.0 / 3.0, 1.0 / 3.0, 3.0);
  vec3 p = abs(fract(c.xxx + K.xyz) * 6.0 - K.www);
  vec3 rgb = c.z * mix(K.xxx, clamp(p - K.xxx, 0.0, 1.0), c.y);
  if (QWP_sRGB)
    rgb = sRGB2linear(rgb);
  return rgb;
}

vec3 hsv2rgb(float h, float s, float v) { return hsv2rgb(vec3(h, s, v)); }

// Quaternions with the vector part in x, y, z and the scalar in w.
vec4 qmul(vec4 a, vec4 b) { return vec4(a.w * b.xyz + b.w * a.xyz + cross(a.xyz, b.xyz), a.w * b.w - dot(a.xyz, b.xyz)); }
vec4 qconj(vec4 q) { return vec4(-q.xyz, q.w); }
vec3 rotate(vec4 q, vec3 p) { return qmul(qmul(q, vec4(p, 0.0)), qconj(q)).xyz; }

//-----------------------------------------------------------------------------
// [SECTION] Random numbers
//-----------------------------------------------------------------------------

uint hash(uint a)
{
  a = (a + 0x7ed55d16u) + (a << 12);
  a = (a ^ 0xc761c23cu) ^ (a >> 19);
  a = (a + 0x165667b1u) + (a << 5);
  a = (a + 0xd3a2646cu) ^ (a << 9);
  a = (a + 0xfd7046c5u) + (a << 3);
  a = (a ^ 0xb55a4f09u) ^ (a >> 16);
  return a;
}

uint hash(int a) { return hash(uint(a)); }
uint hash(float a) { return hash(floatBitsToUint(a)); }
uint hash(uvec2 a) { return hash(a.x ^ hash(a.y)); }
uint hash(uvec3 a) { return hash(a.x ^ hash(a.yz)); }
uint hash(uvec4 a) { return hash(a.x ^ hash(a.yzw)); }
uint hash(ivec2 a) { return hash(uint(a.x) ^ hash(a.y)); }
uint hash(ivec3 a) { return hash(uint(a.x) ^ hash(a.yz)); }
uint hash(ivec4 a) { return hash(uint(a.x) ^ hash(a.yzw)); }
uint hash(vec2 a) { return hash(floatBitsToUint(a.x) ^ hash(a.y)); }
uint hash(vec3 a) { return hash(floatBitsToUint(a.x) ^ hash(a.yz)); }
uint hash(vec4 a) { return hash(floatBitsToUint(a.x) ^ hash(a.yzw)); }

float uniform01(uint a) { return float(a) / 4294967296.0; }
float random1(vec4 seed) { return uniform01(hash(seed)); }

vec2 random2(vec4 seed)
{
  uint h = hash(seed);
  return vec2(uniform01(hash(1u ^ h)), uniform01(hash(2u ^ h)));
}

//-----------------------------------------------------------------------------
// [SECTION] Projections and layers
//-----------------------------------------------------------------------------

// Per-sample state, rewritten for every sample.
vec2 Internal_d = vec2(0.0);  // sample position, 0 to 1 across the image
vec2 Internal_dx = vec2(0.0); // one pixel to the right
vec2 Internal_dy = vec2(0.0); // one pixel to the next row
vec4 Internal_tc = vec4(0.0); // column, row, layer, distance-estimate scale
float Internal_time = 0.0;    // seconds
float Internal_phase = 0.0;
float Internal_angle = 0.0;   // the flat view's rotation, turns
bool Internal_directed = false; // the 360 view turns after its axis
mat3 Internal_direction = mat3(1.0);

// The texel of level 0 under strip coordinates tc, without filtering.
float GET(sampler2DArray s, vec4 tc)
{
  ivec3 size = textureSize(s, 0);
  ivec2 xy = clamp(ivec2(floor(tc.xy * vec2(size.xy))), ivec2(0), size.xy - 1);
  // The layer stays inside the array, so a missing channel (one layer of
  // zeros) reads 0 at every depth.
  int z = clamp(int(tc.z), 0, size.z - 1);
  return texelFetch(s, ivec3(xy, z), 0).r;
}

uint GET(usampler2DArray s, vec4 tc)
{
  ivec3 size = textureSize(s, 0);
  ivec2 xy = clamp(ivec2(floor(tc.xy * vec2(size.xy))), ivec2(0), size.xy - 1);
  int z = clamp(int(tc.z), 0, size.z - 1);
  return texelFetch(s, ivec3(xy, z), 0).r;
}

// Depth y within the view and relative phase to (row in the strip, layer).
vec2 layer(float y, float phase)
{
  y += phase;
  float k = y + float(offset);
  float z;
  if (float(phase_range.x) <= k && k < float(phase_range.y))
  {
    // only the keyframes from offset on are resident
    y = clamp(y, 0.0, NUMBER_OF_LAYERS * 0.9999);
    z = floor(y);
    y -= z; // the fraction, taken before offset is added so it keeps its precision
    z += float(offset);
    if (flip)
      y = 1.0 - y;
    z = mod(z, NUMBER_OF_LAYERS);
  }
  else if (k < float(phase_range.x))
  {
    y = flip ? 1.0 : 0.0;
    z = 0.0;
  }
  else
  {
    y = flip ? 0.0 : 1.0;
    z = mod(float(phase_range.y - 1), NUMBER_OF_LAYERS);
  }
  return vec2(y, z);
}

vec4 project_flat(vec2 p, float phase)
{
  vec2 d = (2.0 * p - 1.0) * aspect;
  float x = atan(d.y, d.x) / (2.0 * pi) - Internal_angle;
  x -= floor(x);
  float r = length(d);
  float y = -log2(r);
  if (invert > 0.0)
    y = invert - y;
  vec2 l = layer(y, phase);
  return vec4(x, l.x, l.y, r);
}

vec4 project_equirect(vec2 p, float phase)
{
  Dual2 x = dual2(p.x, 0);
  Dual2 y = dual2(p.y, 1);
  Dual2 latitude = mul(clamp_(sub(mul(2.0, y), 1.0), -1.0, 1.0), pi / 2.0);
  Dual2 longitude = mul(2.0 * pi, x);
  vec3_ v = vec3_(mul(cos_(longitude), cos_(latitude)), mul(sin_(longitude), cos_(latitude)), sin_(latitude));
  v = mul(rotate(rotation), v);
  if (Internal_directed)
    v = mul(Internal_direction, v);
  x = mul(atan_(v.y, v.x), 1.0 / (2.0 * pi));
  x = sub(x, floor_(x));
  Dual2 phi = add(asin_(clamp_(v.z, -1.0, 1.0)), pi / 2.0);
  y = add(log2_(max_(dual2(0.0), tan_(mul(phi, 0.5)))), NUMBER_OF_LAYERS * 0.5);
  if (invert > 0.0)
    y = sub(invert, y);
  vec2 l = layer(y.x, phase);
  float w = 1.0 / length(vec4(x.d[0], x.d[1], y.d[0], y.d[1]));
  return vec4(x.x, l.x, l.y, w);
}

// The sample position moved by whole pixels, projected.
vec4 project(ivec2 o)
{
  vec2 p = Internal_d + Internal_dx * float(o.x) + Internal_dy * float(o.y);
  if (projection > 0)
    return project_equirect(p, Internal_phase);
  return project_flat(p, Internal_phase);
}

//-----------------------------------------------------------------------------
// [SECTION] Driven values
//-----------------------------------------------------------------------------
// Values that move within the shutter, so that motion blur blurs a turn as
// it blurs the zoom: one row a channel, its columns evenly spaced from the
// shutter's opening to its closing. Channel 0 is the flat view's angle in
// turns, 1 to 3 the 360 view's yaw, pitch and roll in degrees, and the
// colouring's parameters follow, one channel a component.

// The table is a uniform block (a read of it costs far less than a texel
// fetch): pair c * (instants - 1) + k holds channel c at instants k and
// k + 1, two pairs a vec4, so that one read gives both ends of the
// sample's stretch.
const int Internal_DrivenInstants = 9;
layout(std140) uniform Internal_DrivenBlock
{
  vec4 Internal_DrivenTable[1024];
};
uniform int Internal_DrivenRows; // channels given

// Where the sample's instant falls, found once a sample (Internal_view):
// the stretch between two instants, and the way along it.
int Internal_driven_stretch = 0;
float Internal_driven_part = 0.0;

void Internal_driven_place()
{
  const float stretches = float(Internal_DrivenInstants - 1);
  float span = times.y - times.x;
  float p = span != 0.0 ? clamp((Internal_time - times.x) / span, 0.0, 1.0) * stretches : 0.0;
  Internal_driven_stretch = min(int(floor(p)), Internal_DrivenInstants - 2);
  Internal_driven_part = p - float(Internal_driven_stretch);
}

// The channel's value at the sample's instant; 0 for a channel the program
// side did not give.
float Internal_driven(int channel)
{
  if (channel < 0 || channel >= Internal_DrivenRows)
    return 0.0;
  int pair = channel * (Internal_DrivenInstants - 1) + Internal_driven_stretch;
  vec4 q = Internal_DrivenTable[pair >> 1];
  vec2 ends = (pair & 1) == 0 ? q.xy : q.zw;
  // A value that holds across the shutter reads exactly itself.
  return Internal_driven_part == 0.0 ? ends.x : ends.x + (ends.y - ends.x) * Internal_driven_part;
}

// Half-turn quaternion of degrees about an axis, scalar part in w.
vec4 Internal_turn(vec3 axis, float degrees)
{
  float h = radians(degrees) * 0.5;
  return vec4(sin(h) * axis, cos(h));
}

// The view at the sample's instant, once per sample: the flat view's angle,
// and the 360 view's direction after its fixed axis (yaw about z, then
// pitch about y, then roll about x, in the strips' frame). With all three
// 0 the 360 view is the axis's alone, as it always was.
void Internal_view()
{
  Internal_driven_place();
  Internal_angle = Internal_driven(0);
  Internal_directed = false;
  if (projection == 0)
    return;
  float yaw = Internal_driven(1), pitch = Internal_driven(2), roll = Internal_driven(3);
  Internal_directed = yaw != 0.0 || pitch != 0.0 || roll != 0.0;
  if (Internal_directed)
    Internal_direction = rotate(qmul(qmul(Internal_turn(vec3(0.0, 0.0, 1.0), yaw),
                                          Internal_turn(vec3(0.0, 1.0, 0.0), pitch)),
                                     Internal_turn(vec3(1.0, 0.0, 0.0), roll)));
}

//-----------------------------------------------------------------------------
// [SECTION] Getters
//-----------------------------------------------------------------------------
// The forms with an offset read the neighbouring pixel at the same
// sub-pixel position, time and phase.

uint getN0(vec4 tc) { return GET(N0_0, tc); }
// The strips carry the iteration count in one 32-bit word: the high word
// of fragments written for two reads 0.
uint getN1(vec4 tc) { return 0u; }
float getNF(vec4 tc) { return GET(NF_0, tc); }
float getT(vec4 tc) { return GET(T_0, tc); }
vec2 getDE(vec4 tc) { return vec2(GET(DEX_0, tc), GET(DEY_0, tc)) * tc.w; }
vec3 getRGB(vec4 tc) { return vec3(GET(R_0, tc), GET(G_0, tc), GET(B_0, tc)); }

float49 getN(vec4 tc)
{
  float49 n = add(float49_(getN0(tc)), getNF(tc));
  return sub(n, IterationsBias);
}

bool getGlitch(vec4 tc) { return getN0(tc) == 0u; }
bool getInterior(vec4 tc) { return getN0(tc) == 0xFFFFFFFFu; }

uint getN0() { return getN0(Internal_tc); }
uint getN0(ivec2 o) { return getN0(project(o)); }
uint getN1() { return getN1(Internal_tc); }
uint getN1(ivec2 o) { return getN1(project(o)); }
float getNF() { return getNF(Internal_tc); }
float getNF(ivec2 o) { return getNF(project(o)); }
float49 getN() { return getN(Internal_tc); }
float49 getN(ivec2 o) { return getN(project(o)); }
bool getGlitch() { return getGlitch(Internal_tc); }
bool getGlitch(ivec2 o) { return getGlitch(project(o)); }
bool getInterior() { return getInterior(Internal_tc); }
bool getInterior(ivec2 o) { return getInterior(project(o)); }
float getT() { return getT(Internal_tc); }
float getT(ivec2 o) { return getT(project(o)); }
vec2 getDE() { return getDE(Internal_tc); }
vec2 getDE(ivec2 o) { return getDE(project(o)); }
vec3 getRGB() { return getRGB(Internal_tc); }
vec3 getRGB(ivec2 o) { return getRGB(project(o)); }

// output pixel position, origin at the picture's bottom-left corner
vec2 getCoord() { return vec2(Internal_d.x, 1.0 - Internal_d.y) * vec2(ImageSize); }
float getTime() { return Internal_time; }
float getZoomLog2() { return Internal_ZoomLog2; }
vec2 getJitter() { return vec2(0.0); }
vec2 getJitter(ivec2 o) { return vec2(0.0); }
bool inImage(ivec2 o) { return true; }

//-----------------------------------------------------------------------------
// [SECTION] Soundtrack getters
//-----------------------------------------------------------------------------
// The program side analyses the soundtrack file into one row per video
// frame and hands over the few rows around the frame being drawn: column 0
// the level, column 1 the onset, then the spectrum's bins from 20 Hz to
// 20 kHz on a logarithmic axis, each in 0 to 1. A sample reads them at its
// own instant of the shutter, between the rows on either side, so motion
// blur blurs them as it blurs the zoom. Without a soundtrack they read 0.
// The program side looks for Internal_Audio among the active uniforms to
// learn whether a colouring reads the soundtrack at all.

const int Internal_AudioBins = 64;
uniform sampler2D Internal_Audio;  // the rows around the frame
uniform float Internal_AudioStart; // row position at shutter open, within those rows
uniform float Internal_AudioRate;  // rows per second

float Internal_audio(int column)
{
  int rows = textureSize(Internal_Audio, 0).y;
  float p = Internal_AudioStart + (Internal_time - times.x) * Internal_AudioRate;
  p = clamp(p, 0.0, float(rows - 1));
  int r = int(floor(p));
  float a = texelFetch(Internal_Audio, ivec2(column, r), 0).r;
  float b = texelFetch(Internal_Audio, ivec2(column, min(r + 1, rows - 1)), 0).r;
  return mix(a, b, p - float(r));
}

// loudness: the RMS over about 43 ms, 0 at -60 dBFS and below, 1 at full scale
float getAudioLevel() { return Internal_audio(0); }

// a jump towards 1 at an onset (spectral flux) that falls by half every 0.1 s
float getAudioOnset() { return Internal_audio(1); }

// the magnitude at x in 0 ... 1 along 20 Hz ... 20 kHz, logarithmically, in
// the level's scale: a full-scale sine reads 1 at its frequency
float getAudioSpectrum(float x)
{
  float b = clamp(x, 0.0, 1.0) * float(Internal_AudioBins - 1);
  int i = int(floor(b));
  int j = min(i + 1, Internal_AudioBins - 1);
  return mix(Internal_audio(2 + i), Internal_audio(2 + j), b - float(i));
}

//-----------------------------------------------------------------------------
// [SECTION] Palette colouring
//-----------------------------------------------------------------------------
// Colouring the way the companion renderer colours its own images, driven
// by the palette uniforms above; entry point QW_Colour().

// Euclidean length and its square.
float hypot1(float x, float y) { return sqrt(x * x + y * y); }
float hypot2(float x, float y) { return x * x + y * y; }

// Palette colour at position ix (period 1): the key colours stretched to
// 1024 entries with sine-eased blending, then, when smoothing, blended
// linearly between neighbouring entries. A palette without colours gives
// black rather than an index taken modulo 0.
vec3 QW_PaletteEntry(int e, int n)
{
  float t = float(e) * float(n) / 1024.0;
  float p = floor(t);
  float f = t - p;
  f = sin((f - 0.5) * pi) / 2.0 + 0.5;
  // clamped so that an index that is not finite never fetches outside the texture
  int i = clamp(int(p), 0, n - 1);
  vec3 c0 = texelFetch(QWP_Palette, i, 0).rgb;
  vec3 c1 = texelFetch(QWP_Palette, (i + 1) % n, 0).rgb;
  return mix(c0, c1, f);
}

vec3 QW_Palette(float ix)
{
  int n = textureSize(QWP_Palette, 0);
  if (n <= 0)
    return vec3(0.0);
  ix = (ix - floor(ix)) * 1024.0;
  float e = floor(ix);
  int entry = clamp(int(e), 0, 1023);
  vec3 c0 = QW_PaletteEntry(entry, n);
  if (!QWP_Smooth)
    return c0;
  vec3 c1 = QW_PaletteEntry((entry + 1) % 1024, n);
  return mix(c0, c1, ix - e);
}

// The fractional part turned round: w + f becomes w + (1 - f).
float49 QW_InverseTransition(float49 n)
{
  float49 w = floor(n);
  float f = to_float(sub(n, w));
  return add(w, 1.0 - f);
}

// The 3x3 neighbourhood of counts relative to the centre, p[di + 1][dj + 1],
// with the neighbours' positions in px and py. Entries still NaN after
// loading (the caller fills p with NaN) are reflected through the centre.
float49 getN3x3(inout mat3 p, inout mat3 px, inout mat3 py)
{
  float49 n0 = getN();
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
    {
      ivec2 o = ivec2(i, j);
      if (inImage(o))
      {
        vec2 position = vec2(o) + getJitter(o);
        p[i + 1][j + 1] = to_float(sub(getN(o), n0));
        px[i + 1][j + 1] = position.x;
        py[i + 1][j + 1] = position.y;
      }
    }
  for (int k = 0; k < 9; ++k)
  {
    if (k == 4)
      continue; // the centre
    int i = k / 3;
    int j = k - 3 * i;
    if (isnan(p[i][j]))
    {
      p[i][j] = 2.0 * p[1][1] - p[2 - i][2 - j];
      px[i][j] = 2.0 * px[1][1] - px[2 - i][2 - j];
      py[i][j] = 2.0 * py[1][1] - py[2 - i][2 - j];
    }
  }
  return n0;
}

// Distance between the positions of neighbours (ai, aj) and (bi, bj), offsets from -1 to 1.
float QW_Delta(mat3 px, mat3 py, int ai, int aj, int bi, int bj)
{
  return hypot1(px[ai + 1][aj + 1] - px[bi + 1][bj + 1], py[ai + 1][aj + 1] - py[bi + 1][bj + 1]);
}

float QW_Delta2(mat3 px, mat3 py, int ai, int aj, int bi, int bj)
{
  return hypot2(px[ai + 1][aj + 1] - px[bi + 1][bj + 1], py[ai + 1][aj + 1] - py[bi + 1][bj + 1]);
}

float QW_P(mat3 p, int i, int j) { return p[i + 1][j + 1]; }

void QW_Stencil(out mat3 p, out mat3 px, out mat3 py)
{
  p = mat3(nan, nan, nan, nan, nan, nan, nan, nan, nan);
  px = mat3(0.0);
  py = mat3(0.0);
  getN3x3(p, px, py);
}

float QW_Traditional(mat3 p, mat3 px, mat3 py)
{
  float gx = (QW_P(p, -1, 0) - QW_P(p, 0, 0)) * 1.414 / QW_Delta(px, py, -1, 0, 0, 0);
  float gy = (QW_P(p, 0, -1) - QW_P(p, 0, 0)) * 1.414 / QW_Delta(px, py, 0, -1, 0, 0);
  float gu = (QW_P(p, -1, -1) - QW_P(p, 0, 0)) * 1.414 / QW_Delta(px, py, -1, -1, 0, 0);
  float gv = (QW_P(p, -1, 1) - QW_P(p, 0, 0)) * 1.414 / QW_Delta(px, py, -1, 1, 0, 0);
  return 1.0 / (abs(gx) + abs(gy) + abs(gu) + abs(gv));
}

float QW_Forward3x3(mat3 p, mat3 px, mat3 py)
{
  float sum = 0.0;
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
      if (i != 0 || j != 0)
      {
        float d = QW_P(p, i, j) - QW_P(p, 0, 0);
        sum += d * d / QW_Delta2(px, py, i, j, 0, 0);
      }
  float g = sqrt(0.25 * sum);
  return 1.0 / (g * 2.8284271247461903);
}

float QW_Central3x3(mat3 p, mat3 px, mat3 py)
{
  float a = QW_P(p, 1, 0) - QW_P(p, -1, 0);
  float b = QW_P(p, 0, 1) - QW_P(p, 0, -1);
  float c = QW_P(p, 1, 1) - QW_P(p, -1, -1);
  float d = QW_P(p, -1, 1) - QW_P(p, 1, -1);
  float sum = a * a / QW_Delta2(px, py, 1, 0, -1, 0) + b * b / QW_Delta2(px, py, 0, 1, 0, -1)
            + c * c / QW_Delta2(px, py, 1, 1, -1, -1) + d * d / QW_Delta2(px, py, -1, 1, 1, -1);
  float g = sqrt(0.5 * sum);
  return 1.0 / (g * 2.8284271247461903);
}

float QW_Diagonal2x2(mat3 p, mat3 px, mat3 py)
{
  float g;
  if (QWP_JitterSeed == 0u)
  {
    float u = QW_P(p, -1, -1) - QW_P(p, 0, 0);
    float v = QW_P(p, -1, 0) - QW_P(p, 0, -1);
    g = sqrt(u * u / QW_Delta2(px, py, -1, -1, 0, 0) + v * v / QW_Delta2(px, py, -1, 0, 0, -1));
  }
  else
  {
    // corrected for neighbours displaced by jitter
    vec2 nu = vec2(px[0][0] - px[1][1], py[0][0] - py[1][1]);
    vec2 nv = vec2(px[1][0] - px[0][1], py[1][0] - py[0][1]);
    float u = (QW_P(p, -1, -1) - QW_P(p, 0, 0)) / length(nu);
    float v = (QW_P(p, 0, -1) - QW_P(p, -1, 0)) / length(nv);
    nu = normalize(nu);
    nv = normalize(nv);
    float area = nu.x * nv.y - nu.y * nv.x;
    g = sqrt((u * u + v * v - 2.0 * u * v * dot(nu, nv)) / (area * area));
  }
  return 1.0 / (g * 2.8284271247461903);
}

float QW_Laplacian3x3(mat3 p, mat3 px, mat3 py)
{
  float L = (QW_P(p, -1, -1) + 4.0 * QW_P(p, -1, 0) + QW_P(p, -1, 1) + 4.0 * QW_P(p, 0, -1) - 20.0 * QW_P(p, 0, 0)
             + 4.0 * QW_P(p, 0, 1) + QW_P(p, 1, -1) + 4.0 * QW_P(p, 1, 0) + QW_P(p, 1, 1)) / 6.0;
  float g = sqrt(abs(L * 1.4426950408889634));
  return 1.0 / (g * 2.8284271247461903);
}

float QW_Traditional() { mat3 p, px, py; QW_Stencil(p, px, py); return QW_Traditional(p, px, py); }
float QW_Forward3x3() { mat3 p, px, py; QW_Stencil(p, px, py); return QW_Forward3x3(p, px, py); }
float QW_Central3x3() { mat3 p, px, py; QW_Stencil(p, px, py); return QW_Central3x3(p, px, py); }
float QW_Diagonal2x2() { mat3 p, px, py; QW_Stencil(p, px, py); return QW_Diagonal2x2(p, px, py); }
float QW_Laplacian3x3() { mat3 p, px, py; QW_Stencil(p, px, py); return QW_Laplacian3x3(p, px, py); }
float QW_Analytic(ivec2 o) { return length(getDE(o)); }
float QW_Analytic() { return length(getDE()); }

// Distance estimate by method on a given stencil; the least-squares
// methods and unknown numbers fall back to the traditional one.
float QW_DE(int method, mat3 p, mat3 px, mat3 py)
{
  switch (method)
  {
  case Differences_Forward3x3: return QW_Forward3x3(p, px, py);
  case Differences_Central3x3: return QW_Central3x3(p, px, py);
  case Differences_Diagonal2x2: return QW_Diagonal2x2(p, px, py);
  case Differences_Laplacian3x3: return QW_Laplacian3x3(p, px, py);
  case Differences_Analytic: return QW_Analytic();
  default: return QW_Traditional(p, px, py);
  }
}

// The stencil is loaded once whichever the method, which spares a software
// rasteriser (it runs every case under a mask) four more loads of nine
// neighbours.
float QW_DE(int method)
{
  if (method == Differences_Analytic)
    return QW_Analytic();
  mat3 p, px, py;
  QW_Stencil(p, px, py);
  return QW_DE(method, p, px, py);
}

bool QW_DistanceMethod() { return QWP_ColorMethod >= ColorMethod_DistanceLinear && QWP_ColorMethod <= ColorMethod_DistanceSqrt; }

float49 QW_Cap1024(float49 a) { return gt(a, 1024.0) ? float49_(1024.0) : a; }

// Palette index from the count by the colour method, with the distance
// estimate de that the distance methods use.
float49 QW_IterTransformWithDE(float49 n, float de)
{
  float49 d = float49_(0.0);
  if (QW_DistanceMethod())
    d = div(mul(inv(float49_(de)), float(ImageSize.x)), 640.0);
  switch (QWP_ColorMethod)
  {
  case ColorMethod_SquareRoot:
    n = sqrt(max(n, 0.0));
    break;
  case ColorMethod_CubicRoot:
    n = cbrt(max(n, 0.0));
    break;
  case ColorMethod_Logarithm:
    n = log(max(n, 1.0));
    break;
  case ColorMethod_Stretched:
  {
    float49 lo = float49_(QWP_IterationsMin.y, QWP_IterationsMin.x);
    float49 hi = float49_(QWP_IterationsMax.y, QWP_IterationsMax.x);
    n = div(mul(sub(n, lo), 1024.0), sub(hi, lo));
    break;
  }
  case ColorMethod_DistanceLinear:
    n = QW_Cap1024(d);
    break;
  case ColorMethod_DEPlusStandard:
  {
    float49 s = QW_Cap1024(sqrt(max(d, 0.0)));
    if (!gt(s, QWP_IterDiv))
      n = s;
    break;
  }
  case ColorMethod_DistanceLog:
    n = QW_Cap1024(log(max(add(d, 1.0), 1.0)));
    break;
  case ColorMethod_DistanceSqrt:
    n = QW_Cap1024(sqrt(max(d, 0.0)));
    break;
  case ColorMethod_LogLog:
    n = log(add(log(add(n, 1.0)), 1.0));
    break;
  case ColorMethod_ATan:
    n = atan(n);
    break;
  case ColorMethod_FourthRoot:
    n = sqrt(sqrt(max(n, 0.0)));
    break;
  default:
    break;
  }
  n = add(div(n, QWP_IterDiv), QWP_ColorOffset);
  if (QWP_InverseTransition)
    n = QW_InverseTransition(n);
  return n;
}

float49 QW_IterTransform(float49 n)
{
  return QW_IterTransformWithDE(n, QW_DistanceMethod() ? QW_DE(QWP_Differences) : 0.0);
}

// Infinite waves: hue, saturation and value each the mean of their waves.
vec3 QW_InfiniteWaves(bool smoothed, float49 n)
{
  vec3 sum = vec3(0.0);
  vec3 count = vec3(0.0);
  float49 m = smoothed ? n : floor(n);
  int waves = clamp(QWP_MultiWavesCount, 0, QWP_MultiWavesCountMax);
  for (int i = 0; i < waves; ++i)
  {
    ivec3 wave = QWP_MultiWaves[i];
    int kind = wave.z;
    // a wave without a period has no level; leaving it out keeps the colour finite
    if (kind < 0 || kind > 2 || wave.x == 0)
      continue;
    float g;
    if (wave.x < 0)
      g = -float(wave.x) / 100.0;
    else
      g = sin(2.0 * pi * to_float(wrap(div(m, 2.0 * float(wave.x))))) / 2.0 + 0.5;
    sum[kind] += g;
    count[kind] += 1.0;
  }
  for (int k = 0; k < 3; ++k)
    if (count[k] > 0.0)
      sum[k] /= count[k];
  return hsv2rgb(sum);
}

// Slope shading: black towards the light direction, white away from it,
// with its mixing weight in a.
vec4 QW_Slopes(bool analytic, vec2 dir, float power, float ratio)
{
  power *= float(ImageSize.x) / 640.0;
  ratio /= 100.0;
  vec2 v;
  if (analytic)
  {
    vec2 DE = getDE();
    v = vec2(DE.x, -DE.y) / dot(DE, DE);
  }
  else
  {
    float49 n = getN();
    v.x = -to_float(sub(getN(ivec2(1, 0)), n));
    v.y = to_float(sub(getN(ivec2(0, -1)), n));
  }
  float s = dot(v, dir) * power;
  if (s >= 0.0)
    return vec4(vec3(0.0), atan(s) / (pi / 2.0) * ratio);
  return vec4(vec3(1.0), atan(-s) / (pi / 2.0) * ratio);
}

// Offset of the texture lookup in output pixels, from a given stencil.
vec2 QW_TextureWarp(float power, float ratio, vec2 dir, mat3 p)
{
  float a = pow(1.0 + QW_P(p, -1, 0) - QW_P(p, 0, 0), power);
  float b = pow(1.0 + QW_P(p, 0, -1) - QW_P(p, 0, 0), power);
  float sa = 1.0;
  float sb = 1.0;
  if (a <= 1.0)
  {
    a = 1.0 / a;
    sa = -1.0;
  }
  if (b <= 1.0)
  {
    b = 1.0 / b;
    sb = -1.0;
  }
  a = (atan(a) - pi / 4.0) / (pi / 4.0) * ratio / 100.0;
  b = (atan(b) - pi / 4.0) / (pi / 4.0) * ratio / 100.0;
  return vec2(power / 64.0 + sa * power * a, power / 64.0 - sb * power * b);
}

vec2 QW_TextureWarp(float power, float ratio, vec2 dir)
{
  mat3 p, px, py;
  QW_Stencil(p, px, py);
  return QW_TextureWarp(power, ratio, dir, p);
}

// The pixel's colour in linear light; glitched pixels are dropped unless
// they are to be shown.
vec3 QW_Colour()
{
  if (!QWP_ShowGlitches && getGlitch())
    discard;
  bool interior = getInterior();
  // interior pixels get neither slopes nor anything else without a texture
  if (interior && !QWP_TextureEnabled)
    return QWP_InteriorColor;
  // One stencil serves the distance estimate and the texture warp.
  bool distance = !interior && QW_DistanceMethod();
  mat3 p = mat3(0.0), px = mat3(0.0), py = mat3(0.0);
  if ((distance && QWP_Differences != Differences_Analytic) || QWP_TextureEnabled)
    QW_Stencil(p, px, py);
  vec3 s;
  if (interior)
    s = QWP_InteriorColor;
  else
  {
    float49 n = float49_(0u, getN0(), QWP_Flat ? 0.0 : 1.0 - getNF());
    n = QW_IterTransformWithDE(n, distance ? QW_DE(QWP_Differences, p, px, py) : 0.0);
    float phase = QWP_PhaseColorStrength / 100.0 * 1024.0 * getT();
    if (QWP_MultiWavesEnabled)
    {
      vec3 w = QW_InfiniteWaves(QWP_Smooth, n);
      if (QWP_MultiWavesBlend)
      {
        n = add(n, phase);
        if (QWP_InverseTransition)
          n = QW_InverseTransition(n);
        s = mix(w, QW_Palette(to_float(wrap(div(n, 1024.0)))), 0.5);
      }
      else
        s = w;
    }
    else
    {
      n = add(n, phase);
      if (QWP_InverseTransition)
        n = QW_InverseTransition(n);
      s = QW_Palette(to_float(wrap(div(n, 1024.0))));
    }
  }
  if (QWP_TextureEnabled)
  {
    vec2 tc = (getCoord() + QW_TextureWarp(QWP_TexturePower, QWP_TextureRatio, QWP_SlopeDir, p)) / vec2(ImageSize);
    s = mix(s, texture(QWP_Texture, tc).rgb, QWP_TextureMerge);
  }
  if (QWP_Slopes)
  {
    vec4 c = QW_Slopes(QWP_Differences == Differences_Analytic, QWP_SlopeDir, QWP_SlopePower, QWP_SlopeRatio);
    s = mix(s, c.rgb, c.a);
  }
  return s;
}

//-----------------------------------------------------------------------------
// [SECTION] main
//-----------------------------------------------------------------------------

void main()
{
  Internal_One = Internal_Zero + float(samples / samples);
  Internal_dx = dFdx(coord_0);
  Internal_dy = dFdy(coord_0);
  vec2 pixel = vec2(Internal_dx.x, Internal_dy.y);
  vec4 sum = vec4(0.0);
  for (int i = 0; i < samples; ++i)
  {
    // one random instant of the open shutter, the same for time and depth,
    // and one random point within the pixel
    float s = random1(vec4(gl_FragCoord.x, gl_FragCoord.y, times.x, float(i)));
    Internal_time = mix(times.x, times.y, s);
    Internal_phase = mix(phases.x, phases.y, s);
    Internal_view();
    vec2 position = coord_0 + (random2(vec4(gl_FragCoord.x, gl_FragCoord.y, Internal_time, float(i))) - vec2(0.5)) * pixel;
    Internal_d = position;
    Internal_tc = project(ivec2(0));
    sum += vec4(colour(), 1.0);
  }
  // An image of floats keeps the average in linear light, unclamped, for
  // grading; every other image gets the sRGB step.
  vec3 average = sum.rgb / float(samples);
  ocolour = vec4(Internal_Linear ? average : linear2sRGB(average), sum.a / float(samples));
}

#line 0 1

