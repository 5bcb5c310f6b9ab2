// Broken and hostile sessions through the real program: sizes the GL cannot
// draw, strips whose headers claim huge images, files that are pipes or
// devices, an encoder program named by a session, and extreme numbers. Each
// run must end by itself with its exit status and a line that says what was
// refused, and leave every file that was there before as it was.

#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <toml++/toml.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gl_context.h"
#include "keyframe_strips.h"
#include "recording_fixture.h"
#include "run.h"
#include "made_once_suite.h"
#include "scratch_dir.h"
#include "session_template.h"

namespace fs = std::filesystem;

namespace
{

const std::string strips_tool = std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips";
const std::string old_movie_bytes = "a movie made before, which no refused recording may touch";

using edit = std::function<void(toml::table &)>;

toml::table &table(toml::table &doc, const char *name) { return *doc[name].as_table(); }

// What a directory holds: each entry's kind and, for a regular file, its
// bytes.
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir))
  {
    const fs::file_status st = e.symlink_status();
    std::string what = std::to_string(int(st.type()));
    if (fs::is_regular_file(st))
      what += ":" + read_file(e.path());
    entries[fs::relative(e.path(), dir).string()] = what;
  }
  return entries;
}

// One zoom and one soundtrack for the suite, a movie made "before", and a
// session that would record them; each case edits a copy of the session.
class Hostile : public zoom_and_tone_suite<Hostile>
{
protected:
  void SetUp() override
  {
    ASSERT_EQ(setup_error, "");
    write_file(dir / "old.mp4", old_movie_bytes);
  }

  static toml::table base_session()
  {
    return toml::parse(session_template_text(
      { { "input.input", toml_text(dir / "strips") }, { "output.output", toml_text(dir / "old.mp4") } }));
  }

  // The session with one change, in the suite's directory.
  static fs::path session(const std::string &name, const edit &change)
  {
    toml::table doc = base_session();
    if (change)
      change(doc);
    std::ostringstream text;
    text << doc << "\n";
    const fs::path file = dir / (name + ".toml");
    write_file(file, text.str());
    return file;
  }

  // Unattended, with no display; a run that blocks is ended after a minute
  // and fails.
  static run_result record(const fs::path &file, bool windowed = false)
  {
    if (windowed)
      return run_program({ PELMORA_BINARY, "--record", file.string() }, { "SDL_AUDIODRIVER=dummy" }, dir.string(), 60);
    return run_program({ PELMORA_BINARY, "-G", "--record", file.string() },
                       { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }, dir.string(), 60);
  }

  // Runs a refused session: exit status 1, every expected line on standard
  // error, and nothing in the directory changed but the session file.
  static void expect_refused(const std::string &name, const fs::path &file, const std::vector<std::string> &lines,
                             bool windowed = false)
  {
    const auto before = snapshot(dir);
    const run_result r = record(file, windowed);
    EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
    for (const std::string &line : lines)
      EXPECT_NE(r.err.find(line), std::string::npos) << name << ": no \"" << line << "\" in\n" << r.err;
    EXPECT_EQ(snapshot(dir), before) << name;
    EXPECT_EQ(read_file(dir / "old.mp4"), old_movie_bytes) << name;
  }

  static int gl_limit(GLenum which)
  {
    gl_context ctx;
    if (!gl_context_create(ctx))
      return 0;
    GLint value = 0;
    glGetIntegerv(which, &value);
    gl_context_destroy(ctx);
    return value;
  }
};


const char load_error[] = "load settings error\n";

} // namespace

// Sizes the GL cannot draw ended the program inside the driver; they are
// refused when the session is read, with the GL's limit.
TEST_F(Hostile, OutputSizesBeyondTheGLAreRefusedWithTheLimit)
{
  const std::string limit = std::to_string(gl_limit(GL_MAX_TEXTURE_SIZE));
  ASSERT_NE(limit, "0");
  auto size = [](const char *key, int64_t value) {
    return [=](toml::table &d) { table(d, "output").insert_or_assign(key, value); };
  };
  const struct
  {
    const char *name;
    edit change;
    std::string line;
    bool windowed;
  } cases[] = {
    { "width-2-28", size("width", int64_t(1) << 28), "width 268435456 refused: this GL draws at most " + limit, false },
    { "height-2-28", size("height", int64_t(1) << 28), "height 268435456 refused: this GL draws at most " + limit, false },
    { "width-2-28-window", size("width", int64_t(1) << 28), "width 268435456 refused: this GL draws at most " + limit, true },
    { "one-past", size("width", std::stoll(limit) + 1),
      "width " + std::to_string(std::stoll(limit) + 1) + " refused: this GL draws at most " + limit + " pixels a side\n",
      false },
  };
  for (const auto &c : cases)
    expect_refused(c.name, session(c.name, c.change), { "pelmora: error: " + c.line, load_error }, c.windowed);
}

// A strip of a few kilobytes whose header claims gigabytes is refused by
// name before anything is allocated for it: the program's peak memory
// stays far below what the header claims.
TEST_F(Hostile, StripsClaimingHugeImagesAreRefusedByName)
{
  const fs::path claims = dir / "claims";
  fs::create_directories(claims / "eight-thousand");
  fs::create_directories(claims / "thirty-thousand");
  // 8000 x 8000 x 26 bytes: 1.7 GB a frame, in 64 KB.
  write_strip_claiming(claims / "eight-thousand" / "000.exr", 8000, 8000, all_channels);
  // 30000 x 30000 of one channel: 3.6 GB, wider than any texture.
  write_strip_claiming(claims / "thirty-thousand" / "000.exr", 30000, 30000, { { "N", Imf::UINT } });
  ASSERT_LT(fs::file_size(claims / "eight-thousand" / "000.exr"), 70000u);
  const std::string file_8000 = (claims / "eight-thousand" / "000.exr").string();
  const std::string file_30000 = (claims / "thirty-thousand" / "000.exr").string();
  const struct
  {
    const char *name;
    std::string strips;
    bool vram_override;
    std::string line;
  } cases[] = {
    // Refused for its textures where the machine has less memory than 16
    // layers of it would take, else for its missing pixels.
    { "eight-thousand", (claims / "eight-thousand").string(), false, "pelmora: error: cannot read " + file_8000 + ": " },
    // Override lifts the video-memory budget, not the checks of the file.
    { "eight-thousand-override", (claims / "eight-thousand").string(), true,
      "pelmora: error: cannot read " + file_8000 + ": the file is incomplete, some of its pixels are missing\n" },
    { "thirty-thousand", (claims / "thirty-thousand").string(), false,
      "pelmora: error: cannot read " + file_30000 + ": strip of 30000x30000 is larger than the largest texture this GL offers (" +
        std::to_string(gl_limit(GL_MAX_TEXTURE_SIZE)) + ")\n" },
  };
  for (const auto &c : cases)
  {
    const fs::path file = session(c.name, [&](toml::table &d) {
      table(d, "input").insert_or_assign("input", c.strips);
      table(d, "input").insert_or_assign("vram_override", c.vram_override);
    });
    expect_refused(c.name, file, { c.line, load_error });
  }
  // The largest child this test has waited for; the keyframes and the
  // soundtrack were made by small tools.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 1024L * 1024) << "KiB at the peak, against the 1.7 GB a strip claimed";
}

// Files that are no files: a pipe blocked the load for ever and /dev/zero
// grew without end. Each is refused at once with its name; a colouring
// larger than 16 MiB is refused too.
TEST_F(Hostile, PipesAndDevicesNeverBlockALoad)
{
  const fs::path odd = dir / "odd";
  fs::create_directories(odd / "piped-strips");
  ASSERT_EQ(mkfifo((odd / "colour.glsl").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((odd / "palette.qwp").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((odd / "music.wav").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((odd / "piped-strips" / "000.exr").c_str(), 0600), 0);
  write_file(odd / "huge.glsl", "vec3 colour(void) { return vec3(1.0); }\n//" + std::string(16 << 20, 'x') + "\n");
  auto colour = [](const fs::path &file) {
    return [=](toml::table &d) { table(d, "colour").insert_or_assign("colour", file.string()); };
  };
  const std::string q = "'";
  const struct
  {
    const char *name;
    edit change;
    std::string line;
  } cases[] = {
    { "colour-pipe", colour(odd / "colour.glsl"),
      "[colour] key colour: '" + (odd / "colour.glsl").string() + "' is not a regular file\n" },
    { "palette-pipe", colour(odd / "palette.qwp"),
      "[colour] key colour: '" + (odd / "palette.qwp").string() + "' is not a regular file\n" },
    { "colour-zero", colour("/dev/zero"), "[colour] key colour: '/dev/zero' is not a regular file\n" },
    { "colour-huge", colour(odd / "huge.glsl"),
      "[colour] key colour: '" + (odd / "huge.glsl").string() + "' is larger than 16 MiB\n" },
    { "soundtrack-pipe",
      [&](toml::table &d) {
        table(d, "audio").insert_or_assign("type", "soundtrack");
        table(d, "audio").insert_or_assign("path", (odd / "music.wav").string());
      },
      "[audio] key path: '" + (odd / "music.wav").string() + "' is not a regular file\n" },
    { "strip-pipe", [&](toml::table &d) { table(d, "input").insert_or_assign("input", (odd / "piped-strips").string()); },
      "pelmora: error: cannot read " + (odd / "piped-strips" / "000.exr").string() + ": it is not a regular file\n" },
  };
  for (const auto &c : cases)
    expect_refused(c.name, session(c.name, c.change), { c.line, load_error });
  // The session file itself.
  expect_refused("session-pipe", odd / "music.wav", { (odd / "music.wav").string() + ": parse error: not a regular file\n" });
}

// Opening a session ran the program its ffmpeg key names, for the version
// probe. Opened to work on, the session now runs nothing; recorded
// unattended at the user's request, its encoder runs as asked.
TEST_F(Hostile, SessionEncoderRunsOnlyForARecordingAskedFor)
{
  const fs::path runs = dir / "encoder-runs";
  fs::remove(runs);
  const fs::path program =
    write_fake_encoder(dir / "their-ffmpeg", "echo run >> '" + runs.string() + "'\ncat >/dev/null\n" + fake_encoder_movie);
  const fs::path noting =
    write_script(dir / "noting-ffmpeg", "echo run >> '" + runs.string() + "'\nexec '" + program.string() + "' \"$@\"\n");
  const fs::path file =
    session("their-session", [&](toml::table &d) { table(d, "output").insert_or_assign("ffmpeg", noting.string()); });

  // Interactive: the window is up with the session loaded, and closes on
  // SIGTERM as by its close button.
  running_program p = spawn_program({ PELMORA_BINARY, file.string() }, { "SDL_AUDIODRIVER=dummy" }, dir.string());
  ASSERT_GT(p.pid, 0);
  usleep(3000000);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_program(p, 30), 0) << p.err;
  EXPECT_FALSE(fs::exists(runs)) << "the session's program ran:\n" << read_file(runs);
  EXPECT_EQ(read_file(dir / "old.mp4"), old_movie_bytes);

  // Unattended: probed, then recording through it.
  const run_result r = record(file);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(runs), "run\nrun\nrun\n") << "the probe, then the recording (the wrapper and the encoder)";
}

// Extreme numbers overflowed counts and conversions, or recorded an empty
// video with exit status 0; each is refused with its reason now.
TEST_F(Hostile, ExtremeValuesAreRefusedWithTheirReason)
{
  const int max_layers = gl_limit(GL_MAX_ARRAY_TEXTURE_LAYERS);
  ASSERT_GT(max_layers, 0);
  const std::string range = " layers refused: the layer count must be from 1 to " + std::to_string(max_layers) + "\n";
  auto layers = [](int64_t n) { return [=](toml::table &d) { table(d, "input").insert_or_assign("layers", n); }; };
  const struct
  {
    const char *name;
    edit change;
    std::vector<std::string> lines;
  } cases[] = {
    { "duration-inf", [](toml::table &d) { table(d, "audio").insert_or_assign("duration", HUGE_VAL); },
      { "[audio] key duration: inf was refused: a silence lasts a finite number of seconds, 0 or more\n", load_error } },
    { "fps-1e308", [](toml::table &d) { table(d, "output").insert_or_assign("fps", 1e308); },
      { "[output] key fps: 1e+308 was refused: the frame rate must be above 0 and at most 1000\n", load_error } },
    { "layers-0", layers(0), { "pelmora: error: 0" + range, load_error } },
    { "layers-minus-1", layers(-1), { "pelmora: error: -1" + range, load_error } },
    { "layers-past-the-gl", layers(max_layers + 1),
      { "pelmora: error: " + std::to_string(max_layers + 1) + range, load_error } },
    { "layers-2-31", layers(INT32_MAX), { "pelmora: error: 2147483647" + range, load_error } },
    { "layers-minus-2-31", layers(INT32_MIN), { "pelmora: error: -2147483648" + range, load_error } },
    { "depth-2-31",
      [](toml::table &d) { (*d["timeline"]["timeline"].as_array()->back().as_table()).insert_or_assign("Z", 2147483648.0); },
      { "[timeline] waypoint 2, key Z: 2147483648.0 is deeper than the 1073741824 keyframes a depth may lie from 0\n",
        load_error } },
    // Loads, but has more frames than a recording can count.
    { "duration-1e300", [](toml::table &d) { table(d, "audio").insert_or_assign("duration", 1e300); },
      { " frames a second are more frames than a recording can count\nrecord error\n" } },
  };
  for (const auto &c : cases)
    expect_refused(c.name, session(c.name, c.change), c.lines);
  expect_refused("layers-0-window", session("layers-0-window", layers(0)), { "pelmora: error: 0" + range, load_error },
                 true);
}

// Infinite and undefined numbers passed silently and showed as "infx" and
// "nandB" in the windows, or failed only when recording; the setters
// refuse them now, and so the load names each. So does a sample count that
// would make one frame take hours.
TEST_F(Hostile, NumbersNoSetterCanUseAreRefusedByName)
{
  auto set = [](const char *part, const char *key, double value) {
    return [=](toml::table &d) { table(d, part).insert_or_assign(key, value); };
  };
  auto samples = [](int64_t n) { return [=](toml::table &d) { table(d, "colour").insert_or_assign("samples", n); }; };
  const double inf = HUGE_VAL, nan = std::nan("");
  const std::string finite = " was refused: it must be a finite number\n";
  const struct
  {
    const char *name;
    edit change;
    std::vector<std::string> lines;
  } cases[] = {
    { "speed-inf", set("audio", "speed", inf), { "[audio] key speed: inf" + finite, load_error } },
    { "speed-nan", set("audio", "speed", nan), { "[audio] key speed: nan" + finite, load_error } },
    { "volume-nan", set("audio", "volume", nan), { "[audio] key volume: nan" + finite, load_error } },
    { "volume-minus-inf", set("audio", "volume", -inf), { "[audio] key volume: -inf" + finite, load_error } },
    { "time-inf", set("audio", "time", inf), { "[audio] key time: inf" + finite, load_error } },
    { "angle-inf", set("colour", "angle", inf), { "[colour] key angle: inf" + finite, load_error } },
    { "axis-nan",
      [=](toml::table &d) { table(d, "colour").insert_or_assign("axis", toml::array{ 1.0, nan, 0.0 }); },
      { "[colour] key axis: an axis of 1, nan, 0 was refused: its components must be finite numbers\n", load_error } },
    { "audio-kbps-inf", set("output", "audio_kbps", inf),
      { "[output] key audio_kbps: inf was refused: it is -1 or 0 (the soundtrack copied as it is) or a bitrate above 0 "
        "kb/s\n",
        load_error } },
    { "samples-2-31", samples(INT32_MAX),
      { "[colour] key samples: 2147483647 was refused: a pixel takes from 1 to 1024 samples\n", load_error } },
  };
  for (const auto &c : cases)
    expect_refused(c.name, session(c.name, c.change), c.lines);
}

// A header of 40 000 dotted keys, 80 KB, ran the TOML parser out of stack
// and the program died of SIGSEGV. Texts deeper than a session goes are
// refused before they are parsed, with the line; sessions of the usual
// depth and a key of 100 parts still load as before.
TEST_F(Hostile, DeepSessionTextsAreRefusedBeforeParsing)
{
  std::string dotted = "a";
  for (int k = 1; k < 40000; ++k)
    dotted += ".a";
  std::string nested_open(5000, '['), nested_close(5000, ']');
  std::string fine = "a";
  for (int k = 1; k < 99; ++k)
    fine += ".\"q.uoted\"";
  std::ostringstream base;
  base << base_session() << "\n";
  const struct
  {
    const char *name;
    std::string text;
    std::string line;
  } cases[] = {
    { "dotted-header", base.str() + "[" + dotted + "]\nx = 1\n",
      ": parse error: a dotted key of more than 100 parts, deeper than a session goes\n" },
    { "dotted-key", "# a comment with [[[[ brackets\n" + base.str() + "y = 2\n" + dotted + " = 1\n",
      ": parse error: a dotted key of more than 100 parts, deeper than a session goes\n" },
    { "nested-arrays", "x = " + nested_open + nested_close + "\n" + base.str(),
      ".toml:1: parse error: arrays and tables nested more than 100 deep, deeper than a session goes\n" },
  };
  for (const auto &c : cases)
  {
    const fs::path file = dir / (std::string(c.name) + ".toml");
    write_file(file, c.text);
    ASSERT_GT(fs::file_size(file), 10000u) << c.name;
    expect_refused(c.name, file, { c.line, load_error });
  }
  // The line is the header's own, past the session's lines.
  write_file(dir / "line.toml", base.str() + "[" + dotted + "]\n");
  const run_result at = record(dir / "line.toml");
  const std::string text = base.str();
  const int header_line = int(std::count(text.begin(), text.end(), '\n')) + 1;
  EXPECT_NE(at.err.find("line.toml:" + std::to_string(header_line) + ": parse error"), std::string::npos) << at.err;

  // Quoted parts with dots in them, strings with brackets, and a key of 99
  // parts are within the limit: the session records, the extra table only
  // warned about.
  write_file(dir / "within.toml", base.str() + "[" + fine + "]\nx = \"[[[[{{{{ .a.a.a \"\n");
  const run_result r = record(dir / "within.toml");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("unknown table [a], ignored"), std::string::npos) << r.err;
}

namespace
{

// Whether a process is still at work: a zombie has ended.
bool running(int pid)
{
  if (pid <= 0)
    return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

int read_number(const fs::path &file) { return std::atoi(read_file(file).c_str()); }

// The folder's entries by name.
std::vector<std::string> names_in(const fs::path &folder)
{
  std::vector<std::string> names;
  for (const fs::directory_entry &e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

// A recording that failed on a keyframe it could not read still let the
// encoder's movie replace the output, so the old movie became a partial
// one. A failed recording now never replaces the output, and leaves
// nothing beside it; the encoder and every program it started have ended
// when the program exits, also after a recording that went well.
TEST_F(Hostile, FailedRecordingNeverReplacesTheOutput)
{
  // 24 narrow strips, the third one swapped for a strip of half the size
  // or cut short. The zoom reaches it only a second into the recording.
  auto strips = [&](const fs::path &folder, int width) {
    const run_result made = run_program({ strips_tool, "--output", folder.string(), "--keyframes", "24", "--width",
                                          std::to_string(width), "--iterations", "300", "--quiet" });
    EXPECT_EQ(made.status, 0) << made.err;
  };
  const fs::path small = dir / "small-strips", deep = dir / "deep-strips";
  strips(small, 32);
  strips(deep, 64);
  std::vector<fs::path> good;
  for (const fs::directory_entry &e : fs::directory_iterator(deep))
    good.push_back(e.path());
  std::sort(good.begin(), good.end());
  ASSERT_EQ(good.size(), 24u);
  auto mixed = [&](const std::string &name, const std::function<void(const fs::path &)> &spoil) {
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    for (const fs::path &strip : good)
      fs::copy_file(strip, folder / strip.filename(), fs::copy_options::overwrite_existing);
    spoil(folder / good[2].filename());
    return folder;
  };
  const fs::path other_size = mixed("other-size", [&](const fs::path &strip) {
    fs::copy_file(small / good[2].filename(), strip, fs::copy_options::overwrite_existing);
  });
  const fs::path cut_short = mixed("cut-short", [&](const fs::path &strip) {
    fs::resize_file(strip, fs::file_size(strip) / 2);
  });
  // The encoder's wrapper leaves a program of its own running, in its
  // process group, as a wrapper script may.
  const fs::path stray_pid = dir / "stray.pid";
  const fs::path wrapper = write_fake_encoder(
    dir / "wrapping-ffmpeg", "sleep 300 &\necho $! > '" + stray_pid.string() + "'\nexec ffmpeg \"$@\"\n");
  const struct
  {
    const char *name;
    fs::path strips;
    int status;
    std::string line;
  } cases[] = {
    { "strip of another size", other_size, 1,
      "cannot read " + (other_size / good[2].filename()).string() + ": it is 32x4 with channels" },
    { "strip cut short", cut_short, 1, "cannot read " + (cut_short / good[2].filename()).string() + ": " },
    { "good strips", deep, 0, "recorded 50 frames" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out" / c.name;
    fs::create_directories(out);
    write_file(out / "zoom.mp4", old_movie_bytes);
    fs::remove(stray_pid);
    const fs::path file = session("failing", [&](toml::table &d) {
      table(d, "input").insert_or_assign("input", c.strips.string());
      (*d["timeline"]["timeline"].as_array()->back().as_table()).insert_or_assign("Z", 22.0);
      table(d, "output").insert_or_assign("output", (out / "zoom.mp4").string());
      table(d, "output").insert_or_assign("ffmpeg", wrapper.string());
    });
    const run_result r = record(file);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(names_in(out), std::vector<std::string>{ "zoom.mp4" }) << "nothing left beside the output";
    const int stray = read_number(stray_pid);
    EXPECT_GT(stray, 0);
    EXPECT_FALSE(running(stray)) << "the encoder's own program still runs";
    if (running(stray))
      kill(stray, SIGKILL);
    if (c.status == 0)
    {
      EXPECT_EQ(probe_stream(out / "zoom.mp4", "v:0", "nb_read_frames"), "nb_read_frames=50\n");
      continue;
    }
    EXPECT_NE(r.err.find("INPUT ERROR: could not read the keyframes of frame "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("recorded "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out / "zoom.mp4"), old_movie_bytes);
  }
}

// An encoder that took every frame and exited 0 without writing its movie
// (a wrapper that drops its output argument) reported "recorded 50 frames"
// and replaced the movie with an empty file. A movie that is empty, or that
// ffprobe cannot open, fails the recording by name.
TEST_F(Hostile, EncoderThatLeavesNoMovieFailsTheRecording)
{
  const fs::path drops = write_fake_encoder(dir / "dropping-ffmpeg", "cat > /dev/null\nexit 0\n");
  const fs::path scribbles = write_fake_encoder(
    dir / "scribbling-ffmpeg", "cat > /dev/null\nfor last; do :; done\necho 'no movie at all' > \"${last#file:}\"\n");
  // The real FFmpeg, its output argument swapped for a file of its own.
  const fs::path elsewhere = dir / "elsewhere.mp4";
  const fs::path nulls = write_fake_encoder(
    dir / "elsewhere-ffmpeg", "n=$#\ni=0\nfor a; do i=$((i + 1)); [ $i -lt $n ] && set -- \"$@\" \"$a\"; done\n"
                              "shift $n\nexec ffmpeg \"$@\" '" + elsewhere.string() + "'\n");
  const struct
  {
    const char *name;
    fs::path program;
    std::string reason;
  } cases[] = {
    { "drops its output", drops, "ERROR: the encoder ended well but wrote nothing: " },
    { "real FFmpeg writing nowhere", nulls, "ERROR: the encoder ended well but wrote nothing: " },
    { "writes no movie", scribbles, "ERROR: the encoder's movie " },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out" / c.name;
    fs::create_directories(out);
    write_file(out / "zoom.mp4", old_movie_bytes);
    const fs::path file = session("no-movie", [&](toml::table &d) {
      table(d, "output").insert_or_assign("output", (out / "zoom.mp4").string());
      table(d, "output").insert_or_assign("ffmpeg", c.program.string());
    });
    const run_result r = record(file);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("so the output was left as it was\nFFMPEG ERROR: encoder failed\n"), std::string::npos)
      << r.err;
    EXPECT_EQ(r.err.find("recorded "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out / "zoom.mp4"), old_movie_bytes);
    EXPECT_EQ(names_in(out), std::vector<std::string>{ "zoom.mp4" });
  }
}

// A strip whose N is FLOAT was refused with the same channel list on both
// sides of the message; the type that differs is named now. A strip with
// a channel the session does not load made the whole folder unloadable;
// it is read like the others.
TEST_F(Hostile, StripsDifferingOnlyInChannelsNotLoadedAreRead)
{
  const fs::path odd_type = dir / "odd-type";
  const fs::path extra = dir / "extra-channel";
  fs::create_directories(odd_type);
  fs::create_directories(extra);
  std::vector<channel_spec> float_n = all_channels, with_z = all_channels;
  for (channel_spec &c : float_n)
    if (c.name == "N")
      c.type = Imf::FLOAT;
  with_z.push_back({ "Z", Imf::HALF });
  for (int k = 0; k < 4; ++k)
  {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.exr", k);
    write_strip(odd_type / name, { 64, 8, 0, 0, k == 2 ? float_n : all_channels }, k);
    write_strip(extra / name, { 64, 8, 0, 0, k == 2 ? with_z : all_channels }, k);
  }
  auto strips = [](const fs::path &folder) {
    return [=](toml::table &d) { table(d, "input").insert_or_assign("input", folder.string()); };
  };
  // The window is read where the first frame is, so the strip fails that
  // frame.
  expect_refused("odd-type", session("odd-type", strips(odd_type)),
                 { "pelmora: error: cannot read " + (odd_type / "002.exr").string() +
                     ": its channel N is FLOAT, but UINT in the keyframes read before it\n",
                   "INPUT ERROR: could not read the keyframes of frame 0 (0.000 s)\n" });
  fs::remove(dir / "extra.mp4");
  const run_result r = record(session("extra", [&](toml::table &d) {
    strips(extra)(d);
    table(d, "output").insert_or_assign("output", (dir / "extra.mp4").string());
  }));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe_stream(dir / "extra.mp4", "v:0", "nb_read_frames"), "nb_read_frames=50\n");
}

namespace
{

std::string deep_sum_colouring()
{
  std::string s = "vec3 colour(void)\n{\n  float s = getRGB().r";
  for (int k = 1; k < 20000; ++k)
    s += "+0.5";
  return s + ";\n  return vec3(s);\n}\n";
}
const char huge_array_colouring[] =
  "vec3 colour(void)\n{\n  float big[200000000];\n  big[0] = 1.0;\n  return vec3(big[int(getRGB().r)]);\n}\n";

// Waits, with a watch already on file, until a program has read the file
// through and closed it; false after the seconds or when pid ended first.
bool wait_for_a_read(int watch_fd, int pid, double seconds)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end && waitpid(pid, nullptr, WNOHANG) == 0)
  {
    pollfd ready = { watch_fd, POLLIN, 0 };
    if (poll(&ready, 1, 100) > 0)
    {
      alignas(inotify_event) char events[4096];
      if (read(watch_fd, events, sizeof events) > 0)
        return true;
    }
  }
  return false;
}

} // namespace

// A colouring of a 20 000-term sum ended the program with SIGSEGV inside
// the GLSL compiler, and one declaring float big[200000000] made it
// allocate until the machine ended it. Both are refused by name when a
// session is loaded, the program exits 1 by itself, and the movie is left.
TEST_F(Hostile, ColouringsThatWouldTakeTheCompilerDownAreRefusedByName)
{
  write_file(dir / "deep.glsl", deep_sum_colouring());
  write_file(dir / "huge.glsl", huge_array_colouring);
  auto colour = [](const fs::path &file) {
    return [=](toml::table &d) { table(d, "colour").insert_or_assign("colour", file.string()); };
  };
  const std::string deep = "[colour] key colour: '" + (dir / "deep.glsl").string() + "' was refused: ";
  const struct
  {
    const char *name;
    fs::path file;
    std::string line;
    bool windowed;
  } cases[] = {
    { "deep", dir / "deep.glsl", deep + "building it took more than the ", false },
    { "deep-window", dir / "deep.glsl", deep + "building it took more than the ", true },
    { "huge", dir / "huge.glsl",
      "[colour] key colour: '" + (dir / "huge.glsl").string() + "' was refused: the GLSL compiler crashed on it", false },
  };
  for (const auto &c : cases)
    expect_refused(c.name, session(c.name, colour(c.file)), { c.line, load_error }, c.windowed);
}

// With Watch on, saving such a colouring killed the interactive program
// and lost the unsaved work. The program now refuses each save by name,
// stays up through both, and closes normally.
TEST_F(Hostile, WatchSurvivesSavingAColouringThatWouldTakeTheCompilerDown)
{
  const fs::path file = dir / "watched.glsl";
  fs::copy_file(fs::path(PELMORA_SOURCE_DIR) / "presets" / "rgb-passthrough.glsl", file,
                fs::copy_options::overwrite_existing);
  const fs::path s = session("watched", [&](toml::table &d) {
    table(d, "colour").insert_or_assign("colour", file.string());
    table(d, "colour").insert_or_assign("watch", true);
  });
  // The load takes the file's time and then reads it: once it has read it,
  // a save is one the watch must see.
  const int watch_fd = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch_fd, 0);
  ASSERT_GE(inotify_add_watch(watch_fd, file.c_str(), IN_CLOSE_NOWRITE), 0);
  running_program p = spawn_program({ PELMORA_BINARY, s.string() }, { "SDL_AUDIODRIVER=dummy" }, dir.string());
  ASSERT_GT(p.pid, 0);
  const bool read_once = wait_for_a_read(watch_fd, p.pid, 120);
  close(watch_fd);
  ASSERT_TRUE(read_once) << "the program never read its colouring\n" << p.err;
  const std::string refused = "'" + file.string() + "' does not compile:\n" + file.string() + ": ";
  const struct
  {
    const char *name;
    std::string text;
    std::string reason;
    bool (*told)(const std::string &err);
  } saves[] = {
    { "a 20 000-term sum", deep_sum_colouring(), "building it took more than the ",
      [](const std::string &err) { return err.find("building it took more than the ") != std::string::npos; } },
    { "an array of 200 000 000", huge_array_colouring, "the GLSL compiler crashed on it",
      [](const std::string &err) { return err.find("the GLSL compiler crashed on it") != std::string::npos; } },
  };
  for (const auto &save : saves)
  {
    SCOPED_TRACE(save.name);
    // Saved as an editor saves: a new file put in its place, a second on.
    write_file(dir / "watched.glsl.new", save.text);
    fs::rename(dir / "watched.glsl.new", file);
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(2));
    EXPECT_TRUE(read_stderr_until(p, save.told, 120)) << "the save was not refused\n" << p.err;
    EXPECT_NE(p.err.find(refused + save.reason), std::string::npos) << p.err;
    ASSERT_EQ(waitpid(p.pid, nullptr, WNOHANG), 0) << "the program ended on the save\n" << p.err;
  }
  kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_program(p, 30), 0) << p.err;
}

// 1024 samples a pixel make one frame of 640x360 take about ten seconds
// here, and a signal waited for the frame in progress. The frame is drawn
// in bands now, so the program answers within a band or two; the movie
// is left as it was, as after any interruption.
TEST_F(Hostile, SignalDuringAnExpensiveFrameIsAnsweredAtOnce)
{
  const fs::path file = session("expensive", [&](toml::table &d) {
    table(d, "colour").insert_or_assign("colour", std::string(PELMORA_SOURCE_DIR) + "/presets/cycling-waves.glsl");
    table(d, "colour").insert_or_assign("samples", 1024);
    table(d, "output").insert_or_assign("width", 640);
    table(d, "output").insert_or_assign("height", 360);
  });
  const fs::path blocks = dir / "expensive.progress";
  const auto spawned = std::chrono::steady_clock::now();
  running_program p = spawn_program({ PELMORA_BINARY, "-G", "--record", "--progress", blocks.string(), file.string() },
                                    { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }, dir.string());
  ASSERT_GT(p.pid, 0);
  // The first block comes once the first frame is drawn: the next one is
  // under way, and takes as long as that one did, whatever the machine.
  auto first_block = [&] {
    const std::string text = read_file(blocks);
    return text.find("progress=") != std::string::npos ? text : std::string();
  };
  std::string first;
  for (int i = 0; i < 12000 && (first = first_block()).empty() && waitpid(p.pid, nullptr, WNOHANG) == 0; ++i)
    usleep(10000);
  ASSERT_FALSE(first.empty()) << "no progress block in 120 s\n" << read_file(blocks);
  const auto value = [](const std::string &text, const std::string &key) {
    const size_t at = text.find(key + "=");
    return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + key.size() + 1);
  };
  const auto start = std::chrono::steady_clock::now();
  // Start-up and the first frame: at least what the frame under way takes.
  const double frame_seconds = std::chrono::duration<double>(start - spawned).count();
  kill(p.pid, SIGTERM);
  const int status = wait_program(p, 120);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(status, 143) << p.err;
  // Every frame before the signal, and none after it.
  const size_t at = p.err.find("recording interrupted at frame ");
  ASSERT_NE(at, std::string::npos) << p.err;
  const int interrupted_at = std::atoi(p.err.c_str() + at + std::strlen("recording interrupted at frame "));
  EXPECT_GE(interrupted_at, int(value(first, "frame"))) << p.err;
  const std::string all = read_file(blocks);
  EXPECT_EQ(value(all.substr(all.rfind("frame=")), "frame"), interrupted_at) << all;
  // Answered well within the frame under way: not held until it is drawn.
  EXPECT_LT(seconds, std::max(4.0, frame_seconds / 2))
    << "the frame in progress kept the signal waiting; a frame takes " << frame_seconds << " s";
  EXPECT_EQ(read_file(dir / "old.mp4"), old_movie_bytes);
}

// A PPM image sequence is written by the program itself, yet its failures
// were labelled "FFMPEG ERROR"; they say what failed now. A folder where
// an image must go is found before anything is drawn, and stays.
TEST_F(Hostile, ImageSequenceFailuresAreNotTheEncoders)
{
  const fs::path folder = dir / "sequence";
  fs::create_directories(folder / "zoom00000003.ppm"); // a folder where an image must go
  const run_result r = record(session("sequence", [&](toml::table &d) {
    table(d, "output").insert_or_assign("output", (folder / "zoom.ppm").string());
  }));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("'" + (folder / "zoom00000003.ppm").string() +
                       "' is not a regular file, so no frame can take its place\n"),
            std::string::npos)
    << r.err;
  EXPECT_NE(r.err.find("record error\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("FFMPEG ERROR"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_directory(folder / "zoom00000003.ppm"));
  EXPECT_FALSE(fs::exists(folder / "zoom00000000.ppm"));
}
