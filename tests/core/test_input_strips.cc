// The strip generator, run as a child process; its files are read back with
// OpenEXR and checked for form, numbering and geometry.

#include "run.h"
#include "scratch_dir.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const std::string strips_program = PELMORA_BINARY_DIR "/tools/pelmora-strips";

fs::path fresh_directory(const std::string &name)
{
  const fs::path dir = scratch_dir_of_process() / ("pelmora_strips_" + name);
  fs::remove_all(dir);
  return dir;
}

struct channel_data
{
  Imf::PixelType type;
  std::vector<uint32_t> uints;
  std::vector<float> floats; // FLOAT and HALF channels, as float
};

struct strip_file
{
  int width = 0, height = 0, min_x = 0, min_y = 0;
  std::map<std::string, channel_data> channels;
  float value(const std::string &name, int row, int column) const
  {
    return channels.at(name).floats.at(size_t(row) * width + column);
  }
  uint32_t n(int row, int column) const { return channels.at("N").uints.at(size_t(row) * width + column); }
};

strip_file read_strip(const fs::path &path)
{
  Imf::InputFile file(path.string().c_str());
  const Imath::Box2i dw = file.header().dataWindow();
  strip_file s;
  s.min_x = dw.min.x;
  s.min_y = dw.min.y;
  s.width = dw.max.x - dw.min.x + 1;
  s.height = dw.max.y - dw.min.y + 1;
  const size_t pixels = size_t(s.width) * s.height;
  Imf::FrameBuffer frame;
  std::map<std::string, std::vector<float>> as_float;
  for (auto c = file.header().channels().begin(); c != file.header().channels().end(); ++c)
  {
    channel_data &d = s.channels[c.name()];
    d.type = c.channel().type;
    if (d.type == Imf::UINT)
    {
      d.uints.resize(pixels);
      frame.insert(c.name(), Imf::Slice(Imf::UINT, (char *)d.uints.data(), 4, 4 * s.width));
    }
    else
    {
      // OpenEXR converts HALF to FLOAT when the slice asks for FLOAT.
      d.floats.resize(pixels);
      frame.insert(c.name(), Imf::Slice(Imf::FLOAT, (char *)d.floats.data(), 4, 4 * s.width));
    }
  }
  file.setFrameBuffer(frame);
  file.readPixels(dw.min.y, dw.max.y);
  return s;
}

std::vector<std::string> exr_names(const fs::path &dir)
{
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

TEST(Strips, HelpIsUsageOnStandardOutput)
{
  const run_result r = run_program({strips_program, "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: pelmora-strips"), std::string::npos);
  EXPECT_NE(r.out.find("--channels"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST(Strips, BadCommandLinesFailWithOneMessage)
{
  const std::string dir = fresh_directory("bad").string();
  const struct
  {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
    {{}, "no --output"},
    {{"--output", dir, "--channels", "N,X"}, "unknown channel \"X\""},
    {{"--output", dir, "--channels", ""}, "unknown channel \"\""},
    {{"--output", dir, "--width", "0"}, "--width needs a whole number"},
    {{"--output", dir, "--keyframes", "3x"}, "--keyframes needs a whole number"},
    {{"--output", dir, "--centre", "0.1"}, "--centre needs 2 values"},
    {{"--output", dir, "--centre", "nan", "0"}, "--centre needs a finite"},
    {{"--output", dir, "--radius", "-1"}, "--radius must be above 0"},
    {{"--output", dir, "--frobnicate"}, "unknown option"},
  };
  for (const auto &c : cases)
  {
    std::vector<std::string> argv{strips_program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result r = run_program(argv);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_EQ(r.err.rfind("pelmora-strips: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(fs::exists(fs::path(dir) / "00000.exr"));
}

TEST(Strips, WritesNumberedStripsWithTheChosenChannelTypes)
{
  const fs::path dir = fresh_directory("form");
  const run_result r = run_program({strips_program, "--output", dir.string(), "--keyframes", "3", "--width", "22",
                                    "--iterations", "300", "--channels", "N,NF,T,DEX,DEY,R,G,B", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(exr_names(dir), (std::vector<std::string>{"00000.exr", "00001.exr", "00002.exr"}));

  const strip_file s = read_strip(dir / "00001.exr");
  EXPECT_EQ(s.width, 22);
  EXPECT_EQ(s.height, 2); // 22 / 9 rounded
  EXPECT_EQ(s.min_x, 0);
  EXPECT_EQ(s.min_y, 0);
  const std::map<std::string, Imf::PixelType> expected{
    {"N", Imf::UINT}, {"NF", Imf::FLOAT}, {"T", Imf::FLOAT}, {"DEX", Imf::FLOAT},
    {"DEY", Imf::FLOAT}, {"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}};
  ASSERT_EQ(s.channels.size(), expected.size());
  for (const auto &[name, type] : expected)
    EXPECT_EQ(s.channels.at(name).type, type) << name;

  // Every value lies in its documented range.
  for (int row = 0; row < s.height; ++row)
    for (int column = 0; column < s.width; ++column)
    {
      const uint32_t n = s.n(row, column);
      EXPECT_NE(n, 0u); // every pixel was evaluated
      const float nf = s.value("NF", row, column), t = s.value("T", row, column);
      EXPECT_GE(nf, 0.0f);
      EXPECT_LE(nf, 1.0f);
      EXPECT_GE(t, 0.0f);
      EXPECT_LT(t, 1.0f);
      for (const char *c : {"R", "G", "B"})
      {
        EXPECT_GE(s.value(c, row, column), 0.0f);
        EXPECT_LE(s.value(c, row, column), 1.0f);
      }
    }

  // A narrower channel list writes only those channels.
  const fs::path few = fresh_directory("few");
  ASSERT_EQ(run_program({strips_program, "--output", few.string(), "--keyframes", "1", "--width", "1",
                         "--channels", "NF,N", "--quiet"})
              .status,
            0);
  const strip_file one = read_strip(few / "00000.exr");
  EXPECT_EQ(one.width, 1);
  EXPECT_EQ(one.height, 1); // never less than one row
  EXPECT_EQ(one.channels.size(), 2u);
  EXPECT_EQ(one.channels.count("N") + one.channels.count("NF"), 2u);
}

TEST(Strips, GeometryIsUnmirroredWithRowZeroOutsideAndFileZeroDeepest)
{
  // Around +i with radius 0.75: straight down (towards 0.44i) lies inside the
  // main cardioid, straight up (1.4i to 1.75i) escapes quickly. Columns run
  // clockwise from the positive real axis, so a quarter of the width is
  // "down" and three quarters "up".
  const fs::path dir = fresh_directory("geometry");
  const int width = 72;
  const run_result r = run_program({strips_program, "--output", dir.string(), "--centre", "0", "1", "--radius",
                                    "0.75", "--keyframes", "2", "--width", std::to_string(width),
                                    "--iterations", "1000", "--channels", "N,NF,DEX,DEY", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const strip_file shallow = read_strip(dir / "00001.exr"); // keyframe 0: radii 0.75 to 0.375
  const strip_file deep = read_strip(dir / "00000.exr");    // keyframe 1: radii 0.375 to 0.1875
  ASSERT_EQ(shallow.height, 8);

  const int down = width / 4, up = 3 * width / 4;
  for (int row = 0; row < shallow.height; ++row)
  {
    EXPECT_EQ(shallow.n(row, down), 0xFFFFFFFFu) << row;
    EXPECT_LT(shallow.n(row, up), 10u) << row;
    EXPECT_EQ(shallow.value("DEX", row, down), 0.0f);
  }
  // The smooth count grows towards the set: along "up", row 0 (outer edge)
  // is farthest from +i, and the deep file is nearer still.
  auto smooth = [](const strip_file &s, int row, int column) {
    return double(s.n(row, column)) + s.value("NF", row, column);
  };
  for (int row = 1; row < shallow.height; ++row)
    EXPECT_LT(smooth(shallow, row - 1, up), smooth(shallow, row, up)) << row;
  EXPECT_LT(smooth(shallow, shallow.height - 1, up), smooth(deep, 0, up));

  // Going up the distance estimate points away from the set, that is up
  // (positive imaginary part), and is measured in strip pixels: at radius
  // about 0.7 one pixel is 2 pi 0.7 / 72, so a distance of about 0.5 in the
  // plane is several pixels.
  EXPECT_GT(shallow.value("DEY", 0, up), 1.0f);
  EXPECT_LT(std::abs(shallow.value("DEX", 0, up)), shallow.value("DEY", 0, up));
}

TEST(Strips, WarnsWhenTheZoomOutrunsDoublePrecision)
{
  const fs::path shallow = fresh_directory("shallow"), deep = fresh_directory("deep");
  const run_result ok = run_program({strips_program, "--output", shallow.string(), "--keyframes", "30",
                                     "--width", "9", "--iterations", "50", "--quiet"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_TRUE(ok.err.empty()) << ok.err;
  const run_result r = run_program({strips_program, "--output", deep.string(), "--keyframes", "60", "--width",
                                    "9", "--iterations", "50", "--quiet"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("pelmora-strips: warning: keyframes from ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(exr_names(deep).size(), 60u); // written all the same
}

TEST(Strips, RefusesADirectoryWithStripsUnlessOverwriting)
{
  const fs::path dir = fresh_directory("again");
  const std::vector<std::string> argv{strips_program, "--output", dir.string(), "--keyframes", "1",
                                      "--width", "9", "--quiet"};
  ASSERT_EQ(run_program(argv).status, 0);
  const run_result again = run_program(argv);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already holds .exr files"), std::string::npos);
  std::vector<std::string> overwrite = argv;
  overwrite.push_back("--overwrite");
  EXPECT_EQ(run_program(overwrite).status, 0);
  EXPECT_EQ(exr_names(dir), std::vector<std::string>{"00000.exr"}); // no temporary left behind
}
