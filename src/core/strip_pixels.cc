// The pixels of one EXR strip.
//
// [SECTION] The stream
// [SECTION] ZIP blocks with libdeflate
// [SECTION] Reading the pixels

#include "strip_pixels.h"

#include <Iex.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

//-----------------------------------------------------------------------------
// [SECTION] The stream
//-----------------------------------------------------------------------------

strip_stream::strip_stream(const fs::path &path) : Imf::IStream(path.string().c_str())
{
  std::error_code ec;
  size = fs::file_size(path, ec);
  if (!ec)
    file.open(path, std::ios::binary);
  if (ec || !file)
  {
    const int error = ec ? ec.value() : errno;
    throw std::runtime_error(std::system_category().message(error ? error : ENOENT));
  }
}

bool strip_stream::read(char c[], int n)
{
  // The library's own stream says "Early end of file"; this one notes it,
  // so that the message can say what it means.
  if (n < 0 || position + uint64_t(n) > size)
  {
    ended_early = true;
    throw Iex::InputExc("the file ends early");
  }
  if (!file.read(c, n))
  {
    if (file.eof())
      ended_early = true;
    throw Iex::InputExc(ended_early ? "the file ends early" : "the file cannot be read");
  }
  position += uint64_t(n);
  return position < size;
}

uint64_t strip_stream::tellg() { return position; }

void strip_stream::seekg(uint64_t pos)
{
  file.clear();
  file.seekg(std::streamoff(pos));
  position = pos;
}

void strip_stream::clear() { file.clear(); }

//-----------------------------------------------------------------------------
// [SECTION] ZIP blocks with libdeflate
//-----------------------------------------------------------------------------

namespace
{

// A block's bytes after inflating are EXR's predicted, split form: each
// byte stored as the difference to the one before plus 128, and the even
// bytes of the block in its first half, the odd ones in its second.

// Undoes the prediction in place: a running sum of the differences.
void unpredict(unsigned char *t, std::size_t n)
{
  if (n < 2)
    return;
  std::size_t i = 1;
#if defined(__SSE2__)
  // Sixteen running sums at a time, each lane adding the lanes before it,
  // then the sum of everything before the sixteen. That carry grows by the
  // last lane of each sixteen's own sums, which is known without it, so
  // the only step that waits for the sixteen before is one addition.
  const __m128i bias = _mm_set1_epi8(char(-128));
  __m128i carry = _mm_set1_epi8(char(t[0]));
  for (; i + 16 <= n; i += 16)
  {
    __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i)), bias);
    v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    // The last lane in every lane.
    __m128i total = _mm_srli_si128(v, 15);
    total = _mm_unpacklo_epi8(total, total);
    total = _mm_shufflelo_epi16(total, 0);
    total = _mm_shuffle_epi32(total, 0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(t + i), _mm_add_epi8(v, carry));
    carry = _mm_add_epi8(carry, total);
  }
#endif
  for (; i < n; ++i)
    t[i] = (unsigned char)(int(t[i - 1]) + int(t[i]) - 128);
}

// Interleaves the two halves of t into out: out[2i] = first[i],
// out[2i + 1] = second[i]; the first half has the extra byte of an odd n.
void interleave(const unsigned char *t, std::size_t n, unsigned char *out)
{
  const unsigned char *first = t, *second = t + (n + 1) / 2;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; 2 * i + 32 <= n; i += 16)
  {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(second + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), _mm_unpacklo_epi8(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i + 16), _mm_unpackhi_epi8(a, b));
  }
#endif
  for (std::size_t s = 2 * i; s < n; ++i)
  {
    out[s++] = first[i];
    if (s < n)
      out[s++] = second[i];
  }
}

struct decompressor_free
{
  void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

bool little_endian()
{
  const uint16_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

std::string lines_text(int first, int last)
{
  return first == last ? "line " + std::to_string(first)
                       : "lines " + std::to_string(first) + " to " + std::to_string(last);
}

// One channel of a line as the block holds it: its bytes and its plane.
struct line_channel
{
  std::size_t bytes; // of the channel's samples in one line
  char *plane;       // none when it is not loaded
};

void read_zip(Imf::InputFile &file, const std::vector<strip_plane> &planes)
{
  const Imf::Header &header = file.header();
  const Imath::Box2i window = header.dataWindow();
  const std::size_t width = std::size_t(int64_t(window.max.x) - window.min.x + 1);
  const int lines_per_block = header.compression() == Imf::ZIP_COMPRESSION ? 16 : 1;

  std::vector<line_channel> channels;
  std::size_t line_bytes = 0;
  for (auto c = header.channels().begin(); c != header.channels().end(); ++c)
  {
    const std::size_t bytes = width * (c.channel().type == Imf::HALF ? 2 : 4);
    char *plane = nullptr;
    for (const strip_plane &p : planes)
      if (p.name == c.name())
        plane = p.data;
    channels.push_back({bytes, plane});
    line_bytes += bytes;
  }

  std::unique_ptr<libdeflate_decompressor, decompressor_free> inflater(libdeflate_alloc_decompressor());
  if (!inflater)
    throw std::bad_alloc();
  std::vector<unsigned char> inflated(line_bytes * std::size_t(lines_per_block));
  std::vector<unsigned char> block(inflated.size());
  for (int64_t y = window.min.y; y <= window.max.y; y += lines_per_block)
  {
    const int lines = int(std::min<int64_t>(lines_per_block, int64_t(window.max.y) - y + 1));
    const std::size_t expected = line_bytes * std::size_t(lines);
    const char *raw = nullptr;
    int raw_bytes = 0;
    file.rawPixelData(int(y), raw, raw_bytes);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(raw);
    // A block that would not shrink is stored as it is.
    if (raw_bytes < 0 || std::size_t(raw_bytes) < expected)
    {
      const libdeflate_result result =
        libdeflate_zlib_decompress(inflater.get(), raw, std::size_t(std::max(raw_bytes, 0)), inflated.data(), expected, nullptr);
      if (result != LIBDEFLATE_SUCCESS)
        throw std::runtime_error("the pixels of " + lines_text(int(y), int(y) + lines - 1) +
                                 (result == LIBDEFLATE_BAD_DATA ? " are damaged: they do not inflate"
                                                                : " are damaged: they inflate to the wrong size"));
      unpredict(inflated.data(), expected);
      interleave(inflated.data(), expected, block.data());
      data = block.data();
    }
    else if (std::size_t(raw_bytes) != expected)
      throw std::runtime_error("the block of " + lines_text(int(y), int(y) + lines - 1) + " holds " +
                               std::to_string(raw_bytes) + " bytes, not the " + std::to_string(expected) +
                               " its lines take");
    for (int l = 0; l < lines; ++l)
    {
      const std::size_t row = std::size_t(y - window.min.y) + std::size_t(l);
      for (const line_channel &c : channels)
      {
        if (c.plane)
          std::memcpy(c.plane + row * c.bytes, data, c.bytes);
        data += c.bytes;
      }
    }
  }
}

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Reading the pixels
//-----------------------------------------------------------------------------

strip_reader strip_reader_for(const Imf::InputFile &file)
{
  const Imf::Header &header = file.header();
  const bool zip = header.compression() == Imf::ZIP_COMPRESSION || header.compression() == Imf::ZIPS_COMPRESSION;
  // The blocks hold little-endian samples, copied as they are.
  if (!zip || header.hasTileDescription() || !little_endian())
    return strip_reader_openexr;
  for (auto c = header.channels().begin(); c != header.channels().end(); ++c)
    if (c.channel().xSampling != 1 || c.channel().ySampling != 1)
      return strip_reader_openexr;
  return strip_reader_libdeflate;
}

strip_reader strip_read_pixels(Imf::InputFile &file, const std::vector<strip_plane> &planes)
{
  if (strip_reader_for(file) == strip_reader_libdeflate)
  {
    read_zip(file, planes);
    return strip_reader_libdeflate;
  }
  const Imf::Header &header = file.header();
  const Imath::Box2i window = header.dataWindow();
  const std::size_t width = std::size_t(int64_t(window.max.x) - window.min.x + 1);
  Imf::FrameBuffer frame;
  for (const strip_plane &p : planes)
  {
    const Imf::Channel *channel = header.channels().findChannel(p.name);
    if (!channel)
      throw std::runtime_error("it has no channel " + p.name);
    const std::size_t element = channel->type == Imf::HALF ? 2 : 4;
    frame.insert(p.name, Imf::Slice::Make(channel->type, p.data, window, element, element * width));
  }
  file.setFrameBuffer(frame);
  file.readPixels(window.min.y, window.max.y);
  return strip_reader_openexr;
}
