// The strip reader: ZIP and ZIPS scan-line files inflated with libdeflate,
// everything else through OpenEXR's reader, checked against OpenEXR's own
// reader on the same files; and strips that are cut short or damaged.

#include "input.h"
#include "keyframe_strips.h"
#include "strip_pixels.h"

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

std::size_t element_of(Imf::PixelType type) { return type == Imf::HALF ? 2 : 4; }

struct planes
{
  std::vector<std::vector<char>> bytes;
  std::vector<strip_plane> named;
};

// A plane for each named channel of the file, filled with a marker so that
// a row left unwritten shows.
planes planes_for(const Imf::Header &header, const std::vector<std::string> &names)
{
  const Imath::Box2i w = header.dataWindow();
  const std::size_t texels = std::size_t(w.max.x - w.min.x + 1) * std::size_t(w.max.y - w.min.y + 1);
  planes p;
  p.bytes.reserve(names.size());
  for (const std::string &name : names)
  {
    p.bytes.emplace_back(texels * element_of(header.channels().findChannel(name)->type), char(0x5a));
    p.named.push_back({name, p.bytes.back().data()});
  }
  return p;
}

// OpenEXR's own reader, as a reference.
planes read_with_openexr(const fs::path &file, const std::vector<std::string> &names)
{
  Imf::InputFile in(file.string().c_str());
  planes p = planes_for(in.header(), names);
  const Imath::Box2i w = in.header().dataWindow();
  Imf::FrameBuffer frame;
  for (const strip_plane &plane : p.named)
  {
    const Imf::PixelType type = in.header().channels().findChannel(plane.name)->type;
    frame.insert(plane.name, Imf::Slice::Make(type, plane.data, w, element_of(type),
                                             element_of(type) * std::size_t(w.max.x - w.min.x + 1)));
  }
  in.setFrameBuffer(frame);
  in.readPixels(w.min.y, w.max.y);
  return p;
}

// The value the fixture wrote at (row, column) of a channel, as its bytes.
std::vector<char> pattern_of(const strip_spec &s, const std::string &name, Imf::PixelType type, int tag)
{
  std::vector<char> bytes;
  const int n = channel_number(name);
  for (int row = 0; row < s.height; ++row)
    for (int column = 0; column < s.width; ++column)
    {
      char at[4];
      if (type == Imf::UINT)
      {
        const uint32_t v = uint_value(tag, n, row, column);
        std::memcpy(at, &v, 4);
      }
      else if (type == Imf::FLOAT)
      {
        const float v = float_value(tag, n, row, column);
        std::memcpy(at, &v, 4);
      }
      else
      {
        const half v(half_value(tag, n, row, column));
        std::memcpy(at, &v, 2);
      }
      bytes.insert(bytes.end(), at, at + element_of(type));
    }
  return bytes;
}

const std::vector<channel_spec> with_extra = {
  {"A", Imf::FLOAT}, {"B", Imf::HALF}, {"DEX", Imf::FLOAT}, {"N", Imf::UINT}, {"R", Imf::HALF}};

TEST(StripPixels, EveryCompressionAndLayoutReadsAsOpenExrReadsIt)
{
  const fs::path dir = strip_scratch_directory("strip_pixels");
  // 40 lines: two whole blocks of 16 lines and one of 8, from row 5 on;
  // an odd width, so that a block's halves differ in length.
  const struct
  {
    const char *name;
    strip_spec spec;
    std::vector<std::string> read; // the channels asked for
    strip_reader reader;
  } cases[] = {
    { "zip lines", {37, 40, -3, 5, all_channels, false, Imf::ZIP_COMPRESSION},
      {"B", "DEX", "DEY", "G", "N", "NF", "R", "T"}, strip_reader_libdeflate },
    { "zips lines", {37, 40, -3, 5, all_channels, false, Imf::ZIPS_COMPRESSION},
      {"B", "DEX", "DEY", "G", "N", "NF", "R", "T"}, strip_reader_libdeflate },
    // Blocks too small to shrink are stored as they are.
    { "zip, stored blocks", {7, 3, 0, 0, all_channels, false, Imf::ZIP_COMPRESSION},
      {"B", "DEX", "DEY", "G", "N", "NF", "R", "T"}, strip_reader_libdeflate },
    { "zip, some channels skipped", {37, 40, 0, 0, with_extra, false, Imf::ZIP_COMPRESSION},
      {"DEX", "R"}, strip_reader_libdeflate },
    { "zip, one line", {300, 1, 0, 0, {{"N", Imf::UINT}}, false, Imf::ZIP_COMPRESSION}, {"N"}, strip_reader_libdeflate },
    { "zip tiles", {37, 40, -3, 5, all_channels, true, Imf::ZIP_COMPRESSION},
      {"B", "DEX", "DEY", "G", "N", "NF", "R", "T"}, strip_reader_openexr },
    { "zips tiles", {37, 40, 0, 0, with_extra, true, Imf::ZIPS_COMPRESSION}, {"A", "N"}, strip_reader_openexr },
    { "piz lines", {37, 40, -3, 5, all_channels, false, Imf::PIZ_COMPRESSION},
      {"B", "DEX", "DEY", "G", "N", "NF", "R", "T"}, strip_reader_openexr },
    { "rle lines", {37, 40, 0, 0, with_extra, false, Imf::RLE_COMPRESSION}, {"B", "N"}, strip_reader_openexr },
    { "no compression", {37, 40, 0, 0, with_extra, false, Imf::NO_COMPRESSION}, {"A", "R"}, strip_reader_openexr },
  };
  int tag = 3;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".exr");
    write_strip(file, c.spec, ++tag);
    const planes expected = read_with_openexr(file, c.read);

    strip_stream stream(file);
    Imf::InputFile in(stream);
    planes got = planes_for(in.header(), c.read);
    EXPECT_EQ(strip_reader_for(in), c.reader);
    EXPECT_EQ(strip_read_pixels(in, got.named), c.reader);
    for (std::size_t k = 0; k < c.read.size(); ++k)
    {
      EXPECT_TRUE(got.bytes[k] == expected.bytes[k]) << c.read[k];
      const Imf::PixelType type = in.header().channels().findChannel(c.read[k])->type;
      EXPECT_TRUE(got.bytes[k] == pattern_of(c.spec, c.read[k], type, tag)) << c.read[k];
    }
  }
}

// read_frame, the program's reader of a keyframe, on files cut short in
// either place and on a block that does not inflate.
TEST(StripPixels, CutShortAndDamagedStripsSayWhatIsWrongWithTheFileNamed)
{
  const fs::path dir = strip_scratch_directory("strip_damage");
  const strip_spec zip{37, 40, 0, 5, all_channels, false, Imf::ZIP_COMPRESSION};
  const strip_spec piz{37, 40, 0, 5, all_channels, false, Imf::PIZ_COMPRESSION};
  write_strip(dir / "zip.exr", zip, 1);
  write_strip(dir / "piz.exr", piz, 1);
  const std::uintmax_t zip_bytes = fs::file_size(dir / "zip.exr");
  const std::uintmax_t piz_bytes = fs::file_size(dir / "piz.exr");

  // Cut inside the last block (its table of blocks whole), or inside the
  // table itself, for both readers.
  auto cut = [&](const char *from, const char *to, std::uintmax_t bytes) {
    fs::copy_file(dir / from, dir / to, fs::copy_options::overwrite_existing);
    fs::resize_file(dir / to, bytes);
  };
  cut("zip.exr", "zip-last-block.exr", zip_bytes - 20);
  cut("piz.exr", "piz-last-block.exr", piz_bytes - 20);
  // The header of these strips takes a few hundred bytes, then the table
  // of three blocks (ZIP) or forty lines' offsets (PIZ) of 8 bytes each.
  std::uintmax_t header_end = 0;
  {
    strip_stream stream(dir / "zip.exr");
    Imf::InputFile in(stream);
    header_end = stream.tellg();
  }
  ASSERT_GT(header_end, 100u);
  cut("zip.exr", "zip-table.exr", header_end + 12);
  cut("piz.exr", "piz-table.exr", header_end + 12);
  // The last four bytes of the last block are its check sum.
  fs::copy_file(dir / "zip.exr", dir / "zip-damaged.exr");
  {
    std::fstream f(dir / "zip-damaged.exr", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(zip_bytes - 4));
    f.write("\xff\x00\xff\x00", 4);
  }
  std::ofstream(dir / "empty.exr");

  const std::string incomplete = ": the file is incomplete, some of its pixels are missing\n";
  const struct
  {
    const char *file;
    std::string message;
  } cases[] = {
    { "zip-last-block.exr", incomplete },
    { "piz-last-block.exr", incomplete },
    { "zip-table.exr", incomplete },
    { "piz-table.exr", incomplete },
    { "zip-damaged.exr", ": the pixels of lines 37 to 44 are damaged: they do not inflate\n" },
    { "empty.exr", ": the file is empty\n" },
  };
  const std::set<std::string> all(std::begin(input_known_channels), std::end(input_known_channels));
  for (const auto &c : cases)
    for (const bool reuse : {false, true})
    {
      SCOPED_TRACE(std::string(c.file) + (reuse ? ", into a Frame read before" : ", into a new Frame"));
      std::unique_ptr<Frame> old = reuse ? read_frame(nullptr, dir / "zip.exr", all) : nullptr;
      testing::internal::CaptureStderr();
      const std::unique_ptr<Frame> f = read_frame(std::move(old), dir / c.file, all);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(f);
      EXPECT_EQ(err, "pelmora: error: cannot read " + (dir / c.file).string() + c.message);
    }
}

} // namespace
