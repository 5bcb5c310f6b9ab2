// Recording through the real program: a pelmora-strips zoom, a WAV
// soundtrack, a session on the command line with --record, Debian's ffmpeg,
// and ffprobe to look at what came out. Each recording runs headless with
// no display in the program's environment at all, and the key cases also
// with the window (under the suite's X server).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dying_encoder.h"
#include "run.h"
#include "made_once_suite.h"
#include "scratch_dir.h"
#include "session_template.h"
#include "recording_fixture.h"

namespace fs = std::filesystem;

namespace
{

// One zoom and one soundtrack for every test of the program (they are slow
// to make), in a directory of their own.
class Recording : public zoom_and_tone_suite<Recording>
{
protected:
  static inline fs::path strips;
  static inline fs::path soundtrack;

  static void SetUpTestSuite()
  {
    made_once_suite::SetUpTestSuite();
    strips = dir / "strips";
    soundtrack = dir / "tone.wav";
  }

  // A session that records the zoom; output holds the [output] table's keys.
  fs::path session(const std::string &name, const std::string &audio, const std::string &output)
  {
    // The audio replaces the template's sound.
    return write_session_template(dir / (name + ".toml"),
                                  std::vector<session_change>{ { "audio.type", "" },
                                                               { "audio.duration", "" },
                                                               { "input.input", toml_text(strips) },
                                                               { "[output]", output } } +
                                    changes_of_lines("audio", audio));
  }

  // The session's colouring in the 360 projection.
  static void in_360(const fs::path &session_file)
  {
    std::string text = read_file(session_file);
    text.replace(text.find("shutter = 0.5\n"), 14, "shutter = 0.5\nprojection = '360'\n");
    write_file(session_file, text);
  }

  // No duration is given, so the length comes from the WAV file: the tests expect 50 frames at 25
  // a second, which is 2 seconds.
  std::string soundtrack_audio() { return "type = 'soundtrack'\npath = '" + soundtrack.string() + "'\n"; }

  static std::string simple_output(const fs::path &movie, int width, int height, double fps)
  {
    std::ostringstream text;
    // A whole fps gets ".0" added, because the stream prints 25.0 as "25", which TOML would read
    // as an integer; 12.5 is left alone. Tests edit this text by searching for "overwrite = true",
    // "'ffmpeg'" and "video_crf = 20" and replacing 16, 8 and 14 characters. If the wording
    // changes here, find() fails and replace() throws.
    text << "ffmpeg = 'ffmpeg'\nwidth = " << width << "\nheight = " << height << "\nfps = " << fps
         << (fps == int(fps) ? ".0" : "") << "\nadvanced = false\ntwopass = false\npass1 = ''\npass2 = ''\n"
         << "output = '" << movie.string() << "'\noverwrite = true\nvideo_crf = 20\naudio_kbps = 192.0\n";
    return text.str();
  }

  // Headless: -G and no display; windowed: the suite's display.
  enum mode
  {
    headless,
    windowed,
  };
  static const char *mode_name(mode m) { return m == headless ? "headless" : "windowed"; }

  static std::vector<std::string> environment(mode m)
  {
    // The names without an equals sign are removed from the child's environment. A windowed run
    // lists neither and so inherits the display the tests run under.
    if (m == headless)
      return { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" };
    return { "SDL_AUDIODRIVER=dummy" };
  }

  // The program comes first and the session file last, and the tests rely on it: they put extra
  // options in at begin() + 1 or at end() - 1. Changing the order would place those options
  // wrongly.
  static std::vector<std::string> command(mode m, const fs::path &session_file)
  {
    if (m == headless)
      return { PELMORA_BINARY, "-G", "--record", session_file.string() };
    return { PELMORA_BINARY, "--record", session_file.string() };
  }

  run_result record(const fs::path &session_file, mode m = headless)
  {
    return run_program(command(m, session_file), environment(m), dir.string(), 300);
  }

  // The files of a PPM sequence, by name.
  static std::vector<fs::path> sequence_files(const fs::path &folder)
  {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(folder))
      files.push_back(entry.path());
    // A directory is listed in no particular order. The frame numbers in the names are padded with
    // zeros, so sorting by name is sorting by frame, and index k is the k-th frame in the folder.
    std::sort(files.begin(), files.end());
    return files;
  }
};


TEST_F(Recording, MoviesWithTheSoundtrackInEveryContainer)
{
  struct
  {
    mode how;
    const char *container;
    int width, height;
    double fps;
    const char *rate;
    int frames; // duration × fps
  } cases[] = {
    { headless, "mp4", 320, 180, 25, "25/1", 50 },
    { headless, "mkv", 256, 144, 30, "30/1", 60 },
    { headless, "mov", 320, 240, 12.5, "25/2", 25 },
    { windowed, "mp4", 320, 180, 25, "25/1", 50 },
  };
  for (const auto &c : cases)
  {
    const std::string name = std::string(mode_name(c.how)) + "." + c.container;
    const fs::path movie = dir / ("zoom-" + name);
    const fs::path file = session(name, soundtrack_audio(), simple_output(movie, c.width, c.height, c.fps));
    const run_result r = record(file, c.how);
    ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
    std::ostringstream expected;
    expected << "width=" << c.width << "\nheight=" << c.height << "\nr_frame_rate=" << c.rate
             << "\nnb_read_frames=" << c.frames << "\ncodec_type=audio\n";
    EXPECT_EQ(probe_movie_with_sound(movie), expected.str()) << name;
    // The summary names the frames and the file.
    EXPECT_NE(r.err.find("recorded " + std::to_string(c.frames) + " frames in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(movie.string() + "\n"), std::string::npos) << r.err;
  }
}

// A session that names a codec and no depth records at the codec's own:
// ProRes alone is 10-bit 4:2:2, FFV1 alone 16-bit RGB; a depth the codec
// cannot take stays refused by name.
TEST_F(Recording, ACodecWithoutADepthRecordsAtItsOwn)
{
  const struct
  {
    const char *codec, *ending, *pixels;
  } cases[] = { { "prores", "mov", "yuv422p10le" }, { "ffv1", "mkv", "gbrp16le" } };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.codec);
    const fs::path movie = dir / (std::string("own-depth.") + c.ending);
    const std::string output = "output = '" + movie.string() + "'\noverwrite = true\nwidth = 64\nheight = 36\n"
                               "codec = '" + c.codec + "'\n";
    const run_result r = record(session(std::string("own-depth-") + c.codec, "duration = 0.4\n", output));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe_stream(movie, "v:0", "pix_fmt"), std::string("pix_fmt=") + c.pixels + "\n");
  }
  const run_result refused = record(session("own-depth-8", "duration = 0.4\n",
                                            "output = '" + (dir / "refused.mov").string() +
                                              "'\nwidth = 64\nheight = 36\ncodec = 'prores'\nbit_depth = 8\n"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the codec prores cannot take bit_depth 8: it takes 10 bits only"), std::string::npos)
    << refused.err;
}

TEST_F(Recording, WithoutAWindowRecordIsHeadlessEvenWithoutMinusG)
{
  struct
  {
    const char *name;
    std::vector<std::string> env;
    // Whether "glfw error" must be on standard error. It is checked both ways: with no display set
    // the program must not even try for a window, while with a dead one it tries, complains and
    // then records all the same.
    bool window_tried;
  } cases[] = {
    { "no-display", environment(headless), false },
    // A display that names no server: the window cannot be made.
    { "dead-display", { "SDL_AUDIODRIVER=dummy", "DISPLAY=:987", "WAYLAND_DISPLAY" }, true },
  };
  for (const auto &c : cases)
  {
    const fs::path movie = dir / (std::string(c.name) + ".mp4");
    const fs::path file = session(c.name, soundtrack_audio(), simple_output(movie, 160, 90, 25));
    const run_result r = run_program({ PELMORA_BINARY, "--record", file.string() }, c.env, dir.string(), 300);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=50\n") << c.name;
    EXPECT_EQ(r.err.find("glfw error") != std::string::npos, c.window_tried) << c.name << "\n" << r.err;
  }
}

TEST_F(Recording, TwoPassAdvanced)
{
  for (mode how : { headless, windowed })
  {
    const std::string name = std::string("twopass-") + mode_name(how);
    const fs::path movie = dir / (name + ".mp4");
    const fs::path passlog = dir / (name + "-passlog");
    const two_pass_arguments passes = x264_two_pass(passlog, movie, 200);
    const std::string output = "ffmpeg = 'ffmpeg'\nwidth = 256\nheight = 144\nfps = 25.0\n"
                               "advanced = true\ntwopass = true\n"
                               "pass1 = '" + passes.pass1 + "'\n"
                               "pass2 = '" + passes.pass2 + "'\n"
                               "output = ''\noverwrite = false\nvideo_crf = 20\naudio_kbps = 192.0\n";
    const run_result r = record(session(name, "type = 'silence'\nduration = 1.0\n", output), how);
    ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_EQ(probe_stream(movie, "v:0", "width,height,nb_read_frames"), "width=256\nheight=144\nnb_read_frames=25\n")
      << name;
    EXPECT_TRUE(fs::exists(passlog.string() + "-0.log")) << name << ": pass 1 ran";
    EXPECT_NE(r.err.find("pass 2/2"), std::string::npos) << name << "\n" << r.err;
  }
}

TEST_F(Recording, ImageSequenceOfOddWidth)
{
  // A row of 1001 pixels is 3003 bytes, no multiple of 4, while a PPM file has no padding between
  // rows. A frame is 14 bytes of header and 3003 × 9 = 27027 bytes of pixels, 27041 in all; rows
  // rounded up to 4 bytes would give 9 more and fail the size check.
  const fs::path pattern = dir / "seq" / "zoom.ppm";
  fs::create_directories(pattern.parent_path());
  const run_result r =
    record(session("sequence", "type = 'silence'\nduration = 0.2\n", simple_output(pattern, 1001, 9, 25)));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = "P6\n1001 9\n255\n";
  // Counts whatever is in the folder, so a stray file beside the frames is noticed too. The loop
  // at the end then asks for the five names, numbered from 0 with eight digits.
  int files = 0;
  for (const auto &entry : fs::directory_iterator(pattern.parent_path()))
  {
    files += 1;
    EXPECT_EQ(fs::file_size(entry.path()), header.size() + 3u * 1001 * 9) << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string start(header.size(), '\0');
    in.read(start.data(), std::streamsize(start.size()));
    EXPECT_EQ(start, header);
  }
  EXPECT_EQ(files, 5); // 0.2 s at 25 fps
  for (int k = 0; k < 5; ++k)
    EXPECT_TRUE(fs::exists(dir / "seq" / ("zoom0000000" + std::to_string(k) + ".ppm")));
}

TEST_F(Recording, HeadlessAndWindowedRecordTheSameFrames)
{
  std::vector<fs::path> folders;
  for (mode how : { headless, windowed })
  {
    // The two modes write to folders of their own but use the same base name, so frames can be
    // matched by file name.
    const fs::path pattern = dir / (std::string("same-") + mode_name(how)) / "zoom.ppm";
    fs::create_directories(pattern.parent_path());
    const run_result r =
      record(session(mode_name(how), "type = 'silence'\nduration = 0.5\n", simple_output(pattern, 200, 120, 20)), how);
    ASSERT_EQ(r.status, 0) << mode_name(how) << "\n" << r.err;
    folders.push_back(pattern.parent_path());
  }
  const std::vector<fs::path> a = sequence_files(folders[0]), b = sequence_files(folders[1]);
  // Both sizes have to be right before the loop, which walks the two lists with one index. Half a
  // second at 20 frames a second is 10 frames.
  ASSERT_EQ(a.size(), 10u);
  ASSERT_EQ(b.size(), 10u);
  for (size_t k = 0; k < a.size(); ++k)
  {
    EXPECT_EQ(a[k].filename(), b[k].filename());
    // Compared inside EXPECT_TRUE, so that a difference prints the frame's number and not two
    // images full of binary data.
    EXPECT_TRUE(read_file(a[k]) == read_file(b[k])) << "frame " << k << " differs";
  }
  // Without this, ten copies of one still image in both folders would pass the comparison above.
  EXPECT_FALSE(read_file(a[0]) == read_file(a[9])) << "the zoom moved";
}

// The top-level boxes of an MP4 file, in order.
std::vector<std::string> mp4_boxes(const fs::path &file)
{
  const std::string bytes = read_file(file);
  std::vector<std::string> boxes;
  // A box starts with a 4-byte size, big-endian and counting the header, and a 4-byte type; the
  // loop needs those 8 bytes to go on. The bytes 0, 0, 0, 32 give size 32, so the next box is
  // looked for 32 bytes further on.
  for (size_t at = 0; at + 8 <= bytes.size();)
  {
    uint64_t size = 0;
    // The cast to uint8_t matters: where char is signed, a byte of 128 or more would turn negative
    // and fill the upper bits of the size with ones.
    for (int k = 0; k < 4; ++k)
      size = size << 8 | uint8_t(bytes[at + k]);
    boxes.push_back(bytes.substr(at + 4, 4));
    // A size of 1 announces a 64-bit size in the 8 bytes after the type, which large media data
    // may use.
    if (size == 1 && at + 16 <= bytes.size())
    {
      size = 0;
      for (int k = 8; k < 16; ++k)
        size = size << 8 | uint8_t(bytes[at + k]);
    }
    // No complete box is shorter than its own header. A size of 0, which stands for a box that
    // reaches to the end of the file, also ends the walk here; adding it would leave the position
    // unchanged and the loop would never finish.
    if (size < 8)
      break;
    at += size;
  }
  return boxes;
}

// A 360 recording is tagged as equirectangular spherical video in every
// container, as ffprobe reads it, plays to its last frame and keeps its
// fast start; a flat recording has no such tags; and a 360 Matroska movie
// without mkvpropedit to tag it is refused before the first frame.
TEST_F(Recording, ThreeSixtyMoviesAreTaggedSphericalAndFlatOnesAreNot)
{
  auto spherical = [](const fs::path &movie)
  {
    return run_program({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream_side_data=side_data_type,projection,yaw,pitch,roll", "-of", "default=nw=1",
                         movie.string() })
      .out;
  };
  const std::string tagged = "side_data_type=Spherical Mapping\nprojection=equirectangular\nyaw=0\npitch=0\nroll=0\n";
  struct
  {
    const char *ending;
    const char *codec;
    bool sphere;
  } cases[] = {
    { "mp4", "h264", true }, { "mov", "h264", true }, { "mkv", "h265", true },
    { "webm", "vp9", true }, { "mp4", "h264", false }, { "mkv", "h264", false },
  };
  for (const auto &c : cases)
  {
    const std::string name = std::string(c.sphere ? "sphere-" : "flat-") + c.codec + "." + c.ending;
    SCOPED_TRACE(name);
    const fs::path movie = dir / name;
    const fs::path file =
      session(name, soundtrack_audio(), simple_output(movie, 256, 128, 25) + "codec = '" + c.codec + "'\n");
    if (c.sphere)
      in_360(file);
    const run_result r = record(file);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=50\n");
    EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "codec_type=audio\n");
    const run_result played = run_program({ "ffmpeg", "-v", "error", "-i", movie.string(), "-f", "null", "-" });
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.err, "");
    const std::string side = spherical(movie);
    if (c.sphere)
      EXPECT_NE(side.find(tagged), std::string::npos) << side;
    else
      EXPECT_EQ(side.find("side_data_type"), std::string::npos) << side;
    if (std::string(c.ending) != "mkv" && std::string(c.ending) != "webm")
    {
      const std::vector<std::string> boxes = mp4_boxes(movie);
      EXPECT_LT(std::find(boxes.begin(), boxes.end(), "moov"), std::find(boxes.begin(), boxes.end(), "mdat"))
        << "fast start";
      EXPECT_EQ(read_file(movie).find("GSpherical:ProjectionType>equirectangular") != std::string::npos, c.sphere);
    }
  }

  // Without mkvpropedit nothing is drawn for a 360 Matroska movie.
  const fs::path tools = dir / "no-mkvtoolnix";
  fs::create_directories(tools);
  for (const char *program : { "ffmpeg", "ffprobe" })
  {
    std::error_code ec;
    fs::create_symlink("/usr/bin/" + std::string(program), tools / program, ec);
  }
  const fs::path movie = dir / "untaggable.mkv";
  const fs::path file = session("untaggable", soundtrack_audio(), simple_output(movie, 256, 128, 25));
  in_360(file);
  std::vector<std::string> env = environment(headless);
  env.push_back("PATH=" + tools.string());
  const run_result r = run_program(command(headless, file), env, dir.string(), 300);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("a 360 video in .mkv is tagged so by mkvpropedit, which is not on the search path: install the "
                       "Debian package mkvtoolnix"),
            std::string::npos)
    << r.err;
  EXPECT_FALSE(fs::exists(movie));
}

// A range of frames, recorded as a farm segment is, draws the frames of the
// whole recording from its own first frame on (its strips read where that
// frame is), and its movie is an intermediate: no fast-start rewrite, which
// only the whole recording (and the farm's join) makes.
TEST_F(Recording, ASegmentDrawsTheWholesFramesAndSkipsTheFastStartRewrite)
{
  const std::string audio = "type = 'silence'\nduration = 1.0\n";
  const fs::path whole_pattern = dir / "whole-seq" / "zoom.ppm";
  const fs::path part_pattern = dir / "part-seq" / "zoom.ppm";
  fs::create_directories(whole_pattern.parent_path());
  fs::create_directories(part_pattern.parent_path());
  run_result r = record(session("whole-seq", audio, simple_output(whole_pattern, 96, 54, 10)));
  ASSERT_EQ(r.status, 0) << r.err;
  // Both ends of the range count, so 6-8 are three frames of the ten that one second at 10 frames
  // a second makes.
  r = run_program({ PELMORA_BINARY, "-G", "--record", "--frames", "6-8",
                    session("part-seq", audio, simple_output(part_pattern, 96, 54, 10)).string() },
                  environment(headless), dir.string(), 300);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<fs::path> part = sequence_files(part_pattern.parent_path());
  ASSERT_EQ(part.size(), 3u);
  // The partner is looked up by file name, so the segment has to number its images as the whole
  // recording does, zoom00000006.ppm to zoom00000008.ppm. Numbers starting again at 0 would pair
  // it with the wrong frames.
  for (const fs::path &frame : part)
    EXPECT_TRUE(read_file(frame) == read_file(whole_pattern.parent_path() / frame.filename()))
      << frame.filename() << " differs from the whole recording's";

  const fs::path whole = dir / "whole-faststart.mp4", segment = dir / "segment.mp4";
  r = record(session("whole-faststart", audio, simple_output(whole, 96, 54, 10)));
  ASSERT_EQ(r.status, 0) << r.err;
  // The session still names the whole movie, with overwriting on. --output has to win, or this run
  // would replace the movie that is examined below.
  r = run_program({ PELMORA_BINARY, "-G", "--record", "--frames", "6-8", "--output", segment.string(),
                    session("segment", audio, simple_output(whole, 96, 54, 10)).string() },
                  environment(headless), dir.string(), 300);
  ASSERT_EQ(r.status, 0) << r.err;
  // False when either box is absent, so a truncated movie cannot satisfy one of the checks. "moov"
  // is the index and "mdat" the media data; with the index in front a player can start before it
  // has the whole file.
  auto before = [](const std::vector<std::string> &boxes, const char *a, const char *b) {
    const auto at_a = std::find(boxes.begin(), boxes.end(), a), at_b = std::find(boxes.begin(), boxes.end(), b);
    return at_a != boxes.end() && at_b != boxes.end() && at_a < at_b;
  };
  EXPECT_TRUE(before(mp4_boxes(whole), "moov", "mdat")) << "the whole recording starts fast";
  EXPECT_TRUE(before(mp4_boxes(segment), "mdat", "moov")) << "a segment is not rewritten";
  EXPECT_EQ(r.err.find("recorded 3 frames") != std::string::npos, true) << r.err;
}

TEST_F(Recording, APassOfNoFramesEndsAtOnce)
{
  const fs::path pattern = dir / "none" / "zoom.ppm";
  fs::create_directories(pattern.parent_path());
  // 0.01 s at 25 frames a second is less than one frame.
  const run_result r =
    record(session("none", "type = 'silence'\nduration = 0.01\n", simple_output(pattern, 64, 36, 25)));
  // Less than one frame is a success with an empty result. A length of exactly 0 is different:
  // SayWhyBeforeTheLastLine expects it to be refused with status 1.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(pattern.parent_path()));
  EXPECT_NE(r.err.find("recorded 0 frames"), std::string::npos) << r.err;
}

// A size the codec cannot take is refused when the session loads, at the
// line of the side at fault, before any strip is drawn; a copy of a
// soundtrack the container cannot hold is refused before the first frame.
// FFV1 and image sequences record any size.
TEST_F(Recording, SizesAndCopiesTheMovieCannotTakeAreRefusedBeforeAnyFrame)
{
  const fs::path flac = dir / "tone.flac";
  const run_result made = run_program({ "ffmpeg", "-v", "error", "-y", "-i", soundtrack.string(), flac.string() });
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string flac_audio = "type = 'soundtrack'\npath = '" + flac.string() + "'\n";
  struct
  {
    const char *name;
    int width, height;
    const char *ending;
    const char *more; // further [output] keys
    bool flac;
    const char *key;  // the key whose line is named, or "" for a refused recording
    const char *said; // "" for a recording that succeeds
  } cases[] = {
    { "odd-width", 641, 360, "mp4", "", false, "width", "641x360: h264 needs an even width (640 or 642)" },
    { "odd-height", 320, 181, "mkv", "codec = 'h265'\n", false, "height", "320x181: h265 needs an even height (180 or 182)" },
    { "low-av1", 320, 48, "mkv", "codec = 'av1'\n", false, "height", "320x48: av1 needs a height of at least 64" },
    { "flac-copy", 320, 180, "mp4", "audio_kbps = -1.0\n", true, "",
      "holds FLAC audio, which a .mp4 movie cannot hold as it is (audio_kbps -1 copies it)" },
    { "odd-ffv1", 321, 181, "mkv", "codec = 'ffv1'\n", false, "", "" },
    { "flac-copy-mkv", 320, 180, "mkv", "audio_kbps = -1.0\n", true, "", "" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path movie = dir / (std::string(c.name) + "." + c.ending);
    std::string output = simple_output(movie, c.width, c.height, 25);
    if (std::string(c.more).find("audio_kbps") != std::string::npos)
      output.replace(output.find("audio_kbps = 192.0\n"), 19, "");
    const fs::path file = session(c.name, c.flac ? flac_audio : soundtrack_audio(), output + c.more);
    const run_result r = record(file);
    if (!*c.said)
    {
      ASSERT_EQ(r.status, 0) << r.err;
      std::ostringstream size;
      size << "width=" << c.width << "\nheight=" << c.height << "\nnb_read_frames=50\n";
      EXPECT_EQ(probe_stream(movie, "v:0", "width,height,nb_read_frames"), size.str());
      // FFV1 gets FLAC, and a copy of FLAC stays FLAC.
      EXPECT_EQ(probe_stream(movie, "a:0", "codec_name"), "codec_name=flac\n");
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(fs::exists(movie));
    EXPECT_EQ(r.err.find("frame 1/"), std::string::npos) << "no frame was drawn\n" << r.err;
    if (*c.key)
    {
      // The line of the key in the session file.
      std::ifstream in(file);
      std::string line;
      int number = 0, at = 0;
      while (std::getline(in, line) && !at)
        number += 1, at = line.rfind(std::string(c.key) + " =", 0) == 0 ? number : 0;
      const std::string expected =
        file.string() + ":" + std::to_string(at) + ": [output] key " + c.key + ": " + c.said + "\n";
      EXPECT_NE(r.err.find(expected), std::string::npos) << expected << r.err;
      EXPECT_NE(r.err.find("load settings error"), std::string::npos) << r.err;
    }
    else
    {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("record error"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Recording, RefusedRecordingsFailTheSameWayInBothModes)
{
  const fs::path existing = dir / "existing.mp4";
  // Plain text instead of a movie: the file only has to exist, and a single changed byte shows in
  // the comparison after each run.
  write_file(existing, "already here");
  for (mode how : { headless, windowed })
  {
    // An output that exists, overwrite off.
    std::string output = simple_output(existing, 64, 36, 25);
    // Turns overwriting off in the finished text; 16 is the length of "overwrite = true".
    output.replace(output.find("overwrite = true"), 16, "overwrite = false");
    run_result r = record(session("existing", soundtrack_audio(), output), how);
    EXPECT_EQ(r.status, 1) << mode_name(how) << "\n" << r.err;
    EXPECT_NE(r.err.find("record error\n"), std::string::npos) << mode_name(how) << "\n" << r.err;
    EXPECT_EQ(read_file(existing), "already here");

    // An output the encoder cannot be asked for.
    r = record(session("badout", soundtrack_audio(), simple_output(dir / "movie.avi", 64, 36, 25)), how);
    EXPECT_EQ(r.status, 1) << mode_name(how) << "\n" << r.err;
    EXPECT_NE(r.err.find("record error\n"), std::string::npos) << mode_name(how) << "\n" << r.err;
  }
}

// --quiet leaves standard error to errors: no warning, no progress, no
// summary; a refused recording still says why. --verbose adds debugging.
TEST_F(Recording, QuietShowsOnlyErrorsAndVerboseDebuggingToo)
{
  const fs::path movie = dir / "quiet.mp4";
  // An unknown key is a warning; the session still records.
  const std::string output = simple_output(movie, 64, 36, 25) + "frobnicate = 1\n";
  // 0.4 seconds at 25 frames a second are the 10 frames looked for below. The unknown key was
  // added to the end of the output keys and so belongs to [output], as the warning says.
  const fs::path good = session("quiet", "type = 'silence'\nduration = 0.4\n", output);
  for (mode how : { headless, windowed })
  {
    std::vector<std::string> argv = command(how, good);
    run_result r = run_program(argv, environment(how), dir.string(), 300);
    ASSERT_EQ(r.status, 0) << mode_name(how) << "\n" << r.err;
    EXPECT_NE(r.err.find("unknown key [output] frobnicate, ignored"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("recorded 10 frames"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("debug"), std::string::npos) << r.err;

    std::vector<std::string> verbose = argv;
    // Added to a copy, right behind the program's name, so that the quiet run further down starts
    // from the plain command and not from the verbose one.
    verbose.insert(verbose.begin() + 1, "--verbose");
    r = run_program(verbose, environment(how), dir.string(), 300);
    EXPECT_EQ(r.status, 0) << mode_name(how) << "\n" << r.err;
    // The line end in front makes sure that the debug message begins a line of its own.
    EXPECT_NE(r.err.find("\npelmora: debug: encoder: pass 1: encoder: ffmpeg "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("recorded 10 frames"), std::string::npos) << r.err;

    argv.insert(argv.begin() + 1, "--quiet");
    r = run_program(argv, environment(how), dir.string(), 300);
    EXPECT_EQ(r.status, 0) << mode_name(how) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << mode_name(how);
    EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=10\n");
  }

  // The output exists and overwrite is off: the errors alone remain.
  write_file(movie, "already here");
  // Built from the same text as before and so still holding the unknown key, which lets this run
  // show that --quiet drops the warning but keeps the error.
  std::string refused = output;
  refused.replace(refused.find("overwrite = true"), 16, "overwrite = false");
  std::vector<std::string> argv = command(headless, session("quiet-refused", "type = 'silence'\nduration = 0.4\n", refused));
  argv.insert(argv.begin() + 1, "--quiet");
  const run_result r = run_program(argv, environment(headless), dir.string(), 300);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("frobnicate"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exists and overwrite is off"), std::string::npos) << r.err;
  // 13 is the length of "record error" with its line end.
  EXPECT_EQ(r.err.substr(r.err.size() - 13), "record error\n") << r.err;
}

TEST_F(Recording, NoDisplayAndNoRenderingDeviceSaysWhatWasTried)
{
  // An EGL that finds no driver has neither a device nor Mesa's surfaceless
  // platform to offer.
  std::vector<std::string> env = environment(headless);
  // These two variables tell the EGL loader where to look for the drivers' description files. Both
  // point to nothing, so the installed drivers stay hidden from this one child and the machine
  // itself is left alone.
  env.push_back("__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json");
  env.push_back("__EGL_VENDOR_LIBRARY_DIRS=/nonexistent");
  const fs::path file = session("nogl", soundtrack_audio(), simple_output(dir / "nogl.mp4", 64, 36, 25));
  const run_result r = run_program(command(headless, file), env, dir.string(), 60);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("no OpenGL context could be created without a display (tried: EGL device platform, EGL "
                       "surfaceless platform"),
            std::string::npos)
    << r.err;
  // One line in all: a failure to get a context must not be followed by further errors that stem
  // from it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(Recording, FailingEncoderEndsTheRecordingWithStatusOne)
{
  struct
  {
    const char *name;
    encoder_death death;
    const char *message;
  } cases[] = {
    { "dies-mid-recording", dies_after(200000, "dying: no more"), "FFMPEG ERROR: could not record frame\n" },
    { "fails-at-the-end", fails_at_the_end("no space left"), "FFMPEG ERROR: encoder failed\n" },
    { "killed-at-the-end", killed_at_the_end(SIGKILL), "FFMPEG ERROR: encoder failed\n" },
  };
  for (mode how : { headless, windowed })
    for (const auto &c : cases)
    {
      const fs::path program = write_dying_encoder(dir / c.name, c.death);
      std::string output = simple_output(dir / "never.mp4", 320, 180, 25);
      output.replace(output.find("'ffmpeg'"), 8, "'" + program.string() + "'");
      const run_result r = record(session(c.name, soundtrack_audio(), output), how);
      EXPECT_EQ(r.status, 1) << mode_name(how) << " " << c.name << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << mode_name(how) << " " << c.name << "\n" << r.err;
      EXPECT_EQ(r.err.find("recorded "), std::string::npos) << "no summary of success: " << r.err;
    }
}

// Recordings that fail through the real program: the lines before the last
// one say why, the exit status is 1, and nothing that was there before is
// changed or left beside.
class FailingRecording : public Recording
{
protected:
  fs::path case_dir;
  // Mounts made by the current test, added only once they have succeeded. TearDown takes them down
  // again even when an assertion ended the test early.
  std::vector<fs::path> mounts;

  void TearDown() override
  {
    // A file system that is still in use refuses a plain umount. It is then detached, which takes
    // it out of the tree at once and frees it when its last user is gone, so that the scratch
    // directory can be removed.
    for (const fs::path &m : mounts)
      if (umount(m.c_str()) != 0)
        umount2(m.c_str(), MNT_DETACH);
  }

  // A tmpfs of the size at folder, read-only when asked; false where this
  // process may not mount.
  bool mount_tmpfs(const fs::path &folder, const std::string &options)
  {
    // The mount point has to exist first. It stays behind when mounting is not permitted, so
    // callers can fall back to using it as an ordinary folder.
    fs::create_directories(folder);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return false;
    mounts.push_back(folder);
    return true;
  }

  // The [output] keys of a simple-mode recording into movie with program.
  static std::string movie_output(const fs::path &program, const fs::path &movie, bool overwrite, int width = 320,
                                  int height = 180)
  {
    // Starts from the text with overwriting on and edits the program, and if asked the overwrite
    // key, into it. The rate is fixed at 25 frames a second, on which the callers' frame counts
    // rest.
    std::string output = simple_output(movie, width, height, 25);
    output.replace(output.find("'ffmpeg'"), 8, "'" + program.string() + "'");
    if (!overwrite)
      output.replace(output.find("overwrite = true"), 16, "overwrite = false");
    return output;
  }

  // Every file in folder with its bytes.
  static std::vector<std::pair<std::string, std::string>> contents(const fs::path &folder)
  {
    // A folder that does not exist gives an empty list, so the case of the missing folder can be
    // compared before and after like the others. Sorting makes two snapshots comparable, since the
    // order of a listing may change.
    std::vector<std::pair<std::string, std::string>> files;
    if (fs::is_directory(folder))
      for (const auto &entry : fs::directory_iterator(folder))
        files.emplace_back(entry.path().filename().string(), read_file(entry.path()));
    std::sort(files.begin(), files.end());
    return files;
  }

  static std::string last_line(const std::string &err)
  {
    if (err.empty() || err.back() != '\n')
      return "";
    // The search starts at the second last character, to step over the final line end. For
    // "a\nb\n" it starts at index 2, finds the line end at 1 and returns "b\n"; with a single line
    // nothing is found and the whole text is returned.
    const size_t start = err.rfind('\n', err.size() - 2);
    return err.substr(start == std::string::npos ? 0 : start + 1);
  }

  // A recording that must fail and leave its folder as it was.
  struct failing_case
  {
    std::string name;
    std::string audio;
    std::string output;        // the [output] keys
    std::vector<std::string> env;
    fs::path folder;           // where the output goes: looked at before and after
    std::string reason;        // a line before the last one
    std::string last;          // the last line; "FFMPEG ERROR: " stands for either of its two
    int status;
    bool windowed_too = false; // also recorded with the window
  };

  void check_failure(const failing_case &c)
  {
    SCOPED_TRACE(c.name);
    // An old movie in every folder that exists or can be made and written,
    // which must survive whatever happens.
    std::error_code ec;
    fs::create_directories(c.folder, ec);
    if (c.folder.filename() != "missing" && access(c.folder.c_str(), W_OK) == 0)
      write_file(c.folder / "old.mp4", "an old movie that must survive");
    if (c.folder.filename() == "missing")
      fs::remove_all(c.folder);
    const auto before = contents(c.folder);
    for (mode how : { headless, windowed })
    {
      if (how == windowed && !c.windowed_too)
        continue;
      SCOPED_TRACE(mode_name(how));
      std::vector<std::string> env = environment(how);
      env.insert(env.end(), c.env.begin(), c.env.end());
      const fs::path file = session("failing", c.audio, c.output);
      const run_result r = run_program(command(how, file), env, dir.string(), 120);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.status == 0)
      {
        EXPECT_NE(r.err.find("recorded 5 frames"), std::string::npos) << r.err;
        EXPECT_EQ(contents(c.folder).size(), before.size() + 5) << r.err;
        continue;
      }
      const std::string last = last_line(r.err);
      EXPECT_EQ(last.compare(0, c.last.size(), c.last), 0) << "last line " << last << "in\n" << r.err;
      const size_t reason = r.err.find(c.reason);
      EXPECT_NE(reason, std::string::npos) << r.err;
      EXPECT_LT(reason, r.err.size() - last.size()) << "the reason comes before the last line\n" << r.err;
      EXPECT_EQ(r.err.find("recorded "), std::string::npos) << r.err;
      EXPECT_EQ(contents(c.folder), before) << "nothing changed and nothing left beside";
    }
  }

  void record_what_cannot_fit(const fs::path &folder, const rlim_t *file_size_limit);

  // A process that has ended but was not waited for still has its entry under /proc, so it counts
  // as existing. Zero and negative ids, which an unreadable pid file leads to, do not.
  static bool exists(int pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)); }
  static int read_pid(const fs::path &file)
  {
    std::ifstream in(file);
    // Stays -1 when the file is absent or empty, which callers recognise by testing for a number
    // above 0.
    int pid = -1;
    in >> pid;
    return pid;
  }
};

TEST_F(FailingRecording, SayWhyBeforeTheLastLine)
{
  const fs::path ffmpeg = "ffmpeg";
  const std::string second = "type = 'silence'\nduration = 1.0\n";
  const failing_case cases[] = {
    { "missing folder", second, simple_output(dir / "missing" / "zoom.mp4", 64, 36, 25), {}, dir / "missing",
      "cannot write '" + (dir / "missing" / "zoom.mp4").string() + "': cannot create a file in '" +
        (dir / "missing").string() + "': No such file or directory\n",
      "record error\n", 1 },
    { "bad advanced arguments", second,
      "ffmpeg = 'ffmpeg'\nwidth = 64\nheight = 36\nfps = 25.0\nadvanced = true\ntwopass = false\n"
      "pass1 = '-v error -framerate 25 -i - -c:v no-such-codec " + (dir / "bad-args" / "out.mp4").string() + "'\n"
      "pass2 = ''\n",
      {}, dir / "bad-args", "Unknown encoder 'no-such-codec'\n", "FFMPEG ERROR: ", 1 },
    { "encoder that exits at once", second,
      movie_output(write_fake_encoder(dir / "quits", "echo 'fake: refusing to work' >&2\nexit 3\n"),
                   dir / "quits-out" / "old.mp4", true),
      {}, dir / "quits-out", "fake: refusing to work\nERROR: encoder failed (exit status 3)\n", "FFMPEG ERROR: ", 1, true },
    { "existing output, overwrite off", second, movie_output(ffmpeg, dir / "kept" / "old.mp4", false), {},
      dir / "kept", "the output " + (dir / "kept" / "old.mp4").string() + " exists and overwrite is off\n",
      "record error\n", 1, true },
    { "0 s silence", "type = 'silence'\nduration = 0.0\n", movie_output(ffmpeg, dir / "zero" / "zoom.mp4", true),
      {}, dir / "zero", "nothing to record: the video is 0 s long\n", "record error\n", 1, true },
    { "encoder that stops reading", second,
      movie_output(write_fake_encoder(dir / "stops", "echo $$ > '" + (dir / "stops.pid").string() +
                                                        "'\nexec sleep 1000\n"),
                   dir / "stops-out" / "old.mp4", true),
      { "PELMORA_STALL_SECONDS=1" }, dir / "stops-out",
      "ERROR: the encoder stopped reading its input (nothing taken for 1 s) and was ended\n",
      "FFMPEG ERROR: could not record frame\n", 1 },
    { "probed program that does not answer", second,
      movie_output(write_script(dir / "mute", "echo $$ > '" + (dir / "mute.pid").string() + "'\nexec sleep 1000\n"),
                   dir / "mute-out" / "old.mp4", true),
      { "PELMORA_PROBE_SECONDS=1" }, dir / "mute-out",
      "'" + (dir / "mute").string() + "' did not answer -version within 1 s and was ended\n",
      "load settings error\n", 1 },
    { "encoder that exits 0 after a failed write", second,
      movie_output(write_fake_encoder(dir / "trailer",
                                      "cat > /dev/null\nfor last; do :; done\nprintf 'half' > \"${last#file:}\"\n"
                                      "echo '[mp4 @ 0x1] Error writing trailer of x.mp4: No space left on device' >&2\n"
                                      "exit 0\n"),
                   dir / "trailer-out" / "old.mp4", true),
      {}, dir / "trailer-out", "Error writing trailer of x.mp4: No space left on device\n",
      "FFMPEG ERROR: encoder failed\n", 1 },
    { "image sequence with no FFmpeg on the search path", "type = 'silence'\nduration = 0.2\n",
      simple_output(dir / "no-ffmpeg" / "zoom.ppm", 64, 36, 25), { "PATH=" + (dir / "no-such-folder").string() },
      dir / "no-ffmpeg", "", "", 0 },
  };
  for (const failing_case &c : cases)
    check_failure(c);
  // The stand-ins that hung were ended.
  for (const char *pid_file : { "stops.pid", "mute.pid" })
  {
    const int pid = read_pid(dir / pid_file);
    EXPECT_GT(pid, 0) << pid_file;
    EXPECT_FALSE(exists(pid)) << pid_file << ": still running";
    if (exists(pid))
      kill(pid, SIGKILL);
  }
}

// A folder nobody may write into: a read-only tmpfs, or for a user other
// than root a folder without write permission. Root may write through
// permissions, so where root may not mount either the test is skipped.
TEST_F(FailingRecording, ReadOnlyFolderSaysWhy)
{
  const fs::path ro = dir / "read-only";
  if (!mount_tmpfs(ro, "ro,size=64k"))
  {
    if (geteuid() == 0)
      GTEST_SKIP() << "no read-only folder can be made for root here: this process may not mount";
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const std::string second = "type = 'silence'\nduration = 1.0\n";
  const failing_case cases[] = {
    { "image sequence", second, simple_output(ro / "zoom.ppm", 64, 36, 25), {}, ro,
      "cannot write '" + (ro / "zoom00000000.ppm").string() + "': ", "record error\n", 1 },
    { "movie", second, simple_output(ro / "zoom.mp4", 64, 36, 25), {}, ro,
      "cannot write '" + (ro / "zoom.mp4").string() + "': ", "record error\n", 1 },
  };
  for (const failing_case &c : cases)
    check_failure(c);
}

// An old movie in folder, then a recording over it that cannot fit: the
// recording fails as the encoder's and the old movie stays whole. With a
// limit, every file the program and its encoder write is held to it.
void FailingRecording::record_what_cannot_fit(const fs::path &folder, const rlim_t *file_size_limit)
{
  const fs::path old_movie = folder / "old.mp4";
  const run_result made = run_program({ "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=25",
                                        "-t", "1", "-y", old_movie.string() });
  ASSERT_EQ(made.status, 0) << made.err;
  const auto before = contents(folder);
  // Two seconds of nearly lossless 640 × 360 are megabytes: more than the
  // disk holds, or than the file size limit lets a file grow.
  std::string output = movie_output("ffmpeg", old_movie, true, 640, 360);
  output.replace(output.find("video_crf = 20"), 14, "video_crf = 1");
  const fs::path file = session(folder.filename().string(), soundtrack_audio(), output);
  run_result r;
  if (!file_size_limit)
    r = record(file);
  else
  {
    // The limit is inherited by the program and by its encoder.
    rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = *file_size_limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    r = record(file);
    setrlimit(RLIMIT_FSIZE, &old_limit);
  }
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(last_line(r.err).compare(0, 14, "FFMPEG ERROR: "), 0) << r.err;
  if (!file_size_limit)
  {
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
  EXPECT_NE(r.err.find("ERROR: encoder failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("recorded "), std::string::npos) << r.err;
  EXPECT_EQ(contents(folder), before) << "the old movie is whole and nothing is left beside it";
  EXPECT_EQ(probe_stream(old_movie, "v:0", "nb_read_frames"), "nb_read_frames=25\n");
}

TEST_F(FailingRecording, FullDiskKeepsTheOldMovie)
{
  const fs::path folder = dir / "full";
  if (!mount_tmpfs(folder, "size=256k"))
    GTEST_SKIP() << "no small disk can be made here: this process may not mount";
  record_what_cannot_fit(folder, nullptr);
}

TEST_F(FailingRecording, FileSizeLimitKeepsTheOldMovie)
{
  const fs::path folder = dir / "limited";
  fs::create_directories(folder);
  const rlim_t limit = 256 * 1024;
  record_what_cannot_fit(folder, &limit);
}

TEST_F(FailingRecording, EveryOutputNameIsAFileOfThatName)
{
  // Names that FFmpeg would read as a protocol or an option.
  const fs::path folder = dir / "names";
  fs::create_directories(folder);
  write_file(folder / "keep.mp4", "untouched");
  for (const char *name : { "pipe:1.mkv", "-y.mp4", "take:1.mkv", "file:x.mp4" })
  {
    SCOPED_TRACE(name);
    // Relative to the session's folder, as a user types it.
    std::string output = simple_output(name, 64, 36, 25);
    output.replace(output.find("overwrite = true"), 16, "overwrite = false");
    const fs::path file = folder / "names.toml";
    // Moves the session into the folder, replacing the one of the previous round. The program runs
    // in another directory, so a name resolved against the working directory instead of the
    // session's folder would put the movie where the probe below does not look.
    fs::rename(session("names", "type = 'silence'\nduration = 1.0\n", output), file);
    const run_result r = run_program(command(headless, file), environment(headless), dir.string(), 120);
    EXPECT_EQ(r.status, 0) << r.err;
    // The "file:" prefix makes ffprobe take the rest as a plain path, whatever colons are in it.
    EXPECT_EQ(probe_stream("file:" + (folder / name).string(), "v:0", "nb_read_frames"), "nb_read_frames=25\n");
  }
  EXPECT_EQ(read_file(folder / "keep.mp4"), "untouched");
  EXPECT_EQ(contents(folder).size(), 6u) << "four movies, the old file and the session, nothing else";
}

TEST_F(FailingRecording, AnEncodersOwnChildCannotHoldTheRecordingUp)
{
  // The encoder leaves a program behind that keeps its output and error
  // streams open long after it has exited itself.
  const fs::path pid_file = dir / "lingering.pid";
  const fs::path movie = dir / "lingering" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  // The script starts sleep in the background, where it inherits the open streams, and notes its
  // id from $!. The empty for loop leaves the last argument, the movie's name, in "last"; its
  // "file:" prefix is cut off and cat writes the frames there. A program that waited for the
  // streams to close would wait for the sleeper.
  const fs::path program = write_fake_encoder(
    dir / "lingering-ffmpeg", "sleep 1000 &\necho $! > '" + pid_file.string() +
                                "'\nfor last; do :; done\ncat > \"${last#file:}\"\necho 'done' >&2\nexit 0\n");
  const fs::path file = session("lingering", "type = 'silence'\nduration = 1.0\n", movie_output(program, movie, true));
  const run_result r = run_program(command(headless, file), environment(headless), dir.string(), 60);
  const int pid = read_pid(pid_file);
  // Done before the checks, so that the sleeper is gone whatever they find.
  if (exists(pid))
    kill(pid, SIGKILL);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("recorded 25 frames"), std::string::npos) << r.err;
  // The fake encoder stores its input unchanged, so the size can be worked out: 15 bytes of header
  // and 172800 bytes of pixels make 172815 bytes a frame, and 25 frames make 4320375 bytes.
  EXPECT_EQ(read_file(movie).size(), 25 * (15 + 3u * 320 * 180)) << "every frame went into the movie";
}

TEST_F(FailingRecording, AnEncoderLogWithoutLineEndsIsCut)
{
  // 50 MB on standard error without a line end, then its reason.
  const fs::path program = write_fake_encoder(
    dir / "chatty-ffmpeg", "head -c 50000000 /dev/zero | tr '\\000' x >&2\ncat > /dev/null\n"
                    "printf '\\nchatty: gave up\\n' >&2\nexit 1\n");
  const fs::path movie = dir / "chatty" / "old.mp4";
  fs::create_directories(movie.parent_path());
  write_file(movie, "an old movie");
  const fs::path file = session("chatty", "type = 'silence'\nduration = 1.0\n", movie_output(program, movie, true));
  const run_result r = run_program(command(headless, file), environment(headless), dir.string(), 120);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("chatty: gave up\nERROR: encoder failed (exit status 1)\n"), std::string::npos);
  const size_t cut = r.err.find(" [line cut]\n");
  ASSERT_NE(cut, std::string::npos);
  // Finds the start of the cut line. If it is the very first line nothing is found, and start + 1
  // wraps around to 0, which is the right start for it.
  const size_t start = r.err.rfind('\n', cut);
  EXPECT_EQ(cut - (start + 1), 4096u) << "the line keeps its first 4096 bytes";
  EXPECT_LT(r.err.size(), 20000u) << "the report holds the cut line, not 50 MB";
  EXPECT_EQ(read_file(movie), "an old movie");
}

// Interrupting an unattended recording: the encoder, a wrapper around
// FFmpeg that notes its process id, must finish the movie and be reaped.
class Interrupted : public Recording
{
protected:
  void SetUp() override
  {
    // The base fixture's check still has to run, since this SetUp replaces it.
    Recording::SetUp();
    // Whatever the program leaves behind comes to this process, which never
    // reaps it unasked: a leftover encoder stays visible.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  static int read_pid(const fs::path &file)
  {
    std::ifstream in(file);
    int pid = -1;
    in >> pid;
    return pid;
  }

  // Whether the process exists, a zombie included.
  static bool exists(int pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)); }

  // The frame of the last progress line, -1 when there is none.
  static int last_progress_frame(const std::string &err)
  {
    int frame = -1;
    // Walks over the occurrences and keeps the number of the last one that counts. A progress line
    // has two blanks before the word, as in "  frame 300", which gives 300; "interrupted at frame
    // 312" has "t " there and is passed over. The number starts 6 characters on, behind "frame ".
    for (size_t at = err.find("frame "); at != std::string::npos; at = err.find("frame ", at + 1))
    {
      if (err.compare(at - 2, 2, "  ") != 0)
        continue; // "at frame" of the last line
      frame = std::atoi(err.c_str() + at + 6);
    }
    return frame;
  }

  // The recordings watched with this last 120 seconds at 25 frames a second, 3000 frames, so it
  // holds from about frame 300 on: the encoder is busy by then and most of the work is still
  // ahead.
  static bool a_tenth_done(const std::string &err) { return err.find("10.0 %") != std::string::npos; }
};

// With --keep-partial a signal finishes the movie up to the last frame
// written, and it replaces the output. Without it the movie so far is
// dropped and the old output stays as it was: an interrupted recording is
// no finished one. Either way the encoder has ended, nothing is left beside
// the output, and two signals at once (`timeout` signals the program and
// then its group) are one request, not the second that ends it at once.
TEST_F(Interrupted, SignalKeepsThePartialMovieOnlyWhenAsked)
{
  const std::string old_movie = "the movie of an earlier recording";
  struct
  {
    mode how;
    int signal;
    bool keep;
    int signals; // sent back to back
    int status;
  } cases[] = {
    { headless, SIGINT, true, 1, 130 },   { headless, SIGTERM, true, 1, 143 }, { windowed, SIGINT, true, 1, 130 },
    { headless, SIGTERM, false, 1, 143 }, { windowed, SIGTERM, false, 1, 143 },
    { headless, SIGTERM, true, 2, 143 },  { headless, SIGINT, false, 2, 130 },
  };
  for (const auto &c : cases)
  {
    const std::string name = std::string("interrupted-") + mode_name(c.how) + "-" + std::to_string(c.signal) +
                             (c.keep ? "-kept-" : "-dropped-") + std::to_string(c.signals);
    SCOPED_TRACE(name);
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    const fs::path pid_file = dir / (name + ".pid");
    const fs::path encoder =
      write_fake_encoder(dir / (name + "-ffmpeg"), "echo $$ > '" + pid_file.string() + "'\nexec ffmpeg \"$@\"\n");
    const fs::path movie = folder / "zoom.mp4";
    write_file(movie, old_movie);
    std::string output = simple_output(movie, 320, 180, 25);
    output.replace(output.find("'ffmpeg'"), 8, "'" + encoder.string() + "'");
    std::vector<std::string> argv = command(c.how, session(name, "type = 'silence'\nduration = 120.0\n", output));
    if (c.keep)
      argv.insert(argv.end() - 1, "--keep-partial");
    running_program p = spawn_program(argv, environment(c.how), dir.string());
    ASSERT_GT(p.pid, 0);
    const bool under_way = read_stderr_until(p, a_tenth_done, 600);
    for (int k = 0; k < c.signals; ++k)
      kill(p.pid, c.signal);
    const int status = wait_program(p, 60);
    ASSERT_TRUE(under_way) << p.err;
    EXPECT_EQ(status, c.status) << p.err;

    const int encoder_pid = read_pid(pid_file);
    EXPECT_GT(encoder_pid, 0);
    EXPECT_FALSE(exists(encoder_pid)) << "the encoder was left behind";
    if (encoder_pid > 0)
      waitpid(encoder_pid, nullptr, WNOHANG);
    std::vector<std::string> files;
    for (const fs::directory_entry &e : fs::directory_iterator(folder))
      files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{ "zoom.mp4" }) << "nothing left beside the output";

    const size_t at = p.err.find("recording interrupted at frame ");
    ASSERT_NE(at, std::string::npos) << p.err;
    const int interrupted_at = std::atoi(p.err.c_str() + at + std::strlen("recording interrupted at frame "));
    const int reported = last_progress_frame(p.err);
    EXPECT_GE(reported, 300) << "a tenth of 3000 frames: " << p.err;
    // Frames drawn but still in the readback ring are not delivered.
    EXPECT_GE(interrupted_at, reported - 4);
    if (c.keep)
    {
      EXPECT_NE(p.err.find(movie.string() + " holds the frames before it\n"), std::string::npos) << p.err;
      EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=" + std::to_string(interrupted_at) + "\n");
    }
    else
    {
      EXPECT_NE(p.err.find(movie.string() + " is as it was (--keep-partial keeps the frames recorded)\n"),
                std::string::npos)
        << p.err;
      EXPECT_EQ(read_file(movie), old_movie);
    }
  }
}

// `timeout` itself: it signals the program, then its process group. The
// movie is finished and kept, and timeout tells its own status.
TEST_F(Interrupted, TimeoutFinishesTheMovie)
{
  const fs::path movie = dir / "timed.mp4";
  const fs::path file = session("timed", "type = 'silence'\nduration = 120.0\n", simple_output(movie, 320, 180, 25));
  for (int run = 0; run < 3; ++run)
  {
    // Removed before each run, so that the probe cannot read the movie of an earlier one.
    fs::remove(movie);
    std::vector<std::string> argv = command(headless, file);
    argv.insert(argv.end() - 1, "--keep-partial");
    // Put in front of the program's name once --keep-partial is in place, so timeout becomes the
    // program started and the recorder its child.
    argv.insert(argv.begin(), { "timeout", "-s", "TERM", "2" });
    const run_result r = run_program(argv, environment(headless), dir.string(), 120);
    EXPECT_EQ(r.status, 124) << "timed out, as timeout says\n" << r.err;
    const size_t at = r.err.find("recording interrupted at frame ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const int interrupted_at = std::atoi(r.err.c_str() + at + std::strlen("recording interrupted at frame "));
    // Two seconds have to be enough for at least one frame; with none the comparison below would
    // say nothing about keeping a movie.
    EXPECT_GT(interrupted_at, 0) << r.err;
    EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=" + std::to_string(interrupted_at) + "\n");
  }
}

// --progress: key=value blocks, each ended by progress=continue, the last
// by progress=end, whether the recording finished, was refused or was
// interrupted.
namespace
{

// Starts with one empty block and opens a new one after each progress= line, so one block too many
// is there at the end and is dropped. That one is empty, or holds lines that were not finished
// yet. "frame=0", "progress=continue", "frame=5", "progress=end" make three blocks, of which two
// are returned. Text without a progress= line gives none.
std::vector<std::vector<std::pair<std::string, std::string>>> progress_blocks(const std::string &text)
{
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks(1);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
  {
    const size_t eq = line.find('=');
    blocks.back().emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    if (line.rfind("progress=", 0) == 0)
      blocks.emplace_back();
  }
  blocks.pop_back();
  return blocks;
}

// Checks the shape of every block; the last block's frame and total.
void expect_progress(const std::string &text, long total, long last_frame, const std::string &name)
{
  const auto blocks = progress_blocks(text);
  ASSERT_FALSE(blocks.empty()) << name << "\n" << text;
  long frame = 0;
  bool rate_known = false;
  for (size_t i = 0; i < blocks.size(); ++i)
  {
    const auto &b = blocks[i];
    ASSERT_EQ(b.size(), 6u) << name << " block " << i << "\n" << text;
    const char *keys[] = { "frame", "total", "fps", "elapsed", "remaining", "progress" };
    for (size_t k = 0; k < 6; ++k)
      EXPECT_EQ(b[k].first, keys[k]) << name << " block " << i;
    // Every block counts the frames the movie holds, so the count never
    // falls, not even in the last block after an interruption.
    EXPECT_GE(std::stol(b[0].second), frame) << name << " block " << i << ": frames only rise\n" << text;
    frame = std::stol(b[0].second);
    EXPECT_EQ(std::stol(b[1].second), total) << name;
    EXPECT_GE(std::stod(b[3].second), 0) << name;
    // The rate and the time remaining are N/A until the rate is known,
    // then numbers; the last block has nothing remaining.
    const bool last = i + 1 == blocks.size();
    if (b[2].second != "N/A")
      rate_known = true;
    if (rate_known)
    {
      EXPECT_GT(std::stod(b[2].second), 0) << name << " block " << i << "\n" << text;
    }
    else
    {
      EXPECT_EQ(b[4].second, last ? "0.000" : "N/A") << name << " block " << i << "\n" << text;
    }
    EXPECT_EQ(b[5].second, last ? "end" : "continue") << name << " block " << i;
  }
  EXPECT_EQ(frame, last_frame) << name << "\n" << text;
}

} // namespace

TEST_F(Recording, ProgressBlocksEndWhenTheRecordingEnds)
{
  const fs::path movie = dir / "progress.mp4";
  const fs::path file = session("progress", "type = 'silence'\nduration = 2.0\n", simple_output(movie, 64, 36, 25));
  for (mode how : { headless, windowed })
  {
    std::vector<std::string> argv = command(how, file);
    argv.insert(argv.begin() + 1, { "--progress", "-" });
    const run_result r = run_program(argv, environment(how), dir.string(), 300);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_progress(r.out, 50, 50, mode_name(how));
    // One rate: the summary tells the one of the last block.
    const size_t fps = r.out.rfind("fps=");
    const size_t summary = r.err.find("recorded 50 frames in ");
    ASSERT_NE(summary, std::string::npos) << r.err;
    const size_t open = r.err.find('(', summary);
    ASSERT_NE(open, std::string::npos) << r.err;
    // The lines end at the whole way, once every frame is in the movie.
    const size_t whole = r.err.find("pass 1/1  frame 50/50  100.0 %");
    EXPECT_LT(whole, summary) << mode_name(how) << "\n" << r.err;
    // Each rounds the same rate, to two places and to one.
    EXPECT_NEAR(std::stod(r.err.substr(open + 1)), std::stod(r.out.substr(fps + 4)), 0.0501)
      << mode_name(how) << "\n" << r.out << r.err;
  }

  // A recording refused before its first frame still ends its file.
  write_file(dir / "progress-refused.mp4", "already here");
  std::string output = simple_output(dir / "progress-refused.mp4", 64, 36, 25);
  output.replace(output.find("overwrite = true"), 16, "overwrite = false");
  const fs::path blocks = dir / "progress-refused.txt";
  std::vector<std::string> argv = command(headless, session("progress-refused", "type = 'silence'\nduration = 2.0\n", output));
  argv.insert(argv.begin() + 1, { "--progress", blocks.string() });
  const run_result r = run_program(argv, environment(headless), dir.string(), 300);
  EXPECT_EQ(r.status, 1) << r.err;
  expect_progress(read_file(blocks), 0, 0, "refused");

  // A file that cannot be made stops the program before anything else.
  argv = command(headless, file);
  argv.insert(argv.begin() + 1, { "--progress", (dir / "no-such-folder" / "p.txt").string() });
  const run_result unwritable = run_program(argv, environment(headless), dir.string(), 300);
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find(": error: --progress " + (dir / "no-such-folder" / "p.txt").string() +
                                ": No such file or directory\n"),
            std::string::npos)
    << unwritable.err;
}

// A progress file that cannot take the blocks never holds the recording up:
// a named pipe that no program reads is refused at once, with the reason,
// even under `timeout`, which signals only once; a device that is full is
// one warning, and the movie is recorded whole.
TEST_F(Recording, ProgressFileThatCannotTakeTheBlocks)
{
  const fs::path movie = dir / "progress-odd.mp4";
  const fs::path file = session("progress-odd", "type = 'silence'\nduration = 2.0\n", simple_output(movie, 64, 36, 25));
  const fs::path pipe = dir / "progress-pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::vector<std::string> argv = command(headless, file);
  argv.insert(argv.begin() + 1, { "--progress", pipe.string() });
  argv.insert(argv.begin(), { "timeout", "5" });
  const auto start = std::chrono::steady_clock::now();
  const run_result unread = run_program(argv, environment(headless), dir.string(), 60);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 6) << unread.err;
  EXPECT_EQ(unread.status, 1) << unread.err;
  EXPECT_NE(unread.err.find(": error: --progress " + pipe.string() + ": a named pipe that no program reads; "
                            "start the program that follows the progress first, then this one\n"),
            std::string::npos)
    << unread.err;
  EXPECT_FALSE(fs::exists(movie));

  argv = command(headless, file);
  argv.insert(argv.begin() + 1, { "--progress", "/dev/full" });
  const run_result full = run_program(argv, environment(headless), dir.string(), 300);
  EXPECT_EQ(full.status, 0) << full.err;
  const std::string warning = "warning: --progress /dev/full: No space left on device; no more progress is written there\n";
  const size_t at = full.err.find(warning);
  EXPECT_NE(at, std::string::npos) << full.err;
  EXPECT_EQ(full.err.find(warning, at + 1), std::string::npos) << "told once\n" << full.err;
  EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=50\n");
}

TEST_F(Interrupted, ProgressBlocksEndAfterASignal)
{
  const fs::path movie = dir / "progress-interrupted.mp4";
  const fs::path blocks = dir / "progress-interrupted.txt";
  std::vector<std::string> argv =
    command(headless, session("progress-interrupted", "type = 'silence'\nduration = 120.0\n",
                              simple_output(movie, 320, 180, 25)));
  argv.insert(argv.begin() + 1, { "--progress", blocks.string() });
  running_program p = spawn_program(argv, environment(headless), dir.string());
  ASSERT_GT(p.pid, 0);
  // Under way: a few blocks written, however long a busy machine takes to
  // draw the frames between them.
  auto blocks_written = [&] {
    const std::string text = read_file(blocks);
    size_t n = 0;
    for (size_t at = text.find("progress=continue"); at != std::string::npos; at = text.find("progress=continue", at + 1))
      n += 1;
    return n;
  };
  bool under_way = false;
  for (int i = 0; i < 6000 && !(under_way = blocks_written() >= 3) && waitpid(p.pid, nullptr, WNOHANG) == 0; ++i)
    usleep(100000);
  // The signal comes just after a block, while frames drawn since are
  // still on their way to the movie.
  const std::string written = read_file(blocks);
  std::string before = written;
  for (int i = 0; i < 5000 && before.size() == written.size(); ++i)
  {
    usleep(1000);
    before = read_file(blocks);
  }
  kill(p.pid, SIGINT);
  // The blocks so far: every one says continue.
  const int status = wait_program(p, 60);
  ASSERT_TRUE(under_way) << p.err;
  EXPECT_EQ(status, 130) << p.err;
  EXPECT_EQ(before.find("progress=end"), std::string::npos);
  EXPECT_NE(before.find("progress=continue"), std::string::npos) << before;

  const size_t at = p.err.find("recording interrupted at frame ");
  ASSERT_NE(at, std::string::npos) << p.err;
  const long interrupted_at = std::atol(p.err.c_str() + at + std::strlen("recording interrupted at frame "));
  expect_progress(read_file(blocks), 3000, interrupted_at, "interrupted");
  // The lines count what the movie holds too: none tells more frames than
  // the interruption says it holds.
  std::istringstream lines(p.err.substr(0, at));
  for (std::string line; std::getline(lines, line);)
  {
    if (line.find("frame ") != std::string::npos && line.find("/3000") != std::string::npos)
    {
      EXPECT_LE(std::atol(line.c_str() + line.find("frame ") + 6), interrupted_at) << line;
    }
  }
}

TEST_F(Interrupted, SecondSignalExitsAtOnce)
{
  // An encoder that takes every frame and then will not end.
  const fs::path pid_file = dir / "stuck.pid";
  const fs::path encoder = write_fake_encoder(
    dir / "stuck-ffmpeg", "cat > /dev/null\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  std::string output = simple_output(dir / "stuck.mp4", 320, 180, 25);
  output.replace(output.find("'ffmpeg'"), 8, "'" + encoder.string() + "'");
  std::vector<std::string> argv = command(headless, session("stuck", "type = 'silence'\nduration = 120.0\n", output));
  // Kept, the movie is waited for: the encoder must end by itself.
  argv.insert(argv.end() - 1, "--keep-partial");
  running_program p = spawn_program(argv, environment(headless), dir.string());
  ASSERT_GT(p.pid, 0);
  const bool under_way = read_stderr_until(p, a_tenth_done, 600);
  kill(p.pid, SIGINT);
  // The first request waits for the encoder, which does not end.
  for (int i = 0; i < 100 && !fs::exists(pid_file); ++i)
    usleep(20000);
  usleep(500000);
  EXPECT_EQ(waitpid(p.pid, nullptr, WNOHANG), 0) << "still waiting for the encoder";
  kill(p.pid, SIGINT);
  const auto start = std::chrono::steady_clock::now();
  const int status = wait_program(p, 30);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(under_way) << p.err;
  EXPECT_EQ(status, 130) << p.err;
  EXPECT_LT(seconds, 5) << "the second request ends the program at once";
  const int encoder_pid = read_pid(pid_file);
  if (encoder_pid > 0)
  {
    kill(encoder_pid, SIGKILL);
    waitpid(encoder_pid, nullptr, 0);
  }
}

// An encoder that stops reading holds the frames' queue full; the first
// request to end still ends the recording, and the encoder with it.
TEST_F(Interrupted, FirstSignalEndsARecordingWhoseEncoderStoppedReading)
{
  const fs::path pid_file = dir / "deaf.pid";
  const fs::path encoder = write_fake_encoder(dir / "deaf-ffmpeg", "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  std::string output = simple_output(dir / "deaf.mp4", 640, 360, 25);
  output.replace(output.find("'ffmpeg'"), 8, "'" + encoder.string() + "'");
  std::vector<std::string> argv = command(headless, session("deaf", "type = 'silence'\nduration = 120.0\n", output));
  running_program p = spawn_program(argv, environment(headless), dir.string());
  ASSERT_GT(p.pid, 0);
  for (int i = 0; i < 3000 && read_pid(pid_file) <= 0; ++i)
    usleep(20000);
  // Long enough for the queue to fill: a frame is 0.7 MB, the pipe 1 MiB.
  usleep(2000000);
  kill(p.pid, SIGTERM);
  // Ended by the one request: not killed after the wait.
  EXPECT_EQ(wait_program(p, 60), 143) << p.err;
  EXPECT_NE(p.err.find("recording interrupted at frame "), std::string::npos) << p.err;
  EXPECT_EQ(p.err.find("could not"), std::string::npos) << p.err;
  const int encoder_pid = read_pid(pid_file);
  EXPECT_GT(encoder_pid, 0);
  EXPECT_FALSE(exists(encoder_pid)) << "the encoder was left behind";
  if (encoder_pid > 0)
    waitpid(encoder_pid, nullptr, WNOHANG);
}

TEST_F(Interrupted, InteractiveProgramClosesOnSignalsWithASoundtrackOpen)
{
  // The sound library would take both signals over and swallow them.
  for (int signal : { SIGINT, SIGTERM })
  {
    const fs::path file = session("interactive-" + std::to_string(signal), soundtrack_audio(),
                                  simple_output(dir / "unused.mp4", 64, 36, 25));
    // Started without --record, so the program stays open until it is told to close and the signal
    // is what ends it.
    running_program p = spawn_program({ PELMORA_BINARY, file.string() }, environment(windowed), dir.string());
    ASSERT_GT(p.pid, 0);
    usleep(2000000); // the window is open, the soundtrack playing on the dummy device
    kill(p.pid, signal);
    // Status 0 and not 130 or 143: outside a recording a signal is an ordinary request to close.
    EXPECT_EQ(wait_program(p, 20), 0) << "closed as by its close button, signal " << signal << "\n" << p.err;
  }
}

} // namespace
