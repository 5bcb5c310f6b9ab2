// Keyframe input: the residency decisions directly, EXR reading against
// files written here with OpenEXR, and the textures under a real GL context
// read back layer by layer.

#include "input.h"

#include "gl_context.h"
#include "keyframe_strips.h"
#include "resource.h"
#include "run.h"
#include "scratch_dir.h"

#include <epoxy/gl.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

namespace fs = std::filesystem;
using strings = std::set<std::string>;

namespace
{

//-----------------------------------------------------------------------------
// Fixtures: tiny strips with a known pattern (support/keyframe_strips.h)
//-----------------------------------------------------------------------------

struct captured
{
  std::unique_ptr<Frame> frame;
  std::string err;
};

captured read_captured(std::unique_ptr<Frame> old, const fs::path &path, const strings &want)
{
  testing::internal::CaptureStderr();
  captured c;
  c.frame = read_frame(std::move(old), path, want);
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

const strings all_names(std::begin(input_known_channels), std::end(input_known_channels));

} // namespace

//-----------------------------------------------------------------------------
// Decisions
//-----------------------------------------------------------------------------

TEST(InputDecisions, LayerOfAnyIndexNegativeIncluded)
{
  const struct { int k, layers, layer; } cases[] = {
    {0, 16, 0}, {3, 16, 3}, {15, 16, 15}, {16, 16, 0}, {19, 16, 3},
    {-1, 16, 15}, {-16, 16, 0}, {-17, 16, 15}, {-33, 16, 15}, {7, 1, 0}, {-5, 3, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(input_layer_of(c.k, c.layers), c.layer) << c.k << " with " << c.layers;
}

TEST(InputDecisions, FileNumberFollowsReverse)
{
  const struct { int k, count; bool reverse; int file; } cases[] = {
    {0, 100, true, 99}, {99, 100, true, 0}, {0, 100, false, 0}, {42, 100, false, 42},
    {100, 100, false, -1}, {100, 100, true, -1}, {-1, 100, false, -1}, {-1, 100, true, -1},
    {0, 0, false, -1}, {0, 0, true, -1},
  };
  for (const auto &c : cases)
  {
    const auto n = input_file_number(c.k, c.count, c.reverse);
    EXPECT_EQ(n ? *n : -1, c.file) << c.k << " of " << c.count << (c.reverse ? " reversed" : "");
  }
}

TEST(InputDecisions, WindowMoves)
{
  const int L = 16;
  const struct
  {
    const char *what;
    int keyframe_index;
    double phase;
    residency_plan plan;
  } cases[] = {
    {"first call after creation", -L, 0.0, {residency_jump, 0, L, 1, L}},
    {"first call, negative phase", -L, -3.5, {residency_forward, -L, 28, 1, 12}},
    {"3.7 to 4.2 reads index 19 only", 19, 4.2, {residency_forward, 19, 1, 1, 20}},
    {"4.2 back to 3.7 reads index 3 only", 20, 3.7, {residency_backward, 3, 1, -1, 19}},
    {"within the same keyframe", 19, 3.99, {residency_forward, 19, 0, 1, 19}},
    {"forward just short of a jump", 19, 34.9, {residency_forward, 19, 31, 1, 50}},
    {"forward far enough to jump", 19, 35.0, {residency_jump, 35, L, 1, 35 + L}},
    {"backward by a whole window", 19, -12.9, {residency_backward, 2, 16, -1, 3}},
    {"backward far enough to jump", 19, -13.5, {residency_jump, -14, L, 1, 2}},
    {"no overflow with a huge window", -16, 1e9, {residency_jump, 1000000000, L, 1, 1000000000 + L}},
  };
  for (const auto &c : cases)
  {
    const residency_plan p = input_plan_move(c.keyframe_index, L, c.phase);
    EXPECT_EQ(p.move, c.plan.move) << c.what;
    EXPECT_EQ(p.first, c.plan.first) << c.what;
    EXPECT_EQ(p.count, c.plan.count) << c.what;
    if (p.count)
    {
      EXPECT_EQ(p.step, c.plan.step) << c.what;
    }
    EXPECT_EQ(p.keyframe_index, c.plan.keyframe_index) << c.what;
  }
  // The keyframes a step loads go to the layers the window gives up.
  EXPECT_EQ(input_layer_of(19, L), 3);
  EXPECT_EQ(input_layer_of(3, L), 3);
}

TEST(InputDecisions, ReadAheadFollowsTheDirectionOfMotion)
{
  EXPECT_EQ(input_read_ahead(20, 16, 0.5), std::optional<long long>(20));
  EXPECT_EQ(input_read_ahead(20, 16, -0.5), std::optional<long long>(3));
  EXPECT_EQ(input_read_ahead(20, 16, 0.0), std::nullopt);
  EXPECT_EQ(input_read_ahead(20, 16, -0.0), std::nullopt);
}

TEST(InputDecisions, VideoMemoryBudget)
{
  // All eight channels are 26 bytes a texel: 2 x 3 + 4 + 4 x 4.
  const int64_t sixteen = input_vram_estimate(4096, 512, 16, 3, 1, 4);
  const int64_t twenty_four = input_vram_estimate(4096, 512, 24, 3, 1, 4);
  EXPECT_EQ(sixteen / 1048576, 832);
  EXPECT_EQ(twenty_four / 1048576, 1248);
  const struct { int64_t estimate; ptrdiff_t total; bool force, exceeded; } cases[] = {
    {sixteen, 1000, false, false},
    {twenty_four, 1000, false, true},
    {twenty_four, 1000, true, false},
    {twenty_four, 0, false, false}, // unknown budget
    {int64_t(1000) * 1048576, 1000, false, false},
    {int64_t(1001) * 1048576, 1000, false, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(input_vram_exceeded(c.total, c.estimate, c.force), c.exceeded) << c.estimate << " in " << c.total;
  // Sizes that overflow 32 bits still count right.
  EXPECT_EQ(input_vram_estimate(65536, 8192, 64, 0, 0, 1), int64_t(65536) * 8192 * 64 * 4);
}

TEST(InputDecisions, GapsInTheNumberingAreNamed)
{
  using names = std::vector<std::string>;
  const struct
  {
    names files;
    std::string warning; // of input_gap_warning for the directory "z"
  } cases[] = {
    {{"00011.exr", "00013.exr"}, "keyframe numbers in z skip 00012.exr (between 00011.exr and 00013.exr)"},
    {{"00010.exr", "00011.exr", "00012.exr"}, ""},
    {{"00010.exr", "00014.exr", "00015.exr"},
     "keyframe numbers in z skip 00011.exr to 00013.exr (between 00010.exr and 00014.exr)"},
    // Numbers, not bytes: 10 follows 9, and the names are not padded.
    {{"1.exr", "10.exr", "2.exr", "9.exr"}, "keyframe numbers in z skip 3.exr to 8.exr (between 2.exr and 9.exr)"},
    {{"zoom_7.exr", "zoom_9.exr"}, "keyframe numbers in z skip zoom_8.exr (between zoom_7.exr and zoom_9.exr)"},
    // Not one numbered series: nothing can be said.
    {{"a1.exr", "b3.exr"}, ""},
    {{"1.exr", "3.exr", "cover.exr"}, ""},
    {{"01.exr", "1.exr", "2.exr"}, ""}, // one number twice is no gap
    {{"99999999999999999999.exr", "1.exr"}, ""},
    {{}, ""},
    {{"0.exr", "2.exr", "4.exr", "6.exr", "8.exr", "10.exr"},
     "keyframe numbers in z skip 1.exr (between 0.exr and 2.exr); 3.exr (between 2.exr and 4.exr); "
     "5.exr (between 4.exr and 6.exr); and 2 more gaps"},
  };
  for (const auto &c : cases)
  {
    std::vector<fs::path> files;
    for (const std::string &name : c.files)
      files.push_back(fs::path("dir") / name);
    std::sort(files.begin(), files.end()); // as the scan gives them
    EXPECT_EQ(input_gap_warning("z", input_numbering_gaps(files)), c.warning) << testing::PrintToString(c.files);
  }
  const std::vector<keyframe_gap> gaps = input_numbering_gaps({"d/00011.exr", "d/00015.exr"});
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].before, "00011.exr");
  EXPECT_EQ(gaps[0].after, "00015.exr");
  EXPECT_EQ(gaps[0].first_missing, "00012.exr");
  EXPECT_EQ(gaps[0].last_missing, "00014.exr");
}

//-----------------------------------------------------------------------------
// Reading one keyframe
//-----------------------------------------------------------------------------

TEST(InputRead, PlanarLayoutWithDataWindowOffsetScanLineAndTiled)
{
  for (const bool tiled : {false, true})
  {
    const fs::path dir = strip_scratch_directory(tiled ? "layout_tiled" : "layout");
    std::vector<channel_spec> channels = all_channels;
    channels.push_back({"A", Imf::FLOAT});
    const strip_spec s{5, 3, -8, 5, channels, tiled};
    write_strip(dir / "a.exr", s, 3);

    const strings want{"B", "R", "N", "DEY", "NF", "A", "Z"};
    const captured c = read_captured(nullptr, dir / "a.exr", want);
    ASSERT_TRUE(c.frame) << c.err;
    const Frame &f = *c.frame;
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(f.width, 5);
    EXPECT_EQ(f.height, 3);
    EXPECT_EQ(f.fuint_channels, (strings{"N"}));
    EXPECT_EQ(f.fhalf_channels, (strings{"B", "G", "R"}));
    EXPECT_EQ(f.ffloat_channels, (strings{"A", "DEX", "DEY", "NF", "T"}));
    EXPECT_EQ(f.luint_channels, (strings{"N"}));
    EXPECT_EQ(f.lhalf_channels, (strings{"B", "R"}));
    EXPECT_EQ(f.lfloat_channels, (strings{"A", "DEY", "NF"}));
    ASSERT_EQ(f.uint_data.size(), 15u);
    ASSERT_EQ(f.half_data.size(), 30u);
    ASSERT_EQ(f.float_data.size(), 45u);

    // Row 0 is EXR row 5, column 0 is EXR column -8; planes in name order.
    const char *halves[] = {"B", "R"}, *floats[] = {"A", "DEY", "NF"};
    for (int row = 0; row < 3; ++row)
      for (int column = 0; column < 5; ++column)
      {
        const size_t at = size_t(row) * 5 + column;
        EXPECT_EQ(f.uint_data[at], uint_value(3, channel_number("N"), row, column));
        for (int k = 0; k < 2; ++k)
          EXPECT_EQ(float(f.half_data[k * 15 + at]), half_value(3, channel_number(halves[k]), row, column));
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(f.float_data[k * 15 + at], float_value(3, channel_number(floats[k]), row, column));
      }
  }
}

TEST(InputRead, NoWantedChannelReadsTheHeaderOnly)
{
  const fs::path dir = strip_scratch_directory("header_only");
  write_strip(dir / "a.exr", {9, 2, 0, 0, {{"N", Imf::UINT}, {"NF", Imf::FLOAT}}}, 0);
  for (const strings &want : {strings{}, strings{"R", "DEX"}})
  {
    const captured c = read_captured(nullptr, dir / "a.exr", want);
    ASSERT_TRUE(c.frame);
    EXPECT_EQ(c.frame->width, 9);
    EXPECT_EQ(c.frame->height, 2);
    EXPECT_EQ(c.frame->fuint_channels, strings{"N"});
    EXPECT_TRUE(c.frame->luint_channels.empty() && c.frame->lfloat_channels.empty());
    EXPECT_TRUE(c.frame->uint_data.empty() && c.frame->half_data.empty() && c.frame->float_data.empty());
  }
}

TEST(InputRead, ReusedFrameKeepsItsArraysAndLoadedSets)
{
  const fs::path dir = strip_scratch_directory("reuse");
  write_strip(dir / "a.exr", {7, 3, 0, 0, all_channels}, 1);
  write_strip(dir / "b.exr", {7, 3, 2, 2, all_channels}, 2); // another offset, same size
  std::unique_ptr<Frame> f = read_frame(nullptr, dir / "a.exr", {"N", "T"});
  ASSERT_TRUE(f);
  const uint32_t *uints = f->uint_data.data();
  const float *floats = f->float_data.data();
  // The wanted set of a reused Frame is not consulted.
  f = read_frame(std::move(f), dir / "b.exr", {"R"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->uint_data.data(), uints);
  EXPECT_EQ(f->float_data.data(), floats);
  EXPECT_EQ(f->luint_channels, strings{"N"});
  EXPECT_EQ(f->lfloat_channels, strings{"T"});
  EXPECT_TRUE(f->half_data.empty());
  EXPECT_EQ(f->uint_data[8], uint_value(2, channel_number("N"), 1, 1));
  EXPECT_EQ(f->float_data[20], float_value(2, channel_number("T"), 2, 6));
}

TEST(InputRead, IncompatibleKeyframes)
{
  std::vector<channel_spec> with_a = all_channels, without_dey = all_channels, float_r = all_channels,
                            float_n = all_channels, without_n;
  with_a.push_back({"A", Imf::HALF});
  without_dey.pop_back();
  float_r[0].type = Imf::FLOAT;
  for (channel_spec &c : float_n)
    if (c.name == "N")
      c.type = Imf::FLOAT;
  for (const channel_spec &c : all_channels)
    if (c.name != "N")
      without_n.push_back(c);
  // Read into a frame that loads N: only its size and N must match; the
  // channels it does not load may differ.
  const struct
  {
    const char *what;
    strip_spec second;
    bool read;
  } cases[] = {
    {"wider", {8, 3, 0, 0, all_channels}, false},
    {"taller", {7, 4, 0, 0, all_channels}, false},
    {"N as FLOAT", {7, 3, 0, 0, float_n}, false},
    {"no N", {7, 3, 0, 0, without_n}, false},
    {"an extra channel nobody wants", {7, 3, 0, 0, with_a}, true},
    {"a missing channel not loaded", {7, 3, 0, 0, without_dey}, true},
    {"R, not loaded, as FLOAT", {7, 3, 0, 0, float_r}, true},
  };
  const fs::path dir = strip_scratch_directory("incompatible");
  write_strip(dir / "first.exr", {7, 3, 0, 0, all_channels}, 0);
  for (const auto &c : cases)
  {
    write_strip(dir / "second.exr", c.second, 1);
    std::unique_ptr<Frame> first = read_frame(nullptr, dir / "first.exr", {"N"});
    std::unique_ptr<Frame> alone = read_frame(nullptr, dir / "second.exr", {"N"});
    ASSERT_TRUE(first);
    if (alone)
    {
      EXPECT_FALSE(are_compatible(first.get(), alone.get())) << c.what;
    }
    const captured r = read_captured(std::move(first), dir / "second.exr", {"N"});
    EXPECT_EQ(bool(r.frame), c.read) << c.what;
    EXPECT_EQ(r.err, c.read ? "" : "pelmora : error: incompatible files\n") << c.what;
  }
  std::unique_ptr<Frame> a = read_frame(nullptr, dir / "first.exr", {"N"});
  std::unique_ptr<Frame> b = read_frame(nullptr, dir / "first.exr", {"R"});
  EXPECT_TRUE(are_compatible(a.get(), b.get())); // loaded sets are not compared
  EXPECT_FALSE(are_compatible(a.get(), nullptr));
  EXPECT_FALSE(are_compatible(nullptr, nullptr));
}

TEST(InputRead, FloatRIsListedAndReadAsFloat)
{
  const fs::path dir = strip_scratch_directory("float_r");
  write_strip(dir / "a.exr", {7, 3, 0, 0, {{"R", Imf::FLOAT}, {"N", Imf::UINT}}}, 0);
  std::unique_ptr<Frame> f = read_frame(nullptr, dir / "a.exr", all_names);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ffloat_channels, strings{"R"});
  EXPECT_EQ(f->lfloat_channels, strings{"R"});
  EXPECT_TRUE(f->lhalf_channels.empty());
  EXPECT_EQ(f->float_data[0], float_value(0, channel_number("R"), 0, 0));
}

TEST(InputRead, FailedReadsSayWhyOnOneLineAndReturnNothing)
{
  const fs::path dir = strip_scratch_directory("failures");
  // Sampled channels: the first offending channel in name order speaks.
  write_strip(dir / "xs.exr", {8, 4, 0, 0, {{"N", Imf::UINT}, {"T", Imf::FLOAT, 2, 1}}}, 0);
  write_strip(dir / "ys.exr", {8, 4, 0, 0, {{"B", Imf::HALF, 1, 2}, {"DEX", Imf::FLOAT, 2, 1}}}, 0);
  write_strip(dir / "good.exr", {7, 3, 0, 0, all_channels}, 0);
  fs::copy_file(dir / "good.exr", dir / "truncated.exr");
  truncate_file(dir / "truncated.exr");
  std::ofstream(dir / "x.exr") << "this is not an EXR file\n";
  std::ofstream(dir / "empty.exr");

  const struct
  {
    const char *file;
    const char *err; // exact, or a prefix when it ends in "..."
  } cases[] = {
    {"xs.exr", "pelmora: error: xSampling != 1\n"},
    {"ys.exr", "pelmora: error: ySampling != 1\n"},
    {"truncated.exr", "pelmora: error: cannot read ..."},
    {"x.exr", "pelmora: error: cannot read ..."},
    {"empty.exr", "pelmora: error: cannot read ..."},
    {"missing.exr", "pelmora: error: cannot read ..."},
  };
  for (const auto &c : cases)
    for (const bool reuse : {false, true})
    {
      std::unique_ptr<Frame> old = reuse ? read_frame(nullptr, dir / "good.exr", all_names) : nullptr;
      const captured r = read_captured(std::move(old), dir / c.file, all_names);
      EXPECT_FALSE(r.frame) << c.file;
      const std::string expected = c.err;
      if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0)
      {
        const std::string prefix = expected.substr(0, expected.size() - 3) + (dir / c.file).string();
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
      }
      else
        EXPECT_EQ(r.err, expected) << c.file;
    }
}

TEST(InputRead, CorruptedStripsFailWithOneLineEachAndNeverCrash)
{
  const fs::path dir = strip_scratch_directory("corrupt");
  write_strip(dir / "good.exr", {16, 3, 0, 0, all_channels}, 1);
  std::string good;
  {
    std::ifstream in(dir / "good.exr", std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::mt19937 random(20201220);
  int failures = 0;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 300; ++i)
  {
    std::string bytes = good;
    // Mostly the header, where a wrong byte does the most harm.
    const size_t span = i % 2 ? std::min<size_t>(bytes.size(), 400) : bytes.size();
    for (int flips = 1 + int(random() % 8); flips > 0; --flips)
      bytes[random() % span] = char(random());
    if (i % 5 == 0)
      bytes.resize(random() % bytes.size());
    std::ofstream(dir / "bad.exr", std::ios::binary) << bytes;
    const bool reuse = i % 3 == 0;
    std::unique_ptr<Frame> old = reuse ? read_frame(nullptr, dir / "good.exr", all_names) : nullptr;
    if (!read_frame(std::move(old), dir / "bad.exr", all_names))
      ++failures;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GT(failures, 100);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), failures);
  for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1)
    EXPECT_EQ(err.compare(at, 7, "pelmora"), 0) << err.substr(at, 80);
}

// A header can claim any size in a few kilobytes. A new Frame is held to the
// largest texture and to the memory there is before any array is made for
// it, and a refusal names the file; a claim that passes reads no further
// than its missing pixels.
TEST(InputRead, HugeClaimsAreRefusedBeforeAnythingIsAllocated)
{
  const fs::path dir = strip_scratch_directory("claims");
  write_strip_claiming(dir / "wide.exr", 20000, 8, {{"N", Imf::UINT}});
  write_strip_claiming(dir / "square.exr", 2000, 2000, all_channels);
  write_strip_claiming(dir / "eight-thousand.exr", 8000, 8000, all_channels);
  EXPECT_LT(fs::file_size(dir / "eight-thousand.exr"), 70000u) << "a small file that claims 1.6 GB a frame";
  const int64_t GiB = int64_t(1) << 30;
  // name, limits (largest side, memory, layers, budget MiB, Override), the message after the file's name
  const struct
  {
    const char *file;
    frame_limits limits;
    const char *message;
  } cases[] = {
    {"wide.exr", {16384, 24 * GiB, 16, 0, false},
     ": strip of 20000x8 is larger than the largest texture this GL offers (16384)"},
    {"wide.exr", {16384, 24 * GiB, 16, 0, true},
     ": strip of 20000x8 is larger than the largest texture this GL offers (16384)"},
    // 2000 x 2000 x 26 bytes, twice for the read ahead: 199 MiB.
    {"square.exr", {16384, GiB / 4, 16, 0, true},
     ": strip of 2000x2000 with 8 channels needs 199 MiB for reading, more than half of the 256 MiB of memory "
     "there is"},
    // 16 layers of it: 1587 MiB of textures.
    {"square.exr", {16384, GiB, 16, 0, false},
     ": strip of 2000x2000 with 8 channels in 16 layers needs 1587 MiB of textures, more than the 1024 MiB of "
     "memory there is; load fewer channels or layers, or set Override"},
    {"eight-thousand.exr", {16384, 8 * GiB, 16, 0, false},
     ": strip of 8000x8000 with 8 channels in 16 layers needs 25391 MiB of textures, more than the 8192 MiB of "
     "memory there is; load fewer channels or layers, or set Override"},
    // Override lifts the texture budget only; the pixels are missing, which
    // the file's table of lines tells before anything is allocated.
    {"square.exr", {16384, GiB, 16, 0, true}, ": the file is incomplete, some of its pixels are missing"},
    {"eight-thousand.exr", {16384, 64 * GiB, 16, 0, true}, ": the file is incomplete, some of its pixels are missing"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.file);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_frame(nullptr, dir / c.file, all_names, c.limits), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pelmora: error: cannot read " + (dir / c.file).string() + c.message + "\n");
  }
  // Over a budget the driver reported, every channel is dropped later on
  // (upload_frame): only the header is read, and nothing is allocated.
  testing::internal::CaptureStderr();
  const std::unique_ptr<Frame> f = read_frame(nullptr, dir / "eight-thousand.exr", all_names, {16384, 8 * GiB, 16, 1000, false});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 8000);
  EXPECT_EQ(f->lfloat_channels.size(), 4u);
  EXPECT_TRUE(f->uint_data.empty() && f->half_data.empty() && f->float_data.empty());
  // A strip that is no file never blocks.
  ASSERT_EQ(mkfifo((dir / "pipe.exr").c_str(), 0600), 0);
  const captured pipe = read_captured(nullptr, dir / "pipe.exr", all_names);
  EXPECT_EQ(pipe.frame, nullptr);
  EXPECT_EQ(pipe.err, "pelmora: error: cannot read " + (dir / "pipe.exr").string() + ": it is not a regular file\n");
}

TEST(InputRead, UnknownChannelTypeIsRefused)
{
  // OpenEXR writes only the three types; patch the stored type of the one
  // channel (an int after the name "N" and its NUL) to 7.
  const fs::path dir = strip_scratch_directory("unknown_type");
  write_strip(dir / "a.exr", {7, 3, 0, 0, {{"N", Imf::UINT}}}, 0);
  std::string bytes;
  {
    std::ifstream in(dir / "a.exr", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string list = std::string("chlist") + '\0';
  const size_t at = bytes.find(list);
  ASSERT_NE(at, std::string::npos);
  const size_t type_at = at + list.size() + 4 /* size */ + 2 /* "N\0" */;
  ASSERT_EQ(bytes[type_at], char(Imf::UINT));
  bytes[type_at] = 7;
  std::ofstream(dir / "a.exr", std::ios::binary) << bytes;
  const captured r = read_captured(nullptr, dir / "a.exr", all_names);
  EXPECT_FALSE(r.frame);
  // Either our own refusal or the library's, but one line and no crash.
  EXPECT_TRUE(r.err == "pelmora: error: unknown channel type 7\n" ||
              r.err.rfind("pelmora: error: cannot read ", 0) == 0)
    << r.err;
}

//-----------------------------------------------------------------------------
// Under a GL context
//-----------------------------------------------------------------------------

namespace
{

// One context for the whole suite: making and dropping one per test is
// slow and, with some X servers, not reliable.
class InputGL : public testing::Test
{
protected:
  static gl_context ctx;
  static bool have_context;
  static void SetUpTestSuite() { have_context = gl_context_create(ctx); }
  static void TearDownTestSuite() { gl_context_destroy(ctx); }
  void SetUp() override { ASSERT_TRUE(have_context) << "no GL context (is Xvfb running?)"; }
};
gl_context InputGL::ctx;
bool InputGL::have_context = false;

// Every layer of the array on a unit, as 32-bit words (uint or float) or
// halves converted to float.
std::vector<uint32_t> uints_on(TEXTURE_UNIT unit)
{
  const texture_size s = size_on(unit);
  std::vector<uint32_t> data(size_t(s.width) * s.height * s.layers);
  glActiveTexture(GL_TEXTURE0 + unit);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, data.data());
  glActiveTexture(GL_TEXTURE0);
  return data;
}

std::vector<float> floats_on(TEXTURE_UNIT unit)
{
  const texture_size s = size_on(unit);
  std::vector<float> data(size_t(s.width) * s.height * s.layers);
  glActiveTexture(GL_TEXTURE0 + unit);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RED, GL_FLOAT, data.data());
  glActiveTexture(GL_TEXTURE0);
  return data;
}

// The file tag held in a layer of the N texture (every fixture pixel
// encodes its file's tag).
int tag_in_layer(const std::vector<uint32_t> &n, int width, int height, int layer)
{
  return int(n[size_t(layer) * width * height] / 10000);
}

std::vector<int> tags_by_layer(int width, int height)
{
  const std::vector<uint32_t> n = uints_on(TEXTURE_N0);
  const int layers = size_on(TEXTURE_N0).layers;
  std::vector<int> tags;
  for (int z = 0; z < layers; ++z)
    tags.push_back(tag_in_layer(n, width, height, z));
  return tags;
}

// Tags that layers 0 ... L - 1 hold when the window starts at index first.
std::vector<int> expected_tags(int first, int layers, int count, bool reverse)
{
  std::vector<int> tags(size_t(layers), -1);
  for (int k = first; k < first + layers; ++k)
    if (const auto n = input_file_number(k, count, reverse))
      tags[size_t(input_layer_of(k, layers))] = *n;
  return tags;
}

struct input_deleter
{
  void operator()(input *in) const { input_delete(in); }
};
using input_ptr = std::unique_ptr<input, input_deleter>;

} // namespace

TEST_F(InputGL, TexturesSitOnTheirUnitsAndUploadsReadBackExactly)
{
  // Odd and one-pixel widths: rows must be tightly packed.
  for (const strip_spec &s : {strip_spec{7, 3, 0, 0, all_channels}, strip_spec{1, 5, 0, 0, all_channels},
                             strip_spec{3, 1, -1, 4, all_channels}})
  {
    const fs::path dir = strip_directory("upload_" + std::to_string(s.width), 3, s);
    input_ptr in(input_new());
    input_set_reverse(in.get(), false);
    ASSERT_TRUE(input_set_input(in.get(), dir));
    EXPECT_EQ(input_get_width(in.get()), s.width);
    EXPECT_EQ(input_get_height(in.get()), s.height);
    const int L = 16;

    struct
    {
      const char *name;
      TEXTURE_UNIT unit;
    } units[] = {{"R", TEXTURE_R}, {"G", TEXTURE_G}, {"B", TEXTURE_B}, {"N", TEXTURE_N0},
                 {"NF", TEXTURE_NF}, {"T", TEXTURE_T}, {"DEX", TEXTURE_DEX}, {"DEY", TEXTURE_DEY}};
    for (const auto &u : units)
    {
      EXPECT_EQ(size_on(u.unit), (texture_size{s.width, s.height, L})) << u.name;
      const int n = channel_number(u.name);
      const bool is_half = n < 3, is_uint = n == 3;
      const std::vector<uint32_t> words = is_uint ? uints_on(u.unit) : std::vector<uint32_t>();
      const std::vector<float> values = is_uint ? std::vector<float>() : floats_on(u.unit);
      for (int z = 0; z < 3; ++z)
        for (int row = 0; row < s.height; ++row)
          for (int column = 0; column < s.width; ++column)
          {
            const size_t at = (size_t(z) * s.height + row) * s.width + column;
            if (is_uint)
              ASSERT_EQ(words[at], uint_value(z, n, row, column)) << u.name << " " << z << " " << row << " " << column;
            else if (is_half)
              ASSERT_EQ(values[at], half_value(z, n, row, column)) << u.name << " " << z << " " << row << " " << column;
            else
              ASSERT_EQ(values[at], float_value(z, n, row, column)) << u.name << " " << z << " " << row << " " << column;
          }
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  }
}

TEST_F(InputGL, UnloadedChannelsAreOneTexelOfZeroPerLayer)
{
  const fs::path dir = strip_directory("unloaded", 2, {7, 3, 0, 0, {{"N", Imf::UINT}, {"R", Imf::FLOAT}}});
  input_ptr in(input_new());
  ASSERT_TRUE(input_set_wanted_channels(in.get(), {"N", "R", "DEX"}));
  ASSERT_TRUE(input_set_input(in.get(), dir));
  EXPECT_EQ(size_on(TEXTURE_N0), (texture_size{7, 3, 16}));
  // R as FLOAT is loaded but fills no red texture; DEX is not in the file.
  for (TEXTURE_UNIT unit : {TEXTURE_R, TEXTURE_G, TEXTURE_B, TEXTURE_NF, TEXTURE_T, TEXTURE_DEX, TEXTURE_DEY})
  {
    EXPECT_EQ(size_on(unit), (texture_size{1, 1, 16})) << unit;
    for (float v : floats_on(unit))
      EXPECT_EQ(v, 0.0f);
  }
  // 7 x 3 x 16 x (4 + 4) bytes is far below a MiB.
  EXPECT_EQ(input_get_vram_used(in.get()), 0);
}

TEST_F(InputGL, WindowSlidesOneKeyframePerBoundary)
{
  const int count = 100, L = 16;
  const fs::path dir = strip_directory("slide", count, {2, 1, 0, 0, {{"N", Imf::UINT}}});
  input_ptr in(input_new());
  ASSERT_TRUE(input_set_reverse(in.get(), false));
  ASSERT_TRUE(input_set_input(in.get(), dir));
  EXPECT_EQ(input_get_count(in.get()), count);
  EXPECT_EQ(tags_by_layer(2, 1), expected_tags(0, L, count, false));

  long reads = input_get_reads(in.get());
  long long generation = input_get_generation(in.get());
  EXPECT_EQ(input_set_phase(in.get(), 3.7, 0), 0);
  EXPECT_NE(input_get_generation(in.get()), generation);
  EXPECT_EQ(input_get_reads(in.get()) - reads, 3); // indices 16, 17, 18
  // Indices 3 ... 18 in layers 3 ... 15, 0, 1, 2.
  EXPECT_EQ(tags_by_layer(2, 1), (std::vector<int>{16, 17, 18, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

  reads = input_get_reads(in.get());
  EXPECT_EQ(input_set_phase(in.get(), 4.2, 0), 0);
  EXPECT_EQ(input_get_reads(in.get()) - reads, 1);
  EXPECT_EQ(tags_by_layer(2, 1)[3], 19);
  EXPECT_EQ(input_set_phase(in.get(), 3.7, 0), 0);
  EXPECT_EQ(input_get_reads(in.get()) - reads, 2);
  EXPECT_EQ(tags_by_layer(2, 1)[3], 3);

  // Same keyframe: nothing read, and no redraw for an unchanged phase.
  reads = input_get_reads(in.get());
  generation = input_get_generation(in.get());
  EXPECT_EQ(input_set_phase(in.get(), 3.7, 0), 0);
  EXPECT_EQ(input_get_generation(in.get()), generation);
  EXPECT_EQ(input_get_reads(in.get()), reads);

  // Far moves rebuild the window; near the end missing indices keep their
  // layers' old contents.
  for (const double phase : {60.5, 95.0, 30.0, 12.0, -20.0, 3.0})
  {
    EXPECT_EQ(input_set_phase(in.get(), phase, 0), 0) << phase;
    const std::vector<int> expected = expected_tags(int(std::floor(phase)), L, count, false);
    const std::vector<int> got = tags_by_layer(2, 1);
    for (int z = 0; z < L; ++z)
    {
      if (expected[size_t(z)] >= 0)
      {
        EXPECT_EQ(got[size_t(z)], expected[size_t(z)]) << "phase " << phase << " layer " << z;
      }
    }
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(InputGL, ReverseMapsIndexZeroToTheLastFile)
{
  const int count = 100;
  const fs::path dir = strip_directory("reverse", count, {2, 1, 0, 0, {{"N", Imf::UINT}}});
  input_ptr in(input_new());
  EXPECT_TRUE(input_get_reverse(in.get()));
  ASSERT_TRUE(input_set_input(in.get(), dir));
  EXPECT_EQ(tags_by_layer(2, 1)[0], 99);
  EXPECT_EQ(tags_by_layer(2, 1)[15], 84);
  ASSERT_TRUE(input_set_reverse(in.get(), false)); // reloads
  EXPECT_EQ(tags_by_layer(2, 1)[0], 0);
}

TEST_F(InputGL, ReadAheadIsUsedWhenItMatchesAndDroppedOtherwise)
{
  const int count = 100, L = 16;
  const fs::path dir = strip_directory("ahead", count, {2, 1, 0, 0, {{"N", Imf::UINT}, {"T", Imf::FLOAT}}});
  input_ptr in(input_new());
  input_set_reverse(in.get(), false);
  ASSERT_TRUE(input_set_input(in.get(), dir));
  long reads = input_get_reads(in.get());

  // Forward: after the crossing the next index is read ahead, and the next
  // crossing uses it (one read each, the read ahead).
  ASSERT_EQ(input_set_phase(in.get(), 1.0, 1), 0);
  EXPECT_EQ(input_get_reads(in.get()) - reads, 2); // index 16 now, 17 ahead
  ASSERT_EQ(input_set_phase(in.get(), 2.0, 1), 0);
  EXPECT_EQ(input_get_reads(in.get()) - reads, 3); // 17 taken, 18 ahead
  EXPECT_EQ(tags_by_layer(2, 1), expected_tags(2, L, count, false));

  // Backward: the read ahead of 18 does not fit and is dropped.
  ASSERT_EQ(input_set_phase(in.get(), 1.5, -1), 0);
  EXPECT_EQ(input_get_reads(in.get()) - reads, 5); // index 1 read, 0 ahead
  ASSERT_EQ(input_set_phase(in.get(), 0.5, -1), 0);
  EXPECT_EQ(input_get_reads(in.get()) - reads, 5); // 0 taken; -1 has no keyframe
  EXPECT_EQ(tags_by_layer(2, 1), expected_tags(0, L, count, false));

  // A jump drops the read ahead.
  ASSERT_EQ(input_set_phase(in.get(), 4.0, 1), 0);
  reads = input_get_reads(in.get()); // index 20 is being read ahead
  ASSERT_EQ(input_set_phase(in.get(), 60.0, 1), 0);
  EXPECT_EQ(input_get_reads(in.get()) - reads, L + 1);
  EXPECT_EQ(tags_by_layer(2, 1), expected_tags(60, L, count, false));

  // A changed wanted set drops it too: the reload reads afresh.
  ASSERT_TRUE(input_set_wanted_channels(in.get(), {"N"}));
  EXPECT_EQ(size_on(TEXTURE_T), (texture_size{1, 1, L}));
  ASSERT_EQ(input_set_phase(in.get(), 61.0, 1), 0);
  EXPECT_EQ(tags_by_layer(2, 1), expected_tags(61, L, count, false));

  // Speed 0 never reads ahead (62 takes the read ahead started at 61).
  ASSERT_EQ(input_set_phase(in.get(), 62.0, 0), 0);
  reads = input_get_reads(in.get());
  ASSERT_EQ(input_set_phase(in.get(), 63.0, 0), 0);
  ASSERT_EQ(input_set_phase(in.get(), 64.0, 0), 0);
  EXPECT_EQ(input_get_reads(in.get()) - reads, 2);
}

TEST_F(InputGL, ScanningFiltersAndOrdersBytewise)
{
  const fs::path dir = strip_scratch_directory("scan");
  const strip_spec s{2, 1, 0, 0, {{"N", Imf::UINT}}};
  for (const char *name : {"9.exr", "10.exr", "1.exr", "2.exr", "a.EXR", "b.exr.txt", "c.exrx"})
    write_strip(dir / name, s, 0);
  fs::create_directory(dir / "d.exr"); // the entry's kind is not examined
  fs::create_directory(dir / "sub");
  write_strip(dir / "sub" / "0.exr", s, 0); // not recursive
  input_ptr in(input_new());
  testing::internal::CaptureStderr();
  input_set_reverse(in.get(), false);
  input_set_input(in.get(), dir);
  testing::internal::GetCapturedStderr();
  std::vector<std::string> names;
  for (const fs::path &p : input_get_filenames(in.get()))
    names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"1.exr", "10.exr", "2.exr", "9.exr", "d.exr"}));
  EXPECT_EQ(input_get_input(in.get()), dir);

  for (const fs::path &bad : {fs::path(), dir / "does-not-exist", dir / "1.exr"})
  {
    EXPECT_FALSE(input_set_input(in.get(), bad)) << bad;
    EXPECT_EQ(input_get_count(in.get()), 0) << bad;
    EXPECT_EQ(input_get_width(in.get()), 0);
    long long generation = input_get_generation(in.get());
    EXPECT_EQ(input_set_phase(in.get(), 1.5, 1), 1);
    EXPECT_NE(input_get_generation(in.get()), generation); // differs from the stored phase, so redraw
  }
}

TEST_F(InputGL, AScanWarnsOnceAboutMissingNumbers)
{
  const fs::path dir = strip_directory("gap", 6, {2, 1, 0, 0, {{"N", Imf::UINT}}});
  fs::remove(dir / "003.exr");
  input_ptr in(input_new());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(input_set_input(in.get(), dir));
  for (int i = 0; i < 30; ++i)
    input_set_phase(in.get(), i * 0.2, 1);
  const std::string expected = "keyframe numbers in " + dir.string() + " skip 003.exr (between 002.exr and 004.exr)";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pelmora: warning: " + expected + "\n");
  EXPECT_EQ(input_get_scan_warning(in.get()), expected);
  EXPECT_EQ(input_get_count(in.get()), 5); // the strips there are used all the same

  write_strip(dir / "003.exr", {2, 1, 0, 0, {{"N", Imf::UINT}}}, 3);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(input_set_input(in.get(), dir));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(input_get_scan_warning(in.get()), "");
  EXPECT_EQ(input_get_scan_warning(nullptr), "");
  EXPECT_EQ(input_get_read_errors(nullptr), std::vector<std::string>{});
  EXPECT_EQ(input_get_failed_reads(nullptr), 0);
}

TEST_F(InputGL, FailedReadsNeverLeaveGarbageLayers)
{
  const int count = 24, L = 16;
  const fs::path dir = strip_directory("failed", count, {3, 2, 0, 0, {{"N", Imf::UINT}}});
  truncate_file(dir / "017.exr");
  input_ptr in(input_new());
  input_set_reverse(in.get(), false);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(input_set_input(in.get(), dir)); // indices 0 ... 15 are good
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  EXPECT_EQ(input_get_failed_reads(in.get()), 0);
  EXPECT_EQ(input_set_phase(in.get(), 2.5, 0), 1);
  EXPECT_EQ(input_get_width(in.get()), 0);
  EXPECT_EQ(input_get_phase(in.get()), 0); // kept
  EXPECT_EQ(input_set_phase(in.get(), 2.5, 0), 1); // fails again, but says so only once
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("pelmora: error: cannot read " + (dir / "017.exr").string() + ": ", 0), 0u) << err;
  EXPECT_EQ(input_get_failed_reads(in.get()), 2);
  ASSERT_EQ(input_get_read_errors(in.get()).size(), 1u);
  EXPECT_EQ("pelmora: error: " + input_get_read_errors(in.get())[0] + "\n", err);

  // Back where every keyframe is good: the first read after the failure
  // reallocates the textures, so the whole window is read again, not just
  // the one layer a backward step would load.
  long reads = input_get_reads(in.get());
  EXPECT_EQ(input_set_phase(in.get(), 0.5, 0), 0);
  EXPECT_EQ(input_get_reads(in.get()) - reads, L);
  EXPECT_EQ(input_get_width(in.get()), 3);
  EXPECT_EQ(tags_by_layer(3, 2), expected_tags(0, L, count, false));

  // The same after a failed read ahead.
  testing::internal::CaptureStderr();
  ASSERT_EQ(input_set_phase(in.get(), 1.0, 1), 0); // index 16 loaded, 17 read ahead
  reads = input_get_reads(in.get());
  const long failed = input_get_failed_reads(in.get());
  EXPECT_EQ(input_set_phase(in.get(), 0.5, 0), 0); // takes the failed read ahead
  EXPECT_EQ(input_get_reads(in.get()) - reads, L);
  EXPECT_EQ(input_get_failed_reads(in.get()), failed + 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // told before
  EXPECT_EQ(input_get_read_errors(in.get()).size(), 1u);
  EXPECT_EQ(tags_by_layer(3, 2), expected_tags(0, L, count, false));

  // A mixture of sizes: the odd one out is refused, nothing crashes.
  write_strip(dir / "005.exr", {4, 2, 0, 0, {{"N", Imf::UINT}}}, 5);
  // The new scan forgets what was told: the file that differs is named,
  // once, with both sizes.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(input_set_input(in.get(), dir));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "pelmora: error: cannot read " + (dir / "005.exr").string() +
                   ": it is 4x2 with channels N, but the keyframes read before it are 3x2 with channels N\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(input_set_phase(in.get(), 0.5, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(input_get_read_errors(in.get()),
            std::vector<std::string>{"cannot read " + (dir / "005.exr").string() +
                                     ": it is 4x2 with channels N, but the keyframes read before it are 3x2 with channels N"});
}

// Every strip of a window, the first included, decodes beside the others;
// a strip that fails still ends the read where it is in the window, named
// once, with the strips before it uploaded, whether it is the first (whose
// header shapes the textures), a later one cut short or one whose pixels
// are damaged, and whether the window is read at once or deferred to the
// first move.
TEST_F(InputGL, WindowReadsStopAtTheFirstStripThatFails)
{
  const int count = 24, L = 16;
  enum damage
  {
    cut_short,
    damaged_pixels,
  };
  struct
  {
    int bad;     // file number of the broken strip; Reverse is off, the window starts at 0
    damage how;
    bool defer;
  } cases[] = {
    {0, cut_short, false}, {0, damaged_pixels, false}, {1, damaged_pixels, false}, {9, cut_short, false},
    {15, damaged_pixels, false}, {0, damaged_pixels, true}, {6, cut_short, true}, {15, damaged_pixels, true},
  };
  for (const auto &c : cases)
  {
    const std::string what = "strip " + std::to_string(c.bad) + (c.how == cut_short ? " cut short" : " damaged") +
                             (c.defer ? ", deferred" : "");
    const fs::path dir = strip_directory("window_fails", count, {5, 3, 0, 0, {{"N", Imf::UINT}, {"T", Imf::FLOAT}}});
    char name[16];
    std::snprintf(name, sizeof name, "%03d.exr", c.bad);
    const fs::path bad = dir / name;
    if (c.how == cut_short)
      truncate_file(bad);
    else
    {
      // The last bytes are compressed pixels: the header still reads.
      std::fstream file(bad, std::ios::in | std::ios::out | std::ios::binary);
      const auto size = std::streamoff(fs::file_size(bad));
      for (std::streamoff at = size - 40; at < size; ++at)
      {
        file.seekp(at);
        file.put(char(0x5a));
      }
    }
    input_ptr in(input_new());
    input_set_reverse(in.get(), false);
    input_set_defer_window(in.get(), c.defer);
    testing::internal::CaptureStderr();
    const bool loaded = input_set_input(in.get(), dir);
    const int placed = input_set_phase(in.get(), 0.5, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // A deferred window reads only the first header when loaded.
    EXPECT_EQ(loaded, c.defer && !(c.bad == 0 && c.how == cut_short)) << what;
    EXPECT_EQ(placed, 1) << what;
    EXPECT_EQ(err.rfind("pelmora: error: cannot read " + bad.string() + ": ", 0), 0u) << what << "\n" << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << "\n" << err;
    EXPECT_EQ(input_get_width(in.get()), 0) << what;
    ASSERT_EQ(input_get_read_errors(in.get()).size(), 1u) << what;
    // What came before the broken strip is resident.
    if (c.bad > 0)
    {
      const std::vector<int> tags = tags_by_layer(5, 3);
      for (int k = 0; k < c.bad; ++k)
        EXPECT_EQ(tags[size_t(k)], k) << what << ", layer " << k;
    }

    // Mended, the window reads whole, as it does one strip after another.
    write_strip(bad, {5, 3, 0, 0, {{"N", Imf::UINT}, {"T", Imf::FLOAT}}}, c.bad);
    EXPECT_EQ(input_set_phase(in.get(), 0.5, 0), 0) << what;
    EXPECT_EQ(tags_by_layer(5, 3), expected_tags(0, L, count, false)) << what;
  }
}

// A deferred window reads one header when the strips are loaded, and the
// whole window, textures included, at the first move: the same window, to
// the texel, as one read at once.
TEST_F(InputGL, DeferredWindowIsTheWindowReadAtOnce)
{
  const int count = 40, L = 16;
  const fs::path dir = strip_directory("deferred", count, {9, 4, -2, 3, {{"N", Imf::UINT}, {"T", Imf::FLOAT}, {"R", Imf::HALF}}});
  std::vector<uint32_t> n[2];
  std::vector<float> t[2], r[2];
  for (const bool defer : {false, true})
  {
    input_ptr in(input_new());
    input_set_defer_window(in.get(), defer);
    const long reads = input_get_reads(in.get());
    ASSERT_TRUE(input_set_input(in.get(), dir));
    EXPECT_EQ(input_get_reads(in.get()) - reads, defer ? 1 : L);
    EXPECT_EQ(input_get_width(in.get()), 9);
    EXPECT_GT(input_get_vram_used(in.get()) + 1, 0);
    ASSERT_EQ(input_set_phase(in.get(), 17.25, 0), 0);
    EXPECT_EQ(size_on(TEXTURE_N0).layers, L);
    EXPECT_EQ(tags_by_layer(9, 4), expected_tags(17, L, count, true)) << defer;
    n[defer] = uints_on(TEXTURE_N0);
    t[defer] = floats_on(TEXTURE_T);
    r[defer] = floats_on(TEXTURE_R);
    // A step on from there reads one strip into the storage made at the move.
    const long before = input_get_reads(in.get());
    ASSERT_EQ(input_set_phase(in.get(), 18.0, 0), 0);
    EXPECT_EQ(input_get_reads(in.get()) - before, 1);
    EXPECT_EQ(tags_by_layer(9, 4), expected_tags(18, L, count, true)) << defer;
  }
  EXPECT_EQ(n[0], n[1]);
  EXPECT_EQ(t[0], t[1]);
  EXPECT_EQ(r[0], r[1]);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A recording's colouring samples some channels only: the others get one
// texel a layer, and the ones it samples hold, texel for texel, what the
// whole storage holds, as the window moves too. Sampling more afterwards
// makes their storage and reads the window into it again.
TEST_F(InputGL, OnlyTheSampledChannelsGetStorage)
{
  const int count = 30, L = 16;
  const fs::path dir = strip_directory("sampled", count, {7, 3, -1, 2, all_channels});
  const struct
  {
    const char *name;
    TEXTURE_UNIT unit;
  } units[] = {{"R", TEXTURE_R}, {"G", TEXTURE_G}, {"B", TEXTURE_B}, {"N", TEXTURE_N0},
               {"NF", TEXTURE_NF}, {"T", TEXTURE_T}, {"DEX", TEXTURE_DEX}, {"DEY", TEXTURE_DEY}};
  // What each unit holds, its size and its texels as 32-bit words.
  using held = std::vector<std::pair<texture_size, std::vector<uint32_t>>>;
  auto textures = [&] {
    held h;
    for (const auto &u : units)
    {
      std::vector<uint32_t> words = u.unit == TEXTURE_N0 ? uints_on(u.unit) : std::vector<uint32_t>();
      if (u.unit != TEXTURE_N0)
        for (float v : floats_on(u.unit))
        {
          uint32_t bits = 0;
          std::memcpy(&bits, &v, sizeof bits);
          words.push_back(bits);
        }
      h.push_back({size_on(u.unit), words});
    }
    return h;
  };
  const double phases[] = {2.5, 3.25, 9.0};
  std::vector<held> whole;
  {
    input_ptr in(input_new());
    input_set_defer_window(in.get(), true);
    ASSERT_TRUE(input_set_input(in.get(), dir));
    for (const double phase : phases)
    {
      ASSERT_EQ(input_set_phase(in.get(), phase, 1), 0);
      whole.push_back(textures());
    }
  }
  // The textures of a phase with the storage of `sampled` against the same
  // with the whole storage.
  auto compare = [&](std::size_t phase, const strings &sampled, const std::string &when) {
    const held h = textures();
    for (std::size_t i = 0; i < std::size(units); ++i)
    {
      SCOPED_TRACE(when + ": " + units[i].name);
      if (sampled.count(units[i].name))
        EXPECT_TRUE(h[i] == whole[phase][i]);
      else
        EXPECT_TRUE(h[i] == held::value_type(texture_size{1, 1, L}, std::vector<uint32_t>(std::size_t(L), 0)));
    }
  };

  input_ptr in(input_new());
  input_set_defer_window(in.get(), true);
  EXPECT_TRUE(input_set_sampled_channels(in.get(), strings{"N", "R"}));
  EXPECT_EQ(input_get_sampled_channels(in.get()), std::optional<strings>(strings{"N", "R"}));
  ASSERT_TRUE(input_set_input(in.get(), dir));
  for (std::size_t p = 0; p < std::size(phases); ++p)
  {
    ASSERT_EQ(input_set_phase(in.get(), phases[p], 1), 0);
    compare(p, {"N", "R"}, "at " + std::to_string(phases[p]));
  }
  const long reads = input_get_reads(in.get());
  EXPECT_TRUE(input_set_sampled_channels(in.get(), strings{"N", "T"}));
  ASSERT_EQ(input_set_phase(in.get(), phases[2], 0), 0);
  EXPECT_GE(input_get_reads(in.get()) - reads, L) << "the window is read again";
  compare(2, {"N", "T"}, "sampling T");
  EXPECT_TRUE(input_set_sampled_channels(in.get(), std::nullopt));
  ASSERT_EQ(input_set_phase(in.get(), phases[2], 0), 0);
  compare(2, {"R", "G", "B", "N", "NF", "T", "DEX", "DEY"}, "sampling all");
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(InputGL, BudgetDropsEveryChannelUnlessOverridden)
{
  Frame f;
  f.width = 256;
  f.height = 64;
  f.fhalf_channels = f.lhalf_channels = {"B", "G", "R"};
  f.fuint_channels = f.luint_channels = {"N"};
  f.ffloat_channels = f.lfloat_channels = {"DEX", "DEY", "NF", "T"};
  const size_t plane = 256 * 64;
  f.half_data.assign(3 * plane, half(1.0f));
  f.uint_data.assign(plane, 7);
  f.float_data.assign(4 * plane, 2.0f);
  // 256 x 64 x 16 x 26 bytes = 6.5 MiB, over a budget of 5.
  input_ptr in(input_new()); // creates the textures on their units
  strings want = all_names;
  ASSERT_TRUE(upload_frame(f, nullptr, want, 0, false, 5, 16));
  EXPECT_TRUE(want.empty());
  EXPECT_TRUE(f.luint_channels.empty() && f.lhalf_channels.empty() && f.lfloat_channels.empty());
  EXPECT_EQ(f.gpu_vram_mb_used, 0);
  EXPECT_EQ(size_on(TEXTURE_N0), (texture_size{1, 1, 16}));
  EXPECT_EQ(size_on(TEXTURE_R), (texture_size{1, 1, 16}));

  Frame g;
  g.width = 256;
  g.height = 64;
  g.fuint_channels = g.luint_channels = {"N"};
  g.fhalf_channels = g.lhalf_channels = {"B", "G", "R"};
  g.ffloat_channels = g.lfloat_channels = {"DEX", "DEY", "NF", "T"};
  g.half_data.assign(3 * plane, half(1.0f));
  g.uint_data.assign(plane, 7);
  g.float_data.assign(4 * plane, 2.0f);
  want = all_names;
  ASSERT_TRUE(upload_frame(g, nullptr, want, 17, true, 5, 16)); // Override
  EXPECT_EQ(want, all_names);
  EXPECT_EQ(g.gpu_vram_mb_used, 6);
  EXPECT_EQ(size_on(TEXTURE_N0), (texture_size{256, 64, 16}));
  EXPECT_EQ(uints_on(TEXTURE_N0)[plane * 1 + 5], 7u); // index 17 is layer 1

  // More layers than the GL offers is refused, not attempted.
  GLint max_layers = 0;
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &max_layers);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(upload_frame(g, nullptr, want, 0, false, 0, max_layers + 1));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("texture layers"), std::string::npos);
  // So is a strip wider than the largest texture.
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  Frame wide;
  wide.width = ptrdiff_t(max_size) + 1;
  wide.height = 1;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(upload_frame(wide, nullptr, want, 0, false, 0, 16));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("largest texture"), std::string::npos);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(InputGL, SettersReloadOnlyOnChange)
{
  const fs::path dir = strip_directory("setters", 20, {2, 1, 0, 0, {{"N", Imf::UINT}}});
  input_ptr in(input_new());
  EXPECT_EQ(input_get_wanted_channels(in.get()), all_names);
  EXPECT_EQ(input_get_layers(in.get()), 16);
  EXPECT_EQ(input_get_invert_radius(in.get()), 15);
  ASSERT_TRUE(input_set_input(in.get(), dir));

  long reads = input_get_reads(in.get());
  EXPECT_TRUE(input_set_reverse(in.get(), true)); // unchanged
  EXPECT_TRUE(input_set_vram_override(in.get(), false));
  EXPECT_TRUE(input_set_layers(in.get(), 16));
  EXPECT_TRUE(input_set_wanted_channels(in.get(), all_names));
  EXPECT_EQ(input_get_reads(in.get()), reads);

  long long generation = input_get_generation(in.get());
  EXPECT_TRUE(input_set_flip(in.get(), true));
  EXPECT_NE(input_get_generation(in.get()), generation);
  EXPECT_TRUE(input_get_flip(in.get()));
  generation = input_get_generation(in.get());
  EXPECT_TRUE(input_set_flip(in.get(), true));
  EXPECT_EQ(input_get_generation(in.get()), generation);
  EXPECT_TRUE(input_set_invert(in.get(), true));
  EXPECT_NE(input_get_generation(in.get()), generation);
  EXPECT_EQ(input_get_reads(in.get()), reads); // flip and invert only redraw

  EXPECT_TRUE(input_set_vram_override(in.get(), true));
  EXPECT_TRUE(input_get_vram_override(in.get()));
  EXPECT_EQ(input_get_reads(in.get()), reads + 16);

  EXPECT_TRUE(input_set_layers(in.get(), 25));
  EXPECT_EQ(size_on(TEXTURE_N0).layers, 25);
  EXPECT_EQ(input_get_reads(in.get()), reads + 16 + 20); // only 20 keyframes exist
  EXPECT_EQ(input_get_invert_radius(in.get()), 24);

  // No layers, or more than the GL offers, would record empty frames: the
  // setter refuses them with a message naming the range, and the window
  // stays resident as it was.
  const int max_layers = input_get_max_layers(in.get());
  EXPECT_GE(max_layers, 256);
  const long reads_before = input_get_reads(in.get());
  for (const int refused : {0, -3, max_layers + 1, INT_MAX, INT_MIN})
  {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(input_set_layers(in.get(), refused)) << refused;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pelmora: error: " + std::to_string(refused) + " layers refused: the layer count must be from 1 to " +
                     std::to_string(max_layers) + "\n");
    EXPECT_EQ(input_get_layers(in.get()), 25) << refused;
  }
  EXPECT_EQ(input_get_reads(in.get()), reads_before);
  EXPECT_EQ(input_get_width(in.get()), 2);
  EXPECT_TRUE(input_set_layers(in.get(), max_layers));
  EXPECT_EQ(size_on(TEXTURE_N0).layers, max_layers);
  EXPECT_TRUE(input_set_layers(in.get(), 16));
  EXPECT_EQ(input_set_phase(in.get(), 2, 0), 0);
  // A phase the window cannot be placed at is refused.
  for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300})
    EXPECT_EQ(input_set_phase(in.get(), bad, 1), 1);
  EXPECT_EQ(input_get_phase(in.get()), 2);
}

TEST_F(InputGL, FileChannelsAreThoseOfTheStagingFrame)
{
  input_ptr in(input_new());
  EXPECT_EQ(input_get_file_channels(in.get()), std::nullopt);
  EXPECT_EQ(input_get_file_channels(nullptr), std::nullopt);
  // Every pixel type, unknown names included; the wanted set plays no part.
  const fs::path dir = strip_directory("file_channels", 2, {7, 3, 0, 0, {{"NF", Imf::FLOAT}, {"N", Imf::UINT}, {"A", Imf::HALF}}});
  input_set_wanted_channels(in.get(), {"R"});
  ASSERT_TRUE(input_set_input(in.get(), dir));
  EXPECT_EQ(input_get_file_channels(in.get()), (strings{"A", "N", "NF"}));
  // No staging Frame after a failed read.
  truncate_file(dir / "001.exr");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(input_set_input(in.get(), dir));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(input_get_file_channels(in.get()), std::nullopt);
}

TEST_F(InputGL, StripsFromTheGeneratorLoadAsWritten)
{
  const fs::path dir = scratch_dir_of_process() / "pelmora_input_generated";
  fs::remove_all(dir);
  const run_result r = run_program({PELMORA_BINARY_DIR "/tools/pelmora-strips", "--output", dir.string(),
                                    "--keyframes", "20", "--width", "45", "--iterations", "500", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  input_ptr in(input_new());
  ASSERT_TRUE(input_set_input(in.get(), dir));
  EXPECT_EQ(input_get_count(in.get()), 20);
  EXPECT_EQ(input_get_width(in.get()), 45);
  EXPECT_EQ(input_get_height(in.get()), 5);
  EXPECT_EQ(input_set_phase(in.get(), 6.5, 1), 0);

  // Keyframe index 7 is file 12 (Reverse is on), in layer 7.
  Imf::InputFile file((dir / "00012.exr").string().c_str());
  std::vector<uint32_t> n(45 * 5);
  std::vector<float> dex(45 * 5);
  Imf::FrameBuffer frame;
  frame.insert("N", Imf::Slice(Imf::UINT, (char *)n.data(), 4, 4 * 45));
  frame.insert("DEX", Imf::Slice(Imf::FLOAT, (char *)dex.data(), 4, 4 * 45));
  file.setFrameBuffer(frame);
  file.readPixels(0, 4);
  const std::vector<uint32_t> n_texture = uints_on(TEXTURE_N0);
  const std::vector<float> dex_texture = floats_on(TEXTURE_DEX);
  for (size_t i = 0; i < n.size(); ++i)
  {
    ASSERT_EQ(n_texture[7 * n.size() + i], n[i]) << i;
    ASSERT_EQ(dex_texture[7 * n.size() + i], dex[i]) << i;
  }
  // A truncated copy of one strip: a message, no crash, and a good window
  // elsewhere still loads.
  truncate_file(dir / "00005.exr");
  // File 5 is keyframe index 14, inside the window at the stored phase 6.5.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(input_set_input(in.get(), dir));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("pelmora: error: cannot read ", 0), 0u) << err;
  EXPECT_NE(err.find("00005.exr"), std::string::npos) << err;
  EXPECT_EQ(input_get_width(in.get()), 0);
  EXPECT_EQ(input_set_phase(in.get(), 16.5, 0), 0); // indices 16 ... 19 are files 3 ... 0
  testing::internal::CaptureStderr();
  EXPECT_EQ(input_set_phase(in.get(), 1.0, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // said once, at the scan
  ASSERT_EQ(input_get_read_errors(in.get()).size(), 1u);
  EXPECT_NE(input_get_read_errors(in.get())[0].find("00005.exr"), std::string::npos);
}
