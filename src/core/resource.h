// Constants shared by the program side and the shader library.
#pragma once

// Fixed texture units; the shader library binds its samplers to the same
// numbers.
enum TEXTURE_UNIT
{
  TEXTURE_R = 2,
  TEXTURE_G = 3,
  TEXTURE_B = 4,
  TEXTURE_N0 = 5,
  TEXTURE_NF = 7,
  TEXTURE_DEX = 8,
  TEXTURE_DEY = 9,
  TEXTURE_T = 10,
  TEXTURE_PALETTE = 11,
  TEXTURE_OUTPUT_RGB = 12,
  TEXTURE_QWP = 13, // the palette colouring's texture image (one black texel)
  TEXTURE_AUDIO = 14, // the soundtrack's values around the frame (colour_set_audio)
};

// Fixed uniform block bindings.
enum UNIFORM_BLOCK_BINDING
{
  UNIFORM_BLOCK_DRIVEN = 0, // the values that move within the shutter (colour_set_driven)
};

// Projections of the output image.
enum
{
  projection_rectangular2d = 0,
  projection_equirectangular360 = 1,
};
