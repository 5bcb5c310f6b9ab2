// The colour channels of the keyframes as they are.
vec3 colour(void)
{
  return getRGB();
}
