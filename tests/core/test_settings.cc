// The settings record read from and written to TOML on its own: no GL, no
// subsystem, no file but the session's text. Every key goes through a
// format and a parse unchanged; a session needs only the input folder, the
// colouring and a timeline or a duration, every other key taking its
// default; faults are told at their line.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "report.h"
#include "resource.h"
#include "session.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace
{

// Every key away from its default, paths inside and outside the session's
// folder.
session_settings every_key(const fs::path &folder, bool advanced, bool soundtrack)
{
  session_settings s;
  if (soundtrack)
  {
    s.audio.sound = settings_sound_soundtrack;
    s.audio.soundtrack = folder / "music" / "zoom.flac";
  }
  else
  {
    s.audio.sound = settings_sound_silence;
    s.audio.duration = 12.375;
  }
  s.audio.time = 3.25;
  s.audio.speed = -0.5;
  s.audio.volume = 0.75;
  s.audio.mute = true;
  s.audio.loop = true;
  s.audio.playing = true;
  s.input.folder = "/elsewhere/strips";
  s.input.vram_override = true;
  s.input.channels = { "DEX", "N", "NF" };
  s.input.reverse = false;
  s.input.flip = true;
  s.input.invert = true;
  s.input.layers = 5;
  s.colour.file = folder / "colour.glsl";
  s.colour.watch = true;
  s.colour.samples = 9;
  s.colour.shutter = 0.125;
  s.colour.projection = projection_equirectangular360;
  s.colour.angle = 33.5;
  s.colour.axis[0] = 0.25;
  s.colour.axis[1] = -1;
  s.colour.axis[2] = 1e-3;
  s.colour.yaw = 90;
  s.colour.pitch = -12.5;
  s.colour.roll = 1e-4;
  s.colour.params = { { "hue", { 0.3 } }, { "tint", { 1, 0.8, 0.6 } }, { "gone", { 2 } } };
  s.tracks = { { "roll", { { 0, { 0 }, interpolation_cubic }, { 0.5, { -45 }, interpolation_step }, { 1, { 90 } } } },
               { "param.tint", { { 0.25, { 1, 0, 0 }, interpolation_linear }, { 0.75, { 0, 0, 1 } } } } };
  s.waypoints = { { 0, 0.5, interpolation_step }, { 0.25, 1.75, interpolation_linear },
                  { 0.25, 2, interpolation_cubic }, { 1, -3, interpolation_cubic } };
  s.output.ffmpeg = folder / "bin" / "ffmpeg";
  s.output.width = 1001;
  s.output.height = 57;
  s.output.fps = 29.97;
  s.output.advanced = advanced;
  // Only the keys of the mode in use are read back; the others keep their
  // defaults.
  if (advanced)
  {
    s.output.twopass = true;
    s.output.pass1 = "-c:v libx264 -b:v 1M \"quoted\"";
    s.output.pass2 = "-c:v libx264 -b:v 2M";
  }
  else
  {
    s.output.output = folder / "renders" / "zoom.mp4";
    s.output.overwrite = true;
    s.output.video_crf = 31;
    s.output.audio_kbps = 0;
  }
  return s;
}

// Messages through the sink, as lines, while the catcher lives.
struct catcher
{
  std::string lines;
  int handle = 0;
  catcher()
  {
    report_set_stderr(false);
    handle = report_listen([](void *user, const report_message &m)
                           { static_cast<catcher *>(user)->lines += m.line + "\n"; }, this);
  }
  ~catcher()
  {
    report_unlisten(handle);
    report_set_stderr(true);
  }
};

const fs::path folder = "/projects/zoom";
const fs::path file = folder / "session.toml";

} // namespace

// [SECTION] Round trips

// Numbers in messages: the shortest text that reads back as the same
// number, whole numbers written out unless that is longer.
TEST(SettingsNumberText, ShortestTextThatReadsBack)
{
  const struct
  {
    double value;
    const char *text;
  } cases[] = {
    { 90, "90" },          { 2000, "2000" },      { -300, "-300" },     { 0.1, "0.1" },
    { 33.3, "33.3" },      { 1e20, "1e+20" },     { 1e-05, "1e-05" },   { 1073741824, "1073741824" },
    { 0.5, "0.5" },        { 0, "0" },            { NAN, "nan" },       { -INFINITY, "-inf" },
  };
  for (const auto &c : cases)
    EXPECT_EQ(settings_number_text(c.value), c.text) << c.value;
}

TEST(SettingsRoundTrip, EveryKeyComesBackAsItWent)
{
  for (const bool advanced : { false, true })
    for (const bool soundtrack : { false, true })
    {
      SCOPED_TRACE(std::string(advanced ? "advanced" : "simple") + (soundtrack ? ", soundtrack" : ", silence"));
      const session_settings s = every_key(folder, advanced, soundtrack);
      std::string text, error;
      ASSERT_TRUE(session_format(s, file, text, error)) << error;
      session_settings back;
      catcher c;
      EXPECT_EQ(session_parse(text, file, back), session_parsed) << text;
      EXPECT_EQ(c.lines, "") << "a written session reads without a word";
      EXPECT_TRUE(back == s) << text;
      // Paths inside the folder are written relative to it.
      EXPECT_NE(text.find("colour = 'colour.glsl'"), std::string::npos) << text;
      EXPECT_NE(text.find("ffmpeg = 'bin/ffmpeg'"), std::string::npos) << text;
      EXPECT_NE(text.find("input = '/elsewhere/strips'"), std::string::npos) << text;
      // The advanced arguments are written as they were given, quotes and all.
      if (advanced)
      {
        EXPECT_NE(text.find("\npass1 = '-c:v libx264 -b:v 1M \"quoted\"'\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\npass2 = '-c:v libx264 -b:v 2M'\n"), std::string::npos) << text;
      }
      // Every key is written, those of the other mode too.
      for (const char *key : { "type", "time", "speed", "volume", "mute", "loop", "playing", "vram_override",
                               "channels", "reverse", "flip", "invert", "layers", "watch", "samples", "shutter",
                               "projection", "angle", "axis", "width", "height", "fps", "advanced", "twopass",
                               "pass1", "pass2", "output", "overwrite", "video_crf", "audio_kbps" })
        EXPECT_NE(text.find(std::string("\n") + key + " = "), std::string::npos) << key << " in\n" << text;
    }
}

// A record that leaves the waypoints to the keyframes is written with the
// two it stands for; one without a source as silence of no length.
TEST(SettingsRoundTrip, DefaultsAreWrittenAsWhatTheyStandFor)
{
  session_settings s;
  s.input.folder = folder / "strips";
  s.colour.file = folder / "colour.glsl";
  std::string text, error;
  ASSERT_TRUE(session_format(s, file, text, error)) << error;
  session_settings back;
  ASSERT_EQ(session_parse(text, file, back), session_parsed) << text;
  EXPECT_TRUE(back.waypoints == settings_waypoints(s, 0));
  back.waypoints.clear();
  EXPECT_TRUE(back == s);

  s.audio.sound = settings_sound_none;
  ASSERT_TRUE(session_format(s, file, text, error));
  ASSERT_EQ(session_parse(text, file, back), session_parsed) << text;
  EXPECT_EQ(back.audio.sound, settings_sound_silence);
  EXPECT_EQ(back.audio.duration, 0.0);

  // Text that a session file cannot hold fails the format, with the reason.
  s.output.pass1 = "\xff\xfe";
  s.output.advanced = true;
  EXPECT_FALSE(session_format(s, file, text, error));
  EXPECT_NE(error.find("is not UTF-8"), std::string::npos) << error;
}

// [SECTION] What a session needs

TEST(SettingsParse, MinimalSessionsRead)
{
  const std::string needed = "[input]\ninput = 'strips'\n[colour]\ncolour = 'colour.glsl'\n";
  const std::string timeline = "[timeline]\ntimeline = [ { t = 0, Z = 0, interpolation = 'Linear' },"
                               " { t = 1, Z = 3, interpolation = 'Linear' } ]\n";
  const struct
  {
    const char *name;
    std::string text;
    settings_sound sound;
    double duration;
    size_t waypoints; // 0: the default timeline, to the last keyframe
  } cases[] = {
    { "a duration", needed + "[audio]\nduration = 4\n", settings_sound_silence, 4, 0 },
    { "a silence with its duration", needed + "[audio]\ntype = 'silence'\nduration = 2.5\n", settings_sound_silence,
      2.5, 0 },
    { "a timeline", needed + timeline, settings_sound_silence, settings_default_duration, 2 },
    { "a timeline and a silence without its length", needed + timeline + "[audio]\ntype = 'silence'\n",
      settings_sound_silence, settings_default_duration, 2 },
    { "a soundtrack, which has its own length", needed + "[audio]\npath = 'music.wav'\n",
      settings_sound_soundtrack, settings_default_duration, 0 },
    { "empty tables beside", needed + "[audio]\nduration = 1\n[output]\n[timeline]\n", settings_sound_silence, 1, 0 },
  };
  const session_settings defaults;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    session_settings s;
    catcher caught;
    EXPECT_EQ(session_parse(c.text, file, s), session_parsed);
    EXPECT_EQ(caught.lines, "");
    EXPECT_EQ(s.input.folder, folder / "strips");
    EXPECT_EQ(s.colour.file, folder / "colour.glsl");
    EXPECT_EQ(s.audio.sound, c.sound);
    EXPECT_EQ(s.audio.duration, c.duration);
    EXPECT_EQ(s.waypoints.size(), c.waypoints);
    EXPECT_EQ(s.audio.soundtrack, c.sound == settings_sound_soundtrack ? folder / "music.wav" : fs::path());
    // Everything else at its default.
    EXPECT_TRUE(settings_equal(s, defaults, "output"));
    EXPECT_EQ(s.audio.time, 0);
    EXPECT_EQ(s.audio.volume, 1);
    EXPECT_FALSE(s.audio.playing);
    s.input.folder = defaults.input.folder;
    s.colour.file = defaults.colour.file;
    EXPECT_TRUE(settings_equal(s, defaults, "input"));
    EXPECT_TRUE(settings_equal(s, defaults, "colour"));
  }
}

TEST(SettingsParse, WhatIsMissingIsToldAtItsPlace)
{
  const struct
  {
    const char *name;
    std::string text;
    std::string lines;
  } cases[] = {
    { "nothing at all", "",
      "/projects/zoom/session.toml: table [input] is missing\n"
      "/projects/zoom/session.toml: table [colour] is missing\n"
      "/projects/zoom/session.toml: no [timeline] and no [audio] duration: a session needs at least one of them\n" },
    { "no folder", "[input]\nflip = true\n[colour]\ncolour = 'c.glsl'\n[audio]\nduration = 1\n",
      "/projects/zoom/session.toml:1: [input] key input: missing, expected a path in quotes\n" },
    { "a soundtrack without its path", "[input]\ninput = 's'\n[colour]\ncolour = 'c.glsl'\n[audio]\ntype = 'soundtrack'\n",
      "/projects/zoom/session.toml:5: [audio] key path: missing, expected a path in quotes\n" },
    { "a width in words", "[input]\ninput = 's'\n[colour]\ncolour = 'c.glsl'\n[audio]\nduration = 1\n"
                          "[output]\nwidth = 'wide'\n",
      "/projects/zoom/session.toml:8: [output] key width: expected a whole number, found the text \"wide\"\n" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    session_settings s;
    catcher caught;
    EXPECT_EQ(session_parse(c.text, file, s), session_parse_faults);
    EXPECT_EQ(caught.lines, c.lines);
  }
  // A syntax error is one line with its column, and reads nothing.
  session_settings s;
  s.output.width = 7;
  catcher caught;
  EXPECT_EQ(session_parse("[input]\ninput = 'strips\n", file, s), session_unreadable);
  EXPECT_EQ(caught.lines.rfind("/projects/zoom/session.toml:2:", 0), 0u) << caught.lines;
  EXPECT_NE(caught.lines.find(": parse error: "), std::string::npos) << caught.lines;
  EXPECT_EQ(s.output.width, 640) << "the record is at its defaults";
}

// The reading opens nothing the session names, so files that are not
// there read; and it needs no GL: none is loaded into this process.
TEST(SettingsParse, ReadsNoFileAndNoGL)
{
  session_settings s;
  session_places places;
  const std::string text = "[input]\ninput = '/no/such/strips'\n[colour]\ncolour = '/no/such.glsl'\n"
                           "[audio]\ntype = 'soundtrack'\npath = '/no/such.wav'\n"
                           "[output]\nffmpeg = '/no/such/ffmpeg'\nwidth = 20000\n";
  EXPECT_EQ(session_parse(text, file, s, &places), session_parsed);
  EXPECT_EQ(s.input.folder, "/no/such/strips");
  EXPECT_EQ(s.output.width, 20000) << "the GL's own limits come with the apply";
  // Where each key stood, for the messages of a later refusal.
  EXPECT_EQ(places.where("output", "width"), file.string() + ":10");
  EXPECT_EQ(places.found("output", "width"), "20000");
  EXPECT_EQ(places.where("output", "fps"), file.string() + ":8") << "a key not given: its table";
  EXPECT_EQ(places.where("nothing", "here"), file.string());

  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(mapped.empty());
  for (const char *library : { "libEGL", "libGLX", "libGL.so", "libgallium", "swrast" })
    EXPECT_EQ(mapped.find(library), std::string::npos) << library << " is loaded";
}

// [SECTION] The table of keys

namespace
{

const std::string needed = "[input]\ninput = 'strips'\n[colour]\ncolour = 'colour.glsl'\n[audio]\nduration = 4\n";

// The text of the file at path.
std::string file_text(const fs::path &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// One key of each kind, given in the file as a person writes it: the record
// holds the value, a format writes it as the second text, and that reads
// back to an equal record.
TEST(SettingsKeys, EachKindReadsFormatsAndComparesByItsRow)
{
  const struct
  {
    const char *kind;
    const char *table, *key;
    std::string given;   // the key's line in the file
    std::string written; // its line as a save writes it
  } cases[] = {
    { "number", "output", "fps", "fps = 30", "fps = 30.0" },
    { "number, negative", "audio", "speed", "speed = -0.25", "speed = -0.25" },
    { "whole number from a float", "output", "width", "width = 320.0", "width = 320" },
    { "boolean", "input", "flip", "flip = true", "flip = true" },
    { "path inside the folder", "output", "output", "output = 'renders/zoom.webm'", "output = 'renders/zoom.webm'" },
    { "path outside", "output", "output", "output = '/media/zoom.mkv'", "output = '/media/zoom.mkv'" },
    { "program, bare", "output", "ffmpeg", "ffmpeg = 'ffmpeg-6'", "ffmpeg = 'ffmpeg-6'" },
    { "program, a path", "output", "ffmpeg", "ffmpeg = 'bin/ffmpeg'", "ffmpeg = 'bin/ffmpeg'" },
    { "choice", "output", "codec", "codec = 'vp9'", "codec = 'vp9'" },
    { "list", "input", "channels", "channels = ['T', 'DEX']", "channels = [ 'DEX', 'T' ]" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.kind);
    // The needed keys, with the case's key in its own table.
    std::string session;
    for (const char *table : { "input", "colour", "audio", "output" })
    {
      session += std::string("[") + table + "]\n";
      session += std::string(table) == "input"    ? "input = 'strips'\n"
                 : std::string(table) == "colour" ? "colour = 'colour.glsl'\n"
                 : std::string(table) == "audio"  ? "duration = 4\n"
                                                  : "";
      if (std::string(table) == c.table)
        session += c.given + "\n";
    }
    session_settings s, back;
    catcher caught;
    ASSERT_EQ(session_parse(session, file, s), session_parsed) << caught.lines;
    EXPECT_FALSE(s == session_settings()) << "the key was read";
    std::string out, error;
    ASSERT_TRUE(session_format(s, file, out, error)) << error;
    EXPECT_NE(out.find("\n" + c.written + "\n"), std::string::npos) << out;
    ASSERT_EQ(session_parse(out, file, back), session_parsed) << out;
    back.waypoints.clear(); // the default timeline, written as the waypoints it stands for
    EXPECT_TRUE(back == s) << out;
    // Only this key's row tells the two apart from the defaults.
    const settings_key *row = settings_key_find(c.table, c.key);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(settings_key_equal(*row, s, session_settings()));
  }
}

// A codec named without a depth records at its own; a depth it cannot take
// stays refused by name. A waypoint without an interpolation is Linear.
TEST(SettingsKeys, LeftOutDepthAndInterpolationTakeTheirDefaults)
{
  const struct
  {
    std::string output;
    int depth;
  } cases[] = {
    { "codec = 'h264'", 8 },      { "codec = 'h265'", 8 },  { "codec = 'av1'", 8 },
    { "codec = 'vp9'", 8 },       { "codec = 'prores'", 10 }, { "codec = 'ffv1'", 16 },
    { "output = 'f.png'", 8 },    { "output = 'f.ppm'", 8 }, { "output = 'f.exr'", 16 },
    { "codec = 'prores'\nbit_depth = 10", 10 }, { "codec = 'ffv1'\nbit_depth = 8", 8 },
    // Advanced mode reads neither: the depth is the default codec's.
    { "advanced = true\ncodec = 'prores'\nbit_depth = 16", 8 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.output);
    session_settings s;
    catcher caught;
    ASSERT_EQ(session_parse(needed + "[output]\n" + c.output + "\n", file, s), session_parsed) << caught.lines;
    EXPECT_EQ(s.output.bit_depth, c.depth);
  }

  session_settings s;
  catcher caught;
  EXPECT_EQ(session_parse("[input]\ninput = 'strips'\n[colour]\ncolour = 'colour.glsl'\n[timeline]\ntimeline = "
                          "[ { t = 0, Z = 0 }, { t = 1, Z = 3, interpolation = 'Step' } ]\n",
                          file, s),
            session_parsed);
  EXPECT_EQ(caught.lines, "");
  ASSERT_EQ(s.waypoints.size(), 2u);
  EXPECT_EQ(s.waypoints[0].mode, interpolation_linear);
  EXPECT_EQ(s.waypoints[1].mode, interpolation_step);
}

// The README's table of session keys is the one the rows make, so that it
// can never drift from what is read.
TEST(SettingsKeys, TheReadmeTableIsTheTableOfKeys)
{
  const std::string readme = file_text(fs::path(PELMORA_SOURCE_DIR) / "README.md");
  const std::string table = settings_keys_markdown();
  EXPECT_NE(readme.find("\n" + table + "\n"), std::string::npos) << "the README's key table should read:\n" << table;
  // Every row names a key that a session written by the program holds.
  session_settings s;
  s.audio.sound = settings_sound_soundtrack;
  s.audio.beats = folder / "beats.txt";
  s.colour.projection = projection_equirectangular360;
  s.colour.params = { { "hue", { 0.5 } } };
  s.tracks = { { "angle", { { 0, { 90 } } } } };
  std::string out, error;
  ASSERT_TRUE(session_format(s, file, out, error)) << error;
  for (const settings_key &key : settings_keys())
  {
    if (key.kind != settings_kind_waypoints && key.kind != settings_kind_tracks &&
        key.kind != settings_kind_params && std::string(key.name) != "duration")
    {
      EXPECT_NE(out.find("\n" + std::string(key.name) + " = "), std::string::npos) << key.name;
    }
  }
  EXPECT_NE(out.find("[colour.params]\n    hue = 0.5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[[tracks.angle]]\n"), std::string::npos) << out;
}

// A track finds a numeric key by its name and writes a record through it.
TEST(SettingsKeys, ANumericKeyIsFoundAndWrittenByName)
{
  const settings_key *angle = settings_key_find("colour", "angle");
  ASSERT_NE(angle, nullptr);
  EXPECT_EQ(angle->kind, settings_kind_number);
  session_settings s;
  *angle->member(s).number = 90;
  EXPECT_EQ(s.colour.angle, 90);
  EXPECT_EQ(settings_key_find("colour", "nothing"), nullptr);
  EXPECT_EQ(settings_key_problem(*settings_key_find("colour", "samples"), 0), "a pixel takes from 1 to 1024 samples");
  EXPECT_EQ(settings_key_problem(*settings_key_find("colour", "samples"), 1024), "");
}

// The default timeline ends where the strips still fill the centre of the
// flat view: 28 strips at 640x360 fill it down to 28 - log2(367.15) =
// 19.48; where that is not a doubling deep, and in the views whose deepest
// strip is not at the centre, it ends at the last strip.
TEST(SettingsDefaultTimeline, EndsWhereTheStripsStillFillTheCentre)
{
  const struct
  {
    const char *name;
    int keyframes, width, height, projection;
    bool invert;
    double end;
  } cases[] = {
    { "28 strips at 640x360", 28, 640, 360, projection_rectangular2d, false, 19.480 },
    { "40 strips at 1280x720", 40, 1280, 720, projection_rectangular2d, false, 30.480 },
    { "6 strips at 16x9", 6, 16, 9, projection_rectangular2d, false, 2.801 },
    { "6 strips at 64x36: not a doubling deep", 6, 64, 36, projection_rectangular2d, false, 6 },
    { "the 360 view", 28, 640, 360, projection_equirectangular360, false, 28 },
    { "the inverted zoom", 28, 640, 360, projection_rectangular2d, true, 28 },
    { "no strips", 0, 640, 360, projection_rectangular2d, false, 0 },
  };
  for (const auto &c : cases)
  {
    session_settings s;
    s.output.width = c.width;
    s.output.height = c.height;
    s.colour.projection = c.projection;
    s.input.invert = c.invert;
    EXPECT_NEAR(settings_default_end(s, c.keyframes), c.end, 0.001) << c.name;
    const std::vector<timestep> steps = settings_waypoints(s, c.keyframes);
    ASSERT_EQ(steps.size(), 2u) << c.name;
    EXPECT_EQ(steps[0].phase, 0) << c.name;
    EXPECT_NEAR(steps[1].phase, c.end, 0.001) << c.name;
    // A session's own waypoints are its own.
    s.waypoints = { { 0, 0, interpolation_linear }, { 1, 40, interpolation_linear } };
    EXPECT_EQ(settings_waypoints(s, c.keyframes).back().phase, 40) << c.name;
  }
}
