/*
 * Writes small OpenEXR files whose pixel values encode the file tag, channel, row and column, so
 * that a value read back shows where it came from. strip_directory empties a scratch directory and
 * has write_strip fill it, with each file's index as its tag; the value functions give a test the
 * same numbers to compare with. Incomplete files come from write_strip_claiming, which writes no
 * pixels, and truncate_file, which cuts an existing file.
 */
#include "keyframe_strips.h"

#include <epoxy/gl.h>
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>

#include <cstdio>
#include <cstring>

#include "input.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

const std::vector<channel_spec> all_channels = {
  {"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"N", Imf::UINT},
  {"NF", Imf::FLOAT}, {"T", Imf::FLOAT}, {"DEX", Imf::FLOAT}, {"DEY", Imf::FLOAT}};

// Decimal fields: tag 2, channel 3, row 1, column 4 give 23104. They stay apart while channel and
// row are below 10 and column is below 100.
uint32_t uint_value(int tag, int channel, int row, int column) { return uint32_t(tag * 10000 + channel * 1000 + row * 100 + column); }
float float_value(int tag, int channel, int row, int column) { return float(uint_value(tag, channel, row, column)) + 0.25f; }
// Packed tighter, since HALF is exact for whole numbers only up to 2048: tag 7, channel 2, row 2,
// column 6 give 1942. Tags and columns repeat after 8.
float half_value(int tag, int channel, int row, int column) { return float((tag % 8) * 256 + channel * 64 + row * 8 + column % 8); }

int channel_number(const std::string &name)
{
  for (int i = 0; i < 8; ++i)
    if (name == input_known_channels[i])
      return i;
  // An unknown name is numbered by its first letter, so "A" (65) gives 9, and names with the same
  // first letter share a number.
  return 8 + int(name[0]) % 8;
}

void write_strip(const fs::path &path, const strip_spec &s, int tag)
{
  Imath::Box2i window(Imath::V2i(s.min_x, s.min_y), Imath::V2i(s.min_x + s.width - 1, s.min_y + s.height - 1));
  Imf::Header header(window, window);
  header.compression() = s.compression;
  std::vector<std::vector<char>> planes;
  Imf::FrameBuffer frame;
  for (const channel_spec &c : s.channels)
  {
    header.channels().insert(c.name, Imf::Channel(c.type, c.x_sampling, c.y_sampling));
    const int w = s.width / c.x_sampling, h = s.height / c.y_sampling;
    const size_t element = c.type == Imf::HALF ? 2 : 4;
    // The frame buffer keeps only raw pointers, so planes must live until the file is written.
    // Growing the outer vector moves the inner ones but leaves their pixel storage in place.
    planes.emplace_back(size_t(w) * h * element);
    char *data = planes.back().data();
    const int n = channel_number(c.name);
    for (int row = 0; row < h; ++row)
      for (int column = 0; column < w; ++column)
      {
        char *at = data + (size_t(row) * w + column) * element;
        if (c.type == Imf::UINT)
        {
          const uint32_t v = uint_value(tag, n, row, column);
          std::memcpy(at, &v, 4);
        }
        else if (c.type == Imf::FLOAT)
        {
          const float v = float_value(tag, n, row, column);
          std::memcpy(at, &v, 4);
        }
        else
        {
          const half v(half_value(tag, n, row, column));
          std::memcpy(at, &v, 2);
        }
      }
    // Base moved back so that data-window coordinates address the plane.
    const ptrdiff_t origin = ptrdiff_t(s.min_x / c.x_sampling) + ptrdiff_t(s.min_y / c.y_sampling) * w;
    // For a HALF plane 7 wide with its window starting at (5, 2), origin is 5 + 2 * 7 = 19, so the
    // base lies 38 bytes before data and pixel (5, 2) lands on data itself.
    frame.insert(c.name, Imf::Slice(c.type, data - origin * ptrdiff_t(element), element, element * w,
                                    c.x_sampling, c.y_sampling));
  }
  if (s.tiled)
  {
    // Tiles of 4 x 2 split the default 7 x 3 strip into 2 x 2 tiles, with partial ones at the
    // right and bottom edges.
    header.setTileDescription(Imf::TileDescription(4, 2, Imf::ONE_LEVEL));
    Imf::TiledOutputFile file(path.string().c_str(), header);
    file.setFrameBuffer(frame);
    file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
  }
  else
  {
    Imf::OutputFile file(path.string().c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(s.height);
  }
}

void write_strip_claiming(const fs::path &path, int width, int height, const std::vector<channel_spec> &channels)
{
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(width - 1, height - 1));
  Imf::Header header(window, window, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, Imf::NO_COMPRESSION);
  for (const channel_spec &c : channels)
    header.channels().insert(c.name, Imf::Channel(c.type, c.x_sampling, c.y_sampling));
  // Closed with no row written: the library writes the header and a table
  // of empty offsets.
  Imf::OutputFile file(path.string().c_str(), header);
}

fs::path strip_scratch_directory(const std::string &name)
{
  const fs::path dir = scratch_dir_of_process() / ("pelmora_input_" + name);
  // Cleared first, so files from an earlier call with the same name cannot mix with the new ones.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

fs::path strip_directory(const std::string &name, int count, const strip_spec &s)
{
  const fs::path dir = strip_scratch_directory(name);
  for (int i = 0; i < count; ++i)
  {
    char file[16];
    // Zero padding makes name order match number order up to 999.
    std::snprintf(file, sizeof file, "%03d.exr", i);
    write_strip(dir / file, s, i);
  }
  return dir;
}

void truncate_file(const fs::path &path)
{
  fs::resize_file(path, fs::file_size(path) * 2 / 3);
}

texture_size size_on(TEXTURE_UNIT unit)
{
  // The query reads the texture bound on the active unit, so the unit is selected first. Unit 0 is
  // active afterwards, whichever was before.
  glActiveTexture(GL_TEXTURE0 + unit);
  texture_size s{};
  glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_WIDTH, &s.width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_HEIGHT, &s.height);
  glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_DEPTH, &s.layers);
  glActiveTexture(GL_TEXTURE0);
  return s;
}
