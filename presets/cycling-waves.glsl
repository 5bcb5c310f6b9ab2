// Animated colour cycling: three waves of the smooth iteration count drive
// hue, saturation and value, each cycling at its own rate over time; half
// of it is mixed with the keyframes' own colours, then shaded towards black
// or white by the distance estimate.

// One wave of period P cycling with rate 1/k over time.
float wave(float49 N, float P, float k)
{
  float c = fract(getTime() * 48000.0 / 20197.0 / k);
  float49 x = wrap(div(floor(add(N, P * c)), P));
  return 0.5 + 0.5 * cos(2.0 * pi * to_float(x));
}

vec3 colour(void)
{
  float49 N = getN();
  vec3 hsv = vec3(wave(N, 126.0, 512.0), wave(N, 26.0, 256.0), wave(N, 5.0, 4.0));
  vec3 c = 0.5 * getRGB() + 0.5 * hsv2rgb(hsv);
  vec2 de = getDE();
  float l = length(de);
  vec2 n = l > 0.0 ? de / l : vec2(0.0);
  float d = dot(n, vec2(1.0));
  float strength = clamp(abs(d) / (1.0 + l), 0.0, 1.0);
  return mix(c, d < 0.0 ? vec3(0.0) : vec3(1.0), strength);
}
