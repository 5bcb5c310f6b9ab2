// Session files as people write them by hand and carry between machines,
// through the real program: what it says about each key it refuses or does
// not know, numbers written as integers, and paths taken from the session
// file's own folder whatever the working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "keyframe_strips.h"
#include "run.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace
{

// [SECTION] A project folder and its hand-written session

// The session as a person writes it: integers for numbers, paths relative
// to its folder. Its line numbers are the ones the messages below name.
const std::vector<std::string> hand_written = {
  /*  1 */ "# Four frames of a small zoom, written by hand.",
  /*  2 */ "[audio]",
  /*  3 */ "type = 'silence'",
  /*  4 */ "duration = 1",
  /*  5 */ "time = 0",
  /*  6 */ "speed = 1",
  /*  7 */ "volume = 1",
  /*  8 */ "mute = false",
  /*  9 */ "loop = false",
  /* 10 */ "playing = false",
  /* 11 */ "",
  /* 12 */ "[input]",
  /* 13 */ "input = 'strips'",
  /* 14 */ "vram_override = false",
  /* 15 */ "channels = ['DEX', 'DEY', 'N', 'NF', 'T']",
  /* 16 */ "reverse = true",
  /* 17 */ "flip = false",
  /* 18 */ "invert = false",
  /* 19 */ "layers = 4",
  /* 20 */ "",
  /* 21 */ "[colour]",
  /* 22 */ "colour = 'colour.glsl'",
  /* 23 */ "watch = false",
  /* 24 */ "samples = 2",
  /* 25 */ "shutter = 0",
  /* 26 */ "projection = '2D'",
  /* 27 */ "angle = 0",
  /* 28 */ "",
  /* 29 */ "[[timeline.timeline]]",
  /* 30 */ "t = 0",
  /* 31 */ "Z = 0",
  /* 32 */ "interpolation = 'Linear'",
  /* 33 */ "",
  /* 34 */ "[[timeline.timeline]]",
  /* 35 */ "t = 1",
  /* 36 */ "Z = 2",
  /* 37 */ "interpolation = 'Linear'",
  /* 38 */ "",
  /* 39 */ "[output]",
  /* 40 */ "ffmpeg = 'ffmpeg'",
  /* 41 */ "width = 32",
  /* 42 */ "height = 18",
  /* 43 */ "fps = 4",
  /* 44 */ "advanced = false",
  /* 45 */ "twopass = false",
  /* 46 */ "pass1 = ''",
  /* 47 */ "pass2 = ''",
  /* 48 */ "output = 'frames.ppm'",
  /* 49 */ "overwrite = true",
  /* 50 */ "video_crf = 20",
  /* 51 */ "audio_kbps = 128",
};

// The colouring shows the depth and the strips' T channel, so each frame
// tells where in the zoom and from which strips it was drawn.
const char colour_glsl[] = "vec3 colour(void)\n{\n  return vec3(getZoomLog2() / 4.0, getT(), 0.5);\n}\n";

// The hand-written session with whole lines changed: line (1-based) and
// its new text, which may hold several lines or none.
std::string session_text(const std::vector<std::pair<int, std::string>> &changes = {})
{
  // The lines are copied first, so a case's changes never reach the shared constant and each case
  // starts from the same session.
  std::vector<std::string> lines = hand_written;
  for (const auto &[line, text] : changes)
    lines[size_t(line - 1)] = text;
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n";
  return text;
}

// A folder with strips, a colouring file and the session, as a user keeps
// a project; `place` is its name in this process's scratch directory.
struct project
{
  fs::path dir;
  // Builds everything the unchanged session refers to by relative path, apart from session.toml
  // itself, which each test writes with its own changes.
  explicit project(const std::string &place)
  {
    // The path is made canonical because the messages quote it and are compared as text: a
    // symbolic link or a dot segment in it could make the same folder read differently. Only the
    // scratch directory goes through canonical, which needs an existing path; the project's own
    // folder is not there yet.
    dir = fs::canonical(scratch_dir_of_process()) / place;
    // Clears whatever an earlier project of the same name left, since a stale frame file would
    // upset the checks that look for frames. A folder that is not there is no error.
    fs::remove_all(dir);
    fs::create_directories(dir / "strips");
    // Writes 00.exr to 05.exr, handing each strip its index. The fixed leading zero gives
    // two-digit names in keyframe order, which holds for fewer than ten strips.
    for (int k = 0; k < 6; ++k)
      write_strip(dir / "strips" / ("0" + std::to_string(k) + ".exr"), strip_spec{ 32, 8, 0, 0, all_channels }, k);
    write_file(dir / "colour.glsl", colour_glsl);
  }
  // Takes the recorded frames along with the folder. What a test puts beside the folder is not
  // covered, and the test has to remove it itself.
  ~project() { fs::remove_all(dir); }
  // The object owns its folder on disk; with a copy, the first of the two to be destroyed would
  // delete the folder under the other.
  project(const project &) = delete;
  project &operator=(const project &) = delete;

  // Records the session named `session` with the working directory `cwd`,
  // in the window or, with -G, without one.
  run_result record(const std::string &session, const fs::path &cwd, bool headless = false) const
  {
    std::vector<std::string> args = { PELMORA_BINARY, "--record", session };
    if (headless)
      args.insert(args.begin() + 1, "-G");
    return run_program(args, { "SDL_AUDIODRIVER=dummy" }, cwd.string(), 120);
  }
};

// One malformed session: the lines changed, and the one line expected on
// standard error before "load settings error", in which {dir} stands for
// the project folder. Only the start of the line is fixed when `prefix`.
struct malformed
{
  // Serves only to label a failure through SCOPED_TRACE; the program never sees it.
  const char *name;
  std::vector<std::pair<int, std::string>> changes;
  // Starts right after the file name, so it brings its own colon: ":3: ..." for a message with a
  // line number, ": no [timeline] ..." for one about the whole file. It may contain a newline when
  // two lines are expected, but has none at the end, where expect_refused adds it.
  std::string line;
  bool prefix = false;
};

// The lines of standard error about the session named `session`: those
// that begin with its name. A recording adds its progress lines.
std::string session_lines(const std::string &err, const std::string &session)
{
  std::string lines;
  // Walks the text one line at a time. There is no increment in the header because the body moves
  // `start` to the end of the line it has just handled.
  for (size_t start = 0; start < err.size();)
  {
    size_t end = err.find('\n', start);
    // `end` is one past the newline, so each kept line includes it and the result compares
    // directly with a text of whole lines. A last line without a newline ends at the end of the
    // text, which also ends the loop.
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // A line that merely mentions the session further on is left out.
    if (line.rfind(session + ":", 0) == 0)
      lines += line;
    start = end;
  }
  return lines;
}

// Fills in the project folder, which is known only at run time, wherever the expected text has
// {dir}; the text may have it more than once, as the case of the colouring that does not compile
// does.
std::string with_dir(std::string text, const fs::path &dir)
{
  // Each search begins at the front again and ends when no {dir} remains, so the folder's own path
  // must not contain that text or the loop would not finish. The 5 is the length of "{dir}".
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
    text.replace(at, 5, dir.string());
  return text;
}

// Each case in the same project, run from its folder so that the messages
// name the session as it was given, session.toml.
void expect_refused(const std::string &place, const std::vector<malformed> &cases)
{
  project p(place);
  fs::create_directory(p.dir / "empty");
  write_file(p.dir / "broken.glsl", "vec3 colour(void) { return nothing; }\n");
  write_file(p.dir / "noise.wav", "RIFF, but not really a sound file");
  write_script(p.dir / "not-ffmpeg", "echo 'not an encoder'\n");
  // The window and the headless loop load a session apart (the latter
  // beside the strips' decoding): each tells every fault once.
  for (const bool headless : { false, true })
  for (const malformed &c : cases)
  {
    SCOPED_TRACE(std::string(c.name) + (headless ? ", without a window" : ", in the window"));
    write_file(p.dir / "session.toml", session_text(c.changes));
    const run_result r = p.record("session.toml", p.dir, headless);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string expected = "session.toml" + with_dir(c.line, p.dir) + "\n";
    if (c.prefix)
    {
      // One message, perhaps of several lines, and then the last line.
      EXPECT_EQ(r.err.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << r.err;
      const std::string last = "\nload settings error\n";
      EXPECT_EQ(r.err.size() > last.size() ? r.err.substr(r.err.size() - last.size()) : r.err, last) << r.err;
      EXPECT_EQ(r.err.find("load settings error"), r.err.size() - last.size() + 1) << r.err;
    }
    else
      EXPECT_EQ(r.err, expected + "load settings error\n");
    EXPECT_FALSE(fs::exists(p.dir / "frames00000000.ppm")) << "nothing was recorded";
  }
}

} // namespace

// [SECTION] Refused keys: one line each, exit status 1

TEST(SessionFileMessages, Audio)
{
  expect_refused("refused-audio", {
    { "type a number", { { 3, "type = 3" } }, ":3: [audio] key type: expected \"silence\" or \"soundtrack\", found 3" },
    { "type unknown", { { 3, "type = 'noise'" } },
      ":3: [audio] key type: expected \"silence\" or \"soundtrack\", found the text \"noise\"" },
    { "duration a text", { { 4, "duration = 'ten'" } },
      ":4: [audio] key duration: expected a number, found the text \"ten\"" },
    { "path a number", { { 3, "type = 'soundtrack'" }, { 4, "path = 5" } },
      ":4: [audio] key path: expected a path in quotes, found 5" },
    { "path to no file", { { 3, "type = 'soundtrack'" }, { 4, "path = 'music/none.wav'" } },
      ":4: [audio] key path: cannot open '{dir}/music/none.wav': No such file or directory" },
    { "path to a file that is not sound", { { 3, "type = 'soundtrack'" }, { 4, "path = 'noise.wav'" } },
      ":4: [audio] key path: '{dir}/noise.wav' is not a sound file: its format is none that libsndfile reads (WAV, "
      "FLAC, Ogg, MP3, ...)" },
    { "time a boolean", { { 5, "time = true" } }, ":5: [audio] key time: expected a number, found true" },
    { "speed an array", { { 6, "speed = [ 1 ]" } }, ":6: [audio] key speed: expected a number, found an array" },
    { "volume a table", { { 7, "volume = { left = 1 }" } },
      ":7: [audio] key volume: expected a number, found a table" },
    { "mute a number", { { 8, "mute = 0" } }, ":8: [audio] key mute: expected true or false, found 0" },
    { "loop a text", { { 9, "loop = 'no'" } },
      ":9: [audio] key loop: expected true or false, found the text \"no\"" },
    { "playing a date", { { 10, "playing = 2024-05-01" } },
      ":10: [audio] key playing: expected true or false, found a date" },
  });
}

TEST(SessionFileMessages, Input)
{
  expect_refused("refused-input", {
    { "input a number", { { 13, "input = 7" } }, ":13: [input] key input: expected a path in quotes, found 7" },
    { "input missing", { { 13, "" } }, ":12: [input] key input: missing, expected a path in quotes" },
    { "input no folder", { { 13, "input = 'nowhere'" } }, ":13: [input] key input: no folder '{dir}/nowhere'" },
    { "input a file", { { 13, "input = 'colour.glsl'" } },
      ":13: [input] key input: '{dir}/colour.glsl' is not a folder" },
    { "input without strips", { { 13, "input = 'empty'" } },
      ":13: [input] key input: no .exr strips in '{dir}/empty'" },
    { "vram_override a text", { { 14, "vram_override = 'yes'" } },
      ":14: [input] key vram_override: expected true or false, found the text \"yes\"" },
    { "channels a text", { { 15, "channels = 'N'" } },
      ":15: [input] key channels: expected an array of channel names, found the text \"N\"" },
    { "channels with a number", { { 15, "channels = [ 'N', 3 ]" } },
      ":15: [input] key channels: expected channel names in quotes, found 3 as element 2" },
    { "reverse a number", { { 16, "reverse = 1" } }, ":16: [input] key reverse: expected true or false, found 1" },
    { "flip a float", { { 17, "flip = 1.0" } }, ":17: [input] key flip: expected true or false, found 1.0" },
    { "invert a text", { { 18, "invert = 'false'" } },
      ":18: [input] key invert: expected true or false, found the text \"false\"" },
  });
}

// For samples the cases separate the wrong kind of value from the wrong size: 2.5 is a number but
// not whole, and 4294967296 is whole but is 2 to the power 32, past the largest 32-bit signed
// value.
TEST(SessionFileMessages, Colour)
{
  expect_refused("refused-colour", {
    { "colour a number", { { 22, "colour = 1" } }, ":22: [colour] key colour: expected a path in quotes, found 1" },
    { "colour no file", { { 22, "colour = 'none.glsl'" } }, ":22: [colour] key colour: no file '{dir}/none.glsl'" },
    { "colour a folder", { { 22, "colour = 'strips'" } },
      ":22: [colour] key colour: '{dir}/strips' is a folder, not a file" },
    // The compiler's lines follow, placed in the file; their words are the
    // driver's.
    { "colour that does not compile", { { 22, "colour = 'broken.glsl'" } },
      ":22: [colour] key colour: '{dir}/broken.glsl' does not compile:\n{dir}/broken.glsl:1:", true },
    { "watch a text", { { 23, "watch = 'on'" } },
      ":23: [colour] key watch: expected true or false, found the text \"on\"" },
    { "samples a fraction", { { 24, "samples = 2.5" } },
      ":24: [colour] key samples: expected a whole number, found 2.5" },
    { "samples a text", { { 24, "samples = 'four'" } },
      ":24: [colour] key samples: expected a whole number, found the text \"four\"" },
    { "samples beyond 32 bits", { { 24, "samples = 4294967296" } },
      ":24: [colour] key samples: expected a whole number from -2147483648 to 2147483647, found 4294967296" },
    { "shutter a text", { { 25, "shutter = 'half'" } },
      ":25: [colour] key shutter: expected a number, found the text \"half\"" },
  });
}

TEST(SessionFileMessages, Timeline)
{
  expect_refused("refused-timeline", {
    { "a depth in words", { { 36, "Z = 'deep'" } },
      ":36: [timeline] waypoint 2, key Z: expected a number, found the text \"deep\"" },
    { "a position missing", { { 35, "" } }, ":34: [timeline] waypoint 2, key t: missing, expected a number" },
    { "an interpolation by number", { { 37, "interpolation = 2" } },
      ":37: [timeline] waypoint 2, key interpolation: expected \"Step\", \"Linear\" or \"Cubic\", found 2" },
    { "a waypoint that is not a table", { { 29, "[timeline]\ntimeline = [ 1 ]" }, { 30, "" }, { 31, "" }, { 32, "" },
                                          { 34, "" }, { 35, "" }, { 36, "" }, { 37, "" } },
      ":30: [timeline] waypoint 1: expected a table, found 1" },
    { "the waypoints as a text", { { 29, "[timeline]\ntimeline = 'all of it'" }, { 30, "" }, { 31, "" }, { 32, "" },
                                   { 34, "" }, { 35, "" }, { 36, "" }, { 37, "" } },
      ":30: [timeline] key timeline: expected an array of waypoint tables, found the text \"all of it\"" },
    { "no waypoints", { { 29, "[timeline]\ntimeline = []" }, { 30, "" }, { 31, "" }, { 32, "" },
                        { 34, "" }, { 35, "" }, { 36, "" }, { 37, "" } },
      ":30: [timeline] key timeline: expected waypoints, found an empty array" },
    { "no end", { { 35, "t = 0.5" } },
      ":29: [timeline] key timeline: expected waypoints from t = 0 to t = 1, found them from t = 0 to t = 0.5" },
  });
}

TEST(SessionFileMessages, Output)
{
  expect_refused("refused-output", {
    { "ffmpeg a number", { { 40, "ffmpeg = 1" } },
      ":40: [output] key ffmpeg: expected a program name or path in quotes, found 1" },
    // A movie needs the encoder; an image sequence does not (a warning below).
    { "ffmpeg a path to nothing", { { 40, "ffmpeg = 'bin/ffmpeg'" }, { 48, "output = 'zoom.mp4'" } },
      ":40: [output] key ffmpeg: no file '{dir}/bin/ffmpeg'" },
    { "ffmpeg not on the search path", { { 40, "ffmpeg = 'no-such-encoder'" }, { 48, "output = 'zoom.mp4'" } },
      ":40: [output] key ffmpeg: no program 'no-such-encoder' on the search path" },
    { "ffmpeg a program that is not FFmpeg", { { 40, "ffmpeg = './not-ffmpeg'" }, { 48, "output = 'zoom.mp4'" } },
      ":40: [output] key ffmpeg: '{dir}/not-ffmpeg' is not FFmpeg: it answers -version with 'not an encoder'" },
    { "width a text", { { 41, "width = 'wide'" } },
      ":41: [output] key width: expected a whole number, found the text \"wide\"" },

    { "height a fraction", { { 42, "height = 18.5" } },
      ":42: [output] key height: expected a whole number, found 18.5" },
    { "fps a text", { { 43, "fps = 'fast'" } }, ":43: [output] key fps: expected a number, found the text \"fast\"" },

    { "output a number", { { 48, "output = 3" } }, ":48: [output] key output: expected a path in quotes, found 3" },
    { "overwrite a text", { { 49, "overwrite = 'y'" } },
      ":49: [output] key overwrite: expected true or false, found the text \"y\"" },
    { "video_crf a fraction", { { 50, "video_crf = 20.5" } },
      ":50: [output] key video_crf: expected a whole number, found 20.5" },
    { "audio_kbps a text", { { 51, "audio_kbps = 'lots'" } },
      ":51: [output] key audio_kbps: expected a number, found the text \"lots\"" },
    { "codec of no name known", { { 51, "audio_kbps = 384.0\ncodec = 'mpeg2'" } },
      ":52: [output] key codec: \"mpeg2\" is no codec; expected h264, h265, av1, vp9, prores or ffv1" },
    { "bit_depth 12", { { 51, "audio_kbps = 384.0\nbit_depth = 12" } },
      ":52: [output] key bit_depth: 12 was refused: it must be 8, 10 or 16" },
    { "twopass in advanced mode a text", { { 44, "advanced = true" }, { 45, "twopass = 'y'" } },
      ":45: [output] key twopass: expected true or false, found the text \"y\"" },
    { "pass1 in advanced mode a number", { { 44, "advanced = true" }, { 46, "pass1 = 1" } },
      ":46: [output] key pass1: expected text in quotes, found 1" },
  });
}

// A number outside what its key takes is refused at its line, with the
// reason; before, most of these loaded as another value without a word.
TEST(SessionFileMessages, NumbersOutsideTheirRangeSayWhy)
{
  const std::string samples = " was refused: a pixel takes from 1 to 1024 samples";
  const std::string crf = " was refused: the quality goes from 0 (lossless) to 51 (smallest)";
  const std::string kbps = " was refused: it is -1 or 0 (the soundtrack copied as it is) or a bitrate above 0 kb/s";
  const std::string silence = " was refused: a silence lasts a finite number of seconds, 0 or more";
  const std::string rate = " was refused: the frame rate must be above 0 and at most 1000";
  expect_refused("refused-ranges", {
    { "samples 0", { { 24, "samples = 0" } }, ":24: [colour] key samples: 0" + samples },
    { "samples -5", { { 24, "samples = -5" } }, ":24: [colour] key samples: -5" + samples },
    { "samples 1025", { { 24, "samples = 1025" } }, ":24: [colour] key samples: 1025" + samples },
    { "video_crf 52", { { 50, "video_crf = 52" } }, ":50: [output] key video_crf: 52" + crf },
    { "video_crf 99", { { 50, "video_crf = 99" } }, ":50: [output] key video_crf: 99" + crf },
    { "video_crf -1", { { 50, "video_crf = -1" } }, ":50: [output] key video_crf: -1" + crf },
    { "audio_kbps -5", { { 51, "audio_kbps = -5" } }, ":51: [output] key audio_kbps: -5" + kbps },
    { "audio_kbps -0.5", { { 51, "audio_kbps = -0.5" } }, ":51: [output] key audio_kbps: -0.5" + kbps },
    { "duration nan", { { 4, "duration = nan" } }, ":4: [audio] key duration: nan" + silence },
    { "duration -1.0", { { 4, "duration = -1.0" } }, ":4: [audio] key duration: -1.0" + silence },
    { "fps 0", { { 43, "fps = 0" } }, ":43: [output] key fps: 0" + rate },
    { "fps -1.0", { { 43, "fps = -1.0" } }, ":43: [output] key fps: -1.0" + rate },
    { "fps 1001", { { 43, "fps = 1001" } }, ":43: [output] key fps: 1001" + rate },
    { "width -5", { { 41, "width = -5" } }, ":41: [output] key width: -5 was refused: a frame is at least 1 pixel wide" },
    { "height 0", { { 42, "height = 0" } }, ":42: [output] key height: 0 was refused: a frame is at least 1 pixel high" },
    { "speed inf", { { 6, "speed = inf" } }, ":6: [audio] key speed: inf was refused: it must be a finite number" },
    // Not a number, but refused after the whole file was read: at its line too.
    { "channels the colouring does not read", { { 15, "channels = ['R']" } },
      ":15: [input] key channels: none of the channels that the colouring '{dir}/colour.glsl' reads (T) is loaded; "
      "the channels loaded: R" },
  });
}

// The file as a whole: its tables, its syntax, its encoding.
TEST(SessionFileMessages, WholeFile)
{
  expect_refused("refused-file", {
    { "neither a timeline nor a duration", { { 4, "" }, { 29, "" }, { 30, "" }, { 31, "" }, { 32, "" },
                                             { 34, "" }, { 35, "" }, { 36, "" }, { 37, "" } },
      ": no [timeline] and no [audio] duration: a session needs at least one of them" },
    { "no colouring", { { 22, "" } }, ":21: [colour] key colour: missing, expected a path in quotes" },
    { "no input table", { { 12, "" }, { 13, "" }, { 14, "" }, { 15, "" }, { 16, "" }, { 17, "" }, { 18, "" },
                          { 19, "" } },
      ": table [input] is missing" },
    { "input not a table", { { 1, "input = 'strips'" }, { 12, "[inputs]" } },
      ":12: unknown table [inputs], ignored\nsession.toml:1: key input: expected a table, found the text \"strips\"" },
    { "a table header not closed", { { 21, "[colour" } },
      ":21:8: parse error: Error while parsing table header: expected ']', saw '\\n'" },
    { "a key twice", { { 14, "input = 'strips'" } },
      ":14:9: parse error: Error while parsing key-value pair: cannot redefine existing string 'input'" },
    { "text that is not UTF-8", { { 13, "input = 'str\xe9ps'" } },
      ":13:12: parse error: Encountered invalid utf-8 sequence" },
  });
}

// [SECTION] Minimal sessions: what a session needs

// A session needs the input folder, the colouring and a timeline or a
// duration; every other key left out takes its default and the session
// records. Each case leaves lines out of the hand-written session; frames
// is the count a recording of it writes.
TEST(SessionFileMinimal, SessionsWithoutTheOptionalKeysRecord)
{
  project p("minimal");
  std::vector<std::pair<int, std::string>> no_timeline;
  for (int line = 29; line <= 37; ++line)
    no_timeline.push_back({ line, "" });
  std::vector<std::pair<int, std::string>> no_transport, no_audio_table;
  // The range starts after the duration, so the recording keeps its length of 1 s; the next one
  // starts at the table's header and takes the duration away too.
  for (int line = 5; line <= 10; ++line)
    no_transport.push_back({ line, "" });
  for (int line = 2; line <= 10; ++line)
    no_audio_table.push_back({ line, "" });
  const struct
  {
    const char *name;
    std::vector<std::pair<int, std::string>> changes;
    int frames;
  } cases[] = {
    { "no type: silence of the duration", { { 3, "" } }, 4 },
    { "no duration: silence of the default 10 s", { { 4, "" } }, 40 },
    { "no transport keys", no_transport, 4 },
    { "no audio table: the default 10 s", no_audio_table, 40 },
    { "no timeline: to the last keyframe over the duration", no_timeline, 4 },
    { "no colour settings but the file", { { 23, "" }, { 24, "" }, { 25, "" }, { 26, "" }, { 27, "" } }, 4 },
    { "no input settings but the folder", { { 14, "" }, { 15, "" }, { 16, "" }, { 17, "" }, { 18, "" }, { 19, "" } },
      4 },
    { "no encoder settings but the output and its size",
      { { 40, "" }, { 44, "" }, { 45, "" }, { 46, "" }, { 47, "" }, { 49, "" }, { 50, "" }, { 51, "" } }, 4 },
  };
  // The program puts an eight-digit frame number between the output's stem and its extension, so
  // frame 3 of frames.ppm is frames00000003.ppm.
  auto frame_file = [&](int k)
  {
    char name[32];
    std::snprintf(name, sizeof name, "frames%08d.ppm", k);
    return p.dir / name;
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the files about to be checked are removed first, including
    // the one after the last. A case of 40 frames leaves frames00000004.ppm behind, and the next
    // case of 4 would otherwise find it and fail. Later leftovers do not matter, as they are not
    // looked at.
    for (int k = 0; k <= c.frames; ++k)
      fs::remove(frame_file(k));
    write_file(p.dir / "session.toml", session_text(c.changes));
    const run_result r = p.record("session.toml", p.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // Defaults have to be taken silently: leaving out an optional key earns no warning.
    EXPECT_EQ(session_lines(r.err, "session.toml"), "") << r.err;
    // Frames count from 0, so these two checks together fix the number: for 4 frames, number 3 is
    // there and number 4 is not.
    EXPECT_TRUE(fs::exists(frame_file(c.frames - 1)));
    EXPECT_FALSE(fs::exists(frame_file(c.frames)));
  }
}

// [SECTION] Warnings: the session still loads and records

TEST(SessionFileMessages, WarningsLeaveTheSessionLoadable)
{
  project p("warnings");
  const struct
  {
    const char *name;
    std::vector<std::pair<int, std::string>> changes;
    // Whole lines with the session's name and the final newline, unlike malformed::line, because
    // they are compared with what session_lines returns. Empty means that nothing may be said
    // about the session.
    std::string err;
  } cases[] = {
    { "a misspelt key", { { 24, "sampels = 4\nsamples = 2" } }, "session.toml:24: unknown key [colour] sampels, ignored\n" },
    { "an unknown table", { { 11, "[extra]\nanything = 1" } }, "session.toml:11: unknown table [extra], ignored\n" },
    { "an unknown key in a waypoint", { { 33, "weight = 1" } },
      "session.toml:33: unknown key weight in [timeline] waypoint 1, ignored\n" },
    { "a projection in lower case", { { 26, "projection = '2d'" } },
      "session.toml:26: [colour] key projection: expected \"2D\" or \"360\", found the text \"2d\"; 2D used\n" },
    { "a layer count in words", { { 19, "layers = 'four'" } },
      "session.toml:19: [input] key layers: expected a whole number, found the text \"four\"; 16 used\n" },
    { "a channel name misspelt", { { 15, "channels = ['DEX', 'DEY', 'N', 'NF', 'T', 'TT']" } },
      "session.toml:15: [input] key channels: no channel is called \"TT\"; the channels are R, G, B, N, NF, T, DEX "
      "and DEY\n" },
    { "a waypoint with an unknown interpolation",
      { { 33, "[[timeline.timeline]]\nt = 0.5\nZ = 1\ninterpolation = 'Smooth'" } },
      "session.toml:36: [timeline] waypoint 2, key interpolation: expected \"Step\", \"Linear\" or \"Cubic\", found the "
      "text \"Smooth\"; waypoint skipped\n" },
    { "an encoder that is not there for an image sequence", { { 40, "ffmpeg = 'no-such-encoder'" } },
      "session.toml:40: [output] key ffmpeg: no program 'no-such-encoder' on the search path; an image sequence "
      "needs no encoder\n" },
    // A path may leave the folder; it is the user's file.
    { "strips beside the folder", { { 13, "input = '../warnings-strips'" } }, "" },
  };
  // The copy lies outside the project folder, where only the last case looks for it. The plain
  // copy does not descend into subfolders, which is enough as the strips are files directly in
  // theirs.
  fs::copy(p.dir / "strips", p.dir.parent_path() / "warnings-strips");
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    write_file(p.dir / "session.toml", session_text(c.changes));
    // Without this the last frame of the case before would satisfy the check below even if this
    // session recorded nothing.
    fs::remove(p.dir / "frames00000003.ppm");
    const run_result r = p.record("session.toml", p.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(session_lines(r.err, "session.toml"), c.err) << r.err;
    EXPECT_TRUE(fs::exists(p.dir / "frames00000003.ppm")) << "all four frames were recorded";
  }
  fs::remove_all(p.dir.parent_path() / "warnings-strips");
}

// [SECTION] Paths from the session's folder, numbers as written

// The same session with integers and relative paths, run from elsewhere,
// gives the same frames as with floats and absolute paths.
TEST(SessionFilePaths, HandWrittenSessionRendersFromAnotherDirectory)
{
  project p("render-project");
  // Three sibling folders keep the possible bases for a relative path apart: the project, the
  // second session's folder and the working directory. A path resolved against the wrong one finds
  // no strips there.
  const fs::path elsewhere = p.dir.parent_path() / "render-elsewhere";
  const fs::path cwd = p.dir.parent_path() / "render-cwd";
  fs::remove_all(elsewhere);
  fs::remove_all(cwd);
  fs::create_directories(elsewhere);
  fs::create_directories(cwd);
  write_file(p.dir / "session.toml", session_text());
  // Only the spelling of the values differs from the hand-written session. The strips and the
  // colouring are the project's own, named by absolute path, and the output goes to this folder so
  // that the two recordings do not overwrite each other.
  write_file(elsewhere / "session.toml",
             session_text({ { 4, "duration = 1.0" }, { 5, "time = 0.0" }, { 6, "speed = 1.0" }, { 7, "volume = 1.0" },
                            { 13, "input = '" + (p.dir / "strips").string() + "'" },
                            { 22, "colour = '" + (p.dir / "colour.glsl").string() + "'" },
                            { 25, "shutter = 0.0" }, { 27, "angle = 0.0" }, { 30, "t = 0.0" }, { 31, "Z = 0.0" },
                            { 35, "t = 1.0" }, { 36, "Z = 2.0" }, { 43, "fps = 4.0" },
                            { 48, "output = '" + (elsewhere / "frames.ppm").string() + "'" },
                            { 51, "audio_kbps = 128.0" } }));

  // Named relative to the working directory, which is neither folder.
  const run_result by_hand = p.record("../render-project/session.toml", cwd);
  // Stops the test here if the recording failed, since the comparisons below need its frames.
  ASSERT_EQ(by_hand.status, 0) << by_hand.err;
  EXPECT_EQ(session_lines(by_hand.err, "../render-project/session.toml"), "") << by_hand.err;
  const run_result exact = p.record((elsewhere / "session.toml").string(), cwd);
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_TRUE(fs::is_empty(cwd)) << "nothing is written where the program was started";

  for (int frame = 0; frame < 4; ++frame)
  {
    const std::string name = "frames0000000" + std::to_string(frame) + ".ppm";
    SCOPED_TRACE(name);
    const std::string a = read_file(p.dir / name), b = read_file(elsewhere / name);
    // The PPM header shows that a real image of the session's 32 x 18 was written; without this,
    // two empty texts would pass as equal.
    ASSERT_EQ(a.rfind("P6\n32 18\n255\n", 0), 0u);
    EXPECT_EQ(a, b);
  }
  EXPECT_FALSE(fs::exists(p.dir / "frames00000004.ppm"));
  // Guards the comparison above against frames that are all alike. The depth goes from 0 to 2 and
  // the colouring puts it into red, so the first and last frames must differ. One folder is
  // enough, as the two were just compared.
  EXPECT_NE(read_file(p.dir / "frames00000000.ppm"), read_file(p.dir / "frames00000003.ppm"))
    << "the frames show the zoom moving";
  fs::remove_all(elsewhere);
  fs::remove_all(cwd);
}
