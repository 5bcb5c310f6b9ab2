// The integer hash of the shader library, on the CPU, so tests can predict
// where its jittered samples fall.
#pragma once

#include <cstdint>

uint32_t shader_hash(uint32_t a);
// hash(vec4(x, y, z, w)): the hash of the four floats' bit patterns.
uint32_t shader_hash4(float x, float y, float z, float w);
