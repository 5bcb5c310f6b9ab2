/*
 * Converts between encoded and linear sRGB, using a straight line near black and a power curve
 * above it.
 */
#include "srgb.h"

#include <algorithm>
#include <cmath>

double srgb_to_linear(double encoded)
{
  const double c = std::clamp(encoded, 0.0, 1.0);
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

int srgb8(double linear)
{
  const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return int(std::lround(255 * v));
}
