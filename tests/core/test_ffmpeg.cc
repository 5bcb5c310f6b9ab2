// Encoder control: level choice, command lines, readiness, probes, the log,
// PPM sequences, and real encoders (fake scripts and Debian's ffmpeg).

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dying_encoder.h"
#include "ffmpeg.h"
#include "image_file.h"
#include "resource.h"
#include "run.h"
#include "recording_fixture.h"
#include "scratch_dir.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

// Tests an encoder object through its public calls, from picking and probing a program to the
// finished movie or image files. A test makes an encoder with ffmpeg_new, changes its output part
// through ffmpeg_configure or configure_change, then goes through ffmpeg_record, frame writes and
// ffmpeg_stop, and reads back the log, the failure text and the files. Shell scripts stand in for
// FFmpeg where a test needs a set behaviour, while the last tests run the real program. SIGPIPE is
// ignored from static initialization on, because a write to an encoder that has died would
// otherwise kill the whole test program instead of returning an error.
const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);

// A fresh directory per test, removed afterwards.
class Ffmpeg : public ::testing::Test
{
protected:
  // Holds the fake programs, outputs and captured streams of one test. SetUp fills it in, so a
  // test must not build paths from it earlier.
  fs::path dir;
  // Tests that need another frame size assign a new value but carry video.fps over, so the rate
  // stays at 25 unless a test names one.
  ffmpeg_video video{ 640, 360, 25 }; // the video settings a pass is given

  void SetUp() override
  {
    ASSERT_TRUE(sigpipe_ignored);
    dir = scratch_dir_make("pelmora-ffmpeg");
    // A fatal failure here keeps the test body from running. With an empty dir, dir / name would
    // be a relative path and the test would write into the current directory.
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { scratch_dir_remove(dir); }

  // Writes a program into the test's directory and returns its path, which the tests later compare
  // with the path the encoder reports as in use or pending.
  fs::path script(const std::string &name, const std::string &body)
  {
    return write_script(dir / name, body);
  }

  // A fake encoder: answers the probe, then runs body on the frame stream.
  fs::path fake_encoder(const std::string &body)
  {
    // The probe branch exits before body is reached, so a body that blocks or fails does not
    // disturb the version check. It prints a second line because the version is to be taken from
    // the first alone. Each call writes the same file name, so a test has one fake encoder body at
    // a time.
    return script("fake-ffmpeg", "if [ \"$1\" = -version ]; then echo 'ffmpeg version 9.9-fake'; echo more; exit 0; fi\n" +
                                   body);
  }
};

// Makes a repeatable test picture of 3 bytes a pixel, so an expected frame can be rebuilt from its
// seed instead of being stored. Without k / 1000 the bytes would repeat after 256, since 31 * 256
// is a multiple of 256, and data shifted by that much could pass unnoticed. With seed 0, byte 1 is
// 31 and byte 1000 is 31001 & 255 = 25.
std::string frame_bytes(int width, int height, int seed)
{
  // The size_t factor comes first so that the whole product is computed in size_t rather than in
  // int.
  std::string data(size_t(3) * width * height, '\0');
  for (size_t k = 0; k < data.size(); ++k)
    data[k] = char((k * 31 + seed * 17 + k / 1000) & 255);
  return data;
}

// The same pixels as RGBA, with alphas that vary, for they must all go.
std::string with_alpha(const std::string &rgb)
{
  // Turns 3 bytes a pixel into 4, so the length must be a multiple of 3 for whole pixels. Pixel 1
  // gets alpha 7, pixel 36 gets 252, and pixel 37 wraps round to 3. An alpha that slipped into the
  // output would therefore shift and spoil the colours visibly.
  std::string rgba;
  rgba.reserve(rgb.size() / 3 * 4);
  for (size_t p = 0; p * 3 < rgb.size(); ++p)
  {
    rgba.append(rgb, 3 * p, 3);
    rgba += char(p * 7);
  }
  return rgba;
}

// An 8-bit frame handed in as the readback gives it, an alpha to each
// pixel; 0 on success.
int write_rgb(ffmpeg *enc, const std::string &rgb)
{
  // The size passed on is that of the RGBA data: a 640x360 frame of 691200 RGB bytes goes in as
  // 921600. Cutting 3 bytes off rgb makes the call one whole pixel short, which is how tests offer
  // a frame of the wrong size.
  const std::string rgba = with_alpha(rgb);
  return ffmpeg_write_rgba(enc, rgba.data(), rgba.size());
}

// Runs f and ends the test program if it hangs: a hung encoder must fail,
// not stall the suite.
template <typename F> auto finishes(F f, const char *what)
{
  // The call runs on a thread of its own so that this one can time it. The lambdas passed in may
  // capture by reference, because this function does not return before they have ended.
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
  {
    // Ending the process is the way out here, as the future made by std::async waits in its
    // destructor for the thread to finish. Returning or failing an assertion would therefore hang
    // on the same stuck call.
    std::fprintf(stderr, "hung: %s\n", what);
    std::_Exit(1);
  }
  // Hands back what f returned, and throws again here whatever f threw.
  return done.get();
}

// A level has to hold both the 16x16 macroblocks of one frame and those of one second. 1920x1080
// is 120 x 68 = 8160 macroblocks at either rate, yet 25 frames a second give "4" and 60 give
// "4.2". A partly filled macroblock counts as a whole one: 1080 / 16 is 67.5 and counts as 68.
TEST(FfmpegLevel, ChosenFromSizeAndRate)
{
  struct
  {
    int width, height;
    double fps;
    const char *level;
  } cases[] = {
    { 1920, 1080, 25, "4" },   // 8160 macroblocks, 204000 a second
    { 1920, 1080, 60, "4.2" },
    { 1280, 720, 25, "3.1" },
    { 640, 360, 25, "3" },     // 920 macroblocks
    { 4096, 2048, 30, "5.1" }, // exactly 983040 a second
    { 176, 144, 15, "1" },     // never 1b, which has the same limits
    { 1001, 17, 29.97, "1.2" }, // 63 × 2 partial macroblocks count whole: 3777 a second
    { 3840, 2160, 144, "6.1" },
  };
  for (const auto &c : cases)
    EXPECT_EQ(ffmpeg_choose_level(c.width, c.height, c.fps), c.level) << c.width << "x" << c.height << "@" << c.fps;
}

// Past every limit (by rate, or by the size of one frame) the top level is
// signalled, as x264 does, and the recording is not told of an error.
TEST(FfmpegLevel, NothingFitsGivesTheTopLevelQuietly)
{
  for (const auto &size : { std::pair{ 8192, 4096 }, std::pair{ 16000, 9000 } })
  {
    testing::internal::CaptureStderr();
    // The first size fails by its rate: 512 x 256 = 131072 macroblocks, times 144, is 18874368 a
    // second. The second fails by a single frame, with 1000 x 563 = 563000 macroblocks, so the low
    // rate of 25 does not help it.
    const std::string level = ffmpeg_choose_level(size.first, size.second, size.first == 8192 ? 144 : 25);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(level, "6.2");
  }
}

// A blank ends the element before it, so two blanks in a row leave an empty element between them
// and a leading blank leaves one in front. A trailing blank adds nothing, and an empty text gives
// no elements at all. Quotes and tabs are ordinary characters, so an argument that contains a
// blank cannot be written in this form.
TEST(FfmpegArguments, SplitAtSingleBlanks)
{
  using V = std::vector<std::string>;
  struct
  {
    const char *text;
    V elements;
  } cases[] = {
    { "", {} },
    { "-i -", { "-i", "-" } },
    { "a  b", { "a", "", "b" } },
    { " a", { "", "a" } },
    { "a ", { "a" } },
    { "\"x y\"", { "\"x", "y\"" } }, // no quoting
    { "-c:v\tlibx264", { "-c:v\tlibx264" } },
  };
  for (const auto &c : cases)
    EXPECT_EQ(ffmpeg_split_arguments(c.text), c.elements) << '"' << c.text << '"';
}

// Compares the whole argument list, order included, since FFmpeg applies options to the input or
// output that follows them. The built lines contain -y with overwrite on or off. Advanced rows
// hold just the split user text: the soundtrack, the size and the chosen output add nothing to
// them.
TEST(FfmpegArguments, SimpleAndAdvancedCommandLines)
{
  using V = std::vector<std::string>;
  // The encoder always writes a file of the program's own (the output's
  // temporary file while it records), named so that it cannot be read as
  // an FFmpeg URL or option.
  const std::string out = "file:" + (fs::current_path() / "out.mp4").string();
  // Every movie is converted with the BT.709 matrix and tagged so: 8 bits
  // by FFmpeg's scaler, 10 by zimg from planar RGB.
  auto yuv = [](const std::string &pixels)
  {
    // The depth is read from the pixel format's name: "yuv420p10le" contains "10" and takes the
    // zscale branch, while "yuv420p" and "yuv444p" take the scale branch. A format name with "10"
    // in it for another reason would be sent the wrong way.
    return (pixels.find("10") != std::string::npos
              ? "format=gbrp10le,zscale=rangein=full:matrix=709:range=limited,format="
              : "scale=out_color_matrix=bt709:out_range=tv,format=") +
           pixels +
           ",setparams=range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
  };
  const std::string P = "-color_primaries", T = "-color_trc", M = "-colorspace", R = "-color_range";
  using part = session_settings::output_part;
  // Some rows pin down values that change on the way. A crf of 99 becomes 51, AV1's 0 becomes 1,
  // and a rate of 23.976023976 is printed as 23.976. H.264 with crf 0 switches to yuv444p and
  // loses its -profile and -level arguments.
  struct
  {
    const char *what;
    void (*settings)(session_settings::output_part &, ffmpeg *);
    const char *soundtrack;
    int pass;
    // Leaves out the program itself, which differs from machine to machine and is put in front
    // when the line is compared.
    V expected;
  } cases[] = {
    { "defaults, no soundtrack", [](part &, ffmpeg *) {}, "", 1,
      { "-framerate", "25", "-i", "-", "-vf", yuv("yuv420p"), "-c:v", "libx264", "-profile:v", "high", "-level:v", "3",
        "-crf:v", "20", P, "bt709", T, "bt709", M, "bt709", R, "tv", "-movflags", "+faststart", "-y", out } },
    { "soundtrack with bitrate, overwrite", [](part &p, ffmpeg *) { p.overwrite = true; p.fps = 29.97; }, "music track.wav", 1,
      { "-framerate", "29.97", "-i", "-", "-i", "music track.wav", "-vf", yuv("yuv420p"), "-c:v", "libx264",
        "-profile:v", "high", "-level:v", "3", "-crf:v", "20", P, "bt709", T, "bt709", M, "bt709", R, "tv", "-b:a",
        "384k", "-shortest", "-movflags", "+faststart", "-y", out } },
    { "lossless and copy", [](part &p, ffmpeg *) { p.video_crf = 0; p.audio_kbps = -1; }, "a.flac", 2,
      { "-framerate", "25", "-i", "-", "-i", "a.flac", "-vf", yuv("yuv444p"), "-c:v", "libx264", "-crf:v", "0", P,
        "bt709", T, "bt709", M, "bt709", R, "tv", "-codec:a", "copy", "-shortest", "-movflags", "+faststart", "-y",
        out } },
    { "%g numbers and a level from the size",
      [](part &p, ffmpeg *) { p.fps = 23.976023976; p.audio_kbps = 320.5; p.width = 1920; p.height = 1080; p.video_crf = 99; },
      "a.wav", 1,
      { "-framerate", "23.976", "-i", "-", "-i", "a.wav", "-vf", yuv("yuv420p"), "-c:v", "libx264", "-profile:v",
        "high", "-level:v", "4", "-crf:v", "51", P, "bt709", T, "bt709", M, "bt709", R, "tv", "-b:a", "320.5k",
        "-shortest", "-movflags", "+faststart", "-y", out } },
    { "h265 at 10 bits: raw frames, hvc1",
      [](part &p, ffmpeg *) { p.codec = ffmpeg_codec_h265; p.bit_depth = 10; }, "a.wav", 1,
      { "-f", "rawvideo", "-pix_fmt", "x2bgr10le", "-video_size", "640x360", "-framerate", "25", "-i", "-", "-i",
        "a.wav", "-vf", yuv("yuv420p10le"), "-c:v", "libx265", "-crf:v", "20", "-tag:v", "hvc1", "-x265-params",
        "log-level=warning", P, "bt709", T, "bt709", M, "bt709", R, "tv", "-b:a", "384k", "-shortest", "-movflags",
        "+faststart", "-y", out } },
    { "ffv1 at 16 bits: RGB kept, FLAC",
      [](part &p, ffmpeg *) { p.output = "out.MKV"; p.codec = ffmpeg_codec_ffv1; p.bit_depth = 16; }, "a.wav", 1,
      { "-f", "rawvideo", "-pix_fmt", "rgb48le", "-video_size", "640x360", "-framerate", "25", "-i", "-", "-i",
        "a.wav", "-vf", "format=gbrp16le,setparams=range=pc:color_primaries=bt709:color_trc=iec61966-2-1:colorspace=gbr",
        "-c:v", "ffv1", "-level:v", "3", "-g:v", "1", "-slicecrc", "1", P, "bt709", T, "iec61966-2-1", M, "rgb", R, "pc",
        "-codec:a", "flac", "-shortest", "-y", "file:" + (fs::current_path() / "out.MKV").string() } },
    { "prores: PCM, no quality",
      [](part &p, ffmpeg *) { p.output = "out.mov"; p.codec = ffmpeg_codec_prores; p.bit_depth = 10; }, "a.wav", 1,
      { "-f", "rawvideo", "-pix_fmt", "x2bgr10le", "-video_size", "640x360", "-framerate", "25", "-i", "-", "-i",
        "a.wav", "-vf", yuv("yuv422p10le"), "-c:v", "prores_ks", "-profile:v", "3", "-vendor", "apl0", P, "bt709", T,
        "bt709", M, "bt709", R, "tv", "-codec:a", "pcm_s24le", "-shortest", "-movflags", "+faststart", "-y",
        "file:" + (fs::current_path() / "out.mov").string() } },
    { "vp9 in webm: constant quality, Opus",
      [](part &p, ffmpeg *) { p.output = "out.webm"; p.codec = ffmpeg_codec_vp9; }, "a.wav", 1,
      { "-framerate", "25", "-i", "-", "-i", "a.wav", "-vf", yuv("yuv420p"), "-c:v", "libvpx-vp9", "-crf:v", "20",
        "-b:v", "0", "-row-mt", "1", "-deadline", "good", "-cpu-used", "2", P, "bt709", T, "bt709", M, "bt709", R, "tv",
        "-codec:a", "libopus", "-b:a", "384k", "-shortest", "-y", "file:" + (fs::current_path() / "out.webm").string() } },
    { "av1 in m4v: written as mp4",
      [](part &p, ffmpeg *) { p.output = "out.m4v"; p.codec = ffmpeg_codec_av1; p.video_crf = 0; }, "", 1,
      { "-framerate", "25", "-i", "-", "-vf", yuv("yuv420p"), "-c:v", "libsvtav1", "-crf:v", "1", P, "bt709", T,
        "bt709", M, "bt709", R, "tv", "-f", "mp4", "-movflags", "+faststart", "-y",
        "file:" + (fs::current_path() / "out.m4v").string() } },
    { "a segment: no fast-start rewrite, which the join makes",
      [](part &, ffmpeg *e) { ffmpeg_set_segment(e, true); }, "", 1,
      { "-framerate", "25", "-i", "-", "-vf", yuv("yuv420p"), "-c:v", "libx264", "-profile:v", "high", "-level:v", "3",
        "-crf:v", "20", P, "bt709", T, "bt709", M, "bt709", R, "tv", "-y", out } },
    { "advanced pass 1", [](part &p, ffmpeg *) { p.advanced = true; p.pass1 = "-i -  -pass 1"; p.pass2 = "two"; }, "a.wav", 1,
      { "-i", "-", "", "-pass", "1" } },
    { "advanced pass 2", [](part &p, ffmpeg *) { p.advanced = true; p.pass1 = "one"; p.pass2 = "-pass 2 x.mkv"; }, "", 2,
      { "-pass", "2", "x.mkv" } },
    { "advanced, empty string", [](part &p, ffmpeg *) { p.advanced = true; }, "a.wav", 1, {} },
  };
  for (const auto &c : cases)
  {
    ffmpeg *enc = ffmpeg_new();
    ASSERT_FALSE(ffmpeg_get_ffmpeg(enc).empty()) << "Debian's ffmpeg is on the search path";
    // Starting from the encoder's own part keeps each value that a case does not name as it is in
    // use, the program found by ffmpeg_new included.
    part p = ffmpeg_get_part(enc);
    p.output = "out.mp4";
    // Runs before ffmpeg_configure, so a case may change the part or call the encoder directly, as
    // the segment case does.
    c.settings(p, enc);
    ffmpeg_video video = ffmpeg_video_of(part());
    // Configuring writes the accepted size and rate into video, and the command line takes them
    // from there. The level "4" of the 1920x1080 case depends on this step.
    EXPECT_TRUE(ffmpeg_configure(enc, p, false, video).empty()) << c.what;
    V expected = { ffmpeg_get_ffmpeg(enc).string() };
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(ffmpeg_command_line(enc, video, c.soundtrack, c.pass), expected) << c.what;
    ffmpeg_delete(enc);
  }
}

TEST(FfmpegFrames, HeaderAndSequenceNames)
{
  EXPECT_EQ(ffmpeg_ppm_header(640, 360), std::string("P6\n640 360\n255\n"));
  // The length is 3 bytes for "P6\n", 8 for "640 360\n" and 4 for "255\n". The total also shows
  // that no terminating zero is counted.
  EXPECT_EQ(ffmpeg_ppm_header(640, 360).size(), 15u);
  // The frame number goes in front of the last extension and is padded to at least eight digits.
  // Frame 7 of a.b.ppm is a.b00000007.ppm, and 123456789 keeps all nine of its digits.
  struct
  {
    const char *output;
    int frame;
    const char *file;
  } cases[] = {
    { "zoom.ppm", 12, "zoom00000012.ppm" },
    { "/tmp/out/zoom.ppm", 0, "/tmp/out/zoom00000000.ppm" },
    { "a.b.ppm", 7, "a.b00000007.ppm" },
    { "z.ppm", 123456789, "z123456789.ppm" },
  };
  for (const auto &c : cases)
    EXPECT_EQ(ffmpeg_image_filename(c.output, c.frame), fs::path(c.file)) << c.output;
  // What a recording says it wrote.
  EXPECT_EQ(ffmpeg_image_pattern("/tmp/out/zoom.exr"), fs::path("/tmp/out/zoom%08d.exr"));
  // The ending keeps the case it was given, as the pattern has to match the files on disk.
  EXPECT_EQ(ffmpeg_image_pattern("a.b.PNG"), fs::path("a.b%08d.PNG"));
}

// PNG files of 8 and 16 bits decode, in FFmpeg, to the very samples they
// were made from, whatever the row length; PPM samples of 16 bits are
// big-endian.
TEST_F(Ffmpeg, PngFilesHoldTheirSamplesExactly)
{
  for (int depth : { 8, 16 })
    for (const auto &[w, h] : { std::pair<int, int>{ 1001, 3 }, { 7, 5 } })
    {
      // frame_bytes makes 3 bytes a pixel, so the width is doubled for 16-bit samples: 1001x3
      // needs 9009 bytes at 8 bits and 18018 at 16. Depth and width go into the seed so that each
      // picture differs from the one before it in the same file.
      const std::string samples = frame_bytes(w * (depth / 8), h, depth + w);
      std::string file, error;
      ASSERT_TRUE(image_file_png(w, h, depth, samples.data(), file, error)) << error;
      const fs::path png = dir / "sample.png";
      // The stream is a temporary, closed and flushed at the end of this statement, so the file is
      // whole before FFmpeg opens it.
      std::ofstream(png, std::ios::binary) << file;
      // FFmpeg is asked for little-endian samples although PNG stores them big-endian. A match
      // therefore shows that the writer swapped the bytes. At this log level FFmpeg prints errors
      // only, which is why its standard error must be empty.
      const run_result r = run_program({ "ffmpeg", "-v", "error", "-i", png.string(), "-f", "rawvideo", "-pix_fmt",
                                         depth == 8 ? "rgb24" : "rgb48le", "-" });
      EXPECT_EQ(r.err, "");
      // Comparing inside EXPECT_TRUE keeps thousands of raw bytes out of a failure message.
      EXPECT_TRUE(r.out == samples) << depth << " bits, " << w << "x" << h;
    }
  std::string file, error;
  // An empty picture and a depth that PNG files are not written in are reported by the return
  // value.
  EXPECT_FALSE(image_file_png(0, 5, 8, "", file, error));
  EXPECT_FALSE(image_file_png(4, 4, 10, "", file, error));
  EXPECT_EQ(image_file_ppm_header(3, 2, 16), "P6\n3 2\n65535\n");
  unsigned char two[4] = { 1, 2, 3, 4 };
  // The count is in samples, not bytes: two samples are the four bytes 1 2 3 4, which become 2 1 4
  // 3.
  image_file_swap16(two, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(two), 4), "\x02\x01\x04\x03");

  // RGB handed to a PNG sequence is written as PNG, not as PPM bytes.
  ffmpeg *enc = ffmpeg_new();
  // The old rate is read before the assignment replaces it, so this changes the size alone.
  video = { 1001, 3, video.fps };
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "rgb.png"; });
  ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0);
  EXPECT_EQ(write_rgb(enc, frame_bytes(1001, 3, 1)), 0);
  ffmpeg_stop(enc);
  ffmpeg_delete(enc);
  // The first frame of a new sequence has number 0, so the file to decode is rgb00000000.png.
  const run_result r = run_program({ "ffmpeg", "-v", "error", "-i", ffmpeg_image_filename(dir / "rgb.png", 0).string(),
                                     "-f", "rawvideo", "-pix_fmt", "rgb24", "-" });
  EXPECT_TRUE(r.out == frame_bytes(1001, 3, 1)) << r.err;
}

// A carriage return does not clear the line at once; it marks that the next byte will. If that
// byte is a newline the text is kept and finished, so "frame=22\r\n" logs "frame=22", whereas in
// "frame=1\rframe=2" the second text replaces the first. Repeated returns before the newline
// change nothing.
TEST(FfmpegLog, CarriageReturnRestartsTheLine)
{
  struct
  {
    const char *bytes;
    const char *log;
    const char *line;
  } cases[] = {
    { "frame=1\rframe=2\rframe=3", "", "frame=3" },
    { "frame=1\rframe=22\r\nDone\n", "frame=22\nDone\n", "" },
    { "a\r\r\nb", "a\n", "b" },
    { "abc\r", "", "abc" }, // shown until the next byte replaces it
    { "x\n\ny", "x\n\n", "y" },
  };
  for (const auto &c : cases)
  {
    std::string log, line;
    // Remembers between calls that the last byte was a carriage return. Without it, "\r" at the
    // end of one block and "\n" at the start of the next would be read wrongly.
    bool cr = false;
    int lines = 0;
    for (const char *p = c.bytes; *p; ++p)
      lines += ffmpeg_log_byte(log, line, cr, *p);
    EXPECT_EQ(log, c.log) << c.bytes;
    EXPECT_EQ(line, c.line) << c.bytes;
    // ffmpeg_log_byte returns whether it finished a line, so the sum of its results must equal the
    // number of newlines in the log.
    EXPECT_EQ(lines, std::count(log.begin(), log.end(), '\n')) << c.bytes;
    // In one block, as the readers take the streams, or cut anywhere.
    for (size_t split = 0; split <= std::strlen(c.bytes); ++split)
    {
      std::string block_log, block_line;
      bool block_cr = false;
      // The split runs from 0 to the full length, so an empty block, first or last, is tried as
      // well and must leave the state as it was.
      ffmpeg_log_bytes(block_log, block_line, block_cr, c.bytes, split);
      ffmpeg_log_bytes(block_log, block_line, block_cr, c.bytes + split, std::strlen(c.bytes) - split);
      EXPECT_EQ(block_log, c.log) << c.bytes << " split at " << split;
      EXPECT_EQ(block_line, c.line) << c.bytes << " split at " << split;
    }
  }
}

// The first byte beyond 4096 adds the marker once, and later bytes are dropped until the line
// ends. A line of 100000 bytes thus takes 4096 + 11 characters. A newline moves the cut line,
// marker included, into the log, and a restarted line begins with its full allowance.
TEST(FfmpegLog, OverlongLinesAreCutAtTheirLimit)
{
  const std::string cut = std::string(4096, 'x') + " [line cut]";
  struct
  {
    std::string bytes;
    std::string log, line;
  } cases[] = {
    { std::string(4096, 'x'), "", std::string(4096, 'x') }, // exactly the limit: whole
    { std::string(4097, 'x'), "", cut },
    { std::string(100000, 'x') + "\nnext", cut + "\n", "next" },
    { std::string(100000, 'x') + "\rframe=9", "", "frame=9" }, // a restart ends the cut
  };
  for (const auto &c : cases)
  {
    // These three variables are all that is handed from block to block. The 4097-byte case crosses
    // its limit in the fifth block, and the 100000-byte ones go on being cut through many more.
    std::string log, line;
    bool cr = false;
    // In blocks of 1000 bytes: the cut holds across blocks.
    for (size_t at = 0; at < c.bytes.size(); at += 1000)
      ffmpeg_log_bytes(log, line, cr, c.bytes.data() + at, std::min<size_t>(1000, c.bytes.size() - at));
    EXPECT_EQ(log, c.log) << c.bytes.size();
    EXPECT_EQ(line, c.line) << c.bytes.size();
  }
}

// An encoder may exit with status 0 although its file was not written whole, so the log is
// searched for the line that says so. The line comes back without its newline, an unfinished last
// line is searched too, and an empty result means that nothing was found. Ordinary stream and
// progress lines must not match.
TEST(FfmpegLog, LinesThatTellOfAFailedWrite)
{
  struct
  {
    const char *lines;
    const char *found;
  } cases[] = {
    { "frame=10\n[mp4 @ 0x5] Error writing trailer of /x.mp4: No space left on device\nend\n",
      "[mp4 @ 0x5] Error writing trailer of /x.mp4: No space left on device" },
    { "av_interleaved_write_frame(): Disk quota exceeded\n", "av_interleaved_write_frame(): Disk quota exceeded" },
    { "Error muxing a packet\n", "Error muxing a packet" },
    { "a\nb: File too large", "b: File too large" },
    { "Stream #0:0: Video: h264\nframe=   25 fps=0.0\n", "" },
    { "", "" },
  };
  for (const auto &c : cases)
    EXPECT_EQ(ffmpeg_log_write_error(c.lines), c.found) << c.lines;
}

// A codec in a container that cannot hold it, and a depth the codec or the
// image files cannot take, are refused by name before anything starts.
TEST_F(Ffmpeg, CodecsContainersAndDepthsThatDoNotFitAreRefused)
{
  // Endings are matched in any case and by the last extension alone, so a.mp4.txt is not a movie.
  // For an image sequence the codec in the row plays no part: ProRes with 16-bit .ppm passes,
  // though ProRes itself takes 10 bits only.
  struct
  {
    ffmpeg_codec codec;
    int depth;
    const char *output;
    const char *problem; // "" for none
  } cases[] = {
    { ffmpeg_codec_h264, 8, "a.mp4", "" },
    { ffmpeg_codec_h264, 8, "a.MOV", "" },
    { ffmpeg_codec_h264, 10, "a.mkv", "the codec h264 cannot take bit_depth 10: it takes 8 bits" },
    { ffmpeg_codec_h264, 8, "a.webm", "the output 'a.webm' cannot hold h264 video: h264 is written into .mp4 .m4v .mkv .mov only" },
    { ffmpeg_codec_h265, 10, "a.m4v", "" },
    { ffmpeg_codec_h265, 16, "a.mp4", "the codec h265 cannot take bit_depth 16: it takes 8 or 10 bits" },
    { ffmpeg_codec_av1, 10, "a.webm", "" },
    { ffmpeg_codec_av1, 8, "a.mov", "the output 'a.mov' cannot hold av1 video: av1 is written into .mp4 .m4v .mkv .webm only" },
    { ffmpeg_codec_vp9, 10, "a.WebM", "" },
    { ffmpeg_codec_vp9, 8, "a.mp4", "the output 'a.mp4' cannot hold vp9 video: vp9 is written into .webm .mkv only" },
    { ffmpeg_codec_prores, 10, "a.mov", "" },
    { ffmpeg_codec_prores, 8, "a.mov", "the codec prores cannot take bit_depth 8: it takes 10 bits only" },
    { ffmpeg_codec_prores, 10, "a.mkv", "the output 'a.mkv' cannot hold prores video: prores is written into .mov only" },
    { ffmpeg_codec_ffv1, 16, "a.mkv", "" },
    { ffmpeg_codec_ffv1, 10, "a.mkv", "the codec ffv1 cannot take bit_depth 10: it takes 8 or 16 bits" },
    { ffmpeg_codec_ffv1, 8, "a.mp4", "the output 'a.mp4' cannot hold ffv1 video: ffv1 is written into .mkv only" },
    // Image sequences take no codec, only a depth of their files.
    { ffmpeg_codec_prores, 16, "f.ppm", "" },
    { ffmpeg_codec_h264, 10, "f.png", "a .png image sequence takes 8 or 16 bits a channel, not bit_depth 10" },
    { ffmpeg_codec_h264, 10, "f.exr", "" },
    { ffmpeg_codec_h264, 8, "a.mp4.txt", "the output 'a.mp4.txt' does not end in .mp4, .m4v, .mkv, .mov, .webm, .ppm, .png or .exr" },
  };
  ffmpeg *enc = ffmpeg_new();
  for (const auto &c : cases)
  {
    const std::string where = std::string(ffmpeg_codec_name(c.codec)) + " " + std::to_string(c.depth) + " " + c.output;
    EXPECT_EQ(ffmpeg_output_problem(c.codec, c.depth, c.output), c.problem) << where;
    // The settings are taken in any order; the recording is what refuses.
    ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.codec = c.codec; }));
    ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.bit_depth = c.depth; }));
    configure_change(enc, [&](session_settings::output_part &o) { o.output = c.output; });
    // An empty problem text has a zero first character, so this expects readiness exactly where
    // the row names no problem.
    EXPECT_EQ(ffmpeg_ready(enc, video), *c.problem == 0) << where;
    if (*c.problem)
    {
      // The pass must be refused for the same reason that was predicted. ffmpeg_get_failure gives
      // it back as a line of its own, hence the added newline.
      EXPECT_EQ(ffmpeg_record(enc, video, "", 1), 1) << where;
      EXPECT_FALSE(ffmpeg_recording(enc));
      EXPECT_EQ(ffmpeg_get_failure(enc), std::string(c.problem) + "\n");
    }
  }
  // Unlike a depth that merely does not suit the codec, 12 is not a depth of any codec here, so
  // the setting itself is refused at once.
  EXPECT_FALSE(configure_change(enc, [&](session_settings::output_part &o) { o.bit_depth = 12; }));
  EXPECT_EQ(ffmpeg_get_bit_depth(enc), 8) << "the last depth taken stays";
  // The window moves the depth to one the codec takes.
  EXPECT_EQ(ffmpeg_codec_fit_depth(ffmpeg_codec_prores, 8), 10);
  // A depth the codec takes is left alone. Others move to one it does take: 8 goes up to 10 for
  // ProRes, and 10 goes down to 8 for FFV1 rather than up to 16.
  EXPECT_EQ(ffmpeg_codec_fit_depth(ffmpeg_codec_h265, 10), 10);
  EXPECT_EQ(ffmpeg_codec_fit_depth(ffmpeg_codec_h264, 16), 8);
  EXPECT_EQ(ffmpeg_codec_fit_depth(ffmpeg_codec_ffv1, 10), 8);
  ffmpeg_delete(enc);
}

// Sizes the encoders cannot take, refused in one line that names the next
// sizes they can: halved chroma needs even sides (across only for ProRes,
// none for H.264's lossless 4:4:4), and SVT-AV1 and x265 have a smallest
// picture. Image sequences and FFV1 take any size.
TEST(FfmpegSizes, OddAndSmallSizesAreRefusedNamingTheSizesThatWork)
{
  // The crf is part of a row because H.264 at 0 keeps full chroma and takes odd sizes, while at 1
  // it does not. A width of 1 is offered 2 alone, since 0 is no size. Where a side is below the
  // codec's smallest picture, the message names that minimum and not the evenness: 63x63 for AV1
  // asks for 64.
  struct
  {
    ffmpeg_codec codec;
    int crf, width, height;
    const char *output;
    const char *problem;
  } cases[] = {
    { ffmpeg_codec_h264, 20, 641, 360, "a.mp4", "641x360: h264 needs an even width (640 or 642)" },
    { ffmpeg_codec_h264, 20, 640, 361, "a.mkv", "640x361: h264 needs an even height (360 or 362)" },
    { ffmpeg_codec_h265, 20, 1919, 1079, "a.mov", "1919x1079: h265 needs an even width and height (1918x1078 or 1920x1080)" },
    { ffmpeg_codec_vp9, 20, 1, 64, "a.webm", "1x64: vp9 needs an even width (2)" },
    { ffmpeg_codec_av1, 20, 641, 360, "a.webm", "641x360: av1 needs an even width (640 or 642)" },
    { ffmpeg_codec_av1, 20, 640, 48, "a.mkv", "640x48: av1 needs a height of at least 64" },
    { ffmpeg_codec_av1, 20, 32, 360, "a.mp4", "32x360: av1 needs a width of at least 64" },
    { ffmpeg_codec_av1, 20, 63, 63, "a.mp4", "63x63: av1 needs a width and height of at least 64" },
    { ffmpeg_codec_av1, 20, 64, 64, "a.mp4", "" },
    { ffmpeg_codec_h265, 20, 14, 64, "a.mp4", "14x64: h265 needs a width of at least 16" },
    { ffmpeg_codec_h265, 20, 16, 16, "a.mp4", "" },
    { ffmpeg_codec_prores, 0, 641, 361, "a.mov", "641x361: prores needs an even width (640 or 642)" },
    { ffmpeg_codec_prores, 0, 640, 361, "a.mov", "" },
    { ffmpeg_codec_h264, 0, 641, 361, "a.mp4", "" }, // lossless keeps the chroma whole
    { ffmpeg_codec_h264, 1, 641, 361, "a.mp4", "641x361: h264 needs an even width and height (640x360 or 642x362)" },
    { ffmpeg_codec_ffv1, 0, 641, 361, "a.mkv", "" },
    { ffmpeg_codec_h264, 20, 641, 361, "a.ppm", "" },
    { ffmpeg_codec_av1, 20, 7, 3, "a.PNG", "" },
    { ffmpeg_codec_h265, 20, 641, 361, "a.exr", "" },
  };
  ffmpeg *enc = ffmpeg_new();
  ffmpeg_video video = ffmpeg_video_of(session_settings::output_part());
  for (const auto &c : cases)
  {
    const std::string where = std::string(ffmpeg_codec_name(c.codec)) + " " + std::to_string(c.width) + "x" +
                              std::to_string(c.height) + " " + c.output;
    EXPECT_EQ(ffmpeg_size_problem(c.codec, c.crf, c.width, c.height, c.output), c.problem) << where;
    // The recording refuses the same, whatever order the settings came in.
    session_settings::output_part p = ffmpeg_get_part(enc);
    p.output = c.output;
    p.width = c.width;
    p.height = c.height;
    p.codec = c.codec;
    p.video_crf = c.crf;
    // The depth is fitted to the codec so that no complaint about the depth can take the place of
    // the one about the size.
    p.bit_depth = ffmpeg_codec_fit_depth(c.codec, 8);
    ASSERT_TRUE(ffmpeg_configure(enc, p, false, video).empty()) << where;
    // A size that fits may still be unready for some other reason, so the second branch looks just
    // for the word "needs", which each size message in the table contains.
    if (*c.problem)
      EXPECT_EQ(ffmpeg_ready_problem(enc, video), c.problem) << where;
    else
      EXPECT_EQ(ffmpeg_ready_problem(enc, video).find("needs"), std::string::npos) << where;
  }
  ffmpeg_delete(enc);
}

// A copy of the soundtrack (audio_kbps 0 or less) is refused where the
// container cannot hold the sound as it is stored, naming the containers
// that can; an encoded soundtrack always fits.
TEST(FfmpegSizes, CopiesThatTheContainerCannotHoldAreRefused)
{
  // The decision rests on the coding given, not on the soundtrack's name: m.flac is reported as
  // PCM when the coding says so. Rates of 0, -1 and -5 all mean a copy, and the message repeats
  // the number that was set. The containers it suggests are those that can hold that coding
  // unchanged.
  struct
  {
    const char *output;
    double kbps;
    const char *coding;
    const char *problem;
  } cases[] = {
    { "a.mp4", -1, "flac",
      "the soundtrack 'm.flac' holds FLAC audio, which a .mp4 movie cannot hold as it is (audio_kbps -1 copies it): "
      "give audio_kbps a bitrate to encode it, or record into .mkv" },
    { "a.M4V", 0, "flac",
      "the soundtrack 'm.flac' holds FLAC audio, which a .m4v movie cannot hold as it is (audio_kbps 0 copies it): "
      "give audio_kbps a bitrate to encode it, or record into .mkv" },
    { "a.mov", -1, "flac",
      "the soundtrack 'm.flac' holds FLAC audio, which a .mov movie cannot hold as it is (audio_kbps -1 copies it): "
      "give audio_kbps a bitrate to encode it, or record into .mkv" },
    { "a.mp4", -1, "pcm",
      "the soundtrack 'm.flac' holds PCM audio, which a .mp4 movie cannot hold as it is (audio_kbps -1 copies it): "
      "give audio_kbps a bitrate to encode it, or record into .mov or .mkv" },
    { "a.mov", -1, "opus",
      "the soundtrack 'm.flac' holds Opus audio, which a .mov movie cannot hold as it is (audio_kbps -1 copies it): "
      "give audio_kbps a bitrate to encode it, or record into .mp4, .m4v, .mkv or .webm" },
    { "a.webm", -5, "mp3",
      "the soundtrack 'm.flac' holds MP3 audio, which a .webm movie cannot hold as it is (audio_kbps -5 copies it): "
      "give audio_kbps a bitrate to encode it, or record into .mp4, .m4v, .mov or .mkv" },
    { "a.mkv", -1, "flac", "" },
    { "a.mov", -1, "pcm", "" },
    { "a.mp4", -1, "opus", "" },
    { "a.webm", -1, "vorbis", "" },
    { "a.mp4", 192, "flac", "" }, // encoded
    { "a.mp4", -1, "", "" },      // a coding not known is left to the encoder
  };
  for (const auto &c : cases)
    EXPECT_EQ(ffmpeg_copy_problem(c.output, c.kbps, "m.flac", c.coding), c.problem) << c.output << " " << c.coding;
  EXPECT_EQ(ffmpeg_copy_problem("a.mp4", -1, "", "flac"), "") << "no soundtrack";
}

TEST_F(Ffmpeg, WithoutAnyFfmpegOnlyImageSequencesAreReady)
{
  // Copied into a string because setenv may overwrite the text that getenv points to, and the
  // value is needed to put the path back.
  const std::string path = std::getenv("PATH");
  // Inside ffmpeg_new the program is looked up on the search path. With an empty directory as the
  // whole path nothing is found, and restoring it right after keeps later tests and child programs
  // as they were.
  setenv("PATH", dir.c_str(), 1);
  ffmpeg *enc = ffmpeg_new();
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(ffmpeg_get_ffmpeg(enc), fs::path());
  EXPECT_EQ(ffmpeg_get_version(enc), "");
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  EXPECT_FALSE(ffmpeg_ready(enc, video));
  // The attempt must fail by itself and leave no pass open, even if a caller has not asked for
  // readiness first.
  EXPECT_EQ(ffmpeg_record(enc, video, "", 1), 1);
  EXPECT_FALSE(ffmpeg_recording(enc));
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "zoom.ppm"; });
  EXPECT_TRUE(ffmpeg_ready(enc, video));
  ffmpeg_delete(enc);
}

TEST_F(Ffmpeg, VersionProbe)
{
  ffmpeg *enc = ffmpeg_new();
  const fs::path debian = ffmpeg_get_ffmpeg(enc);
  // A search backwards that may start at position 0 only can match nowhere else, so this tests
  // that the version begins with the text.
  EXPECT_EQ(ffmpeg_get_version(enc).rfind("ffmpeg version ", 0), 0u) << ffmpeg_get_version(enc);
  EXPECT_EQ(ffmpeg_get_version(enc).find('\n'), std::string::npos);

  // A program is accepted when the first line of its standard output begins with "ffmpeg version "
  // and its trailing blank. That line without its ending, "\r\n" included, becomes the version.
  // The waits-for-input case reads until its input ends, so the probe must give it an input that
  // does end.
  struct
  {
    const char *name;
    const char *body;
    bool accepted;
    const char *version;
  } cases[] = {
    { "good", "echo 'ffmpeg version 1.2.3 Copyright'; echo 'built with gcc'\n", true, "ffmpeg version 1.2.3 Copyright" },
    { "no-newline", "printf 'ffmpeg version 7'\n", true, "ffmpeg version 7" },
    { "crlf", "printf 'ffmpeg version 8\\r\\nnext\\r\\n'\n", true, "ffmpeg version 8" },
    { "waits-for-input", "cat >/dev/null; echo 'ffmpeg version 4'\n", true, "ffmpeg version 4" },
    { "other", "echo 'avconv version 12'\n", false, nullptr },
    { "no-blank", "echo 'ffmpeg version'\n", false, nullptr },
    { "second-line", "echo hello; echo 'ffmpeg version 5'\n", false, nullptr },
    { "silent", "exit 0\n", false, nullptr },
    { "on-stderr", "echo 'ffmpeg version 6' >&2\n", false, nullptr },
  };
  for (const auto &c : cases)
  {
    // Each case starts with the real program in use, so a refusal can be checked by finding that
    // program still there.
    ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = debian; }));
    const fs::path program = script(c.name, c.body);
    EXPECT_EQ(finishes([&] { return configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }); }, c.name), c.accepted) << c.name;
    if (c.accepted)
    {
      EXPECT_EQ(ffmpeg_get_ffmpeg(enc), program);
      EXPECT_EQ(ffmpeg_get_version(enc), c.version) << c.name;
    }
    else
    {
      EXPECT_EQ(ffmpeg_get_ffmpeg(enc), debian) << c.name << ": the previous program stays";
      EXPECT_EQ(ffmpeg_get_version(enc).rfind("ffmpeg version ", 0), 0u);
    }
  }
  // A path with no file behind it is refused like a program that gives a wrong answer.
  EXPECT_FALSE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = dir / "missing"; }));
  EXPECT_EQ(ffmpeg_get_ffmpeg(nullptr), fs::path()) << "a missing record has no program";
  ffmpeg_delete(enc);
}

// Whether a recording can start, and when it cannot, why, in the words its
// refusal uses.
TEST_F(Ffmpeg, ReadinessSaysWhatIsMissing)
{
  // A sequence is judged by its numbered files, so it is seq00000000.ppm, not seq.ppm, that makes
  // the output count as existing.
  std::ofstream(dir / "exists.mp4") << "x";
  std::ofstream(dir / "seq00000000.ppm") << "x";
  const std::string exists = (dir / "exists.mp4").string();
  const std::string endings = "does not end in .mp4, .m4v, .mkv, .mov, .webm, .ppm, .png or .exr";
  // Advanced mode lifts the checks on the output altogether: an empty name and an existing file
  // are both ready there, since the user's own arguments say what is written.
  struct
  {
    std::string output;
    bool overwrite, advanced;
    std::string problem; // "" when ready
  } cases[] = {
    { "movie.mp4", false, false, "" },
    { "movie.mkv", false, false, "" },
    { "movie.mov", false, false, "" },
    { "movie.MP4", false, false, "" }, // endings in any case
    { "movie.m4v", false, false, "" },
    { "movie.webm", false, false,
      "the output 'movie.webm' cannot hold h264 video: h264 is written into .mp4 .m4v .mkv .mov only" },
    { "movie.avi", false, false, "the output 'movie.avi' " + endings },
    { "frames.PNG", false, false, "" },
    { "frames.exr", false, false, "" },
    { "", false, false, "no output file is chosen" },
    { "", false, true, "" }, // advanced mode needs no output
    { "movie.MP4", false, true, "" },
    { exists, false, false, "the output " + exists + " exists and overwrite is off" },
    { exists, true, false, "" },
    { exists, false, true, "" },
    { (dir / "seq.ppm").string(), false, false, // its first file exists
      "the output " + (dir / "seq00000000.ppm").string() + " exists and overwrite is off" },
    { (dir / "seq.ppm").string(), true, false, "" },
    { (dir / "new.ppm").string(), false, false, "" },
  };
  ffmpeg *enc = ffmpeg_new();
  for (const auto &c : cases)
  {
    configure_change(enc, [&](session_settings::output_part &o) { o.output = c.output; });
    configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = c.overwrite; });
    configure_change(enc, [&](session_settings::output_part &o) { o.advanced = c.advanced; });
    const std::string where = c.output + " overwrite " + std::to_string(c.overwrite) + " advanced " +
                              std::to_string(c.advanced);
    EXPECT_EQ(ffmpeg_ready_problem(enc, video), c.problem) << where;
    EXPECT_EQ(ffmpeg_ready(enc, video), c.problem.empty()) << where;
    // A pass refused for it keeps the same reason for the report.
    if (!c.problem.empty() && c.output.find(".ppm") == std::string::npos)
    {
      // The refusal comes before anything starts, so exists.mp4 keeps its content and the next row
      // finds it unchanged.
      EXPECT_EQ(ffmpeg_record(enc, video, "", 1), 1) << where;
      EXPECT_EQ(ffmpeg_get_failure(enc), c.problem + "\n") << where;
    }
  }
  ffmpeg_delete(enc);

  // Without any FFmpeg the probe's reason is part of it.
  const std::string path = std::getenv("PATH");
  // The path is narrowed just while ffmpeg_new looks for the program. The probe's reason is kept
  // in the encoder and comes up later, when readiness is asked for.
  setenv("PATH", dir.c_str(), 1);
  enc = ffmpeg_new();
  setenv("PATH", path.c_str(), 1);
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  EXPECT_EQ(ffmpeg_ready_problem(enc, video), "no FFmpeg program to record with: 'ffmpeg' could not be started: No such file or directory");
  ffmpeg_delete(enc);
}

TEST_F(Ffmpeg, ProbeThatDoesNotAnswerInTimeIsEnded)
{
  ffmpeg *enc = ffmpeg_new();
  const fs::path debian = ffmpeg_get_ffmpeg(enc);
  EXPECT_EQ(ffmpeg_get_probe_timeout(enc), 30) << "the default";
  // A limit of 0 is refused; it would leave the program no time at all to answer.
  EXPECT_FALSE(ffmpeg_set_probe_timeout(enc, 0));
  // The exec keeps the shell's process number for the sleep, so the number each script writes down
  // is that of the process that must go. mute-child also starts a second process, so ending the
  // program alone is not enough. lingers has answered but does not exit: it is accepted, and must
  // still be ended.
  struct
  {
    const char *name;
    const char *body;
    bool accepted;
    const char *problem; // after the program's name in quotes
  } cases[] = {
    { "mute", "exec sleep 100\n", false, " did not answer -version within 1 s and was ended" },
    { "mute-child", "sleep 100 &\necho $! > \"$0.child\"\nexec sleep 100\n", false,
      " did not answer -version within 1 s and was ended" },
    { "lingers", "echo 'ffmpeg version 3'\nexec sleep 100\n", true, "" },
    { "avconv", "echo 'avconv version 12'\n", false, " is not FFmpeg: it answers -version with 'avconv version 12'" },
    { "silent", "exit 0\n", false, " gave no answer to -version" },
  };
  for (const auto &c : cases)
  {
    // The real FFmpeg gets the ordinary limit: a busy machine may take more
    // than the short one to start it.
    ASSERT_TRUE(ffmpeg_set_probe_timeout(enc, 10));
    ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = debian; }));
    ASSERT_TRUE(ffmpeg_set_probe_timeout(enc, 1));
    // The first command notes the script's own process number in a file beside it, for the check
    // that nothing is left running.
    const fs::path program = script(c.name, "echo $$ > \"$0.pid\"\n" + std::string(c.body));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(finishes([&] { return configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }); }, c.name), c.accepted) << c.name;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The scripts sleep for 100 s and the limit is 1 s, so staying below 5 s shows that the probe
    // did not wait for the program's own end.
    EXPECT_LT(seconds, 5) << c.name;
    EXPECT_EQ(ffmpeg_get_probe_problem(enc), c.accepted ? "" : "'" + program.string() + "'" + c.problem) << c.name;
    // Nothing of the probe is left running: the program and what it started.
    for (const char *suffix : { ".pid", ".child" })
    {
      std::ifstream in(program.string() + suffix);
      // Only mute-child writes a .child file. For the others the file cannot be read and that
      // suffix is skipped.
      int pid = -1;
      if (!(in >> pid))
        continue;
      // What the program started is reaped by another parent, a moment later.
      const fs::path proc = "/proc/" + std::to_string(pid);
      // Waits for at most 200 x 10 ms = 2 s. An ended process keeps its /proc entry until its
      // parent has reaped it, so the entry going away shows both.
      for (int k = 0; k < 200 && fs::exists(proc); ++k)
        usleep(10000);
      EXPECT_FALSE(fs::exists(proc)) << c.name << suffix;
    }
  }
  ffmpeg_delete(enc);
}

// The movie replaces the output only after a clean end of the encoder; the
// old one is untouched otherwise, and nothing is left beside it.
TEST_F(Ffmpeg, MovieReplacesTheOutputOnlyWhenTheEncoderEndedWell)
{
  // The empty loop leaves the last argument in $last, and the file: prefix is stripped to get a
  // plain path. This relies on the command line ending with the output. Copying the input there
  // makes the movie equal to the frame stream, so its content can be checked byte by byte.
  const std::string writes = "for last; do :; done\nout=${last#file:}\ncat > \"$out\"\n";
  // In the last case the encoder itself creates movie.mp4 while the pass runs. The check made at
  // the start has passed by then, so the output has to be looked at again before the new movie
  // takes its place.
  struct
  {
    const char *name;
    std::string body;
    bool overwrite;
    bool replaced;
    const char *failure; // in ffmpeg_get_failure
  } cases[] = {
    { "clean", writes + "exit 0\n", true, true, "" },
    { "clean, no old movie", writes + "exit 0\n", false, true, "" },
    { "fails", writes + "echo 'fake: broken' >&2\nexit 1\n", true, false, "fake: broken\nERROR: encoder failed (exit status 1)\n" },
    { "exits 0 after a failed write", writes + "echo 'Error writing trailer of x: No space left on device' >&2\nexit 0\n", true, false,
      "Error writing trailer of x: No space left on device\nERROR: the encoder could not write its output whole\n" },
    { "the output appears meanwhile", writes + "echo 'someone else' > \"$(dirname \"$out\")/movie.mp4\"\nexit 0\n", false, false,
      "exists and overwrite is off\n" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / "out";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path movie = folder / "movie.mp4";
    // An old movie can exist only where overwrite is on, as otherwise ffmpeg_record would refuse
    // the pass at its start.
    const bool old_movie = c.overwrite;
    if (old_movie)
      write_file(movie, "old movie");
    ffmpeg *enc = ffmpeg_new();
    ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = fake_encoder(c.body); }));
    video = { 32, 16, video.fps };
    configure_change(enc, [&](session_settings::output_part &o) { o.output = movie; });
    configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = c.overwrite; });
    ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0) << ffmpeg_get_failure(enc);
    // The encoder writes a hidden file of the output's extension beside it.
    const std::string log = ffmpeg_get_log(enc);
    // The log opens with the command line. The newline in the expected text shows that the
    // temporary file is its last argument, which the script's loop depends on.
    EXPECT_NE(log.find(" -y file:" + (folder / ".movie.partial-0.mp4").string() + "\n"), std::string::npos) << log;
    const std::string frame = frame_bytes(32, 16, 1);
    ASSERT_EQ(write_rgb(enc, frame), 0);
    const int stopped = finishes([&] { return ffmpeg_stop(enc); }, c.name);
    EXPECT_EQ(stopped, c.replaced ? 0 : 1) << ffmpeg_get_log(enc);
    // The file written by the script ends in a newline because echo adds one; the old movie was
    // written without it.
    const std::string kept = std::string(c.name) == "the output appears meanwhile" ? "someone else\n" : "old movie";
    EXPECT_EQ(read_file(movie), c.replaced ? "P6\n32 16\n255\n" + frame : kept);
    // An empty expected text is found in any string, so for the clean cases it is the next check
    // that counts: the failure must be empty exactly when the movie was replaced.
    EXPECT_NE(ffmpeg_get_failure(enc).find(c.failure), std::string::npos) << ffmpeg_get_failure(enc);
    EXPECT_EQ(ffmpeg_get_failure(enc).empty(), c.replaced);
    // Directory iteration includes names that begin with a dot, so a partial file left behind
    // would raise the count to 2.
    int files = 0;
    for (const auto &entry : fs::directory_iterator(folder))
      files += entry.is_regular_file();
    EXPECT_EQ(files, 1) << "nothing left beside the output";
    ffmpeg_delete(enc);
  }
}

TEST_F(Ffmpeg, EncoderThatStopsReadingIsEndedAfterTheLimit)
{
  // The program answers the probe but then does not read its input at all, so what it is sent
  // piles up in the pipe and in the encoder's queue.
  const fs::path program = fake_encoder("echo 'fake: busy elsewhere' >&2\nexec sleep 100\n");
  ffmpeg *enc = ffmpeg_new();
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }));
  EXPECT_EQ(ffmpeg_get_stall_timeout(enc), 30) << "the default";
  ASSERT_TRUE(ffmpeg_set_stall_timeout(enc, 0.5));
  video = { 640, 360, video.fps };
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0);
  EXPECT_FALSE(ffmpeg_set_stall_timeout(enc, 5)) << "refused while encoding";
  // The pipe and the frame buffers fill up; then the writes fail.
  const std::string frame = frame_bytes(640, 360, 0);
  // The first write must succeed, because it has room in the buffers; a later one meets the stall
  // limit. The loop is bounded so that a limit that does not work ends in a failed check rather
  // than in endless writing.
  int failed_at = -1;
  for (int k = 0; k < 100 && failed_at < 0; ++k)
    if (finishes([&] { return write_rgb(enc, frame); }, "write") != 0)
      failed_at = k;
  EXPECT_GT(failed_at, 0);
  EXPECT_EQ(finishes([&] { return ffmpeg_stop(enc); }, "stop"), 1);
  const std::string failure = ffmpeg_get_failure(enc);
  // The encoder's own last words stand before the added error line, and the limit is printed as it
  // was set, 0.5.
  EXPECT_NE(failure.find("fake: busy elsewhere\nERROR: the encoder stopped reading its input (nothing taken for 0.5 s) "
                         "and was ended\n"),
            std::string::npos)
    << failure;
  EXPECT_FALSE(fs::exists(dir / "movie.mp4"));
  ffmpeg_delete(enc);
}

TEST_F(Ffmpeg, FailureTellsTheLastTwentyLinesOfTheLog)
{
  // The script drains its input first, so it prints its lines once ffmpeg_stop closes the stream.
  // No frame is needed: the exit status alone makes the pass fail.
  const fs::path program = fake_encoder("cat > /dev/null\ni=1\nwhile [ $i -le 30 ]; do echo \"line $i\" >&2; i=$((i+1)); done\n"
                                        "printf 'unfinished' >&2\nexit 2\n");
  ffmpeg *enc = ffmpeg_new();
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }));
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0);
  EXPECT_EQ(ffmpeg_stop(enc), 1);
  std::string expected;
  for (int k = 13; k <= 30; ++k)
    expected += "line " + std::to_string(k) + "\n";
  expected += "ERROR: encoder failed (exit status 2)\nunfinished\n";
  EXPECT_EQ(ffmpeg_get_failure(enc), expected);
  // A new pass forgets it.
  ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0);
  EXPECT_EQ(ffmpeg_get_failure(enc), "");
  ffmpeg_stop(enc);
  ffmpeg_delete(enc);
}

// Each value of the part is kept within its rule, and a value refused
// leaves the one in use.
TEST(FfmpegSettings, ConfigureKeepsEachValueWithinItsRule)
{
  using part = session_settings::output_part;
  ffmpeg *enc = ffmpeg_new();
  part p = ffmpeg_get_part(enc);
  EXPECT_EQ(p.video_crf, 20);
  EXPECT_EQ(p.audio_kbps, 384);
  ffmpeg_video video = ffmpeg_video_of(part());
  // The part holds new values for the encoder, and video receives those that are accepted: the
  // height becomes 200 while the width keeps its default of 640.
  p.height = 200;
  EXPECT_TRUE(ffmpeg_configure(enc, p, false, video).empty());
  EXPECT_EQ(video.width, 640);
  EXPECT_EQ(video.height, 200);
  // Each change spoils one value, so exactly one refusal may come back. NaN needs its own row
  // because it compares false with any number, and a plain test for fps <= 0 would let it through.
  const struct
  {
    const char *key;
    void (*change)(part &);
  } refused[] = {
    { "width", [](part &q) { q.width = 0; } },
    { "height", [](part &q) { q.height = -5; } },
    { "fps", [](part &q) { q.fps = 0; } },
    { "fps", [](part &q) { q.fps = std::nan(""); } },
    { "bit_depth", [](part &q) { q.bit_depth = 12; } },
  };
  for (const auto &c : refused)
  {
    // Each case works on a copy, so a bad value does not carry over into the next one.
    part q = p;
    c.change(q);
    const std::vector<ffmpeg_refusal> r = ffmpeg_configure(enc, q, false, video);
    ASSERT_EQ(r.size(), 1u) << c.key;
    EXPECT_STREQ(r[0].key, c.key);
  }
  EXPECT_EQ(video.width, 640);
  EXPECT_EQ(video.height, 200);
  EXPECT_EQ(video.fps, 25);
  EXPECT_EQ(ffmpeg_get_bit_depth(enc), 8);
  // An out-of-range crf is moved to the nearest end of its range and not refused, unlike the
  // values above.
  p.video_crf = -3;
  EXPECT_TRUE(ffmpeg_configure(enc, p, false, video).empty());
  EXPECT_EQ(ffmpeg_get_video_crf(enc), 0);
  // A pass is refused a video no frame can be made of, before any file is
  // written, an image sequence too, which has no readiness check of its own.
  for (const std::string output : { "unused.ppm", "unused.mp4" })
  {
    p.output = output;
    EXPECT_TRUE(ffmpeg_configure(enc, p, false, video).empty());
    // These videos go straight to ffmpeg_record without passing through ffmpeg_configure, so the
    // pass has to check them itself. INT_MAX by INT_MAX is about 4.6e18 pixels, before the bytes
    // of each pixel are counted.
    const struct
    {
      ffmpeg_video video;
      const char *failure;
    } unusable[] = {
      { { 0, 360, 25 }, "the frame size or rate is not valid\n" },
      { { 640, -1, 25 }, "the frame size or rate is not valid\n" },
      { { 640, 360, 0 }, "the frame size or rate is not valid\n" },
      { { INT_MAX, INT_MAX, 25 }, "a frame of that size has more bytes than can be counted\n" },
    };
    for (const auto &c : unusable)
    {
      EXPECT_EQ(ffmpeg_record(enc, c.video, "", 1), 1) << output;
      EXPECT_EQ(ffmpeg_get_failure(enc), c.failure) << output;
      EXPECT_FALSE(ffmpeg_recording(enc));
    }
    EXPECT_FALSE(fs::exists(output));
  }
  // Each pass runs the arguments given for it, the second's leaving the
  // first's as they were.
  p.advanced = true;
  // Both texts are set in one part, and the pass number given to ffmpeg_command_line chooses
  // between them.
  p.pass1 = "-i -";
  p.pass2 = "-i - out.mkv";
  EXPECT_TRUE(ffmpeg_configure(enc, p, false, video).empty());
  const std::string program = ffmpeg_get_ffmpeg(enc).string();
  EXPECT_EQ(ffmpeg_command_line(enc, video, "", 1), std::vector<std::string>({ program, "-i", "-" }));
  EXPECT_EQ(ffmpeg_command_line(enc, video, "", 2), std::vector<std::string>({ program, "-i", "-", "out.mkv" }));
  ffmpeg_delete(enc);

  // A missing record: nothing values, refusals.
  EXPECT_EQ(ffmpeg_get_pass_1(nullptr), "");
  p.width = 10;
  // With no encoder the refusal list is empty although nothing was taken, as the unchanged width
  // shows. An empty list therefore means success only when there is an encoder.
  EXPECT_TRUE(ffmpeg_configure(nullptr, p, false, video).empty());
  EXPECT_EQ(video.width, 640);
  EXPECT_FALSE(ffmpeg_ready(nullptr, video));
  EXPECT_EQ(ffmpeg_stop(nullptr), 1);
  ffmpeg_delete(nullptr);
}

// Frame rates beyond 1000 a second, and sizes the GL cannot draw or whose
// frames have more bytes than can be counted, are refused with a message
// that names the limit; nothing changes.
TEST(FfmpegSettings, ExtremeRatesAndSizesAreRefusedWithTheLimit)
{
  ffmpeg *enc = ffmpeg_new();
  session_settings::output_part p = ffmpeg_get_part(enc);
  ffmpeg_video video = ffmpeg_video_of(p);
  // What configure says of the part, stderr kept: the keys it refused.
  auto configure = [&](std::string &err)
  {
    testing::internal::CaptureStderr();
    std::string keys;
    for (const ffmpeg_refusal &r : ffmpeg_configure(enc, p, false, video))
      keys += std::string(keys.empty() ? "" : " ") + r.key;
    err = testing::internal::GetCapturedStderr();
    return keys;
  };
  std::string err;
  // Both ends that must still be accepted. The last one, 0.001, stays in video and is what the
  // refused rates below must leave in place.
  for (const double fps : { 1000.0, 1e-3 })
  {
    p.fps = fps;
    EXPECT_EQ(configure(err), "") << fps;
    EXPECT_EQ(video.fps, fps);
  }
  for (const double fps : { 1000.001, 1e308, HUGE_VAL, 0.0, -25.0, std::nan("") })
  {
    p.fps = fps;
    EXPECT_EQ(configure(err), "fps") << fps;
    // NaN, zero and negative rates go to the other branch, since NaN > 1000 is false. They are
    // refused too, but without a message on standard error.
    if (fps > 1000)
    {
      EXPECT_EQ(err.rfind("pelmora: error: frame rate ", 0), 0u) << err;
      EXPECT_NE(err.find(" refused: it must be above 0 and at most 1000\n"), std::string::npos) << err;
    }
    else
      EXPECT_EQ(err, "") << "no rate at all is refused without words, as before";
    EXPECT_EQ(video.fps, 1e-3);
  }
  // A valid rate is put back so that the checks below see refusals of the size alone.
  p.fps = 1e-3;

  // No limit known: only sizes whose frames cannot be counted are refused.
  EXPECT_EQ(ffmpeg_get_size_limit(enc), 0);
  // The sides are taken one after the other. The width of 1073741824 is tried with the height in
  // use, 360, and accepted. The height is then tried with that new width, and the frame has become
  // too large, so it alone is refused.
  p.width = 1 << 30;
  p.height = INT_MAX;
  EXPECT_EQ(configure(err), "height");
  EXPECT_EQ(err, "pelmora: error: height 2147483647 refused: a frame of that size has more bytes than can be counted\n");
  EXPECT_EQ(video.width, 1 << 30);
  EXPECT_EQ(video.height, 360);
  ASSERT_TRUE(ffmpeg_set_size_limit(enc, 16384));
  EXPECT_EQ(ffmpeg_get_size_limit(enc), 16384);
  // Exactly the limit is allowed; one pixel more, the first size of the loop below, is not.
  p.width = p.height = 16384;
  EXPECT_EQ(configure(err), "");
  for (const int size : { 16385, 1 << 28, INT_MAX })
  {
    p.width = p.height = size;
    // Both sides are refused with the GL's limit even at INT_MAX, so that check comes before the
    // one on the bytes of a frame.
    EXPECT_EQ(configure(err), "width height");
    const std::string n = std::to_string(size);
    EXPECT_EQ(err, "pelmora: error: width " + n + " refused: this GL draws at most 16384 pixels a side\n"
                   "pelmora: error: height " + n + " refused: this GL draws at most 16384 pixels a side\n");
  }
  EXPECT_EQ(video.width, 16384);
  EXPECT_EQ(video.height, 16384);
  EXPECT_FALSE(ffmpeg_set_size_limit(enc, -1));
  ffmpeg_delete(enc);

  // A largest side of 0 means that no limit is known, as with a new encoder. INT_MAX by 1 is then
  // allowed, because its bytes can still be counted.
  const struct
  {
    int width, height, largest;
    const char *reason;
  } sizes[] = {
    { 640, 360, 16384, "" },
    { 16384, 16384, 16384, "" },
    { 16385, 1, 16384, "this GL draws at most 16384 pixels a side" },
    { 1, 16385, 16384, "this GL draws at most 16384 pixels a side" },
    { 0, 10, 0, "the width and the height must be above 0" },
    { INT_MAX, 1, 0, "" },
    { INT_MAX, INT_MAX, 0, "a frame of that size has more bytes than can be counted" },
  };
  for (const auto &c : sizes)
  {
    // Starts with an old text to show that an allowed size clears the reason instead of leaving
    // the last one standing.
    std::string reason = "old";
    EXPECT_EQ(ffmpeg_size_allowed(c.width, c.height, c.largest, reason), !*c.reason) << c.width << "x" << c.height;
    EXPECT_EQ(reason, c.reason);
  }
}

// A program named by a session is held, not run, until the user confirms
// it; recording waits meanwhile (an image sequence runs no program). Each
// run of the program leaves a line in a file.
TEST_F(Ffmpeg, ProgramsFromSessionsRunOnlyOnceConfirmed)
{
  const fs::path runs = dir / "runs";
  const fs::path program = fake_encoder("cat >/dev/null\n");
  // Notes the run and then hands its arguments on to the fake encoder, so the probe is answered as
  // usual. The other script notes its run as well but gives an answer that is not FFmpeg's.
  const fs::path counting = script("counting-ffmpeg", "echo run >> '" + runs.string() + "'\nexec '" + program.string() + "' \"$@\"\n");
  const fs::path not_ffmpeg = script("not-ffmpeg", "echo run >> '" + runs.string() + "'\necho hello\n");
  // Counts the lines of the file, one for each run. If no program has run there is no file, the
  // stream yields nothing and the count is 0. The stream sits behind a pointer because the
  // iterator's constructor needs an lvalue.
  auto count = [&] { return int(std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(runs)), {}, '\n')); };
  ffmpeg *enc = ffmpeg_new();
  const fs::path debian = ffmpeg_get_ffmpeg(enc);
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  ASSERT_TRUE(ffmpeg_ready(enc, video));

  // The program in use is no news: nothing waits.
  EXPECT_TRUE(ffmpeg_hold_ffmpeg(enc, debian));
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(enc), fs::path());
  EXPECT_TRUE(ffmpeg_ready(enc, video));

  EXPECT_TRUE(ffmpeg_hold_ffmpeg(enc, counting));
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(enc), counting);
  EXPECT_EQ(ffmpeg_get_ffmpeg(enc), debian);
  EXPECT_FALSE(ffmpeg_ready(enc, video));
  EXPECT_EQ(ffmpeg_record(enc, video, "", 1), 1);
  // Advanced mode skips the checks on the output but still runs a program, so a held one blocks it
  // as well.
  configure_change(enc, [&](session_settings::output_part &o) { o.advanced = true; });
  EXPECT_FALSE(ffmpeg_ready(enc, video));
  configure_change(enc, [&](session_settings::output_part &o) { o.advanced = false; });
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "frames.ppm"; });
  EXPECT_TRUE(ffmpeg_ready(enc, video)) << "an image sequence runs no program";
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  // Holding, the readiness checks and the refused recording must all have left the new program
  // unrun, even for its version.
  EXPECT_EQ(count(), 0);

  // Declined: forgotten, the program in use stays.
  ffmpeg_decline_ffmpeg(enc);
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(enc), fs::path());
  EXPECT_TRUE(ffmpeg_ready(enc, video));
  EXPECT_FALSE(ffmpeg_confirm_ffmpeg(enc)) << "nothing to confirm";

  // Confirmed: probed once and taken.
  ffmpeg_hold_ffmpeg(enc, counting);
  EXPECT_TRUE(ffmpeg_confirm_ffmpeg(enc));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(ffmpeg_get_ffmpeg(enc), counting);
  EXPECT_EQ(ffmpeg_get_version(enc), "ffmpeg version 9.9-fake");
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(enc), fs::path());
  EXPECT_TRUE(ffmpeg_ready(enc, video));

  // Confirmed but not an encoder: the program in use stays, nothing waits.
  ffmpeg_hold_ffmpeg(enc, not_ffmpeg);
  EXPECT_FALSE(ffmpeg_confirm_ffmpeg(enc));
  // The second run is the probe of the program that failed it. A failed confirmation also forgets
  // the held program, so the user is not asked about it again.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(ffmpeg_get_ffmpeg(enc), counting);
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(enc), fs::path());

  // The user's own pick settles a held program too.
  ffmpeg_hold_ffmpeg(enc, not_ffmpeg);
  EXPECT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = debian; }));
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(enc), fs::path());
  // Still 2: choosing another program drops the held one without probing it.
  EXPECT_EQ(count(), 2);
  ffmpeg_delete(enc);
  EXPECT_FALSE(ffmpeg_hold_ffmpeg(nullptr, debian));
  EXPECT_FALSE(ffmpeg_confirm_ffmpeg(nullptr));
}

// The whole output part is taken at once: what is refused is named with
// its value or its reason, and every other value of the part is taken
// beside it. A program named with hold waits unrun for the user's word.
TEST_F(Ffmpeg, ConfigureTakesTheWholePartAndNamesWhatItRefused)
{
  const fs::path runs = dir / "runs";
  const fs::path counting = script("counting-ffmpeg", "echo run >> '" + runs.string() +
                                                        "'\necho 'ffmpeg version 9.9-fake'\n");
  using part = session_settings::output_part;
  // A refusal carries either the value, where the value says enough, or a reason. Its warning flag
  // separates a problem that stops the work from one that does not: the same missing program is a
  // warning when the output is an image sequence, which runs no encoder.
  const struct
  {
    const char *what;
    void (*change)(part &, const fs::path &program);
    bool hold;
    std::vector<ffmpeg_refusal> refused;
    const char *err; // what the encoder itself says on standard error
  } cases[] = {
    { "all taken", [](part &, const fs::path &) {}, false, {}, "" },
    { "no width", [](part &p, const fs::path &) { p.width = 0; }, false, { { "width", "0", "", false } }, "" },
    { "a rate beyond the limit", [](part &p, const fs::path &) { p.fps = 2000; }, false,
      { { "fps", "2000", "", false } }, "pelmora: error: frame rate 2000 refused: it must be above 0 and at most 1000\n" },
    { "a size beyond the GL", [](part &p, const fs::path &) { p.height = 5000; }, false,
      { { "height", "5000", "", false } },
      "pelmora: error: height 5000 refused: this GL draws at most 4096 pixels a side\n" },
    { "a depth no codec takes", [](part &p, const fs::path &) { p.bit_depth = 12; }, false,
      { { "bit_depth", "", "12 was refused: it must be 8, 10 or 16", false } }, "" },
    { "a program that is missing", [](part &p, const fs::path &) { p.ffmpeg = "/no/such/ffmpeg"; }, false,
      { { "ffmpeg", "", "no file '/no/such/ffmpeg'", false } }, "" },
    { "a program that is missing, for an image sequence",
      [](part &p, const fs::path &) { p.ffmpeg = "/no/such/ffmpeg"; p.output = "frames.png"; }, false,
      { { "ffmpeg", "", "no file '/no/such/ffmpeg'; an image sequence needs no encoder", true } }, "" },
    { "a program held", [](part &p, const fs::path &program) { p.ffmpeg = program; }, true, {}, "" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    ffmpeg *enc = ffmpeg_new();
    const fs::path debian = ffmpeg_get_ffmpeg(enc);
    // Set before configuring, so that the height of 5000 is beyond the limit while 1280x720 is
    // within it.
    ASSERT_TRUE(ffmpeg_set_size_limit(enc, 4096));
    // The values set here differ from the defaults, such as 640x360 at 25 frames a second, 8 bits
    // and crf 20. A value that was taken can so be told from one that was left alone.
    part p;
    p.ffmpeg = debian;
    p.width = 1280;
    p.height = 720;
    p.fps = 30;
    p.output = dir / "movie.mkv";
    p.codec = ffmpeg_codec_h265;
    p.bit_depth = 10;
    p.video_crf = 28;
    p.audio_kbps = 0;
    p.overwrite = true;
    p.pass1 = "-i - one";
    // Applied last, over the good values, so that each case spoils just what it names.
    c.change(p, counting);
    testing::internal::CaptureStderr();
    ffmpeg_video video = ffmpeg_video_of(part());
    const std::vector<ffmpeg_refusal> refused = ffmpeg_configure(enc, p, c.hold, video);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    ASSERT_EQ(refused.size(), c.refused.size());
    for (size_t k = 0; k < refused.size(); ++k)
    {
      EXPECT_STREQ(refused[k].key, c.refused[k].key);
      EXPECT_EQ(refused[k].value, c.refused[k].value);
      // Compares the beginning of the reason only, so a reason may go on with further detail. An
      // expected empty reason matches any text, which makes the value and the key the real test in
      // those rows.
      EXPECT_EQ(refused[k].reason.rfind(c.refused[k].reason, 0), 0u) << refused[k].reason;
      EXPECT_EQ(refused[k].warning, c.refused[k].warning);
    }
    // What was not refused is the part's; what was keeps its old value.
    auto is = [&](const char *key) {
      return std::none_of(refused.begin(), refused.end(), [key](const ffmpeg_refusal &r) { return !std::strcmp(r.key, key); });
    };
    EXPECT_EQ(video.width, is("width") ? p.width : 640);
    EXPECT_EQ(video.height, is("height") ? p.height : 360);
    EXPECT_EQ(video.fps, is("fps") ? p.fps : 25);
    EXPECT_EQ(ffmpeg_get_bit_depth(enc), is("bit_depth") ? p.bit_depth : 8);
    EXPECT_EQ(ffmpeg_get_output(enc), p.output);
    EXPECT_EQ(ffmpeg_get_codec(enc), ffmpeg_codec_h265);
    EXPECT_EQ(ffmpeg_get_video_crf(enc), 28);
    EXPECT_EQ(ffmpeg_get_audio_kbps(enc), 0);
    EXPECT_TRUE(ffmpeg_get_overwrite(enc));
    EXPECT_EQ(ffmpeg_get_pass_1(enc), "-i - one");
    EXPECT_EQ(ffmpeg_get_ffmpeg(enc), debian) << "a refused program leaves the one in use, a held one waits";
    EXPECT_EQ(ffmpeg_get_pending_ffmpeg(enc), c.hold ? counting : fs::path());
    // The same part again changes nothing and says nothing more, and the
    // encoder gives it back as it took it, a held program included.
    if (c.refused.empty())
    {
      EXPECT_TRUE(ffmpeg_configure(enc, p, c.hold, video).empty());
      session_settings given, taken;
      given.output = p;
      taken.output = ffmpeg_get_part(enc);
      // The size and the rate were handed out through video, so they are copied into the part
      // before the two are compared as a whole.
      taken.output.width = video.width;
      taken.output.height = video.height;
      taken.output.fps = video.fps;
      EXPECT_TRUE(settings_equal(given, taken, "output"));
    }
    ffmpeg_delete(enc);
  }
  EXPECT_FALSE(fs::exists(runs)) << "a held program is not run, not even for its version";
  ffmpeg_video video;
  EXPECT_TRUE(ffmpeg_configure(nullptr, session_settings::output_part(), false, video).empty());
}

TEST_F(Ffmpeg, ImageSequenceFiles)
{
  ffmpeg *enc = ffmpeg_new();
  video = { 1001, 3, video.fps };
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "zoom.ppm"; });
  ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0);
  EXPECT_TRUE(ffmpeg_recording(enc));
  EXPECT_EQ(ffmpeg_record(enc, video, "", 1), 1) << "one pass at a time";
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(write_rgb(enc, frame_bytes(1001, 3, k)), 0);
  EXPECT_EQ(ffmpeg_stop(enc), 0);
  EXPECT_FALSE(ffmpeg_recording(enc));
  EXPECT_NE(ffmpeg_get_log(enc).find("zoom00000002.ppm ... OK"), std::string::npos) << ffmpeg_get_log(enc);

  // A second recording continues the numbers; an RGBA frame is written
  // without its alpha, and a frame of the wrong size makes no file.
  ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0);
  EXPECT_EQ(write_rgb(enc, frame_bytes(1001, 3, 3)), 0);
  const std::string rgba = with_alpha(frame_bytes(1001, 3, 4));
  EXPECT_EQ(ffmpeg_write_rgba(enc, rgba.data(), rgba.size()), 0);
  // An RGBA frame here is 1001 x 3 x 4 = 12012 bytes. One call is a pixel short and the next has
  // the 9009 bytes of plain RGB; both must be refused by their length alone.
  EXPECT_EQ(ffmpeg_write_rgba(enc, rgba.data(), rgba.size() - 4), 1);
  EXPECT_EQ(ffmpeg_write_rgba(enc, rgba.data(), 3 * 1001 * 3), 1) << "a frame without its alphas";
  ffmpeg_stop(enc);
  // Frames 0 to 2 come from the first recording, 3 and 4 from the second. Number 5 must not exist,
  // as the refused frames wrote nothing.
  for (int k = 0; k < 5; ++k)
  {
    const fs::path file = ffmpeg_image_filename(dir / "zoom.ppm", k);
    EXPECT_EQ(read_file(file), "P6\n1001 3\n255\n" + frame_bytes(1001, 3, k)) << file;
  }
  EXPECT_FALSE(fs::exists(ffmpeg_image_filename(dir / "zoom.ppm", 5)));
  ffmpeg_delete(enc);
}

// The log in the parts a display shows, and the mark that asks it to scroll:
// set when a pass empties the log or a line is added, not for a change of
// the unfinished line, and cleared by taking it.
TEST_F(Ffmpeg, LogPartsAndTheScrollMark)
{
  // A frame beyond this recording's, which its end removes with a line.
  std::ofstream(dir / "seq00000005.ppm") << "left by a longer run";
  const std::string frame = frame_bytes(8, 8, 0);
  const std::string first = ffmpeg_image_filename(dir / "seq.ppm", 0).string();
  const std::string second = ffmpeg_image_filename(dir / "seq.ppm", 1).string();
  ffmpeg *enc = ffmpeg_new();
  video = { 8, 8, video.fps };
  // Turned on before the pass starts, as the frame numbered 5 would otherwise make ffmpeg_record
  // refuse the sequence.
  configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = true; });
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "seq.ppm"; });
  ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0);
  EXPECT_TRUE(ffmpeg_take_log_scroll(enc)) << "the pass emptied the log";
  EXPECT_FALSE(ffmpeg_take_log_scroll(enc)) << "taking clears the mark";

  EXPECT_EQ(write_rgb(enc, frame), 0);
  ffmpeg_log_parts parts = ffmpeg_get_log_parts(enc);
  EXPECT_EQ(parts.lines, "");
  // The line about a frame is left unfinished, so the next frame's line replaces it and a long
  // sequence does not fill the log.
  EXPECT_EQ(parts.unfinished[0], "FRAME: " + first + " ... OK");
  EXPECT_EQ(parts.unfinished[1], "");
  EXPECT_FALSE(ffmpeg_take_log_scroll(enc)) << "only the unfinished line changed";
  EXPECT_EQ(write_rgb(enc, frame), 0);
  parts = ffmpeg_get_log_parts(enc);
  EXPECT_EQ(parts.unfinished[0], "FRAME: " + second + " ... OK");
  EXPECT_FALSE(ffmpeg_take_log_scroll(enc));
  // The parts, joined in this order, are the whole log; a display may draw them separately without
  // losing text.
  EXPECT_EQ(ffmpeg_get_log(enc), parts.lines + parts.unfinished[0] + parts.unfinished[1]);

  EXPECT_EQ(ffmpeg_stop(enc), 0);
  parts = ffmpeg_get_log_parts(enc);
  // The recording wrote frames 0 and 1, so frame 5 lies beyond its end. Left in place, it would be
  // taken for a part of the new sequence.
  EXPECT_EQ(parts.lines, "removed 1 frame that an earlier, longer recording left: " +
                           ffmpeg_image_filename(dir / "seq.ppm", 5).string() + "\n");
  EXPECT_TRUE(ffmpeg_take_log_scroll(enc)) << "a line was added";
  ffmpeg_delete(enc);

  parts = ffmpeg_get_log_parts(nullptr);
  EXPECT_EQ(parts.lines + parts.unfinished[0] + parts.unfinished[1], "");
  EXPECT_FALSE(ffmpeg_take_log_scroll(nullptr));
}

TEST_F(Ffmpeg, ImageSequenceErrorsAreLoggedAndLeaveNoPartialFile)
{
  const std::string frame = frame_bytes(64, 64, 1);
  // An existing frame without overwrite, even one past the first, and a
  // missing directory are refused at the start, in one line, as a movie's
  // are, before any frame is written.
  {
    // The file is number 10, not 0, so a check of the first frame's name alone would miss it and
    // find out in the middle of the recording.
    std::ofstream(dir / "old00000010.ppm") << "keep me";
    ffmpeg *enc = ffmpeg_new();
    video = { 64, 64, video.fps };
    configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "old.ppm"; });
    EXPECT_EQ(ffmpeg_record(enc, video, "", 1), 1);
    EXPECT_EQ(ffmpeg_get_failure(enc),
              "the output " + (dir / "old00000010.ppm").string() + " exists and overwrite is off\n");
    EXPECT_EQ(read_file(dir / "old00000010.ppm"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "old00000000.ppm"));
    EXPECT_FALSE(ffmpeg_recording(enc));
    configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "missing" / "z.ppm"; });
    EXPECT_EQ(ffmpeg_record(enc, video, "", 1), 1);
    EXPECT_EQ(ffmpeg_get_failure(enc), "cannot write '" + (dir / "missing" / "z00000000.ppm").string() +
                                         "': cannot create a file in '" + (dir / "missing").string() +
                                         "': No such file or directory\n");
    EXPECT_FALSE(ffmpeg_recording(enc));
    // With no pass running a write fails at once and creates nothing.
    EXPECT_EQ(write_rgb(enc, frame), 1);
    ffmpeg_delete(enc);
  }
  // A full disk, made by a file size limit below one frame.
  {
    // Without this the system would kill the test program at the limit; with the signal ignored,
    // the write returns an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // A frame here takes 13 + 64 x 64 x 3 = 12301 bytes, so writing fails partway through the
    // first file. The hard limit is not touched, which is what allows the soft one to be raised
    // again.
    small.rlim_cur = 5000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ffmpeg *enc = ffmpeg_new();
    video = { 64, 64, video.fps };
    configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "full.ppm"; });
    ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0);
    const int result = write_rgb(enc, frame);
    // The limit holds for each file this process writes, so it is lifted before any check can
    // report something.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(fs::exists(dir / "full00000000.ppm")) << "no truncated frame is left behind";
    const std::string log = ffmpeg_get_log(enc);
    EXPECT_NE(log.find("ERROR: write failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find(" OK"), std::string::npos) << log;
    ffmpeg_delete(enc);
  }
}

TEST_F(Ffmpeg, EncoderGetsHeaderedFramesAndItsLogIsKept)
{
  const fs::path captured = dir / "captured.bin";
  // Prints each argument in brackets so that an empty one can be seen, and copies its input to the
  // file named by the second argument. The progress texts end in carriage returns to try the
  // restarting of a line through a real pipe.
  const fs::path program = fake_encoder("printf 'args:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo\n"
                                        "printf 'frame=1\\rframe=2\\r' >&2\n"
                                        "cat > \"$2\"\n"
                                        "printf 'frame=3\\r\\nfinished\\n' >&2\n");
  ffmpeg *enc = ffmpeg_new();
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }));
  configure_change(enc, [&](session_settings::output_part &o) { o.advanced = true; });
  // Splits into -o, the path, an empty element and x. The path must hold no blank itself, or $2 in
  // the script would be just a part of it.
  configure_change(enc, [&](session_settings::output_part &o) { o.pass1 = "-o " + captured.string() + "  x"; });
  // Both sides are odd, which H.264 could not take in a built command line. In advanced mode the
  // pass starts all the same.
  video = { 321, 243, video.fps };
  ASSERT_EQ(ffmpeg_record(enc, video, "ignored.wav", 1), 0);
  EXPECT_TRUE(ffmpeg_recording(enc));
  EXPECT_FALSE(ffmpeg_ready(enc, video));
  {
    // The size and the output wait while encoding; the mode flags are kept.
    session_settings::output_part p = ffmpeg_get_part(enc);
    p.width = 100;
    // The height is set to the one in use so that the width is the only part of the size that
    // changes and gets refused.
    p.height = video.height;
    p.output = "other.mp4";
    p.twopass = true;
    // A copy receives what configure gives out, so the settings the pass was started with stay
    // untouched.
    ffmpeg_video shown = video;
    std::string keys;
    for (const ffmpeg_refusal &r : ffmpeg_configure(enc, p, false, shown))
      keys += std::string(r.key) + " ";
    EXPECT_EQ(keys, "width output ");
    EXPECT_EQ(shown.width, 321);
    EXPECT_TRUE(ffmpeg_get_twopass(enc));
  }
  EXPECT_EQ(ffmpeg_record(enc, video, "", 2), 1) << "one pass at a time";
  std::string expected;
  // RGB and RGBA frames by turns: each reaches the encoder as RGB.
  for (int k = 0; k < 5; ++k)
  {
    const std::string frame = frame_bytes(321, 243, k);
    // Odd frames go in through ffmpeg_write_rgba directly, even ones through the helper. After
    // each good frame a short one is offered: it must fail, add nothing to the stream and leave
    // the pass able to take the next frame.
    if (k % 2)
    {
      const std::string rgba = with_alpha(frame);
      EXPECT_EQ(ffmpeg_write_rgba(enc, rgba.data(), rgba.size()), 0);
      EXPECT_EQ(ffmpeg_write_rgba(enc, rgba.data(), frame.size()), 1) << "a wrong size writes nothing";
    }
    else
      EXPECT_EQ(write_rgb(enc, frame), 0);
    expected += "P6\n321 243\n255\n" + frame;
    EXPECT_EQ(write_rgb(enc, frame.substr(0, frame.size() - 3)), 1) << "a wrong size writes nothing";
  }
  EXPECT_EQ(finishes([&] { return ffmpeg_stop(enc); }, "stop"), 0);
  EXPECT_FALSE(ffmpeg_recording(enc));
  EXPECT_EQ(read_file(captured), expected);
  const std::string log = ffmpeg_get_log(enc);
  // The logged command joins its elements with one blank each, so the empty element shows up again
  // as two blanks in a row.
  EXPECT_EQ(log.rfind("encoder: " + program.string() + " -o " + captured.string() + "  x\n", 0), 0u) << log;
  EXPECT_NE(log.find("args: [-o] [" + captured.string() + "] [] [x]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("frame=3\nfinished\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("frame=1"), std::string::npos) << "progress lines overwrite themselves";
  ffmpeg_delete(enc);
}

TEST_F(Ffmpeg, EncoderThatDiesMidRecordingFailsTheWriteAndStops)
{
  // Reads about one frame, complains and exits: its input breaks.
  const fs::path program = fake_encoder(dying_encoder_body(dies_after(230415, "fake: cannot go on")));
  ffmpeg *enc = ffmpeg_new();
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }));
  video = { 320, 240, video.fps };
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0);
  const std::string frame = frame_bytes(320, 240, 0);
  int failed_at = -1;
  for (int k = 0; k < 50 && failed_at < 0; ++k)
    if (finishes([&] { return write_rgb(enc, frame); }, "write") != 0)
      failed_at = k;
  // The first write must be accepted, as the encoder is still reading then. The loop's bound of 50
  // keeps a failure that never shows from running on.
  EXPECT_GE(failed_at, 1);
  EXPECT_LE(failed_at, 8); // queued frames are accepted before the failure shows
  EXPECT_EQ(finishes([&] { return ffmpeg_stop(enc); }, "stop after the encoder died"), 1);
  EXPECT_FALSE(ffmpeg_recording(enc));
  const std::string log = ffmpeg_get_log(enc);
  // The encoder's complaint is followed by its exit status, so the log tells both why it ended and
  // that it did.
  EXPECT_NE(log.find("fake: cannot go on\nERROR: encoder failed (exit status 1)\n"), std::string::npos) << log;
  EXPECT_EQ(write_rgb(enc, frame), 1) << "nothing runs any more";
  ffmpeg_delete(enc);
}

TEST_F(Ffmpeg, StopReportsAnEncoderThatFailed)
{
  // These encoders read all their input and differ in how they end. One that was killed by a
  // signal has no exit status of its own and is reported as -1.
  struct
  {
    std::string body;
    int stop;
    const char *logged;
  } cases[] = {
    { std::string("cat >/dev/null\n") + fake_encoder_movie, 0, nullptr },
    { dying_encoder_body(fails_at_the_end("disk full", 3)), 1, "disk full\nERROR: encoder failed (exit status 3)\n" },
    { dying_encoder_body(killed_at_the_end(SIGKILL)), 1, "ERROR: encoder failed (exit status -1)\n" },
  };
  for (const auto &c : cases)
  {
    ffmpeg *enc = ffmpeg_new();
    ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = fake_encoder(c.body); }));
    configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
    // The movie of an encoder that ended well is kept, so the next case
    // replaces it.
    configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = true; });
    ASSERT_EQ(ffmpeg_record(enc, video, "", 1), 0);
    const std::string frame = frame_bytes(640, 360, 0);
    for (int k = 0; k < 3; ++k)
      ASSERT_EQ(write_rgb(enc, frame), 0);
    // Waits until the frames queued so far have been taken. It must succeed for the failing
    // encoders too, since their failure comes after the last frame and is for ffmpeg_stop to
    // report.
    EXPECT_EQ(ffmpeg_flush(enc), 0) << "the encoder took every frame";
    EXPECT_EQ(ffmpeg_stop(enc), c.stop) << c.body;
    const std::string log = ffmpeg_get_log(enc);
    if (c.logged)
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    ffmpeg_delete(enc);
  }
}

TEST_F(Ffmpeg, EncoderThatCannotStartIsNotRecording)
{
  const fs::path program = fake_encoder("exit 0\n");
  ffmpeg *enc = ffmpeg_new();
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }));
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  // The probe ran when the program was chosen, so the encoder still believes in it. The failure to
  // start must then show in ffmpeg_record itself.
  fs::remove(program); // gone between the probe and the recording
  EXPECT_EQ(ffmpeg_record(enc, video, "", 1), 1);
  EXPECT_FALSE(ffmpeg_recording(enc));
  ffmpeg_delete(enc);
}

// Makes a stereo sine tone with the real FFmpeg and returns an empty path if that fails, which
// callers must check. The blank in the name shows that a soundtrack's path is passed as one
// argument and not split.
fs::path make_soundtrack(const fs::path &dir, double seconds)
{
  const fs::path wav = dir / "sound track.wav";
  const run_result r = run_program({ "ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds),
                                     "-ac", "2", "-y", wav.string() });
  return r.status == 0 ? wav : fs::path();
}

TEST_F(Ffmpeg, RealFfmpegMuxesTheSoundtrackInEveryContainer)
{
  const fs::path wav = make_soundtrack(dir, 3.0);
  ASSERT_FALSE(wav.empty());
  for (const char *container : { "mp4", "mkv", "mov" })
  {
    ffmpeg *enc = ffmpeg_new();
    video = { 320, 180, 30 };
    const fs::path movie = dir / (std::string("movie.") + container);
    configure_change(enc, [&](session_settings::output_part &o) { o.output = movie; });
    ASSERT_TRUE(ffmpeg_ready(enc, video));
    ASSERT_EQ(ffmpeg_record(enc, video, wav, 1), 0);
    // 60 frames at 30 a second are 2 s against 3 s of sound, so the -shortest argument cuts the
    // sound to the video.
    for (int k = 0; k < 60; ++k) // two seconds: the video is the shorter stream
    {
      const std::string frame = frame_bytes(320, 180, k);
      ASSERT_EQ(write_rgb(enc, frame), 0) << ffmpeg_get_log(enc);
    }
    ffmpeg_stop(enc);
    // The frames are counted by reading them, so 60 shows that none was lost or added, and the
    // last line shows that the sound was muxed in.
    EXPECT_EQ(probe_movie_with_sound(movie),
              "width=320\nheight=180\nr_frame_rate=30/1\nnb_read_frames=60\ncodec_type=audio\n")
      << container << "\n" << ffmpeg_get_log(enc);
    ffmpeg_delete(enc);
  }
}

TEST_F(Ffmpeg, RealFfmpegTwoPassAdvanced)
{
  const fs::path log = dir / "passlog";
  const fs::path movie = dir / "two.mp4";
  // The two argument texts share the log path, because the first pass of x264 writes the
  // statistics there that the second one reads. The passes must therefore run in this order.
  const two_pass_arguments passes = x264_two_pass(log, movie, 300);
  ffmpeg *enc = ffmpeg_new();
  video = { 256, 144, video.fps };
  configure_change(enc, [&](session_settings::output_part &o) { o.advanced = true; });
  configure_change(enc, [&](session_settings::output_part &o) { o.twopass = true; });
  configure_change(enc, [&](session_settings::output_part &o) { o.pass1 = passes.pass1; });
  configure_change(enc, [&](session_settings::output_part &o) { o.pass2 = passes.pass2; });
  // One encoder runs both passes, and the pass number picks the argument text. The first must be
  // stopped before the second starts, as a running pass refuses another.
  for (int pass = 1; pass <= 2; ++pass)
  {
    ASSERT_EQ(ffmpeg_record(enc, video, "", pass), 0);
    for (int k = 0; k < 25; ++k)
    {
      // Seeded by the frame number alone, so both passes see the same pictures, as the statistics
      // of the first are meant for exactly those frames.
      const std::string frame = frame_bytes(256, 144, k);
      ASSERT_EQ(write_rgb(enc, frame), 0) << ffmpeg_get_log(enc);
    }
    ffmpeg_stop(enc);
  }
  EXPECT_EQ(probe_stream(movie, "v:0", "width,height,nb_read_frames"), "width=256\nheight=144\nnb_read_frames=25\n")
    << ffmpeg_get_log(enc);
  ffmpeg_delete(enc);
}

} // namespace
