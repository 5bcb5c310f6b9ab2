#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "scratch_dir.h"
#include "utility.h"

namespace fs = std::filesystem;

TEST(Utility, PrefixAndSuffix)
{
  struct { const char *haystack, *needle; bool starts, ends; } cases[] = {
    { "keyframe.exr", "keyframe", true, false },
    { "keyframe.exr", ".exr", false, true },
    { "a.exr", "a.exr", true, true },
    { "exr", ".exr", false, false }, // needle longer than the haystack
    { "", "", true, true },
    { "x", "", true, true },
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(starts_with(c.haystack, c.needle), c.starts) << c.haystack << " " << c.needle;
    EXPECT_EQ(ends_with(c.haystack, c.needle), c.ends) << c.haystack << " " << c.needle;
  }
}

TEST(Utility, Sets)
{
  const std::set<std::string> a = { "R", "G", "B", "N" }, b = { "N", "NF", "R" };
  EXPECT_TRUE(contains(a, "N"));
  EXPECT_FALSE(contains(a, "NF"));
  EXPECT_EQ(intersection(a, b), (std::set<std::string>{ "N", "R" }));
  EXPECT_TRUE(intersection(a, {}).empty());
}

TEST(Utility, GetlineAcceptsEveryLineEnd)
{
  struct { const char *text; std::vector<std::string> lines; } cases[] = {
    { "a\nb\n", { "a", "b" } },
    { "a\r\nb\r\n", { "a", "b" } },
    { "a\rb\r", { "a", "b" } },
    { "a\r\n\r\nb", { "a", "", "b" } },   // empty line kept, last line without an end
    { "a\n\rb", { "a", "", "b" } },       // LF then CR is two line ends
    { "", {} },
    { "\n", { "" } },
  };
  for (const auto &c : cases)
  {
    std::istringstream stream(c.text);
    std::vector<std::string> lines;
    std::string line;
    while (getline(stream, line))
      lines.push_back(line);
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

// Files named by the user are read only when they are regular files of a
// bounded size: a pipe would block the read for ever, a device might never
// end, and a huge file would fill the memory.
TEST(Utility, OnlyRegularFilesOfBoundedSizeAreRead)
{
  const fs::path dir = scratch_dir_make("pelmora-utility");
  ASSERT_FALSE(dir.empty());
  write_file(dir / "text.glsl", "0123456789");
  write_file(dir / "long.glsl", std::string(11, 'x'));
  ASSERT_EQ(mkfifo((dir / "pipe.glsl").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.glsl");
  fs::create_symlink(dir / "text.glsl", dir / "link.glsl");
  fs::create_symlink(dir / "pipe.glsl", dir / "link-to-pipe.glsl");
  fs::create_symlink(dir / "nowhere.glsl", dir / "dangling.glsl");
  fs::create_symlink(dir / "loop-b.glsl", dir / "loop-a.glsl");
  fs::create_symlink(dir / "loop-a.glsl", dir / "loop-b.glsl");
  auto named = [&](const char *name) { return "'" + (dir / name).string() + "'"; };
  const struct
  {
    fs::path file;
    std::string problem; // "" for a file that is read
    const char *text;
  } cases[] = {
    { dir / "text.glsl", "", "0123456789" },
    { dir / "link.glsl", "", "0123456789" }, // links are followed
    { dir / "long.glsl", named("long.glsl") + " is larger than 10 bytes", "" },
    { dir / "pipe.glsl", named("pipe.glsl") + " is not a regular file", "" },
    { dir / "link-to-pipe.glsl", named("link-to-pipe.glsl") + " is not a regular file", "" },
    { "/dev/zero", "'/dev/zero' is not a regular file", "" },
    // The session's refusals word these causes the same way.
    { dir / "folder.glsl", named("folder.glsl") + " is a folder, not a file", "" },
    { dir / "missing.glsl", "no file " + named("missing.glsl"), "" },
    { dir / "dangling.glsl", "no file " + named("dangling.glsl"), "" },
    { dir / "loop-a.glsl", named("loop-a.glsl") + " is a loop of symbolic links", "" },
  };
  for (const auto &c : cases)
  {
    std::string text = "old", error;
    const bool read = read_regular_file(c.file, 10, text, error);
    EXPECT_EQ(read, c.problem.empty()) << c.file;
    EXPECT_EQ(error, c.problem) << c.file;
    EXPECT_EQ(text, c.text) << c.file;
    // Only a size is not known before reading.
    if (c.problem.find(" is larger than 10 bytes") == std::string::npos)
    {
      EXPECT_EQ(regular_file_problem(c.file), c.problem) << c.file;
    }
  }
  EXPECT_EQ(regular_file_problem(""), "no file named");
  // A file whose recorded size is 0 is read to its end, and the limit
  // holds for it too.
  std::string text, error;
  EXPECT_TRUE(read_regular_file("/proc/self/status", text_file_limit, text, error)) << error;
  EXPECT_NE(text.find("Name:"), std::string::npos);
  EXPECT_FALSE(read_regular_file("/proc/self/status", 16, text, error));
  EXPECT_EQ(error, "'/proc/self/status' is larger than 16 bytes");
  EXPECT_EQ(text_file_limit, std::size_t(16) << 20);
  scratch_dir_remove(dir);
}
