// Hue from the direction of the distance estimate, saturation falling and
// value rising with its length.
vec3 colour(void)
{
  vec2 de = getDE();
  float l = length(de);
  float hue = atan(de.y, de.x) / (2.0 * pi);
  return hsv2rgb(vec3(hue, 1.0 / (1.0 + l), clamp(l, 0.0, 1.0)));
}
