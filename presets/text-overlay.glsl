// The keyframes' own colours with the zoom factor written near the
// top-right corner of a 16:9 picture, as anti-aliased distance-field
// digits with a dark border.

// Seven segments a to g as bits 0 to 6; E, plus and minus after the digits.
const int glyph_E = 10;
const int glyph_plus = 11;
const int glyph_minus = 12;
const int glyph_point = 13;
const int segments[13] = int[13](0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F, 0x79, 0, 0x40);

float segment(vec2 p, vec2 a, vec2 b)
{
  vec2 pa = p - a, ba = b - a;
  float h = clamp(dot(pa, ba) / dot(ba, ba), 0.0, 1.0);
  return length(pa - ba * h);
}

// Distance from p (cell units: 0.6 wide, 1 high) to the strokes of a glyph.
float glyph_distance(int glyph, vec2 p)
{
  const float L = 0.12, R = 0.48, T = 0.88, M = 0.5, B = 0.12;
  float d = 1e9;
  if (glyph == glyph_point)
    return length(p - vec2(0.3, B)) - 0.03;
  if (glyph == glyph_plus)
    return min(segment(p, vec2(L, M), vec2(R, M)), segment(p, vec2(0.3, M - 0.18), vec2(0.3, M + 0.18)));
  int s = segments[glyph];
  if ((s & 0x01) != 0) d = min(d, segment(p, vec2(L, T), vec2(R, T)));
  if ((s & 0x02) != 0) d = min(d, segment(p, vec2(R, T), vec2(R, M)));
  if ((s & 0x04) != 0) d = min(d, segment(p, vec2(R, M), vec2(R, B)));
  if ((s & 0x08) != 0) d = min(d, segment(p, vec2(L, B), vec2(R, B)));
  if ((s & 0x10) != 0) d = min(d, segment(p, vec2(L, M), vec2(L, B)));
  if ((s & 0x20) != 0) d = min(d, segment(p, vec2(L, T), vec2(L, M)));
  if ((s & 0x40) != 0) d = min(d, segment(p, vec2(L, M), vec2(R, M)));
  return d;
}

// The glyph at position i of "d.dddE+x": mantissa digits, exponent digits.
int glyph_at(int i, int mantissa, int exponent, int exponent_digits)
{
  if (i == 0) return mantissa / 1000;
  if (i == 1) return glyph_point;
  if (i < 5)
  {
    int place = i == 2 ? 100 : i == 3 ? 10 : 1;
    return (mantissa / place) % 10;
  }
  if (i == 5) return glyph_E;
  if (i == 6) return exponent < 0 ? glyph_minus : glyph_plus;
  int e = abs(exponent);
  for (int k = exponent_digits - 1 - (i - 7); k > 0; --k)
    e /= 10;
  return e % 10;
}

vec3 colour(void)
{
  vec3 c = getRGB();
  // zoom factor 2^(z - 6.5) = m 10^e
  float49 decimal = mul(float49_(getZoomLog2() - 6.5), float49_(0.30103001, -1.43209888e-08));
  float49 e = floor(decimal);
  float m = exp2(to_float(sub(decimal, e)) * 3.321928094887362);
  int mantissa = int(floor(m * 1000.0 + 0.5));
  int exponent = int(to_float(e));
  if (mantissa >= 10000)
  {
    mantissa /= 10;
    exponent += 1;
  }
  int exponent_digits = 1;
  for (int a = abs(exponent); a >= 10; a /= 10)
    exponent_digits += 1;
  int count = 7 + exponent_digits;

  // 16:9 picture: the text sits below the top edge and left of the right edge
  vec2 size = vec2(ImageSize);
  float height = size.y / 18.0;
  float width = 0.6 * height;
  vec2 top_right = vec2(size.x * (1.0 - 0.03), size.y * (1.0 - 0.04));
  vec2 origin = top_right - vec2(float(count) * width, height);
  vec2 q = (getCoord() - origin) / height; // cell units
  int i = int(floor(q.x / 0.6));
  if (q.y < 0.0 || q.y > 1.0 || i < 0 || i >= count)
    return c;
  float d = glyph_distance(glyph_at(i, mantissa, exponent, exponent_digits), vec2(q.x - 0.6 * float(i), q.y));
  float aa = 1.0 / height; // one pixel in cell units
  float stroke = 0.06, border = 0.05;
  float fill = clamp(0.5 - (d - stroke) / aa, 0.0, 1.0);
  float edge = clamp(0.5 - (d - stroke - border) / aa, 0.0, 1.0);
  c = mix(c, vec3(0.0), edge);
  return mix(c, vec3(1.0), fill);
}
