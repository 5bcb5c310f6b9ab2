// Tiny keyframe strips with a known pattern, written with OpenEXR, for the
// input module's tests and its window's; and the size of a keyframe texture
// as the GL reports it.
#pragma once

#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfPixelType.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "resource.h"

struct channel_spec
{
  std::string name;
  Imf::PixelType type;
  int x_sampling = 1, y_sampling = 1;
};

struct strip_spec
{
  int width = 7, height = 3;
  int min_x = 0, min_y = 0;
  std::vector<channel_spec> channels;
  bool tiled = false;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
};

// Every known channel: R, G, B as HALF, N as UINT, the rest as FLOAT.
extern const std::vector<channel_spec> all_channels;

// The pattern: every channel, pixel and file tag gives a distinct value,
// exact in every pixel type (HALF holds whole numbers up to 2048).
uint32_t uint_value(int tag, int channel, int row, int column);
float float_value(int tag, int channel, int row, int column);
float half_value(int tag, int channel, int row, int column);

// Channel number: the position in the known table, so the pattern says which
// plane a value came from.
int channel_number(const std::string &name);

// One strip whose pixels carry the file tag.
void write_strip(const std::filesystem::path &path, const strip_spec &s, int tag);

// A strip whose header claims width x height pixels of the channels, and
// whose pixels are missing: its line offsets are all 0. Without compression
// it takes 8 bytes a row past the header, so a few kilobytes claim
// gigabytes, as a broken or hostile file can.
void write_strip_claiming(const std::filesystem::path &path, int width, int height,
                          const std::vector<channel_spec> &channels);

// An empty directory of that name in this process's scratch directory.
std::filesystem::path strip_scratch_directory(const std::string &name);

// A directory of `count` strips named 000.exr ... whose file number is their tag.
std::filesystem::path strip_directory(const std::string &name, int count, const strip_spec &s = {7, 3, 0, 0, all_channels});

// Cuts a file to two thirds of its length.
void truncate_file(const std::filesystem::path &path);

// The size of the array texture bound on a unit; a GL context must be
// current.
struct texture_size
{
  int width, height, layers;
  bool operator==(const texture_size &o) const { return width == o.width && height == o.height && layers == o.layers; }
};
texture_size size_on(TEXTURE_UNIT unit);
