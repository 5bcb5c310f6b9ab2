// What each codec, depth and image sequence makes of a drawn picture:
// colourings written here (solid bars, a dark ramp, a constant linear
// colour) recorded through the app's frames and the recorder as the
// program's loops drive them, on a headless GL context, into Debian's
// ffmpeg, and read back with ffprobe, ffmpeg and OpenEXR.

#include <gtest/gtest.h>

#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfRgbaFile.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "input.h"
#include "output.h"
#include "recorder.h"
#include "recording_fixture.h"
#include "run.h"
#include "made_once_suite.h"
#include "scratch_dir.h"
#include "timeline.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
// Six solid bars left to right, in 8-bit sRGB.
const int bars[6][3] = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 255, 255, 255 }, { 128, 128, 128 }, { 255, 128, 0 } };

const char bars_colouring[] = R"(
// Six solid bars, their sRGB values taken back to linear light.
vec3 colour(void)
{
  const vec3 bar[6] = vec3[6](vec3(255.0, 0.0, 0.0), vec3(0.0, 255.0, 0.0), vec3(0.0, 0.0, 255.0),
                              vec3(255.0), vec3(128.0), vec3(255.0, 128.0, 0.0));
  int k = clamp(int(getCoord().x / float(ImageSize.x) * 6.0), 0, 5);
  return sRGB2linear(bar[k] / 255.0);
}
)";

// Grey from black to a tenth of white across the picture, in sRGB.
const char ramp_colouring[] = R"(
vec3 colour(void)
{
  return sRGB2linear(vec3(0.1 * getCoord().x / float(ImageSize.x)));
}
)";

// Frame i (at i / 25 s, the shutter a twentieth of a frame) is grey of
// 20 × (i + 1) in 8-bit sRGB.
const char frames_colouring[] = R"(
vec3 colour(void)
{
  return sRGB2linear(vec3(20.0 * (floor(getTime() * 25.0 + 0.5) + 1.0) / 255.0));
}
)";

const char half_colouring[] = R"(
vec3 colour(void)
{
  return vec3(0.5);
}
)";

struct codec_case
{
  ffmpeg_codec codec;
  int depth;
  const char *ending;
  const char *audio; // ffprobe's name of the soundtrack's codec
  const char *pixels; // of the decoded video
};

const codec_case every_codec[] = {
  { ffmpeg_codec_h264, 8, ".mp4", "aac", "yuv420p" },
  { ffmpeg_codec_h265, 10, ".mp4", "aac", "yuv420p10le" },
  { ffmpeg_codec_av1, 10, ".webm", "opus", "yuv420p10le" },
  { ffmpeg_codec_av1, 8, ".mkv", "opus", "yuv420p" }, // Opus, as in WebM
  { ffmpeg_codec_vp9, 8, ".webm", "opus", "yuv420p" },
  { ffmpeg_codec_prores, 10, ".mov", "pcm_s24le", "yuv422p10le" },
  { ffmpeg_codec_ffv1, 16, ".mkv", "flac", "gbrp16le" },
};

std::string name_of(const codec_case &c)
{
  return std::string(ffmpeg_codec_name(c.codec)) + "-" + std::to_string(c.depth) + c.ending;
}

// One zoom and one soundtrack for the suite; each test gets a GL context
// and an app.
class Codecs : public zoom_and_tone_suite<Codecs>
{
protected:
  gl_context ctx;
  app *a = nullptr;
  ffmpeg *enc = nullptr;


  void SetUp() override
  {
    ASSERT_TRUE(sigpipe_ignored);
    ASSERT_EQ(setup_error, "");
    ASSERT_TRUE(gl_context_create(ctx)) << "no headless GL context";
    a = app_new(ctx.glsl_version);
    ASSERT_NE(a, nullptr);
    enc = app_get_ffmpeg(a);
    ASSERT_TRUE(input_set_input(app_get_input(a), dir / "strips"));
    ASSERT_TRUE(audio_set_realtime(app_get_audio(a), false));
  }
  void TearDown() override
  {
    app_delete(a);
    gl_context_destroy(ctx);
  }

  void use_colouring(const std::string &name, const char *text)
  {
    const fs::path file = dir / (name + ".glsl");
    std::ofstream(file) << text;
    colour *clr = app_get_colour(a);
    ASSERT_TRUE(colour_set_colour(clr, file));
    colour_compile_shader(clr, true);
    ASSERT_TRUE(colour_get_compiled(clr)) << colour_get_shader_log(clr);
  }

  // Frames of silence at 25 a second, or the tone's two seconds at the
  // rate that makes them that many frames.
  void set_video(int frames, int width, int height, bool tone)
  {
    if (tone)
      ASSERT_TRUE(audio_set_soundtrack(app_get_audio(a), dir / "tone.wav"));
    else
      ASSERT_TRUE(audio_set_silence(app_get_audio(a), (frames + 0.5) / 25));
    const double seconds = audio_get_duration(app_get_audio(a));
    timeline_set_duration(app_get_timeline(a), seconds);
    ASSERT_TRUE(apply_video(a, width, height, tone ? frames / seconds : 25));
    ASSERT_EQ(output_resize(app_get_output(a), enc, width, height), output_resize_done);
  }

  // Records to output with the codec and depth; "" when it went well.
  std::string record(const fs::path &output, ffmpeg_codec codec, int depth)
  {
    configure_change(enc, [&](session_settings::output_part &o) { o.output = output; });
    ffmpeg_set_sequence_frame(enc, 0);
    configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = true; });
    configure_change(enc, [&](session_settings::output_part &o) { o.codec = codec; });
    configure_change(enc, [&](session_settings::output_part &o) { o.bit_depth = depth; });
    recorder *rec = app_get_recorder(a);
    if (!app_record(a, 0))
      return "not started: " + app_record_problem(a);
    for (int step = 0; recorder_get_running(rec) && step < 100000; ++step)
    {
      app_frame(a);
      recorder_step(rec);
    }
    if (recorder_get_status(rec) != recorder_finished)
      return recorder_get_reason(rec) + recorder_get_error(rec);
    return "";
  }
};


// The first frame decoded as FFmpeg does for a player that honours the
// stream's tags, as 8-bit or 16-bit RGB (or grey) samples.
std::vector<int> decode(const fs::path &movie, const char *pixels, int sample_bytes)
{
  const run_result r = run_program({ "ffmpeg", "-v", "error", "-i", movie.string(), "-frames:v", "1", "-vf",
                                     std::string("scale=in_color_matrix=auto:in_range=auto,format=") + pixels, "-f",
                                     "rawvideo", "-" });
  std::vector<int> samples;
  if (r.status != 0)
    return samples;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(r.out.data());
  for (size_t k = 0; k + sample_bytes <= r.out.size(); k += sample_bytes)
    samples.push_back(sample_bytes == 2 ? p[k] | p[k + 1] << 8 : p[k]);
  return samples;
}

// How far the middle of each bar is from its colour, at most, per channel.
int bars_error(const std::vector<int> &rgb, int width, int height)
{
  if (rgb.size() != size_t(3) * width * height)
    return 1000;
  int worst = 0;
  for (int k = 0; k < 6; ++k)
  {
    const int x = (2 * k + 1) * width / 12, y = height / 2;
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(rgb[3 * (size_t(y) * width + x) + c] - bars[k][c]));
  }
  return worst;
}

std::string entries(const fs::path &file, const char *stream, const char *what)
{
  return probe_stream(file, stream, what);
}

// White, 75 % grey (in sRGB) and black fields, left to right.
const char fields_colouring[] = R"(
vec3 colour(void)
{
  int k = clamp(int(getCoord().x / float(ImageSize.x) * 3.0), 0, 2);
  return sRGB2linear(vec3(k == 0 ? 1.0 : k == 1 ? 0.75 : 0.0));
}
)";

// The samples of the first frame as the movie stores them, undecoded into
// any other format: the planes one after the other, 16 bits a sample above
// 8 bits.
std::vector<int> native_samples(const fs::path &movie, int sample_bytes)
{
  const run_result r =
    run_program({ "ffmpeg", "-v", "error", "-i", movie.string(), "-frames:v", "1", "-f", "rawvideo", "-" });
  std::vector<int> samples;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(r.out.data());
  for (size_t k = 0; r.status == 0 && k + sample_bytes <= r.out.size(); k += sample_bytes)
    samples.push_back(sample_bytes == 2 ? p[k] | p[k + 1] << 8 : p[k]);
  return samples;
}

} // namespace

// Every codec's movie is tagged BT.709 (FFV1 as full-range RGB), plays to
// its frame count with its soundtrack, and shows the bars within 3 of
// their colour when decoded as its tags say.
TEST_F(Codecs, EveryCodecIsTaggedPlaysWithItsSoundAndShowsTheBars)
{
  use_colouring("bars", bars_colouring);
  set_video(12, 640, 360, true);
  for (const codec_case &c : every_codec)
  {
    const fs::path movie = dir / name_of(c);
    SCOPED_TRACE(movie.filename().string());
    ASSERT_EQ(record(movie, c.codec, c.depth), "");
    const bool rgb = c.codec == ffmpeg_codec_ffv1;
    EXPECT_EQ(entries(movie, "v:0", "nb_read_frames,pix_fmt,color_space,color_primaries,color_transfer,color_range"),
              std::string("pix_fmt=") + c.pixels + "\n" +
                (rgb ? "color_range=pc\ncolor_space=gbr\ncolor_transfer=iec61966-2-1\ncolor_primaries=bt709\n"
                     : "color_range=tv\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n") +
                "nb_read_frames=12\n");
    EXPECT_EQ(entries(movie, "a:0", "codec_name"), std::string("codec_name=") + c.audio + "\n");
    if (c.codec == ffmpeg_codec_h265)
    {
      EXPECT_EQ(entries(movie, "v:0", "codec_tag_string"), "codec_tag_string=hvc1\n");
    }
    // Played through to the end, every packet decodes.
    const run_result played = run_program({ "ffmpeg", "-v", "error", "-i", movie.string(), "-f", "null", "-" });
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_EQ(played.err, "");
    EXPECT_LE(bars_error(decode(movie, "rgb24", 1), 640, 360), 3);
  }
}

TEST_F(Codecs, BarsAtFullHdAndTheM4vEnding)
{
  use_colouring("bars", bars_colouring);
  set_video(3, 1920, 1080, false);
  for (const char *name : { "hd.mp4", "hd.M4V" })
  {
    const fs::path movie = dir / name;
    ASSERT_EQ(record(movie, ffmpeg_codec_h264, 8), "");
    EXPECT_EQ(entries(movie, "v:0", "color_space,color_primaries,color_transfer,color_range"),
              "color_range=tv\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n")
      << name;
    EXPECT_LE(bars_error(decode(movie, "rgb24", 1), 1920, 1080), 3) << name;
  }
  ASSERT_EQ(record(dir / "hd10.m4v", ffmpeg_codec_h265, 10), "");
  EXPECT_LE(bars_error(decode(dir / "hd10.m4v", "rgb24", 1), 1920, 1080), 3);
}

// Movies of 8 and 10 bits in every container keep the tags and the bars
// within 3 of their colour, read back as RGB of the movie's depth, and
// every frame is its own.
TEST_F(Codecs, MoviesKeepTheBarsAndTheirOwnFrames)
{
  use_colouring("bars", bars_colouring);
  set_video(3, 640, 360, false);
  for (const codec_case &c : { codec_case{ ffmpeg_codec_h264, 8, ".mp4", "", "yuv420p" },
                               codec_case{ ffmpeg_codec_h265, 10, ".mkv", "", "yuv420p10le" },
                               codec_case{ ffmpeg_codec_vp9, 10, ".webm", "", "yuv420p10le" } })
  {
    const fs::path movie = dir / ("bars-" + name_of(c));
    SCOPED_TRACE(movie.filename().string());
    ASSERT_EQ(record(movie, c.codec, c.depth), "");
    EXPECT_EQ(output_get_format(app_get_output(a)), c.depth == 8 ? ffmpeg_format_srgb8 : ffmpeg_format_rgb10);
    EXPECT_EQ(entries(movie, "v:0", "nb_read_frames,pix_fmt,color_space,color_primaries,color_transfer,color_range"),
              std::string("pix_fmt=") + c.pixels +
                "\ncolor_range=tv\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\nnb_read_frames=3\n");
    EXPECT_LE(bars_error(decode(movie, "rgb24", 1), 640, 360), 3);
  }
  // Each frame its own, in order, never an earlier one read again.
  use_colouring("frames", frames_colouring);
  ASSERT_TRUE(colour_set_shutter(app_get_colour(a), 0.05));
  set_video(10, 320, 180, false);
  ASSERT_EQ(record(dir / "frames.mp4", ffmpeg_codec_h264, 8), "");
  const run_result r = run_program({ "ffmpeg", "-v", "error", "-i", (dir / "frames.mp4").string(), "-vf",
                                     "scale=in_color_matrix=auto:in_range=auto,format=rgb24", "-f", "rawvideo", "-" });
  ASSERT_EQ(r.out.size(), size_t(10) * 320 * 180 * 3) << r.err;
  for (int i = 0; i < 10; ++i)
    EXPECT_NEAR(static_cast<unsigned char>(r.out[size_t(i) * 320 * 180 * 3 + (90 * 320 + 160) * 3]), 20 * (i + 1), 3)
      << "frame " << i;
}

// Every depth lands on the nominal codes: the limited range's white, 75 %
// grey and black, and neutral chroma, within one code; FFV1 keeps the
// drawn RGB. The fields are flat, so no encoder has a reason to move them.
TEST_F(Codecs, FlatFieldsGiveTheNominalCodesAtEveryDepth)
{
  use_colouring("fields", fields_colouring);
  const int width = 384, height = 192;
  set_video(2, width, height, false);
  struct
  {
    ffmpeg_codec codec;
    int depth;
    const char *ending;
    const char *pixels;
    int chroma_x, chroma_y; // subsampling
    int luma[3];            // white, grey, black; G for RGB
    int chroma[3];          // Cb and Cr; B and R for RGB
  } cases[] = {
    { ffmpeg_codec_h265, 10, ".mp4", "yuv420p10le", 2, 2, { 940, 721, 64 }, { 512, 512, 512 } },
    { ffmpeg_codec_av1, 10, ".mkv", "yuv420p10le", 2, 2, { 940, 721, 64 }, { 512, 512, 512 } },
    { ffmpeg_codec_vp9, 10, ".webm", "yuv420p10le", 2, 2, { 940, 721, 64 }, { 512, 512, 512 } },
    { ffmpeg_codec_prores, 10, ".mov", "yuv422p10le", 2, 1, { 940, 721, 64 }, { 512, 512, 512 } },
    { ffmpeg_codec_h265, 10, ".mkv", "yuv420p10le", 2, 2, { 940, 721, 64 }, { 512, 512, 512 } },
    { ffmpeg_codec_h264, 8, ".mp4", "yuv420p", 2, 2, { 235, 180, 16 }, { 128, 128, 128 } },
    { ffmpeg_codec_av1, 8, ".webm", "yuv420p", 2, 2, { 235, 180, 16 }, { 128, 128, 128 } },
    { ffmpeg_codec_ffv1, 16, ".mkv", "gbrp16le", 1, 1, { 65535, 49151, 0 }, { 65535, 49151, 0 } },
  };
  for (const auto &c : cases)
  {
    const fs::path movie = dir / (std::string("fields-") + ffmpeg_codec_name(c.codec) + std::to_string(c.depth) + c.ending);
    SCOPED_TRACE(movie.filename().string());
    ASSERT_EQ(record(movie, c.codec, c.depth), "");
    EXPECT_EQ(entries(movie, "v:0", "pix_fmt"), std::string("pix_fmt=") + c.pixels + "\n");
    const std::vector<int> samples = native_samples(movie, c.depth > 8 ? 2 : 1);
    const int cw = width / c.chroma_x, ch = height / c.chroma_y;
    ASSERT_EQ(samples.size(), size_t(width) * height + size_t(2) * cw * ch);
    for (int k = 0; k < 3; ++k)
    {
      const int x = (2 * k + 1) * width / 6, y = height / 2;
      EXPECT_NEAR(samples[size_t(y) * width + x], c.luma[k], 1) << "field " << k << ", plane 0";
      for (int plane = 1; plane <= 2; ++plane)
        EXPECT_NEAR(samples[size_t(width) * height + size_t(plane - 1) * cw * ch + size_t(y / c.chroma_y) * cw +
                            x / c.chroma_x],
                    c.chroma[k], 1)
          << "field " << k << ", plane " << plane;
    }
  }
}

// 10-bit frames reach the encoder without an 8-bit step: a dark ramp
// keeps about four times the levels.
TEST_F(Codecs, TenBitsKeepTheLevelsOfADarkRamp)
{
  use_colouring("ramp", ramp_colouring);
  set_video(2, 1920, 360, false);
  size_t levels[2] = {};
  for (int k = 0; k < 2; ++k)
  {
    const int depth = k == 0 ? 8 : 10;
    const fs::path movie = dir / ("ramp" + std::to_string(depth) + ".mkv");
    ASSERT_EQ(record(movie, ffmpeg_codec_h265, depth), "");
    const std::vector<int> grey = decode(movie, "gray16le", 2);
    ASSERT_EQ(grey.size(), size_t(1920) * 360);
    // The middle row, away from any block edge of the top and the bottom.
    levels[k] = std::set<int>(grey.begin() + 180 * 1920, grey.begin() + 181 * 1920).size();
  }
  RecordProperty("levels", std::to_string(levels[0]) + " " + std::to_string(levels[1]));
  EXPECT_GE(double(levels[1]), 3.5 * double(levels[0])) << levels[0] << " levels at 8 bits, " << levels[1] << " at 10";
}

// Image sequences: PPM and PNG of 8 and 16 bits, OpenEXR in linear light;
// the depth of a movie or a file it cannot take is refused before any
// frame is drawn.
TEST_F(Codecs, ImageSequencesAtTheirDepths)
{
  use_colouring("half", half_colouring);
  set_video(2, 64, 32, false);
  // Linear 0.5 is sRGB 0.735357.
  const double srgb = 0.7353569830524495;
  struct
  {
    const char *name;
    int depth;
    const char *header; // "" for none to look at
    const char *pixels; // as ffprobe sees the file
  } cases[] = {
    { "eight.ppm", 8, "P6\n64 32\n255\n", "rgb24" },
    { "deep.ppm", 16, "P6\n64 32\n65535\n", "rgb48le" }, // as FFmpeg decodes it
    { "eight.png", 8, "\x89PNG", "rgb24" },
    { "deep.PNG", 16, "\x89PNG", "rgb48be" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(record(dir / c.name, ffmpeg_codec_h264, c.depth), "");
    const fs::path first = ffmpeg_image_filename(dir / c.name, 0);
    ASSERT_TRUE(fs::exists(ffmpeg_image_filename(dir / c.name, 1)));
    std::ifstream in(first, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().substr(0, std::string(c.header).size()), c.header);
    EXPECT_EQ(entries(first, "v:0", "pix_fmt"), std::string("pix_fmt=") + c.pixels + "\n");
    const std::vector<int> rgb = decode(first, c.depth == 16 ? "rgb48le" : "rgb24", c.depth == 16 ? 2 : 1);
    ASSERT_EQ(rgb.size(), size_t(3) * 64 * 32);
    const double full = c.depth == 16 ? 65535 : 255;
    EXPECT_NEAR(rgb[3 * (16 * 64 + 10)], srgb * full, 1.0);
  }

  // The shutter's average before the sRGB step, in half floats.
  ASSERT_EQ(record(dir / "linear.exr", ffmpeg_codec_h264, 8), "");
  Imf::RgbaInputFile exr(ffmpeg_image_filename(dir / "linear.exr", 0).c_str());
  const Imath::Box2i window = exr.dataWindow();
  const int w = window.max.x - window.min.x + 1, h = window.max.y - window.min.y + 1;
  ASSERT_EQ(w, 64);
  ASSERT_EQ(h, 32);
  EXPECT_EQ(exr.channels(), Imf::WRITE_RGB);
  Imf::Array2D<Imf::Rgba> pixels(h, w);
  exr.setFrameBuffer(&pixels[0][0], 1, size_t(w));
  exr.readPixels(window.min.y, window.max.y);
  for (const auto &[x, y] : { std::pair<int, int>{ 0, 0 }, { 63, 31 }, { 30, 10 } })
  {
    EXPECT_EQ(float(pixels[y][x].r), 0.5f);
    EXPECT_EQ(float(pixels[y][x].g), 0.5f);
    EXPECT_EQ(float(pixels[y][x].b), 0.5f);
  }
  // Afterwards the picture shown is the screen's again.
  EXPECT_TRUE(colour_get_linear(app_get_colour(a)));
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "after.mp4"; });
  app_frame(a);
  EXPECT_FALSE(colour_get_linear(app_get_colour(a)));
}

TEST_F(Codecs, WhatCannotBeRecordedIsRefusedBeforeAnyFrame)
{
  use_colouring("half", half_colouring);
  set_video(2, 64, 32, false);
  struct
  {
    const char *name;
    ffmpeg_codec codec;
    int depth;
    const char *problem;
  } cases[] = {
    { "a.mp4", ffmpeg_codec_prores, 10, "cannot hold prores video: prores is written into .mov only" },
    { "a.webm", ffmpeg_codec_h265, 8, "cannot hold h265 video" },
    { "a.mov", ffmpeg_codec_h264, 10, "the codec h264 cannot take bit_depth 10: it takes 8 bits" },
    { "a.png", ffmpeg_codec_h264, 10, "a .png image sequence takes 8 or 16 bits a channel, not bit_depth 10" },
  };
  for (const auto &c : cases)
  {
    const std::string failed = record(dir / c.name, c.codec, c.depth);
    EXPECT_NE(failed.find(c.problem), std::string::npos) << failed;
    EXPECT_EQ(failed.rfind("not started: ", 0), 0u) << failed;
    EXPECT_FALSE(fs::exists(dir / c.name));
    EXPECT_FALSE(fs::exists(ffmpeg_image_filename(dir / c.name, 0)));
  }
}
