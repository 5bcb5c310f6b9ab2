#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "utility.h"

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

TEST(Utility, Strdup)
{
  char *copy = mystrdup("pelmora");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "pelmora");
  std::free(copy);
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
