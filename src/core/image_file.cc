// Image files of a sequence, made whole in memory so that a file is
// written at once beside its name and moved there.
//
// [SECTION] PPM
// [SECTION] PNG
// [SECTION] OpenEXR

#include "image_file.h"

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStdIO.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

// [SECTION] PPM

std::string image_file_ppm_header(int width, int height, int depth)
{
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) + (depth > 8 ? "\n65535\n" : "\n255\n");
}

void image_file_swap16(void *samples, size_t count)
{
  unsigned char *p = static_cast<unsigned char *>(samples);
  for (size_t k = 0; k < count; ++k, p += 2)
  {
    const unsigned char low = p[0];
    p[0] = p[1];
    p[1] = low;
  }
}

// [SECTION] PNG

namespace
{

void put32(std::string &out, uint32_t v)
{
  const char bytes[4] = { char(v >> 24), char(v >> 16), char(v >> 8), char(v) };
  out.append(bytes, 4);
}

// A chunk: its length, its type and data, and the CRC of those two.
void chunk(std::string &out, const char type[4], const std::string &data)
{
  put32(out, uint32_t(data.size()));
  const size_t start = out.size();
  out.append(type, 4);
  out += data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(out.data() + start), uInt(out.size() - start));
  put32(out, uint32_t(crc));
}

} // namespace

bool image_file_png(int width, int height, int depth, const void *rgb, std::string &file, std::string &error)
{
  file.clear();
  if (width <= 0 || height <= 0 || (depth != 8 && depth != 16))
  {
    error = "a PNG needs a size above 0 and 8 or 16 bits a channel";
    return false;
  }
  const size_t sample_bytes = depth / 8;
  const size_t row = size_t(width) * 3 * sample_bytes;
  try
  {
    // Each row is preceded by its filter type, 0 (none); 16-bit samples are
    // big-endian in the file.
    std::vector<unsigned char> raw((row + 1) * size_t(height));
    const unsigned char *in = static_cast<const unsigned char *>(rgb);
    for (int y = 0; y < height; ++y)
    {
      unsigned char *line = raw.data() + (row + 1) * size_t(y);
      line[0] = 0;
      std::memcpy(line + 1, in + row * size_t(y), row);
      if (depth == 16)
        image_file_swap16(line + 1, row / 2);
    }
    uLongf packed_bytes = compressBound(uLong(raw.size()));
    std::vector<unsigned char> packed(packed_bytes);
    if (compress2(packed.data(), &packed_bytes, raw.data(), uLong(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    {
      error = "zlib could not compress the image";
      return false;
    }
    std::string header;
    put32(header, uint32_t(width));
    put32(header, uint32_t(height));
    header += char(depth);
    header += char(2); // truecolour
    header += std::string(3, '\0'); // deflate, adaptive filtering, no interlace
    file = "\x89PNG\r\n\x1a\n";
    chunk(file, "IHDR", header);
    chunk(file, "IDAT", std::string(reinterpret_cast<const char *>(packed.data()), packed_bytes));
    chunk(file, "IEND", "");
  }
  catch (const std::bad_alloc &)
  {
    file.clear();
    error = "no memory for the image";
    return false;
  }
  return true;
}

// [SECTION] OpenEXR

bool image_file_exr(int width, int height, const void *rgba_half, std::string &file, std::string &error)
{
  file.clear();
  try
  {
    Imf::StdOSStream stream;
    Imf::Header header(width, height);
    header.compression() = Imf::ZIP_COMPRESSION;
    {
      Imf::RgbaOutputFile out(stream, header, Imf::WRITE_RGB);
      // The frame's first row is the top of the picture, as in the file.
      out.setFrameBuffer(static_cast<const Imf::Rgba *>(rgba_half), 1, size_t(width));
      out.writePixels(height);
    }
    file = stream.str();
  }
  catch (const std::exception &e)
  {
    file.clear();
    error = std::string("OpenEXR could not write the image: ") + e.what();
    return false;
  }
  return true;
}
