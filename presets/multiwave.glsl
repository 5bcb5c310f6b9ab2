// A random palette, new every second: eight waves of three to seven random
// colours each, blended cubically and averaged, indexed by sixteen times
// the smooth iteration count; shaded by the direction of the distance
// estimate, darker where it is short, fading to white as it nears 1920.

const int waves = 8;

vec3 random_colour(uint seed, int wave, int index)
{
  uint h = hash(uvec3(seed, uint(wave), uint(index)));
  vec3 c = vec3(uniform01(hash(h ^ 1u)), uniform01(hash(h ^ 2u)), uniform01(hash(h ^ 3u)));
  return sRGB2linear(c);
}

// Catmull-Rom through four colours, t in 0 to 1 between c1 and c2.
vec3 cubic(vec3 c0, vec3 c1, vec3 c2, vec3 c3, float t)
{
  return 0.5 * ((2.0 * c1) + (c2 - c0) * t + (2.0 * c0 - 5.0 * c1 + 4.0 * c2 - c3) * t * t +
                (3.0 * c1 - c0 - 3.0 * c2 + c3) * t * t * t);
}

vec3 wave_colour(uint seed, int wave, float49 index)
{
  uint h = hash(uvec2(seed, uint(wave)));
  int n = 3 + int(h % 5u);
  float period = float(n) * exp2(2.0 + float(wave)) * (0.75 + 0.5 * uniform01(hash(h)));
  float t = to_float(wrap(div(index, period))) * float(n);
  int i = int(floor(t));
  float f = t - float(i);
  return cubic(random_colour(seed, wave, (i + n - 1) % n), random_colour(seed, wave, i % n),
               random_colour(seed, wave, (i + 1) % n), random_colour(seed, wave, (i + 2) % n), f);
}

vec3 colour(void)
{
  uint seed = uint(int(ceil(times.x)));
  float49 index = mul(getN(), 16.0);
  vec3 c = vec3(0.0);
  for (int wave = 0; wave < waves; ++wave)
    c += wave_colour(seed, wave, index);
  c = clamp(c / float(waves), 0.0, 1.0);
  vec2 de = getDE();
  float l = length(de);
  if (l > 0.0)
    c *= 0.75 + 0.25 * dot(de / l, normalize(vec2(1.0, 1.0)));
  c *= clamp(l / 2.0, 0.0, 1.0);
  return mix(c, vec3(1.0), clamp(l / 1920.0, 0.0, 1.0));
}
