// Binary decomposition: interior red, the escaped pixels black or white by
// the half of the phase channel they fall in.
vec3 colour(void)
{
  if (getInterior())
    return vec3(1.0, 0.0, 0.0);
  return getT() < 0.5 ? vec3(0.0) : vec3(1.0);
}
