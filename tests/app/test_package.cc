// The Debian package that `make package` builds, and an install that works
// on its own: the package's fields and lintian's verdict, its programs run
// from the package unpacked into a folder of their own, its manual pages,
// and the demo made from an install into a temporary prefix. Nothing here
// runs a program of the build tree where the installed one should run: the
// programs' search path holds only the system's folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "recording_fixture.h"
#include "run.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace
{

const std::string system_path = "PATH=/usr/bin:/bin";

// The package, built by CPack from this build tree into a folder of the
// test's own, so that a `make package` beside it never meets it.
fs::path build_package(const fs::path &dir, std::string &failure)
{
  const run_result r = run_program({ "cpack", "--config", PELMORA_BINARY_DIR "/CPackConfig.cmake", "-B", dir.string() },
                                   {}, PELMORA_BINARY_DIR, 600);
  const fs::path deb = dir / "pelmora_" PELMORA_VERSION_STRING "_amd64.deb";
  if (r.status != 0 || !fs::is_regular_file(deb))
    failure = "cpack failed (" + std::to_string(r.status) + "):\n" + r.out + r.err;
  return deb;
}

std::string field(const fs::path &deb, const char *name)
{
  const run_result r = run_program({ "dpkg-deb", "--field", deb.string(), name });
  return r.status == 0 && !r.out.empty() && r.out.back() == '\n' ? r.out.substr(0, r.out.size() - 1) : r.out;
}

// "a, b (>= 1), c" as its package names.
std::set<std::string> package_names(const std::string &list)
{
  std::set<std::string> names;
  size_t start = 0;
  while (start < list.size())
  {
    size_t end = list.find(',', start);
    if (end == std::string::npos)
      end = list.size();
    std::string item = list.substr(start, end - start);
    item.erase(0, item.find_first_not_of(' '));
    names.insert(item.substr(0, item.find_first_of(" (")));
    start = end + 1;
  }
  return names;
}

// Every file under a folder, relative to it, with its size.
std::set<std::string> listing(const fs::path &dir)
{
  std::set<std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    files.insert(fs::relative(e.path(), dir).string() +
                 (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "/"));
  return files;
}

} // namespace

// One package for all the tests of the unpacked files: building it is the
// slow part.
class Package : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    store = new scratch("package");
    deb = build_package(store->dir, failure);
    if (failure.empty())
    {
      const run_result r = run_program({ "dpkg-deb", "-x", deb.string(), (store->dir / "root").string() });
      if (r.status != 0)
        failure = "dpkg -x failed: " + r.err;
    }
  }
  static void TearDownTestSuite()
  {
    delete store;
    store = nullptr;
  }
  void SetUp() override { ASSERT_EQ(failure, ""); }

  static fs::path usr() { return store->dir / "root" / "usr"; }

  static scratch *store;
  static fs::path deb;
  static std::string failure;
};
scratch *Package::store = nullptr;
fs::path Package::deb;
std::string Package::failure;

TEST_F(Package, FieldsNameWhatPelmoraLinksAndRuns)
{
  EXPECT_EQ(deb.filename(), "pelmora_" PELMORA_VERSION_STRING "_amd64.deb");
  EXPECT_EQ(field(deb, "Package"), "pelmora");
  EXPECT_EQ(field(deb, "Version"), PELMORA_VERSION_STRING);
  EXPECT_EQ(field(deb, "Architecture"), "amd64");
  const std::set<std::string> depends = package_names(field(deb, "Depends"));
  // The programs pelmora runs and the GL drivers it opens at run time, then
  // a few of the libraries it links, found by dpkg-shlibdeps.
  for (const char *needed : { "ffmpeg", "libegl1", "libegl-mesa0", "libgl1-mesa-dri", "libc6", "libstdc++6",
                              "libglfw3", "libepoxy0", "libsdl2-2.0-0", "libsndfile1", "libfftw3-double3",
                              "libaubio5", "libtomlplusplus3", "libopenexr-3-1-30" })
    EXPECT_EQ(depends.count(needed), 1u) << needed << " missing from: " << field(deb, "Depends");
  // GNU parallel serves the farm on one machine only; Slurm needs none.
  // mkvpropedit tags a 360 .mkv or .webm, which is refused without it.
  EXPECT_EQ(depends.count("parallel"), 0u);
  EXPECT_EQ(depends.count("mkvtoolnix"), 0u);
  EXPECT_EQ(field(deb, "Recommends"), "parallel, mkvtoolnix");
  // Versioned where dpkg-shlibdeps knows the symbols used.
  EXPECT_NE(field(deb, "Depends").find("libc6 (>= "), std::string::npos);
}

TEST_F(Package, LintianFindsNoErrorOrWarning)
{
  const run_result r = run_program({ "lintian", "--fail-on", "error,warning", deb.string() }, {}, "", 600);
  std::string complaints;
  for (const std::string &line : lines_of(r.out))
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0)
      complaints += line + "\n";
  EXPECT_EQ(complaints, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(Package, HoldsTheProgramsTheirHelperAndTheirDataButNothingRendered)
{
  const fs::path data = usr() / "share/pelmora";
  for (const char *program : { "bin/pelmora", "bin/pelmora-farm", "bin/pelmora-strips", "lib/pelmora/pelmora-glsl-check",
                               "share/pelmora/slurm/pelmora-array.sbatch",
                               "share/pelmora/examples/demo/make-demo.sh" })
    EXPECT_NE(fs::status(usr() / program).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  for (const char *file : { "share/applications/pelmora.desktop", "share/icons/hicolor/scalable/apps/pelmora.svg",
                            "share/doc/pelmora/copyright", "share/doc/pelmora/changelog.gz" })
    EXPECT_TRUE(fs::is_regular_file(usr() / file)) << file;
  // The demo folder holds its sessions and the script that makes the
  // demo, and none of what a demo made here left beside them.
  std::set<std::string> demo;
  for (const auto &e : fs::directory_iterator(data / "examples/demo"))
    demo.insert(e.path().filename().string());
  EXPECT_EQ(demo, (std::set<std::string>{ "demo.toml", "make-demo.sh", "music.toml", "tracks.toml" }));
  for (const auto &e : fs::directory_iterator(PELMORA_SOURCE_DIR "/presets"))
    EXPECT_TRUE(fs::is_regular_file(data / "presets" / e.path().filename())) << e.path();
  for (const auto &e : fs::recursive_directory_iterator(usr()))
  {
    const std::string ext = e.path().extension().string();
    EXPECT_TRUE(ext != ".exr" && ext != ".mp4" && ext != ".flac" && ext != ".ppm") << e.path();
  }
  EXPECT_NE(read_file(usr() / "share/applications/pelmora.desktop").find("\nIcon=pelmora\n"), std::string::npos);
}

TEST_F(Package, UnpackedProgramsRunAndFindTheirOwnHelper)
{
  const run_result version = run_program({ (usr() / "bin/pelmora").string(), "--version" }, { system_path, "DISPLAY" });
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(lines_of(version.out).at(0), "pelmora version " PELMORA_VERSION_STRING);
  const run_result farm = run_program({ (usr() / "bin/pelmora-farm").string(), "--version" }, { system_path });
  EXPECT_EQ(farm.status, 0) << farm.err;
  EXPECT_EQ(farm.out, "pelmora-farm version " PELMORA_VERSION_STRING "\n");

  // A headless one-frame recording of a session that names an installed
  // preset, on strips made by the unpacked generator, and the same through
  // the unpacked farm.
  const scratch s("package");
  const run_result strips = run_program({ (usr() / "bin/pelmora-strips").string(), "--keyframes", "4", "--width", "72",
                                          "--iterations", "200", "--channels", "N,NF,DEX,DEY", "--quiet", "--output",
                                          (s.dir / "strips").string() },
                                        { system_path });
  ASSERT_EQ(strips.status, 0) << strips.err;
  write_file(s.dir / "one.toml", "[input]\ninput = 'strips'\n[colour]\ncolour = '" +
                                   (usr() / "share/pelmora/presets/lit-bands.glsl").string() +
                                   "'\n[audio]\nduration = 0.04\n[output]\noutput = 'one.mp4'\nwidth = 64\nheight = 36\n"
                                   "overwrite = true\n");
  const std::vector<std::string> env = { system_path, "DISPLAY", "SDL_AUDIODRIVER=dummy" };
  const std::vector<std::string> record = { (usr() / "bin/pelmora").string(), "-G", "--record", "one.toml" };
  const std::vector<std::string> farm_record = { (usr() / "bin/pelmora-farm").string(), "--segments", "1", "one.toml" };
  const run_result r = run_program(record, env, s.dir.string(), 300);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("compile guard"), std::string::npos) << r.err;
  EXPECT_EQ(probe_stream(s.dir / "one.mp4", "v:0", "width,height,nb_read_frames"),
            "width=64\nheight=36\nnb_read_frames=1\n");
  fs::remove(s.dir / "one.mp4");
  const run_result farmed = run_program(farm_record, env, s.dir.string(), 300);
  ASSERT_EQ(farmed.status, 0) << farmed.out << farmed.err;
  EXPECT_EQ(probe_stream(s.dir / "one.mp4", "v:0", "nb_read_frames"), "nb_read_frames=1\n");

  // The colouring is built first by the unpacked checker, not by one of
  // the build tree's, and the farm's segment runs the unpacked pelmora
  // (none is on the search path): a stand-in checker that refuses every
  // colouring as too large stops both.
  const fs::path checker = usr() / "lib/pelmora/pelmora-glsl-check";
  fs::remove(checker);
  write_script(checker, "exit 5\n");
  fs::remove_all(s.dir / "one.mp4.segments");
  const std::string refusal = "of memory a colouring may have";
  const run_result refused = run_program(record, env, s.dir.string(), 300);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(refusal), std::string::npos) << refused.err;
  const run_result farm_refused = run_program(farm_record, env, s.dir.string(), 300);
  EXPECT_NE(farm_refused.status, 0);
  EXPECT_NE((farm_refused.out + farm_refused.err).find(refusal), std::string::npos) << farm_refused.out << farm_refused.err;
}

TEST_F(Package, ManualPagesRender)
{
  struct
  {
    const char *page, *heading, *says;
  } pages[] = {
    // An option is a tag with its description right under it, and the
    // usage lines stay lines.
    { "man1/pelmora.1.gz", "PELMORA(1)", "\n       -r,--record\n              start recording" },
    { "man1/pelmora-farm.1.gz", "PELMORA-FARM(1)",
      "\n              pelmora-farm --soundtrack session.toml\n              pelmora-farm --join" },
    { "man1/pelmora-strips.1.gz", "PELMORA-STRIPS(1)", "--keyframes" },
    { "man5/pelmora-session.5.gz", "PELMORA-SESSION(5)", "[colour] samples" },
  };
  for (const auto &p : pages)
  {
    const fs::path file = usr() / "share/man" / p.page;
    const run_result r = run_program({ "man", "--warnings", "-l", file.string() }, { "MANWIDTH=80", "LC_ALL=C" });
    EXPECT_EQ(r.status, 0) << p.page << r.err;
    EXPECT_EQ(r.err, "") << p.page;
    EXPECT_EQ(r.out.rfind(p.heading, 0), 0u) << p.page << "\n" << r.out.substr(0, 200);
    EXPECT_NE(r.out.find("\nNAME\n"), std::string::npos) << p.page;
    EXPECT_NE(r.out.find(p.says), std::string::npos) << p.page;
  }
  // Every option the programs' --help gives is on their pages: the pages
  // are made from it.
  for (const char *program : { "pelmora", "pelmora-farm", "pelmora-strips" })
  {
    const run_result help = run_program({ (usr() / "bin" / program).string(), "--help" }, { system_path, "DISPLAY" });
    ASSERT_EQ(help.status, 0) << program;
    const run_result page = run_program({ "man", "-l", (usr() / "share/man/man1" / (std::string(program) + ".1.gz")).string() },
                                        { "MANWIDTH=80", "LC_ALL=C" });
    int options = 0;
    for (const std::string &line : lines_of(help.out))
    {
      const size_t start = line.find_first_not_of(' ');
      if (start == 0 || start == std::string::npos || line[start] != '-')
        continue;
      std::string names = line.substr(start, line.find(' ', start) - start);
      for (size_t comma; !names.empty(); names = comma == std::string::npos ? "" : names.substr(comma + 1))
      {
        comma = names.find(',');
        const std::string option = names.substr(0, comma);
        ++options;
        EXPECT_NE(page.out.find(option), std::string::npos) << program << ": " << option;
      }
    }
    EXPECT_GE(options, 10) << program;
  }
}

// The session format's page is made from a section of Markdown; these are
// the shapes the README's section uses.
TEST(ManualPage, MarkdownSectionBecomesTroff)
{
  const scratch s("package");
  write_file(s.dir / "in.md", "# Top\n\n## Other\nnot this\n\n## Files\nA `--flag` and a `C:\\path`, **bold**,\n"
                               ".hidden at a line start, [a link](#files) and [out](https://x.org/a-b).\n\n"
                               "- one item\n  that goes on\n- two\n\n```toml\n.dot = 'a-b'\n```\n\n"
                               "| table | key | default | what |\n|---|---|---|---|\n| `[in]` | `a` | `1` | the `a|b` |\n"
                               "| | `b` | | |\n\n### More\nlast\n\n## After\nnot this either\n");
  const std::vector<std::string> args = { PELMORA_MANUAL_PAGE, "--page", "x-files", "--section", "5", "--summary",
                                          "files of x", "--heading", "Files", "--version", "9.9", "--date",
                                          "May 2027", "--see-also", "x(1)", "--output", (s.dir / "x.5").string(),
                                          (s.dir / "in.md").string() };
  const run_result r = run_program(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(s.dir / "x.5"), ".TH X-FILES 5 \"May 2027\" \"pelmora 9.9\" \"File Formats\"\n"
                                      ".SH NAME\nx\\-files \\- files of x\n"
                                      ".SH DESCRIPTION\n"
                                      "A \\fB\\-\\-flag\\fR and a \\fBC:\\epath\\fR, \\fBbold\\fR,"
                                      " .hidden at a line start, a link and out <https://x.org/a-b>.\n"
                                      ".IP \\(bu 2\none item that goes on\n.IP \\(bu 2\ntwo\n"
                                      ".PP\n.RS 4\n.nf\n\\&.dot = 'a\\-b'\n.fi\n.RE\n"
                                      ".TP\n\\fB[in]\\fR \\fBa\\fR\nthe \\fBa|b\\fR\n.br\ndefault: \\fB1\\fR\n"
                                      ".TP\n\\fB[in]\\fR \\fBb\\fR\n"
                                      ".SS \"More\"\nlast\n"
                                      ".SH \"SEE ALSO\"\n\\fBx\\fR(1)\n");

  // A heading that is not there writes nothing.
  std::vector<std::string> missing = args;
  missing[8] = "Nothing";
  fs::remove(s.dir / "x.5");
  const run_result refused = run_program(missing);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "pelmora-manual-page: error: '" + (s.dir / "in.md").string() + "' has no section \"## Nothing\"\n");
  EXPECT_FALSE(fs::exists(s.dir / "x.5"));
  EXPECT_FALSE(fs::exists(s.dir / "x.5.partial"));
}

// The demo is made from an install, into a folder of the user's, and
// leaves the install as it was.
TEST(Install, DemoIsMadeFromATemporaryPrefix)
{
  const scratch s("package");
  const fs::path prefix = s.dir / "prefix";
  const run_result install = run_program({ "cmake", "--install", PELMORA_BINARY_DIR, "--prefix", prefix.string() });
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::set<std::string> installed = listing(prefix);
  const fs::path script = prefix / "share/pelmora/examples/demo/make-demo.sh";
  const std::vector<std::string> env = { system_path, "DISPLAY", "SDL_AUDIODRIVER=dummy" };

  const run_result r = run_program({ script.string(), "demo", "my-demo" }, env, s.dir.string(), 900);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path folder = s.dir / "my-demo";
  ASSERT_FALSE(lines_of(r.out).empty());
  EXPECT_EQ(lines_of(r.out).back(), "demo video: " + (folder / "pelmora-demo.mp4").string());
  EXPECT_EQ(probe_stream(folder / "pelmora-demo.mp4", "v:0", "width,height,nb_read_frames"),
            "width=640\nheight=360\nnb_read_frames=250\n");
  // The copy names a copy of its preset beside it, and renders again from
  // there alone.
  EXPECT_NE(read_file(folder / "demo.toml").find("\ncolour = 'lit-bands.glsl'\n"), std::string::npos);
  EXPECT_EQ(read_file(folder / "lit-bands.glsl"), read_file(PELMORA_SOURCE_DIR "/presets/lit-bands.glsl"));
  EXPECT_EQ(listing(prefix), installed);

  struct
  {
    std::vector<std::string> args;
    std::string says;
  } refusals[] = {
    { { "tour", "x" }, "make-demo: no demo session called 'tour' (demo, music or tracks)\n" },
    { { "demo", (folder / "demo.toml" / "inside").string() },
      "make-demo: cannot write into the folder '" + (folder / "demo.toml" / "inside").string() + "'\n" },
  };
  for (const auto &c : refusals)
  {
    std::vector<std::string> argv = { script.string() };
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result refused = run_program(argv, env, s.dir.string());
    EXPECT_EQ(refused.status, 1) << c.args[0];
    EXPECT_EQ(refused.err, c.says);
  }
}
