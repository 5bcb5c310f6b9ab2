// The sRGB transfer curve, for checks of what the colouring shows.
#pragma once

// A linear intensity of an encoded value, both from 0 to 1 (clamped).
double srgb_to_linear(double encoded);
// 8-bit sRGB of a linear intensity: 0.25 is 137, 0.5 is 188.
int srgb8(double linear);
