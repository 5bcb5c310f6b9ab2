/*
 * Hashes 32-bit integers in wrapping unsigned steps, and four floats by chaining that hash from w
 * out to x, so their order matters.
 */
#include "shader_hash.h"

#include <cstring>

uint32_t shader_hash(uint32_t a)
{
  a = (a + 0x7ed55d16u) + (a << 12);
  a = (a ^ 0xc761c23cu) ^ (a >> 19);
  a = (a + 0x165667b1u) + (a << 5);
  a = (a + 0xd3a2646cu) ^ (a << 9);
  a = (a + 0xfd7046c5u) + (a << 3);
  a = (a ^ 0xb55a4f09u) ^ (a >> 16);
  return a;
}

namespace
{

uint32_t bits(float f)
{
  uint32_t u;
  // 0.0f and -0.0f compare equal but give different bits.
  std::memcpy(&u, &f, 4);
  return u;
}

} // namespace

uint32_t shader_hash4(float x, float y, float z, float w)
{
  return shader_hash(bits(x) ^ shader_hash(bits(y) ^ shader_hash(bits(z) ^ shader_hash(bits(w)))));
}
