// Keyframes that cannot carry a recording, through the real program with
// --record: a strip that cannot be read fails the recording and is named
// once, and a timeline deeper than the strips can fill is warned about
// once, at the depth that the output size gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keyframe_strips.h"
#include "recording_fixture.h"
#include "run.h"
#include "scratch_dir.h"
#include "made_once_suite.h"

namespace fs = std::filesystem;

namespace
{

int lines_with(const std::string &text, const std::string &needle)
{
  int n = 0;
  for (const std::string &line : lines_of(text))
    n += line.find(needle) != std::string::npos;
  return n;
}

// Recordings of the small zoom.
class KeyframeRecording : public small_zoom_suite<KeyframeRecording>
{
protected:
  // Two seconds of the small zoom to depth z_end, into a movie.
  static fs::path session(const std::string &name, const fs::path &strips, double z_end, int width, int height)
  {
    small_zoom_recording r;
    r.strips = strips;
    r.z_end = z_end;
    r.width = width;
    r.height = height;
    r.output = dir / (name + ".mp4");
    return write_small_zoom_session(dir / (name + ".toml"), r);
  }

  static run_result record(const fs::path &session_file, bool windowed)
  {
    if (windowed)
      return run_program({ PELMORA_BINARY, "--record", session_file.string() }, { "SDL_AUDIODRIVER=dummy" },
                         dir.string(), 300);
    return run_program({ PELMORA_BINARY, "-G", "--record", session_file.string() },
                       { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }, dir.string(), 300);
  }
};


} // namespace

// File 00003.exr is keyframe 20 (Reverse is on): beyond the layers read
// when the session loads, so the recording starts and meets it on the way
// in.
TEST_F(KeyframeRecording, ATruncatedStripInTheMiddleFailsTheRecordingAndIsNamedOnce)
{
  const fs::path strips = copy_of_strips("truncated");
  truncate_file(strips / "00003.exr");
  for (const bool windowed : { false, true })
  {
    SCOPED_TRACE(windowed ? "windowed" : "headless");
    const std::string name = windowed ? "truncated-windowed" : "truncated-headless";
    const run_result r = record(session(name, strips, 18, 64, 36), windowed);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_with(r.err, "00003.exr"), 1) << r.err;
    EXPECT_EQ(lines_with(r.err, "pelmora: error: cannot read " + (strips / "00003.exr").string() + ": "), 1)
      << r.err;
    EXPECT_EQ(lines_with(r.err, "recorded "), 0) << r.err; // no movie reported as made
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("INPUT ERROR: could not read the keyframes of frame ", 0), 0u) << r.err;
  }
}

// A segment's start-up, as --verbose tells it: the colouring's compile check
// starts as soon as the session is read, the first frame's strips start
// decoding before the colouring is built (which takes the check's answer)
// and the encoder starts, and the first frame waits for the strips. Only
// the order of the lines is checked, never their times. Frame 5 is at 0.5 s
// of 2 s, a quarter of the way to depth 6: the window of four layers from
// keyframe 1.
TEST_F(KeyframeRecording, ASegmentBuildsItsColouringAndStartsItsEncoderWhileItsStripsDecode)
{
  const run_result r =
    run_program({ PELMORA_BINARY, "-G", "--verbose", "--frames", "5-6", "--record",
                  session("stamps", dir / "strips", 6, 64, 36).string() },
                { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }, dir.string(), 300);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.err);
  auto first_line_with = [&](const std::string &text) {
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string &line) { return line.rfind(text, 0) == 0; });
    return at == lines.end() ? -1 : int(at - lines.begin());
  };
  const char *const in_order[] = {
    "pelmora: debug: colour: started the compile check of " PELMORA_SOURCE_DIR "/presets/rgb-passthrough.glsl ahead",
    "pelmora: debug: input: started decoding the window of keyframes 1 to 4",
    "pelmora: debug: colour: took the compile check started ahead",
    "pelmora: debug: program: start-up: encoder started at ",
    "pelmora: debug: input: read the window in ",
    "pelmora: debug: program: start-up: first frame drawn at ",
  };
  int before = -1;
  for (const char *text : in_order)
  {
    const int at = first_line_with(text);
    EXPECT_GT(at, before) << "\"" << text << "\" is not where it belongs in\n" << r.err;
    before = std::max(before, at);
  }
}

// A segment draws its first frame but the centre as soon as the strips
// that part samples are in, and the centre once the rest are: the frame is
// the one a recording draws with the whole window resident. Frame 9 of 2 s
// at 10 fps is at depths 2.7 to 2.85 (its shutter), in a window of 16
// layers from keyframe 2. Its centre is the 45x45 pixels within 22 (an
// eighth of the height) of the middle, and one more; outside it a pixel
// of the 367-pixel diagonal is at least 21 pixels out, at most
// log2(367 / 42) = 3.13 keyframes deeper than 2.85: keyframe 5, and one
// more for safety.
TEST_F(KeyframeRecording, AFirstFrameDrawnBeforeItsWholeWindowIsInIsTheFrameDrawnAfter)
{
  const fs::path colouring = dir / "own-samples.glsl";
  std::ofstream(colouring) << "vec3 colour(void)\n{\n  return 0.5 * getRGB() + 0.5 * vec3(fract(getNF()), "
                              "fract(float(getN0()) / 16.0), 0.5);\n}\n";
  auto record_frames = [&](const std::string &name, const std::string &frames) {
    const fs::path file = dir / (name + ".toml");
    fs::create_directories(dir / name);
    std::ofstream(file) << "[audio]\ntype = 'silence'\nduration = 2.0\n"
                           "[input]\ninput = '" << (dir / "strips").string() << "'\nlayers = 16\n"
                           "[colour]\ncolour = '" << colouring.string() << "'\nsamples = 4\n"
                           "[[timeline.timeline]]\nt = 0.0\nZ = 0.0\ninterpolation = 'Linear'\n"
                           "[[timeline.timeline]]\nt = 1.0\nZ = 6.0\ninterpolation = 'Linear'\n"
                           "[output]\nwidth = 320\nheight = 180\nfps = 10.0\noverwrite = true\noutput = '"
                        << (dir / name / "f.ppm").string() << "'\n";
    return run_program({ PELMORA_BINARY, "-G", "--verbose", "--frames", frames, "--record", file.string() },
                       { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }, dir.string(), 300);
  };
  const std::string early_line = "pelmora: debug: input: drew the frame but its centre before the last of its keyframes";
  const run_result late = record_frames("late", "0-9");
  ASSERT_EQ(late.status, 0) << late.err;
  const run_result early = record_frames("early", "9-9");
  ASSERT_EQ(early.status, 0) << early.err;
  EXPECT_EQ(lines_with(early.err, "pelmora: debug: input: the frame outside its centre 45x45 needs the keyframes to 6"), 1)
    << early.err;
  EXPECT_EQ(lines_with(early.err, early_line), 1) << early.err;
  auto bytes = [](const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string drawn_late = bytes(dir / "late" / "f00000009.ppm");
  EXPECT_EQ(drawn_late.size(), std::string("P6\n320 180\n255\n").size() + 320 * 180 * 3);
  EXPECT_TRUE(bytes(dir / "early" / "f00000009.ppm") == drawn_late);
}

// A recording without a window makes texture storage only for the
// channels its colouring samples, here N and NF of the strips' N, NF, R, G
// and B; its frames are those of a windowed recording, whose textures hold
// every channel loaded.
TEST_F(KeyframeRecording, FramesAreTheSameWhetherTheTexturesHoldEveryChannelOrTheSampledOnes)
{
  const fs::path colouring = dir / "sampled.glsl";
  std::ofstream(colouring) << "vec3 colour(void)\n{\n  float n = to_float(getN());\n"
                              "  return vec3(fract(n / 8.0), fract(n / 3.0), 0.5);\n}\n";
  auto record_frames = [&](const std::string &name, bool windowed) {
    const fs::path file = dir / (name + ".toml");
    fs::create_directories(dir / name);
    std::ofstream(file) << "[audio]\ntype = 'silence'\nduration = 1.0\n"
                           "[input]\ninput = '" << (dir / "strips").string() << "'\n"
                           "[colour]\ncolour = '" << colouring.string() << "'\nsamples = 2\n"
                           "[[timeline.timeline]]\nt = 0.0\nZ = 0.0\ninterpolation = 'Linear'\n"
                           "[[timeline.timeline]]\nt = 1.0\nZ = 6.0\ninterpolation = 'Linear'\n"
                           "[output]\nwidth = 160\nheight = 90\nfps = 10.0\noverwrite = true\noutput = '"
                        << (dir / name / "f.ppm").string() << "'\n";
    if (windowed)
      return run_program({ PELMORA_BINARY, "--verbose", "--record", file.string() }, { "SDL_AUDIODRIVER=dummy" },
                         dir.string(), 300);
    return run_program({ PELMORA_BINARY, "-G", "--verbose", "--record", file.string() },
                       { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }, dir.string(), 300);
  };
  const run_result sampled = record_frames("sampled-storage", false);
  ASSERT_EQ(sampled.status, 0) << sampled.err;
  const run_result whole = record_frames("whole-storage", true);
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(lines_with(sampled.err, "s, the keyframes' size for N, NF"), 1) << sampled.err;
  EXPECT_EQ(lines_with(whole.err, "s, the keyframes' size for R, G, B, N, NF"), 1) << whole.err;
  auto bytes = [](const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (int k = 0; k < 10; ++k)
  {
    const std::string frame = "f0000000" + std::to_string(k) + ".ppm";
    const std::string drawn = bytes(dir / "whole-storage" / frame);
    EXPECT_EQ(drawn.size(), std::string("P6\n160 90\n255\n").size() + 160 * 90 * 3) << frame;
    EXPECT_TRUE(bytes(dir / "sampled-storage" / frame) == drawn) << frame;
  }
}

// A range reads ahead only the keyframes its own frames will need. Frame i
// is at depth 0.3 i (0.3 i + 0.15 at the shutter's close): frames 5 and 6
// stay in the window of four layers from keyframe 1; frames 5 to 12 move it
// at frame 7 (keyframe 5 comes in) and at frame 10 (keyframe 6), and no
// frame after 10 needs keyframe 7.
TEST_F(KeyframeRecording, ARangeReadsAheadOnlyWhatItsFramesNeed)
{
  const struct
  {
    const char *frames;
    std::vector<std::string> ahead;
  } cases[] = {
    { "5-6", {} },
    { "5-12", { "pelmora: debug: input: reading keyframe 5 ahead", "pelmora: debug: input: reading keyframe 6 ahead" } },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.frames);
    const run_result r =
      run_program({ PELMORA_BINARY, "-G", "--verbose", "--frames", c.frames, "--record",
                    session(std::string("ahead-") + c.frames, dir / "strips", 6, 64, 36).string() },
                  { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }, dir.string(), 300);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ahead;
    for (const std::string &line : lines_of(r.err))
      if (line.find(" ahead") != std::string::npos && line.rfind("pelmora: debug: input: reading keyframe ", 0) == 0)
        ahead.push_back(line);
    EXPECT_EQ(ahead, c.ahead) << r.err;
  }
}

TEST_F(KeyframeRecording, GoodStripsRecordWithoutAWordAboutThem)
{
  const run_result r = record(session("good", dir / "strips", 3, 64, 36), false);
  EXPECT_EQ(r.status, 0) << r.err;
  // Tiny strips for a quick test: the one word said is that they are
  // coarse for the video.
  EXPECT_EQ(lines_with(r.err, "pelmora: "), lines_with(r.err, "pelmora: warning: the strips are 64 texels wide")) << r.err;
  EXPECT_EQ(lines_with(r.err, "recorded 20 frames"), 1) << r.err;
}

// The centre of a view at depth Z reads keyframes down to Z + log2(half the
// diagonal): with 24 strips that leaves 24 - 8.52 at 640x360 and 24 - 5.20
// at 64x36.
TEST_F(KeyframeRecording, TheDepthWarningComesOnceAtTheDepthOfTheOutputSize)
{
  const struct
  {
    int width, height;
    double z_end;
    bool windowed;
    const char *warning; // "" for none
  } cases[] = {
    { 640, 360, 24, false, "pelmora: warning: the centre runs out of keyframes past Z = 15.48 (the timeline goes to Z = 24.00)" },
    { 64, 36, 24, false, "pelmora: warning: the centre runs out of keyframes past Z = 18.80 (the timeline goes to Z = 24.00)" },
    { 64, 36, 24, true, "pelmora: warning: the centre runs out of keyframes past Z = 18.80 (the timeline goes to Z = 24.00)" },
    { 64, 36, 18.5, false, "" },
  };
  for (const auto &c : cases)
  {
    const std::string name = "depth-" + std::to_string(c.width) + (c.windowed ? "-windowed" : "") + "-" +
                             std::to_string(int(c.z_end * 10));
    SCOPED_TRACE(name);
    const run_result r = record(session(name, dir / "strips", c.z_end, c.width, c.height), c.windowed);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_with(r.err, "warning: the centre runs out"), *c.warning ? 1 : 0) << r.err;
    if (*c.warning)
    {
      EXPECT_EQ(lines_with(r.err, c.warning), 1) << r.err;
    }
  }
}
