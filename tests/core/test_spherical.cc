// The 360 tags of MP4 and QuickTime movies: a movie header made here box
// by box, and movies that Debian's ffmpeg writes, tagged and read back
// with ffprobe and FFmpeg's own stream copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "scratch_dir.h"
#include "spherical.h"

namespace fs = std::filesystem;

namespace
{

void put(std::string &b, std::uint64_t v, int bytes)
{
  for (int k = bytes - 1; k >= 0; --k)
    b.push_back(char((v >> (8 * k)) & 0xff));
}

std::string box(const char *type, const std::string &payload)
{
  std::string b;
  put(b, payload.size() + 8, 4);
  return b + type + payload;
}

std::string handler(const char *kind) { return box("hdlr", std::string(8, '\0') + kind + std::string(13, '\0')); }

// A chunk offset table of 32-bit offsets.
std::string stco(const std::vector<std::uint64_t> &offsets)
{
  std::string p(4, '\0');
  put(p, offsets.size(), 4);
  for (std::uint64_t v : offsets)
    put(p, v, 4);
  return box("stco", p);
}

std::string track(const char *kind, const std::string &sample_table)
{
  return box("trak", box("tkhd", std::string(84, '\0')) +
                       box("mdia", handler(kind) + box("minf", box("stbl", sample_table))));
}

std::string video_entry() { return box("avc1", std::string(78, '\0') + box("avcC", "config")); }
std::string descriptions(const std::string &entry) { return box("stsd", std::string(4, '\0') + std::string("\0\0\0\1", 4) + entry); }

struct found
{
  std::string type;
  size_t payload = 0, end = 0;
};

std::uint64_t get(const std::string &b, size_t at, int bytes)
{
  std::uint64_t v = 0;
  for (int k = 0; k < bytes; ++k)
    v = v << 8 | static_cast<unsigned char>(b[at + size_t(k)]);
  return v;
}

// The boxes within [from, to), 32-bit sizes only (all this header has).
std::vector<found> boxes_in(const std::string &b, size_t from, size_t to)
{
  std::vector<found> out;
  for (size_t at = from; at + 8 <= to;)
  {
    const size_t size = size_t(get(b, at, 4));
    if (size < 8 || at + size > to)
      break;
    out.push_back({ b.substr(at + 4, 4), at + 8, at + size });
    at += size;
  }
  return out;
}

// Child types of a box, in order.
std::string types(const std::vector<found> &boxes)
{
  std::string t;
  for (const found &f : boxes)
    t += (t.empty() ? "" : " ") + f.type;
  return t;
}

found only(const std::vector<found> &boxes, const std::string &type)
{
  for (const found &f : boxes)
    if (f.type == type)
      return f;
  return {};
}

// The sample table of a track of the header, walked down from moov.
found sample_table(const std::string &b, int track_number)
{
  const found moov = boxes_in(b, 0, b.size())[0];
  std::vector<found> traks;
  for (const found &f : boxes_in(b, moov.payload, moov.end))
    if (f.type == "trak")
      traks.push_back(f);
  const found mdia = only(boxes_in(b, traks[size_t(track_number)].payload, traks[size_t(track_number)].end), "mdia");
  const found minf = only(boxes_in(b, mdia.payload, mdia.end), "minf");
  return only(boxes_in(b, minf.payload, minf.end), "stbl");
}

std::vector<std::uint64_t> offsets_of(const std::string &b, const found &table)
{
  const int bytes = table.type == "co64" ? 8 : 4;
  std::vector<std::uint64_t> v;
  for (std::uint64_t k = 0, n = get(b, table.payload + 4, 4); k < n; ++k)
    v.push_back(get(b, table.payload + 8 + k * bytes, bytes));
  return v;
}

// The lines of ffprobe's packet table without the position column.
std::string drop_positions(const std::string &csv)
{
  std::stringstream in(csv), out;
  for (std::string line; std::getline(in, line);)
  {
    std::vector<std::string> fields;
    std::stringstream l(line);
    for (std::string f; std::getline(l, f, ',');)
      fields.push_back(f);
    // packet,stream_index,pts,dts,duration,size,pos,flags,data_hash
    if (fields.size() > 6)
      fields.erase(fields.begin() + 6);
    for (const std::string &f : fields)
      out << f << ',';
    out << '\n';
  }
  return out.str();
}

} // namespace

// The video's sample entry gains st3d and sv3d, its track the XML box;
// every chunk offset past the header moves by what it grew, in the audio
// track too, and one that no longer fits 32 bits turns the table into a
// 64-bit one. Tagging the tagged header again changes nothing.
TEST(Spherical, HeaderGainsTheTagsAndEveryOffsetPastItMoves)
{
  const std::uint64_t moov_at = 80;
  const std::string moov = box("moov", box("mvhd", std::string(100, '\0')) + track("soun", stco({ 50, 200 })) +
                                         track("vide", descriptions(video_entry()) + stco({ 100, 0xffffff00u })));
  std::string tagged, error;
  ASSERT_TRUE(spherical_moov(moov, moov_at, tagged, error)) << error;
  const std::uint64_t grown = tagged.size() - moov.size();
  ASSERT_GT(grown, 4u);

  const found sound = sample_table(tagged, 0);
  EXPECT_EQ(types(boxes_in(tagged, sound.payload, sound.end)), "stco");
  EXPECT_EQ(offsets_of(tagged, only(boxes_in(tagged, sound.payload, sound.end), "stco")),
            (std::vector<std::uint64_t>{ 50, 200 + grown }))
    << "an offset before the header stays";

  const found video = sample_table(tagged, 1);
  EXPECT_EQ(types(boxes_in(tagged, video.payload, video.end)), "stsd co64");
  EXPECT_EQ(offsets_of(tagged, only(boxes_in(tagged, video.payload, video.end), "co64")),
            (std::vector<std::uint64_t>{ 100 + grown, 0xffffff00u + grown }));
  const found stsd = only(boxes_in(tagged, video.payload, video.end), "stsd");
  const found entry = boxes_in(tagged, stsd.payload + 8, stsd.end)[0];
  EXPECT_EQ(types(boxes_in(tagged, entry.payload + 78, entry.end)), "avcC st3d sv3d");
  const found sv3d = only(boxes_in(tagged, entry.payload + 78, entry.end), "sv3d");
  EXPECT_EQ(types(boxes_in(tagged, sv3d.payload, sv3d.end)), "svhd proj");
  const found proj = only(boxes_in(tagged, sv3d.payload, sv3d.end), "proj");
  EXPECT_EQ(types(boxes_in(tagged, proj.payload, proj.end)), "prhd equi");
  const found prhd = only(boxes_in(tagged, proj.payload, proj.end), "prhd");
  EXPECT_EQ(tagged.substr(prhd.payload, 16), std::string(16, '\0')) << "yaw, pitch and roll 0";

  const found moov_box = boxes_in(tagged, 0, tagged.size())[0];
  const std::vector<found> traks = boxes_in(tagged, moov_box.payload, moov_box.end);
  EXPECT_EQ(types(boxes_in(tagged, traks[1].payload, traks[1].end)), "tkhd mdia");
  EXPECT_EQ(types(boxes_in(tagged, traks[2].payload, traks[2].end)), "tkhd mdia uuid");
  const found uuid = only(boxes_in(tagged, traks[2].payload, traks[2].end), "uuid");
  EXPECT_EQ(get(tagged, uuid.payload, 4), 0xffcc8263u);
  EXPECT_NE(tagged.find("<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>", uuid.payload),
            std::string::npos);

  std::string again;
  ASSERT_TRUE(spherical_moov(tagged, moov_at, again, error)) << error;
  EXPECT_EQ(again, tagged) << "tagged once";
}

TEST(Spherical, HeaderWithoutVideoOrWholeBoxesIsRefused)
{
  struct
  {
    const char *what;
    std::string moov;
    const char *error;
  } cases[] = {
    { "sound only", box("moov", track("soun", stco({ 10 }))), "the movie holds no video track" },
    { "a child past its box", box("moov", std::string("\0\0\0\x40trak", 8)), "a box runs past the one that holds it" },
    { "video without a sample description", box("moov", track("vide", box("stsd", std::string(8, '\0')))),
      "the video has no sample description" },
    { "two headers", box("moov", "") + box("moov", ""), "the movie header is no single moov box" },
  };
  for (const auto &c : cases)
  {
    std::string tagged = "untouched", error;
    EXPECT_FALSE(spherical_moov(c.moov, 0, tagged, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(tagged, "untouched") << c.what;
  }
}

// Movies as FFmpeg writes them, the header before the media (fast start)
// or after it, with sound: tagged in place, ffprobe reads them as
// equirectangular spherical video, every packet is where it was (FFmpeg's
// stream copy hashes them alike) and the header stays where it was.
TEST(Spherical, MoviesOfFfmpegAreTaggedInPlaceWithEveryPacketKept)
{
  const fs::path dir = scratch_dir_make("pelmora-spherical");
  ASSERT_FALSE(dir.empty());
  struct
  {
    const char *name;
    std::vector<std::string> flags;
    bool header_first;
  } cases[] = {
    { "fast.mp4", { "-movflags", "+faststart" }, true },
    { "plain.mp4", {}, false },
    { "fast.mov", { "-movflags", "+faststart" }, true },
    { "plain.m4v", { "-f", "mp4" }, false },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path movie = dir / c.name;
    std::vector<std::string> argv = { "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=128x64:r=25:d=2",
                                      "-f", "lavfi", "-i", "sine=d=2", "-c:v", "libx264", "-c:a", "aac" };
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back(movie.string());
    ASSERT_EQ(run_program(argv).status, 0);
    auto packets = [&]
    {
      return run_program({ "ffprobe", "-v", "error", "-show_data_hash", "MD5", "-show_entries",
                           "packet=stream_index,pts,dts,duration,size,pos,flags,data_hash", "-of", "csv",
                           movie.string() })
        .out;
    };
    const std::string before = packets();
    ASSERT_NE(before.find("0,"), std::string::npos);
    std::string error;
    ASSERT_TRUE(spherical_tag(movie, {}, "ffmpeg", 60, error)) << error;
    // Where each packet lies moves with the header before it; its data
    // and times do not.
    const std::string after = packets();
    EXPECT_EQ(drop_positions(after), drop_positions(before));
    const std::string tagged = read_file(movie);
    EXPECT_EQ(tagged.find("moov") < tagged.find("mdat"), c.header_first);
    const run_result probe = run_program({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "stream_side_data=side_data_type,projection,yaw,pitch,roll", "-of",
                                           "default=nw=1", movie.string() });
    EXPECT_NE(probe.out.find("side_data_type=Spherical Mapping\nprojection=equirectangular\nyaw=0\npitch=0\nroll=0\n"),
              std::string::npos)
      << probe.out << probe.err;
    // Tagged twice, it is the same file.
    ASSERT_TRUE(spherical_tag(movie, {}, "ffmpeg", 60, error)) << error;
    EXPECT_EQ(read_file(movie), tagged);
  }
  // A file that is no movie is named and left as it was.
  const fs::path text = dir / "notes.mp4";
  std::ofstream(text) << "these are no boxes at all";
  std::string error;
  EXPECT_FALSE(spherical_tag(text, {}, "ffmpeg", 60, error));
  EXPECT_NE(error.find(text.string()), std::string::npos) << error;
  EXPECT_EQ(read_file(text), "these are no boxes at all");
  scratch_dir_remove(dir);
}
