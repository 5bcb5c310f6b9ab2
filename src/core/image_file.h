// Whole image files made in memory from a frame's pixels (rows top first,
// tightly packed), for the numbered image sequences: PPM and PNG of 8 or
// 16 bits a channel, and OpenEXR of half floats.
#pragma once

#include <cstddef>
#include <string>

// The header of a binary PPM of 8 bits (maxval 255) or 16 bits (maxval
// 65535) a channel; the samples that follow are big-endian.
std::string image_file_ppm_header(int width, int height, int depth);

// Swaps the bytes of `count` 16-bit samples in place: this machine's order
// to the big-endian order of PPM and PNG files, and back.
void image_file_swap16(void *samples, size_t count);

// A PNG of RGB samples of 8 bits, or 16 bits in this machine's order
// (depth 16); false with the reason when it cannot be made.
bool image_file_png(int width, int height, int depth, const void *rgb, std::string &file, std::string &error);

// An OpenEXR file of half-float R, G and B from RGBA half floats (the alpha
// is left out), lossless ZIP compression; false with the reason when the
// library refuses.
bool image_file_exr(int width, int height, const void *rgba_half, std::string &file, std::string &error);
