// The version report and the source archive the program carries, through
// the real program run as a child process and the real 7z.
#include <gtest/gtest.h>

#include <fftw3.h>
#include <sndfile.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "resource.h"
#include "run.h"
#include "scratch_dir.h"
#include "session.h"

namespace fs = std::filesystem;

namespace
{

std::vector<std::string> lines(const std::string &text)
{
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

} // namespace

// The program as it reports itself with -v.
std::string program_version()
{
  const run_result r = run_program({ PELMORA_BINARY, "-v" }, { "DISPLAY=" });
  EXPECT_EQ(r.status, 0);
  return r.out;
}

TEST(VersionReport, TwelveLinesFromTheLinkedLibraries)
{
  // The interface's two lines come from the interface; here they are made up.
  const std::string report = pelmora_version("9.8.7 Made Up EGL", "1.23 WIP (v1.22-4-gabcdef0)");
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back(), '\n');
  const std::vector<std::string> got = lines(report);
  ASSERT_EQ(got.size(), 12u) << report;

  // Label, and the value where this process can ask the same library.
  const struct
  {
    const char *label;
    std::string value;
  } expected[] = {
    { "pelmora version ", "3.1" },
    { " version ", "" }, // the compiler; checked below
    { "zlib version ", zlibVersion() },
    { "ilmbase version ", "" },
    { "openexr version ", "" },
    { "glfw version ", "9.8.7 Made Up EGL" },
    { "epoxy version ", "" },
    { "imgui version ", "1.23 WIP (v1.22-4-gabcdef0)" },
    { "filebrowser version ", "3.1" },
    { "tomlplusplus version ", "1.0.0 (v" },
    { "sdl version ", "" },
    { "fftw version ", fftw_version },
  };
  for (size_t i = 0; i < 12; ++i)
  {
    const std::string &line = got[i];
    if (i == 1)
    {
      EXPECT_TRUE(line.rfind("g++ version ", 0) == 0 || line.rfind("clang++ version ", 0) == 0) << line;
      continue;
    }
    ASSERT_EQ(line.rfind(expected[i].label, 0), 0u) << "line " << i << ": " << line;
    const std::string value = line.substr(std::string(expected[i].label).size());
    EXPECT_FALSE(value.empty()) << line;
    if (!expected[i].value.empty())
    {
      EXPECT_EQ(value.rfind(expected[i].value, 0), 0u) << line;
    }
  }
  // The sound line names libsndfile in parentheses after SDL's version.
  EXPECT_NE(got[10].find(std::string(" (") + sf_version_string() + ")"), std::string::npos) << got[10];
  // The interface's lines stand as they were given.
  EXPECT_EQ(got[5], "glfw version 9.8.7 Made Up EGL");
  EXPECT_EQ(got[7], "imgui version 1.23 WIP (v1.22-4-gabcdef0)");
}

// -v prints the core's report with the interface's two lines in it.
TEST(VersionReport, OptionPrintsTheCoreLines)
{
  for (const char *option : { "-v", "-V", "--version" })
  {
    const run_result r = run_program({ PELMORA_BINARY, option }, { "DISPLAY=" });
    EXPECT_EQ(r.status, 0) << option;
    const std::vector<std::string> printed = lines(r.out);
    const std::vector<std::string> core = lines(pelmora_version("", ""));
    ASSERT_EQ(printed.size(), 12u) << r.out;
    ASSERT_EQ(r.out.back(), '\n');
    for (size_t i = 0; i < 12; ++i)
    {
      if (i == 5 || i == 7)
      {
        EXPECT_EQ(printed[i].rfind(core[i], 0), 0u) << option << ": " << printed[i];
        EXPECT_GT(printed[i].size(), core[i].size()) << option << ": " << printed[i];
      }
      else
      {
        EXPECT_EQ(printed[i], core[i]) << option;
      }
    }
  }
}

TEST(SourceArchive, WrittenOnceThenRefused)
{
  scratch s("source-twice");
  const fs::path archive = s.dir / pelmora_source_7z;

  const run_result first = run_program({ PELMORA_BINARY, "-S" }, { "DISPLAY=" }, s.dir.string());
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "wrote the source archive 'pelmora-3.1.7z'\n");
  ASSERT_TRUE(fs::exists(archive));
  const std::string bytes = read_file(archive);
  EXPECT_EQ(bytes, read_file(fs::path(PELMORA_BINARY_DIR) / "pelmora-3.1.7z"));
  const auto written_at = fs::last_write_time(archive);

  const run_result second = run_program({ PELMORA_BINARY, "--source" }, { "DISPLAY=" }, s.dir.string());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "pelmora: error: cannot write the source archive 'pelmora-3.1.7z': File exists\n");
  EXPECT_EQ(read_file(archive), bytes);
  EXPECT_EQ(fs::last_write_time(archive), written_at);
}

TEST(SourceArchive, UnwritableDirectoryFails)
{
  scratch s("source-missing-dir");
  const fs::path file = s.dir / "no-such-dir" / pelmora_source_7z;
  testing::internal::CaptureStderr();
  const std::string reason = pelmora_source(file);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reason, "No such file or directory");
  EXPECT_EQ(err, "pelmora: error: cannot write the source archive '" + file.string() + "': No such file or directory\n");
  EXPECT_FALSE(fs::exists(file));
}

TEST(SourceArchive, IncompleteWriteFailsAndLeavesNoPartialArchive)
{
  scratch s("source-too-big");
  // A file size limit of a few kilobytes makes the write of the archive
  // fail half-way, like a full disk; the signal for it is ignored so that
  // the write returns an error instead.
  const run_result r = run_program(
    { "/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" -S", PELMORA_BINARY }, { "DISPLAY=" },
    s.dir.string());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "pelmora: error: cannot write the source archive 'pelmora-3.1.7z': File too large\n");
  EXPECT_FALSE(fs::exists(s.dir / pelmora_source_7z));
}

// Unpacks the written archive and builds the program from it: the archive
// holds everything a build needs.
TEST(SourceArchive, TestsCleanAndUnpacksIntoATreeThatBuilds)
{
  scratch s("source-build");
  ASSERT_EQ(run_program({ PELMORA_BINARY, "-S" }, { "DISPLAY=" }, s.dir.string()).status, 0);

  const run_result test = run_program({ "7z", "t", pelmora_source_7z }, {}, s.dir.string());
  EXPECT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("Everything is Ok"), std::string::npos) << test.out;

  const run_result unpack = run_program({ "7z", "x", "-y", pelmora_source_7z }, {}, s.dir.string());
  ASSERT_EQ(unpack.status, 0) << unpack.out << unpack.err;
  const fs::path tree = s.dir / "pelmora-3.1";
  ASSERT_TRUE(fs::is_directory(tree));
  for (const char *f : { "CMakeLists.txt", "src/app/main.cc", "src/core/session.cc", "src/core/shaders/main_frag.glsl",
                         "tests/CMakeLists.txt", "cmake/piece_source_archive.cmake", "README.md" })
    EXPECT_TRUE(fs::exists(tree / f)) << f;
  // Nothing but the one top directory.
  int entries = 0;
  for (const auto &e : fs::directory_iterator(s.dir))
    entries += e.path().filename() != pelmora_source_7z;
  EXPECT_EQ(entries, 1);

  const fs::path build = s.dir / "build";
  const run_result configure = run_program(
    { "cmake", "-S", tree.string(), "-B", build.string(), "-DCMAKE_BUILD_TYPE=Release" }, {}, "", 300);
  ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
  const run_result compile =
    run_program({ "cmake", "--build", build.string(), "--target", "pelmora", "-j2" }, {}, "", 480);
  ASSERT_EQ(compile.status, 0) << compile.out.substr(compile.out.size() > 4000 ? compile.out.size() - 4000 : 0)
                               << compile.err;
  // The rebuilt program reports the same version.
  const run_result version = run_program({ (build / "pelmora").string(), "-v" }, { "DISPLAY=" });
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, program_version());
}

// What `cmake --install` puts where, from this build tree.
TEST(Install, ProgramToolDataAndDesktopEntry)
{
  scratch s("install");
  const fs::path prefix = s.dir / "prefix";
  const run_result r = run_program({ "cmake", "--install", PELMORA_BINARY_DIR, "--prefix", prefix.string() });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char *f : { "bin/pelmora", "bin/pelmora-strips", "lib/pelmora/pelmora-glsl-check",
                         "share/applications/pelmora.desktop", "share/man/man1/pelmora.1.gz",
                         "share/pelmora/presets/rgb-passthrough.glsl", "share/pelmora/examples/demo/demo.toml" })
    EXPECT_TRUE(fs::exists(prefix / f)) << f;
  for (const char *program : { "bin/pelmora", "bin/pelmora-strips" })
    EXPECT_NE(fs::status(prefix / program).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  // Every preset of the source tree, and no generated strips.
  for (const auto &e : fs::directory_iterator(fs::path(PELMORA_SOURCE_DIR) / "presets"))
    EXPECT_TRUE(fs::exists(prefix / "share/pelmora/presets" / e.path().filename())) << e.path();
  for (const auto &e : fs::recursive_directory_iterator(prefix / "share/pelmora"))
    EXPECT_NE(e.path().extension(), ".exr") << e.path();
  const std::string entry = read_file(prefix / "share/applications/pelmora.desktop");
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nExec=pelmora"), std::string::npos);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  // The installed program runs.
  const run_result version = run_program({ (prefix / "bin/pelmora").string(), "--version" }, { "DISPLAY=" });
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, program_version());
}
