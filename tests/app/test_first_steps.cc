// What a new user meets first, through the real program: sessions that
// would make a wrong picture, strips too coarse for the video, a colouring
// that does not compile, an image sequence into a missing folder, sizes past
// every H.264 level, a picture given as the soundtrack, a command line that
// lacks its session, a slow encoder probe, and -y and -n. Each case names
// the exact line it must print and its exit status.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "output.h"
#include "recording_fixture.h"
#include "resource.h"
#include "run.h"
#include "scratch_dir.h"
#include "session_template.h"

namespace fs = std::filesystem;

namespace
{

const std::string strips_tool = std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips";
const std::string presets = std::string(PELMORA_SOURCE_DIR) + "/presets";

// A session of known layout, so that the lines its messages name are
// known: [audio] path on line 3, [input] channels on line 13, [colour]
// colour on line 19.
struct session_text
{
  std::string audio = "type = 'silence'\nduration = 0.2";
  std::string channels = "['DEX', 'DEY', 'N', 'NF']";
  std::string colour = presets + "/lit-bands.glsl";
  int width = 64, height = 36;
  double fps = 25;
  std::string ffmpeg = "ffmpeg";
  std::string output = "out.mp4";
  bool overwrite = true;
};

std::string text_of(const session_text &s)
{
  return session_template_text(std::vector<session_change>{ { "audio.type", "" },
                                                            { "audio.duration", "" },
                                                            { "input.channels", s.channels },
                                                            { "colour.colour", toml_text(s.colour) },
                                                            { "timeline.1.Z", "0.5" },
                                                            { "output.ffmpeg", toml_text(s.ffmpeg) },
                                                            { "output.width", std::to_string(s.width) },
                                                            { "output.height", std::to_string(s.height) },
                                                            { "output.fps", toml_number(s.fps) },
                                                            { "output.output", toml_text(s.output) },
                                                            { "output.overwrite", s.overwrite ? "true" : "false" } } +
                               changes_of_lines("audio", s.audio));
}

// "*" stands for any text; nothing else is special.
bool matches(const std::string &pattern, const std::string &text)
{
  const size_t star = pattern.find('*');
  if (star == std::string::npos)
    return pattern == text;
  if (text.compare(0, star, pattern, 0, star) != 0)
    return false;
  const std::string rest = pattern.substr(star + 1);
  for (size_t at = star; at <= text.size(); ++at)
    if (matches(rest, text.substr(at)))
      return true;
  return false;
}

std::string replaced(std::string text, const std::string &what, const std::string &with)
{
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

class FirstSteps : public ::testing::Test
{
protected:
  static fs::path dir;
  static std::string setup_error;

  static void SetUpTestSuite()
  {
    dir = scratch_dir_make("pelmora-first-steps");
    setup_error = dir.empty() ? "no temporary directory" : make_zoom_and_tone(strips_tool, dir);
  }
  static void TearDownTestSuite() { scratch_dir_remove(dir); }
  void SetUp() override { ASSERT_EQ(setup_error, ""); }

  // {dir}, {bin} and {src} in a text made the scratch folder, the program
  // and the source tree's presets folder.
  static std::string placed(const std::string &text)
  {
    return replaced(replaced(replaced(text, "{dir}", dir.string()), "{bin}", PELMORA_BINARY), "{presets}", presets);
  }
};

fs::path FirstSteps::dir;
std::string FirstSteps::setup_error;

struct first_step
{
  const char *name;
  session_text session;            // written to {dir}/NAME.toml
  // Before the session file: none for "-G --record", "+" for no option,
  // "-" for no session file.
  std::vector<std::string> args;
  int status;
  std::vector<std::string> lines;  // each exactly one line of standard error ("*" for any text)
  std::vector<std::string> absent = {}; // texts no line may hold
  bool files_kept = false;         // no file appears in {dir}/none
};

} // namespace

TEST_F(FirstSteps, EachMistakeIsToldInItsOwnLine)
{
  write_file(dir / "bad.glsl", "vec3 colour(void)\n{\n  return vec3(lenght(vec2(1.0)));\n}\n");
  // A PNG's signature and then enough bytes for the MPEG decoder to give up
  // on them aloud, as a picture renamed .mp3 does.
  write_file(dir / "picture.mp3", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(70000, '\x11'));
  write_file(dir / "exists.mp4", "a movie from before");
  const fs::path slow = write_script(dir / "slow-ffmpeg", "if [ \"$1\" = -version ]; then\n  echo probe >> '" +
                                                            (dir / "probes").string() +
                                                            "'\n  sleep 2\n  echo 'ffmpeg version slow'\n  exit 0\n"
                                                            "fi\nexec ffmpeg \"$@\"\n");
  fs::remove(dir / "probes");
  fs::create_directories(dir / "seq");

  auto with = [](auto change)
  {
    session_text s;
    change(s);
    return s;
  };
  const first_step cases[] = {
    { "no channel the colouring reads", with([](session_text &s) { s.channels = "['n', 'XYZ']"; }), {}, 1,
      { "{dir}/unreadable.toml:13: [input] key channels: none of the channels that the colouring "
        "'{presets}/lit-bands.glsl' reads (DEX, DEY, N and NF) is loaded; the channels loaded: none",
        "load settings error" },
      { "recorded " } },
    { "getters of channels not loaded", with([](session_text &s) { s.channels = "['N']"; }), {}, 0,
      { "pelmora: warning: the colouring '{presets}/lit-bands.glsl' calls getters of channels that are not loaded "
        "and read 0: getN() reads NF, getDE() reads DEX and DEY",
        "recorded 5 frames in * s (* fps): {dir}/out.mp4" } },
    { "a palette's distance estimate not loaded",
      with([](session_text &s) {
        s.channels = "['N', 'NF']";
        s.colour = presets + "/frost.qwp";
      }),
      {}, 0,
      { "pelmora: warning: the colouring '{presets}/frost.qwp' calls getters of channels that are not loaded and "
        "read 0: QW_Colour() reads DEX and DEY" } },
    { "strips too coarse for the video",
      with([](session_text &s) {
        s.width = 640;
        s.height = 360;
      }),
      {}, 0,
      { "pelmora: warning: the strips are 288 texels wide, 0.125 of the strip width the 640x360 video needs, which "
        "looks blocky below 0.71: the video needs strips 2307 wide (pelmora-strips --width 2307)",
        "recorded 5 frames in * s (* fps): {dir}/out.mp4" } },
    { "a colouring that does not compile", with([](session_text &s) { s.colour = (dir / "bad.glsl").string(); }), {}, 1,
      { "{dir}/compile.toml:19: [colour] key colour: '{dir}/bad.glsl' does not compile:",
        "{dir}/bad.glsl:3:*: error: no function with name 'lenght'", "load settings error" },
      { "fragment info:", "0:3(" } },
    { "an image sequence into a missing folder", with([](session_text &s) { s.output = "none/zoom.ppm"; }), {}, 1,
      { "cannot write '{dir}/none/zoom00000000.ppm': cannot create a file in '{dir}/none': No such file or directory",
        "record error" },
      { "OUTPUT ERROR", "FFMPEG ERROR", "pass 1/1" }, true },
    { "an image sequence", with([](session_text &s) { s.output = "seq/zoom.ppm"; }), {}, 0,
      { "recorded 5 frames in * s (* fps): {dir}/seq/zoom%08d.ppm" }, { "zoom.ppm" } },
    // 18360 macroblocks 1000 times a second: past the rate of every level.
    { "a rate past every level",
      with([](session_text &s) {
        s.width = 2880;
        s.height = 1620;
        s.fps = 1000;
        s.audio = "type = 'silence'\nduration = 0.002";
      }),
      {}, 0, { "recorded 2 frames in * s (* fps): {dir}/out.mp4" }, { "level", "FFMPEG ERROR" } },
    { "a picture as the soundtrack",
      with([](session_text &s) { s.audio = "type = 'soundtrack'\npath = 'picture.mp3'"; }), {}, 1,
      { "{dir}/soundtrack.toml:3: [audio] key path: '{dir}/picture.mp3' is not a sound file: its format is none that "
        "libsndfile reads (WAV, FLAC, Ogg, MP3, ...)",
        "load settings error" },
      { "mpg123", "possibly a pipe", "MPEG" } },
    { "--record without a session", {}, { "-G", "--record", "-" }, 1,
      { "{bin}: error: --record needs a session file: {bin} --record session.toml" }, { "0 s long" } },
    { "no display and no --record", {}, { "+" }, 1,
      { "{bin}: error: no window could be opened (no display); --record renders a session without a display: "
        "{bin} --record {dir}/no-display.toml" } },
    { "an encoder slow to answer the probe", with([&](session_text &s) { s.ffmpeg = slow.string(); }), {}, 0,
      { "recorded 5 frames in * s (* fps): {dir}/out.mp4" }, { "did not answer" } },
    { "-n keeps an output the session would replace",
      with([](session_text &s) { s.output = "exists.mp4"; }), { "-G", "--record", "-n" }, 1,
      { "the output {dir}/exists.mp4 exists and overwrite is off", "record error" } },
    { "-y replaces an output the session would keep",
      with([](session_text &s) {
        s.output = "exists.mp4";
        s.overwrite = false;
      }),
      { "-G", "--record", "-y" }, 0, { "recorded 5 frames in * s (* fps): {dir}/exists.mp4" } },
  };
  const char *const names[] = { "unreadable", "missing",   "palette",  "coarse",  "compile",
                                "none-seq",   "seq",       "level",    "soundtrack", "no-session",
                                "no-display", "slow",      "keep",     "replace" };
  static_assert(std::size(names) == std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k)
  {
    const first_step &c = cases[k];
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(names[k]) + ".toml");
    write_file(file, text_of(c.session));
    std::vector<std::string> argv = { PELMORA_BINARY };
    const std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{ "-G", "--record" } : c.args;
    bool with_session = true;
    for (const std::string &a : args)
      if (a == "-")
        with_session = false;
      else if (a != "+")
        argv.push_back(a);
    if (with_session)
      argv.push_back(file.string());
    const run_result r =
      run_program(argv, { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }, dir.string(), 120);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> lines = lines_of(r.err);
    for (const std::string &expected : c.lines)
    {
      const std::string want = placed(expected);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return matches(want, l); }), 1)
        << "no line \"" << want << "\" in\n" << r.err;
    }
    for (const std::string &text : c.absent)
      EXPECT_EQ(r.err.find(placed(text)), std::string::npos) << "\"" << placed(text) << "\" in\n" << r.err;
    if (c.files_kept)
    {
      EXPECT_FALSE(fs::exists(dir / "none"));
    }
    // Until a second has passed and a frame is done, no rate is told.
    const auto first_progress =
      std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("pass ", 0) == 0; });
    if (first_progress != lines.end())
    {
      EXPECT_EQ(first_progress->find("fps"), std::string::npos) << *first_progress;
    }
  }
  // The slow encoder was asked once, though the session's load and the
  // recording both want it.
  EXPECT_EQ(read_file(dir / "probes"), "probe\n");
  EXPECT_NE(read_file(dir / "exists.mp4"), "a movie from before") << "-y replaced it";
}

// The companion tools say their version, and the strips tool's table of
// widths is the one pelmora's warning measures against.
TEST(CompanionTools, VersionsAndTheWidthTable)
{
  for (const char *tool : { "pelmora-farm", "tools/pelmora-strips" })
  {
    const std::string path = std::string(PELMORA_BINARY_DIR) + "/" + tool;
    const run_result r = run_program({ path, "--version" });
    EXPECT_EQ(r.status, 0) << tool << r.err;
    EXPECT_EQ(r.out, fs::path(tool).filename().string() + " version " PELMORA_VERSION_STRING "\n");
  }
  const run_result help = run_program({ strips_tool, "--help" });
  ASSERT_EQ(help.status, 0);
  int rows = 0;
  for (const std::string &line : lines_of(help.out))
  {
    int width = 0, height = 0, flat = 0, view360 = 0;
    if (std::sscanf(line.c_str(), " %dx%d %d %d", &width, &height, &flat, &view360) != 4)
      continue;
    ++rows;
    EXPECT_EQ(flat, output_estimate_antialiasing(width, height, 0, projection_rectangular2d).keyframe_width) << line;
    EXPECT_EQ(view360, output_estimate_antialiasing(width, height, 0, projection_equirectangular360).keyframe_width)
      << line;
  }
  EXPECT_GE(rows, 4) << help.out;
}
