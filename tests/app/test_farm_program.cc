// pelmora-farm and the Slurm array script, run for real: a pelmora-strips
// zoom, sessions on disk, GNU parallel on this machine, the real pelmora for
// every segment, Debian's ffmpeg for the join and ffprobe to look at what
// came out; and a one-node Slurm cluster started here for the array script.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg.h"
#include "recording_fixture.h"
#include "run.h"
#include "made_once_suite.h"
#include "scratch_dir.h"
#include "session_template.h"

namespace fs = std::filesystem;

namespace
{

const std::string farm_program = std::string(PELMORA_BINARY_DIR) + "/pelmora-farm";
const std::string sbatch_script = std::string(PELMORA_SOURCE_DIR) + "/tools/slurm/pelmora-array.sbatch";

// The search goes on one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa". An empty what would match at every position, so callers pass real text.
size_t count_of(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n += 1;
  return n;
}

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// One zoom and one soundtrack for every test here.
class Farm : public zoom_and_tone_suite<Farm>
{
protected:
  // A session of a zoom coloured with four jittered samples a pixel, and
  // fewer resident layers than keyframes, so that the keyframes slide
  // through the layers in a whole recording while a segment starts with a
  // jump: a frame that depended on what came before it would show it.
  // extra holds more [output] keys (overwrite among them).
  static fs::path session(const std::string &name, const std::string &audio, const fs::path &output, int width,
                          int height, const std::string &extra = "overwrite = false\n",
                          const std::string &ffmpeg = "ffmpeg")
  {
    // The audio and the extra keys replace the template's sound and its
    // overwrite.
    return write_session_template(
      dir / (name + ".toml"),
      std::vector<session_change>{ { "audio.type", "" },
                                   { "audio.duration", "" },
                                   { "input.input", toml_text(dir / "strips") },
                                   { "input.layers", "4" },
                                   { "colour.colour", toml_text(PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl") },
                                   { "colour.samples", "4" },
                                   { "timeline.1.interpolation", "'Cubic'" },
                                   { "output.ffmpeg", toml_text(ffmpeg) },
                                   { "output.width", std::to_string(width) },
                                   { "output.height", std::to_string(height) },
                                   { "output.output", toml_text(output) },
                                   { "output.overwrite", "" } } +
        changes_of_lines("audio", audio) + changes_of_lines("output", extra));
  }

  // std::to_string writes six decimals, so silence(1) gives "duration = 1.000000", a TOML float
  // and not an integer. At the session's 25 frames a second that is a video of 25 frames.
  static std::string silence(double seconds) { return "type = 'silence'\nduration = " + std::to_string(seconds) + "\n"; }
  // The tests expect 50 frames from it at 25 frames a second, so they rest on a tone of two
  // seconds; another length would change their segment names and frame counts.
  static std::string tone() { return "type = 'soundtrack'\npath = '" + (dir / "tone.wav").string() + "'\n"; }

  static std::vector<std::string> environment() { return { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }; }

  // args is a copy, so the program's path can go in front of it. A given env replaces the default
  // and adds nothing to it, which is why tests with variables of their own start from
  // environment().
  static run_result farm(std::vector<std::string> args, std::vector<std::string> env = environment())
  {
    args.insert(args.begin(), farm_program);
    return run_program(args, env, dir.string(), 300);
  }

  static std::vector<fs::path> files_of(const fs::path &folder)
  {
    // A directory iterator has no set order. Sorting makes index k mean the same frame in two
    // folders of numbered pictures. Subfolders are listed as well, so a segment folder left beside
    // the frames would raise the count.
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(folder))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }
};


// Every image sequence --record writes, the farm writes: the segments
// fill the one sequence under the frames' numbers in the whole video, and
// each file is the whole recording's, byte for byte. With a soundtrack, as
// without, the folder holds the frames alone, as a whole recording's does.
TEST_F(Farm, ImageSequenceSegmentsThroughParallelAreTheWholeRecordingFrameForFrame)
{
  const struct
  {
    const char *name, *ending;
    const char *extra; // more [output] keys
    bool tone;         // the soundtrack, else a second of silence
    int frames;
  } cases[] = {
    { "ppm", ".ppm", "", false, 25 },
    { "png", ".png", "", false, 25 },
    { "png-16", ".png", "bit_depth = 16\n", false, 25 },
    { "png-tone", ".png", "", true, 50 },
    { "exr", ".exr", "", false, 25 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("sequence-") + c.name;
    const std::string audio = c.tone ? tone() : silence(1);
    const fs::path whole = dir / (name + "-whole") / (std::string("zoom") + c.ending);
    const fs::path farmed = dir / (name + "-farmed") / (std::string("zoom") + c.ending);
    fs::create_directories(whole.parent_path());
    fs::create_directories(farmed.parent_path());
    const run_result w = run_program(
      { PELMORA_BINARY, "-G", "--record",
        session(name + "-whole", audio, whole, 120, 68, std::string("overwrite = false\n") + c.extra).string() },
      environment(), dir.string(), 300);
    ASSERT_EQ(w.status, 0) << w.err;
    // A longer sequence of an earlier run, which the join replaces whole.
    const int old_frames = 60;
    for (int k = 0; k < old_frames; ++k)
      write_file(ffmpeg_image_filename(farmed, k), "an old frame");

    const run_result r = farm({ "-j", "2", "--segments", "4",
                                session(name + "-farmed", audio, farmed, 120, 68,
                                        std::string("overwrite = true\n") + c.extra)
                                  .string() });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "runs on "), 4u) << r.err;
    // The ranges follow the estimated work, not the frame count.
    EXPECT_EQ(count_of(r.err, " rendered on this machine in "), 4u) << r.err;
    EXPECT_TRUE(contains(r.err, "joined " + std::to_string(c.frames) +
                                  " frames from 4 segments (4 rendered now, 0 from before) into " + farmed.string()))
      << r.err;
    EXPECT_TRUE(contains(r.err, "removed " + std::to_string(old_frames - c.frames) +
                                  " frames that an earlier, longer recording left: " +
                                  ffmpeg_image_filename(farmed, c.frames).string() + " ... zoom00000059" + c.ending))
      << r.err;

    const std::vector<fs::path> a = files_of(whole.parent_path()), b = files_of(farmed.parent_path());
    ASSERT_EQ(a.size(), size_t(c.frames));
    ASSERT_EQ(b.size(), size_t(c.frames)) << "the frames moved out of the segment folder, which is gone";
    for (size_t k = 0; k < a.size(); ++k)
    {
      EXPECT_EQ(a[k].filename(), b[k].filename());
      EXPECT_TRUE(read_file(a[k]) == read_file(b[k])) << "frame " << k << " differs";
    }
    EXPECT_FALSE(read_file(a[0]) == read_file(a.back())) << "the zoom moved";
  }
}

// A frame depends on its time alone, tracks and all: segments of a session
// whose view turns (a Cubic track, motion-blurred over four samples) are
// the whole recording's frames, byte for byte.
TEST_F(Farm, SegmentsOfASessionWithTracksAreTheWholeRecordingFrameForFrame)
{
  const std::string tracks = "angle = [ { t = 0.0, value = 0.0, interpolation = 'Cubic' }, { t = 0.6, value = 200.0 },"
                             " { t = 1.0, value = -90.0, interpolation = 'Step' } ]\n";
  auto with_tracks = [&](const std::string &name, const fs::path &output, const std::string &extra)
  {
    const fs::path file = session(name, silence(1), output, 96, 54, extra);
    write_file(file, read_file(file) + "[tracks]\n" + tracks);
    return file;
  };
  const fs::path whole = dir / "tracks-whole" / "zoom.png";
  const fs::path farmed = dir / "tracks-farmed" / "zoom.png";
  fs::create_directories(whole.parent_path());
  fs::create_directories(farmed.parent_path());
  const run_result w = run_program({ PELMORA_BINARY, "-G", "--record", with_tracks("tracks-whole", whole, "").string() },
                                   environment(), dir.string(), 300);
  ASSERT_EQ(w.status, 0) << w.err;
  const run_result r = farm({ "-j", "3", "--segments", "3", with_tracks("tracks-farmed", farmed, "overwrite = true\n").string() });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, " rendered on this machine in "), 3u) << r.err;
  const std::vector<fs::path> a = files_of(whole.parent_path()), b = files_of(farmed.parent_path());
  ASSERT_EQ(a.size(), 25u);
  ASSERT_EQ(b.size(), 25u);
  for (size_t k = 0; k < a.size(); ++k)
    EXPECT_TRUE(read_file(a[k]) == read_file(b[k])) << "frame " << k << " differs";
}

// --progress PREFIX reaches every segment through GNU parallel: one file a
// segment, named after it, whose last block ends the segment's frames.
TEST_F(Farm, ProgressFilesPerSegment)
{
  const fs::path out = dir / "progress" / "zoom.ppm";
  fs::create_directories(out.parent_path());
  // The prefix is the start of a file name and not a folder: the first segment writes
  // job-frames-00000000-00000012.progress into the progress folder.
  const std::string prefix = (dir / "progress" / "job-").string();
  const run_result r =
    farm({ "-j", "2", "--segments", "2", "--progress", prefix, session("progress", silence(1), out, 64, 36).string() });
  ASSERT_EQ(r.status, 0) << r.err;
  // One second at 25 frames a second is 25 frames. The ranges in the names include both ends, so 0
  // to 12 holds 13 frames and 13 to 24 holds 12.
  const struct
  {
    const char *name;
    int frames;
  } segments[] = { { "frames-00000000-00000012", 13 }, { "frames-00000013-00000024", 12 } };
  for (const auto &s : segments)
  {
    const std::string text = read_file(prefix + s.name + ".progress");
    const std::string end = "frame=" + std::to_string(s.frames) + "\ntotal=" + std::to_string(s.frames) + "\n";
    // The file grows by one block for each report, so the last "frame=" begins the block that
    // counts. For the first segment it has to read frame=13, then total=13: the count is the
    // segment's own, not the whole video's.
    const size_t last = text.rfind("frame=");
    ASSERT_NE(last, std::string::npos) << s.name << "\n" << r.err;
    EXPECT_EQ(text.compare(last, end.size(), end), 0) << s.name << "\n" << text;
    // "progress=end" and its line break are 13 characters, so the last occurrence has to start 13
    // before the end of the file, with nothing after it.
    EXPECT_EQ(text.size() - text.rfind("progress=end\n"), 13u) << s.name << ": the last line\n" << text;
  }
}

// --quiet and --verbose reach every segment, as they would a recording.
TEST_F(Farm, QuietAndVerboseReachEverySegment)
{
  for (const char *loudness : { "--quiet", "--verbose" })
  {
    const fs::path out = dir / (std::string("loudness") + loudness) / "zoom.ppm";
    fs::create_directories(out.parent_path());
    const run_result r =
      farm({ loudness, "-j", "2", "--segments", "2", session(loudness + 2, silence(1), out, 64, 36).string() });
    ASSERT_EQ(r.status, 0) << loudness << "\n" << r.err;
    if (loudness == std::string("--quiet"))
      EXPECT_EQ(r.err, "") << "only errors, and there were none";
    else
      for (const char *segment : { "frames-00000000-00000012", "frames-00000013-00000024" })
        EXPECT_NE(r.err.find(std::string(segment) + "\tpelmora: debug: "), std::string::npos)
          << segment << "\n" << r.err;
  }
}

TEST_F(Farm, MovieSegmentsJoinIntoTheVideoWithItsSoundtrack)
{
  const fs::path movie = dir / "movie" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path file = session("movie", tone(), movie, 160, 90, "overwrite = true\n");
  const run_result r = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe_movie_with_sound(movie),
            "width=160\nheight=90\nr_frame_rate=25/1\nnb_read_frames=50\ncodec_type=audio\n");
  // Frame i at i / fps over every join.
  const run_result times = run_program({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "packet=pts_time", "-of", "csv=p=0", movie.string() });
  std::vector<double> pts;
  std::istringstream in(times.out);
  for (double t; in >> t;)
    pts.push_back(t);
  std::sort(pts.begin(), pts.end());
  ASSERT_EQ(pts.size(), 50u);
  for (size_t k = 0; k < pts.size(); ++k)
    EXPECT_NEAR(pts[k], k / 25.0, 1e-4) << "frame " << k;
  for (const fs::path &segment : files_of(movie.string() + ".segments"))
  {
    if (segment.extension() != ".mp4" || segment.filename().string().rfind("frames-", 0) != 0)
      continue;
    EXPECT_EQ(probe_stream(segment, "a:0", "codec_type"), "") << segment << " holds video only";
    const run_result first = run_program({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "packet=flags", "-of", "csv=p=0", "-read_intervals", "%+#1",
                                           segment.string() });
    EXPECT_EQ(first.out.substr(0, 1), "K") << segment << " starts on a key frame";
  }

  // The same command again: every segment is taken as it is, and only the
  // join runs.
  const run_result again = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(count_of(again.err, "is complete from an earlier run"), 4u) << again.err;
  EXPECT_EQ(count_of(again.err, "runs on "), 0u) << again.err;
  EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=50\n");
}

// What a movie's audio is: every packet's timing, size and flags, the
// digest of their data, and the stream's header but for its mean bitrate
// (measured over the file, video included) and Matroska's DURATION tag
// (which the muxer takes again from a stream it copies).
struct audio_facts
{
  std::string packets, data, header;
};
audio_facts audio_of(const fs::path &movie)
{
  // Runs three programs over the movie and checks none of their exit statuses: a failed one leaves
  // its member empty. Two movies that both failed would compare equal, so callers first check that
  // packets or data hold something.
  audio_facts a;
  a.packets = run_program({ "ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "packet=pts,dts,duration,size,flags", "-of", "csv=p=0", movie.string() })
                .out;
  // With -c copy the md5 muxer digests the encoded packets without decoding them, so two encodings
  // that merely sound alike give different digests.
  a.data = run_program({ "ffmpeg", "-v", "error", "-i", movie.string(), "-map", "0:a", "-c", "copy", "-f", "md5", "-" })
             .out;
  std::istringstream header(run_program({ "ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                          "stream", "-of", "default=nw=1", movie.string() })
                              .out);
  // rfind with position 0 tests for a prefix: a line is dropped only when it begins with one of
  // the two names, not when it mentions one further on.
  for (std::string line; std::getline(header, line);)
    if (line.rfind("bit_rate=", 0) != 0 && line.rfind("TAG:DURATION=", 0) != 0)
      a.header += line + "\n";
  return a;
}

// Where two texts first differ, by line: "" when they are equal.
std::string first_difference(const std::string &a, const std::string &b)
{
  std::istringstream x(a), y(b);
  std::string p, q;
  for (int line = 1;; ++line)
  {
    // Both streams are read before either result is tested, so the two stay on the same line
    // number.
    const bool more_x = bool(std::getline(x, p)), more_y = bool(std::getline(y, q));
    if (!more_x && !more_y)
      return "";
    if (more_x != more_y || p != q)
      return "line " + std::to_string(line) + ": '" + (more_x ? p : "(end)") + "' against '" + (more_y ? q : "(end)") +
             "'";
  }
}

// The join muxes the soundtrack as a whole recording does: the audio is the
// whole recording's, packet for packet, for every codec's audio, at a
// fractional rate, and for a soundtrack cut in the middle of an audio frame.
TEST_F(Farm, JoinedAudioIsTheWholeRecordingsPacketForPacket)
{
  const fs::path sub = dir / "audio-copy";
  fs::create_directories(sub);
  // 2.37 s: the video ends inside the soundtrack's last audio frames at
  // both rates, where the whole recording's encoder cuts it.
  const fs::path longer = sub / "tone-2.37.wav";
  // 2.37 s at 48000 samples a second is 113760 samples: 111 AAC frames of 1024 samples and 96
  // samples over.
  ASSERT_EQ(run_program({ "ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                          "sine=frequency=330:sample_rate=48000:duration=2.37", "-ac", "2", "-y", longer.string() })
              .status,
            0);
  struct
  {
    // name becomes part of the session and movie file names, so it has to differ from row to row.
    // extra goes to the end of the session's [output] keys; the two h264 rows leave it empty and
    // so use the session's default codec.
    const char *name, *ending, *extra;
    double fps;
    int width, height;
    const char *audio; // what ffprobe names the audio
  } cases[] = {
    { "h264", ".mp4", "", 25, 64, 36, "aac" },
    { "h264-29.97", ".mp4", "", 29.97, 64, 36, "aac" },
    { "h265", ".mp4", "codec = 'h265'\n", 25, 64, 36, "aac" },
    { "av1", ".mp4", "codec = 'av1'\n", 29.97, 128, 72, "aac" },
    { "vp9", ".mkv", "codec = 'vp9'\n", 25, 64, 36, "opus" },
    { "prores", ".mov", "codec = 'prores'\nbit_depth = 10\n", 29.97, 64, 36, "pcm_s24le" },
    { "ffv1", ".mkv", "codec = 'ffv1'\n", 25, 64, 36, "flac" },
  };
  for (const auto &c : cases)
  {
    const std::string audio = "type = 'soundtrack'\npath = '" + longer.string() + "'\n";
    const std::string extra = std::string("overwrite = true\n") + c.extra;
    const fs::path whole = sub / (std::string("whole-") + c.name + c.ending);
    const fs::path farmed = sub / (std::string("farmed-") + c.name + c.ending);
    // session() writes a fixed rate, so the file is edited afterwards. "fps = 25.0" is 10
    // characters; 29.97 goes in as "fps = 29.970000". The path comes back so that the call can
    // wrap session() directly.
    auto at_rate = [&](const fs::path &file) {
      std::string text = read_file(file);
      text.replace(text.find("fps = 25.0"), 10, "fps = " + std::to_string(c.fps));
      write_file(file, text);
      return file;
    };
    const fs::path whole_session =
      at_rate(session(std::string("audio-whole-") + c.name, audio, whole, c.width, c.height, extra));
    const fs::path farmed_session =
      at_rate(session(std::string("audio-farmed-") + c.name, audio, farmed, c.width, c.height, extra));
    const run_result w =
      run_program({ PELMORA_BINARY, "-G", "--record", whole_session.string() }, environment(), dir.string(), 300);
    // An assertion inside the loop ends the whole test, so a codec that fails here leaves the rows
    // after it untried.
    ASSERT_EQ(w.status, 0) << c.name << "\n" << w.err;
    const run_result r = farm({ "-j", "2", "--segments", "3", farmed_session.string() });
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(probe_stream(farmed, "a:0", "codec_name"), std::string("codec_name=") + c.audio + "\n") << c.name;
    const audio_facts a = audio_of(whole), b = audio_of(farmed);
    // Two empty listings would be equal, so the whole recording's packets and data have to be
    // there before the comparisons below mean anything.
    EXPECT_GT(count_of(a.packets, "\n"), 10u) << c.name << "\n" << a.packets;
    EXPECT_FALSE(a.data.empty()) << c.name;
    // The farm's text goes first, so in the message the line before "against" is the farm's and
    // the one after it the whole recording's.
    EXPECT_EQ(first_difference(b.packets, a.packets), "") << c.name << ": the packets, the farm's against the whole's";
    EXPECT_EQ(b.data, a.data) << c.name;
    EXPECT_EQ(first_difference(b.header, a.header), "") << c.name << ": the stream's header";
  }
}

// A .webm, as --record writes it, the farm writes: at quality 0, where VP9
// keeps every pixel, the joined video is the whole recording's frame for
// frame (each picture and its time), and its soundtrack the whole
// recording's packet for packet.
TEST_F(Farm, WebmSegmentsJoinIntoTheWholeRecordingsFrames)
{
  const fs::path sub = dir / "webm";
  fs::create_directories(sub);
  const fs::path whole = sub / "whole.webm", farmed = sub / "farmed.webm";
  auto lossless = [](const fs::path &file) {
    std::string text = read_file(file);
    text.replace(text.find("video_crf = 20"), 14, "video_crf = 0");
    write_file(file, text);
    return file;
  };
  const std::string extra = "overwrite = false\ncodec = 'vp9'\n";
  const run_result w =
    run_program({ PELMORA_BINARY, "-G", "--record", lossless(session("webm-whole", tone(), whole, 96, 54, extra)).string() },
                environment(), dir.string(), 300);
  ASSERT_EQ(w.status, 0) << w.err;
  const run_result r = farm({ "-j", "3", "--segments", "3", lossless(session("webm-farmed", tone(), farmed, 96, 54, extra)).string() });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "joined 50 frames from 3 segments (3 rendered now, 0 from before) into " + farmed.string()))
    << r.err;

  auto frames = [](const fs::path &movie) {
    return run_program({ "ffmpeg", "-v", "error", "-i", movie.string(), "-map", "0:v", "-f", "framemd5", "-" }).out;
  };
  const std::string a = frames(whole), b = frames(farmed);
  EXPECT_EQ(count_of(a, "\n0, "), 50u) << a;
  EXPECT_EQ(first_difference(b, a), "") << "the frames, the farm's against the whole's";
  EXPECT_EQ(probe_stream(farmed, "v:0", "codec_name"), "codec_name=vp9\n");
  const audio_facts x = audio_of(whole), y = audio_of(farmed);
  EXPECT_EQ(probe_stream(farmed, "a:0", "codec_name"), "codec_name=opus\n");
  EXPECT_GT(count_of(x.packets, "\n"), 10u) << x.packets;
  EXPECT_EQ(first_difference(y.packets, x.packets), "") << "the packets, the farm's against the whole's";
  EXPECT_EQ(y.data, x.data);
}

// The soundtrack is encoded once, beside the segments, and the join only
// copies: a second join encodes nothing and decodes nothing, and another
// audio bitrate encodes the soundtrack again and renders no segment.
TEST_F(Farm, JoinCopiesTheSoundtrackEncodedBesideTheSegments)
{
  const fs::path sub = dir / "copy-join";
  fs::create_directories(sub);
  // The script adds one line of arguments per call to this log and then becomes ffmpeg through
  // exec, so the farm sees ffmpeg's own output and exit status while every encoder call leaves a
  // trace.
  const fs::path calls = sub / "encoder-calls";
  const fs::path encoder = write_script(sub / "logging-ffmpeg", "echo \"$*\" >> '" + calls.string() +
                                                                   "'\nexec ffmpeg \"$@\"\n");
  const fs::path movie = sub / "zoom.mp4", folder = sub / "zoom.mp4.segments";
  const fs::path file = session("copy-join", tone(), movie, 64, 36, "overwrite = true\n", encoder.string());
  // The calls since the last look: those that encode the soundtrack, that
  // decode a segment to check it, and that join.
  using tally = std::array<size_t, 3>;
  // Reading the log also removes it, so a tally covers the calls since the last one. It has to be
  // taken once after every run; a run left out would add its calls to the next tally.
  auto calls_since = [&] {
    const std::string log = read_file(calls);
    fs::remove(calls);
    // The three kinds of call are told apart by arguments the farm passes, so a change to its
    // ffmpeg command lines shows up here as a wrong count. { 1, 2, 1 } is a first run with two
    // segments, { 0, 0, 1 } a join and nothing else.
    return tally{ count_of(log, "-f lavfi -i color="), count_of(log, " -xerror "), count_of(log, "-f concat") };
  };

  const run_result first = farm({ "-j", "2", "--segments", "2", file.string() });
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(calls_since(), (tally{ 1, 2, 1 })) << "each segment decoded once, by its own job\n" << first.err;
  EXPECT_TRUE(contains(first.err, "pelmora-farm: the soundtrack is encoded into " +
                                    (folder / "soundtrack.mp4").string() + "\n"))
    << first.err;
  EXPECT_TRUE(contains(first.err, "pelmora-farm: the soundtrack was encoded into " +
                                    (folder / "soundtrack.mp4").string() + " in "))
    << first.err;
  // 50 frames in two segments give 0 to 24 and 25 to 49. The notes beside them record the check,
  // which is why the later tallies have 0 in the middle.
  for (const char *segment : { "frames-00000000-00000024.mp4", "frames-00000025-00000049.mp4" })
    EXPECT_TRUE(fs::exists(folder / (std::string(segment) + ".checked"))) << segment;
  // Kept as the reference: the joins that only copy have to give the same packets and data, and
  // the new bitrate has to give other data.
  const audio_facts before = audio_of(movie);
  EXPECT_FALSE(before.data.empty());

  // The join again: it only copies.
  const run_result join = farm({ "--join", "--segments", "2", file.string() });
  ASSERT_EQ(join.status, 0) << join.err;
  EXPECT_EQ(calls_since(), (tally{ 0, 0, 1 })) << join.err;
  EXPECT_FALSE(contains(join.err, "soundtrack")) << join.err;
  const audio_facts again = audio_of(movie);
  EXPECT_EQ(again.packets, before.packets);
  EXPECT_EQ(again.data, before.data);

  // A whole run again takes the soundtrack as it is.
  const run_result rerun = farm({ "-j", "2", "--segments", "2", file.string() });
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(calls_since(), (tally{ 0, 0, 1 })) << rerun.err;
  EXPECT_TRUE(contains(rerun.err, "pelmora-farm: the soundtrack " + (folder / "soundtrack.mp4").string() +
                                    " is from an earlier run\n"))
    << rerun.err;

  // Another bitrate: only the soundtrack and the join run.
  {
    std::string text = read_file(file);
    // The text replaced is 18 characters long. The session has the same path as before, so the
    // farm finds the same segment folder and compares it with the edited settings.
    text.replace(text.find("audio_kbps = 192.0"), 18, "audio_kbps = 64.0");
    write_file(file, text);
  }
  const run_result rebit = farm({ "-j", "2", "--segments", "2", file.string() });
  ASSERT_EQ(rebit.status, 0) << rebit.err;
  EXPECT_EQ(calls_since(), (tally{ 1, 0, 1 })) << rebit.err;
  EXPECT_TRUE(contains(rebit.err, "(0 rendered now, 2 from before)")) << rebit.err;
  EXPECT_TRUE(contains(rebit.err, "pelmora-farm: the soundtrack is encoded into " +
                                    (folder / "soundtrack.mp4").string() +
                                    " again (changed: the audio codec or bitrate)\n"))
    << rebit.err;
  // The tally shows that an encoder ran; this shows that the joined movie carries the new encoding
  // and not the old packets.
  EXPECT_NE(audio_of(movie).data, before.data);

  // A soundtrack file that is not the one stamped (replaced by hand) is
  // encoded again by the join.
  write_file(folder / "soundtrack.mp4", "not a movie");
  const run_result replaced = farm({ "--join", "--segments", "2", file.string() });
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(calls_since(), (tally{ 1, 0, 1 })) << replaced.err;
  // The reason names the file itself and not the settings, which have stayed at the new bitrate
  // since the run before.
  EXPECT_TRUE(contains(replaced.err, "again (changed: the encoded file)")) << replaced.err;
  EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "codec_type=audio\n");
}

// A soundtrack that cannot be encoded is named with the encoder's words;
// nothing is joined and nothing of it is left, and the next run encodes it
// without rendering a segment again.
TEST_F(Farm, SoundtrackThatFailsToEncodeIsNamedAndEncodedByTheNextRun)
{
  const fs::path sub = dir / "copy-fails";
  fs::create_directories(sub);
  // A switch for the encoder below: while this file exists the soundtrack's encoding fails, and
  // removing it lets the second run through with the same session and the same encoder.
  const fs::path broken = sub / "broken";
  write_file(broken, "");
  // The case pattern matches the arguments of the soundtrack's job alone. Every other call falls
  // through to the real ffmpeg, so the segments are rendered and checked as usual and the failure
  // stands by itself.
  const fs::path encoder = write_script(sub / "failing-ffmpeg", "case \"$*\" in\n"
                                                                 "  *'-f lavfi -i color='*)\n"
                                                                 "    if [ -e '" + broken.string() + "' ]; then\n"
                                                                 "      echo 'No space left on device' >&2\n"
                                                                 "      exit 1\n"
                                                                 "    fi;;\n"
                                                                 "esac\n"
                                                                 "exec ffmpeg \"$@\"\n");
  const fs::path movie = sub / "zoom.mp4", folder = sub / "zoom.mp4.segments";
  const fs::path file = session("copy-fails", tone(), movie, 64, 36, "overwrite = true\n", encoder.string());
  const run_result first = farm({ "-j", "2", "--segments", "2", file.string() });
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_TRUE(contains(first.err, "pelmora-farm: error: encoding the soundtrack " + (dir / "tone.wav").string() +
                                    " into " + (folder / "soundtrack.mp4").string() +
                                    " failed (the encoder failed with exit status 1):\nNo space left on device\n"))
    << first.err;
  // Both segments finished although the soundtrack failed, which is what lets the second run below
  // take two from before and render none.
  EXPECT_EQ(count_of(first.err, " rendered on this machine in "), 2u) << "the segments are kept: " << first.err;
  EXPECT_FALSE(fs::exists(movie));
  EXPECT_FALSE(fs::exists(folder / "soundtrack.mp4"));
  EXPECT_FALSE(fs::exists(folder / "soundtrack.stamp"));
  // The temporary files of the soundtrack's job have ".soundtrack-" in their names; one left here
  // would mean that the failed encoding did not clear up after itself.
  for (const auto &entry : fs::directory_iterator(folder))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".soundtrack-")) << entry.path();

  fs::remove(broken);
  const run_result second = farm({ "-j", "2", "--segments", "2", file.string() });
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(contains(second.err, "(0 rendered now, 2 from before)")) << second.err;
  EXPECT_TRUE(contains(second.err, "pelmora-farm: the soundtrack was encoded into ")) << second.err;
  EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "codec_type=audio\n");
}

TEST_F(Farm, OtherCodecsJoinWithTheAudioAWholeRecordingHas)
{
  struct
  {
    const char *codec, *ending, *video, *audio; // the session's codec, and what ffprobe names
  } cases[] = {
    { "ffv1", ".mkv", "ffv1", "flac" },
    { "h265", ".mp4", "hevc", "aac" },
    { "vp9", ".webm", "vp9", "opus" },
    { "h264", ".m4v", "h264", "aac" },
  };
  for (const auto &c : cases)
  {
    const std::string name = std::string("codec-") + c.codec;
    const fs::path movie = dir / name / (std::string("zoom") + c.ending);
    fs::create_directories(movie.parent_path());
    const fs::path file =
      session(name, tone(), movie, 160, 90, std::string("overwrite = true\ncodec = '") + c.codec + "'\n");
    const run_result r = farm({ "-j", "2", "--segments", "2", file.string() });
    ASSERT_EQ(r.status, 0) << c.codec << "\n" << r.err;
    EXPECT_EQ(probe_stream(movie, "v:0", "codec_name,nb_read_frames"),
              std::string("codec_name=") + c.video + "\nnb_read_frames=50\n")
      << c.codec;
    EXPECT_EQ(probe_stream(movie, "a:0", "codec_name"), std::string("codec_name=") + c.audio + "\n") << c.codec;
    // FFV1 keeps every pixel: the joined frames are the whole recording's.
    if (std::string(c.codec) == "ffv1")
    {
      const fs::path alone = dir / name / "alone.mkv";
      const fs::path whole =
        session(name + "-whole", tone(), alone, 160, 90, std::string("overwrite = true\ncodec = 'ffv1'\n"));
      const run_result w = run_program({ PELMORA_BINARY, "-G", "--record", whole.string() }, environment(),
                                       dir.string(), 300);
      ASSERT_EQ(w.status, 0) << w.err;
      auto frames = [](const fs::path &m) {
        return run_program({ "ffmpeg", "-v", "error", "-i", m.string(), "-map", "0:v", "-f", "framemd5", "-" }).out;
      };
      EXPECT_EQ(frames(movie), frames(alone));
      EXPECT_NE(frames(movie), "");
    }
  }
}

// The join copies streams, which keeps no 360 tags: the joined movie is
// tagged as a whole recording's is, plays to its last frame with its
// soundtrack, and an MP4 or QuickTime movie keeps its fast start.
TEST_F(Farm, JoinedThreeSixtyMovieIsTaggedSpherical)
{
  for (const char *ending : { ".mp4", ".mov", ".mkv" })
  {
    SCOPED_TRACE(ending);
    const std::string name = std::string("sphere-") + (ending + 1);
    const fs::path movie = dir / name / (std::string("zoom") + ending);
    fs::create_directories(movie.parent_path());
    const fs::path file = session(name, tone(), movie, 128, 64, "overwrite = true\n");
    std::string text = read_file(file);
    text.replace(text.find("shutter = 0.5\n"), 14, "shutter = 0.5\nprojection = '360'\n");
    write_file(file, text);
    const run_result r = farm({ "-j", "2", "--segments", "2", file.string() });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=50\n");
    EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "codec_type=audio\n");
    const run_result side = run_program({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream_side_data=side_data_type,projection", "-of", "default=nw=1",
                                          movie.string() });
    EXPECT_NE(side.out.find("side_data_type=Spherical Mapping\nprojection=equirectangular\n"), std::string::npos)
      << side.out << side.err;
    const run_result played = run_program({ "ffmpeg", "-v", "error", "-i", movie.string(), "-f", "null", "-" });
    EXPECT_EQ(played.err, "");
    if (std::string(ending) != ".mkv")
    {
      const std::string bytes = read_file(movie);
      EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << "fast start";
    }
    // The join's own files are gone: the movies it wrote beside the output
    // (the joined one and the tagged copy) and its list.
    for (const fs::path &f : files_of(movie.string() + ".segments"))
      EXPECT_EQ(f.filename().string().rfind(".joined-", 0), std::string::npos) << f;
    EXPECT_EQ(files_of(movie.parent_path()), (std::vector<fs::path>{ movie, movie.string() + ".segments" }));
  }
}

// Every kind of output the farm takes is joined whole: each case renders
// two segments and joins them. A new kind is one more row.
TEST_F(Farm, EveryOutputKindIsJoined)
{
  struct
  {
    const char *name, *ending, *keys; // more [output] keys
    const char *ppm_header;           // of every frame of a sequence, else null
    size_t ppm_sample_bytes;
  } cases[] = {
    { "kind-ppm8", ".ppm", "", "P6\n64 36\n255\n", 1 },
    { "kind-ppm16", ".ppm", "bit_depth = 16\n", "P6\n64 36\n65535\n", 2 },
    { "kind-mp4", ".mp4", "", nullptr, 0 },
    { "kind-mkv", ".mkv", "", nullptr, 0 },
    { "kind-mov", ".mov", "codec = 'prores'\nbit_depth = 10\n", nullptr, 0 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path output = dir / c.name / (std::string("zoom") + c.ending);
    fs::create_directories(output.parent_path());
    const fs::path file = session(c.name, silence(1), output, 64, 36, std::string("overwrite = true\n") + c.keys);
    const run_result r = farm({ "-j", "2", "--segments", "2", file.string() });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "joined 25 frames from 2 segments (2 rendered now, 0 from before) into " +
                                  output.string()))
      << r.err;
    if (!c.ppm_header)
    {
      EXPECT_EQ(probe_stream(output, "v:0", "width,height,nb_read_frames"), "width=64\nheight=36\nnb_read_frames=25\n");
      continue;
    }
    const std::vector<fs::path> frames = files_of(output.parent_path());
    ASSERT_EQ(frames.size(), 25u);
    for (const fs::path &frame : frames)
    {
      const std::string bytes = read_file(frame);
      EXPECT_EQ(bytes.substr(0, std::strlen(c.ppm_header)), c.ppm_header) << frame;
      EXPECT_EQ(bytes.size(), std::strlen(c.ppm_header) + 64 * 36 * 3 * c.ppm_sample_bytes) << frame;
    }
  }
}

TEST_F(Farm, KilledSegmentIsReportedAndTheRerunRendersOnlyIt)
{
  // The encoder of one segment takes five frames, encodes them and then
  // kills the pelmora that feeds it, as a crash or a lost machine would end
  // it; every other call is Debian's ffmpeg.
  const fs::path marker = dir / "killed-once";
  // One picture as the encoder receives it: the PPM header and 160 x 90 pixels of 3 bytes, 43200
  // bytes. Five times this cuts the stream exactly between two pictures, so the short movie holds
  // five whole frames.
  const int frame_bytes = int(ffmpeg_ppm_header(160, 90).size()) + 3 * 160 * 90;
  // The pattern starts with a star, so it also matches the segment's name inside a longer or
  // temporary file name. The marker is made before the kill, so the second run encodes the same
  // segment normally. ffmpeg is run without exec here because the shell has to outlive it: $PPID
  // is the shell's parent, the pelmora that feeds the frames.
  const fs::path encoder = write_fake_encoder(
    dir / "killing-ffmpeg",
    "case \"$*\" in\n"
    "  *frames-00000026-00000037*)\n"
    "    if [ ! -e '" + marker.string() + "' ]; then\n"
    "      touch '" + marker.string() + "'\n"
    "      head -c " + std::to_string(5 * frame_bytes) + " > '" + (dir / "five-frames").string() + "'\n"
    "      ffmpeg \"$@\" < '" + (dir / "five-frames").string() + "'\n"
    "      kill -9 $PPID\n"
    "      exit 0\n"
    "    fi;;\n"
    "esac\n"
    "exec ffmpeg \"$@\"\n");
  const fs::path movie = dir / "killed" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path file = session("killed", tone(), movie, 160, 90, "overwrite = false\n", encoder.string());
  // The range includes both ends: 26 to 37 is 12 frames, the "12" in the messages below.
  const std::string killed = "frames-00000026-00000037 (frames 26-37)";

  const run_result first = farm({ "-j", "2", "--segments", "4", file.string() });
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_TRUE(contains(first.err, killed + " killed by signal 9")) << first.err;
  // The encoder finished the five frames it had: a short movie, or none at
  // all where the encoder keeps its file under a temporary name until it
  // ends well.
  const bool short_movie = contains(first.err, "segment " + killed + ": it has 5 of 12 frames");
  // Either outcome is accepted, but one of the two has to be named; the kill alone is not enough
  // of a report.
  EXPECT_TRUE(short_movie || contains(first.err, "segment " + killed + ": it is missing")) << first.err;
  EXPECT_TRUE(contains(first.err, "not joined")) << first.err;
  EXPECT_FALSE(fs::exists(movie)) << "no join over a short segment";
  struct
  {
    const char *file;
    // The four ranges hold 13, 13, 12 and 12 frames, 50 in all; the killed one is left out of this
    // table.
    const char *frames;
  } done[] = {
    { "frames-00000000-00000012.mp4", "nb_read_frames=13\n" },
    { "frames-00000013-00000025.mp4", "nb_read_frames=13\n" },
    { "frames-00000038-00000049.mp4", "nb_read_frames=12\n" },
  };
  for (const auto &d : done)
    EXPECT_EQ(probe_stream(movie.string() + ".segments/" + d.file, "v:0", "nb_read_frames"), d.frames)
      << d.file << ": kept for the next run";

  const run_result second = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(second.status, 0) << second.err;
  // The second run can speak of an incomplete segment only where the first left a short movie; a
  // missing one is rendered without that message.
  if (short_movie)
  {
    EXPECT_TRUE(contains(second.err, killed + " is incomplete (it has 5 of 12 frames): rendering it again"))
      << second.err;
  }
  EXPECT_EQ(count_of(second.err, "is complete from an earlier run"), 3u) << second.err;
  EXPECT_EQ(count_of(second.err, "runs on "), 1u) << second.err;
  // The segment's lines arrive with its name and a tab in front. The count above shows that one
  // segment ran, and this shows that it was the killed one.
  EXPECT_TRUE(contains(second.err, "frames-00000026-00000037\tpelmora-farm: " + killed + " runs on ")) << second.err;
  EXPECT_TRUE(contains(second.err, "(1 rendered now, 3 from before)")) << second.err;
  EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=50\n");
  EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "codec_type=audio\n");
}

// A segment whose pelmora ends on a signal is told alike in its own line
// and in the run's summary, which knows it only by the job's exit status:
// killed outright, or asked to end (SIGINT), which pelmora answers by
// exiting with 130.
TEST_F(Farm, ASegmentEndedByASignalIsToldAlikeInItsLineAndTheSummary)
{
  const std::string killed = "frames-00000026-00000037 (frames 26-37)";
  const struct
  {
    const char *name, *signal, *told;
  } cases[] = {
    { "kill", "KILL", " killed by signal 9 (Killed)" },
    { "int", "INT", " killed by signal 2 (Interrupt)" },
  };
  for (const auto &c : cases)
  {
    const int frame_bytes = int(ffmpeg_ppm_header(160, 90).size()) + 3 * 160 * 90;
    const fs::path encoder = write_fake_encoder(
      dir / (std::string("signal-ffmpeg-") + c.name),
      "case \"$*\" in\n"
      "  *frames-00000026-00000037*)\n"
      "    head -c " + std::to_string(5 * frame_bytes) + " > /dev/null\n"
      "    kill -" + c.signal + " $PPID\n"
      "    exec cat > /dev/null;;\n"
      "esac\n"
      "exec ffmpeg \"$@\"\n");
    const fs::path movie = dir / (std::string("signal-") + c.name) / "zoom.mp4";
    fs::create_directories(movie.parent_path());
    const fs::path file =
      session(std::string("signal-") + c.name, tone(), movie, 160, 90, "overwrite = false\n", encoder.string());
    const run_result r = farm({ "-j", "2", "--segments", "4", file.string() });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "segment " + killed + c.told + "\n")) << c.name << ": its own line\n" << r.err;
    EXPECT_TRUE(contains(r.err, killed + c.told + " on this machine after ")) << c.name << ": the summary\n" << r.err;
    EXPECT_FALSE(contains(r.err, "exit status")) << c.name << "\n" << r.err;
  }
}

// The files of a folder whose names hold this.
std::vector<fs::path> files_named(const fs::path &folder, const std::string &part)
{
  std::vector<fs::path> found;
  // With an error code, opening a folder that does not exist gives an empty range and no
  // exception. An empty result therefore means either that nothing matches or that there is no
  // such folder. The order of the result is not set.
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(folder, ec))
    if (contains(entry.path().filename().string(), part))
      found.push_back(entry.path());
  return found;
}

// Signals, locks and leftovers: everything the farm or a recording leaves
// running comes to this process, which reaps nothing unasked.
class FarmSignals : public Farm
{
protected:
  void SetUp() override
  {
    Farm::SetUp();
    // Linux hands an orphaned process to the nearest ancestor with this setting instead of to
    // init. Without it an encoder left behind by a farm that has ended would not be a child of
    // this process, and children_left could not see it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  // The setting belongs to the process and not to the fixture, so it is taken back for the tests
  // that run after this one.
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // An encoder that takes the frames at their own rate (25 a second), so
  // that a segment takes seconds.
  static fs::path slow_encoder()
  {
    // -re is an input option and has to stand before the arguments that hold -i. It slows the
    // first input of the call, whatever that call encodes.
    return write_fake_encoder(dir / "slow-ffmpeg", "exec ffmpeg -re \"$@\"\n");
  }

  // Waits up to the seconds for every process left to this one to end,
  // reaping them; the number still running then (they are killed). An
  // encoder whose input has gone ends by itself, late on a busy machine.
  static int children_left(double seconds)
  {
    // Call this after wait_program: waitpid(-1) takes any child, and would also take the exit
    // status of a program that is still to be waited for.
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
      // Three answers: a pid means that one child was reaped, and the loop asks again at once; 0
      // means that children are still running; -1 with ECHILD means that none is left, the good
      // end.
      const pid_t pid = waitpid(-1, nullptr, WNOHANG);
      if (pid < 0 && errno == ECHILD)
        return 0;
      if (pid > 0)
        continue;
      // Tested only when there was nothing to reap, so a row of children that have already ended
      // is cleared even past the limit.
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds)
        break;
      usleep(20000);
    }
    // Who is left, for the message, and then gone.
    int left = 0;
    // waitpid can tell that children remain but not which, so the processes are looked up in /proc
    // by their parent.
    for (const auto &entry : fs::directory_iterator("/proc"))
    {
      const std::string name = entry.path().filename().string();
      // Entries of digits only are processes; the others, such as "self" and "meminfo", are
      // skipped.
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      std::ifstream status(entry.path() / "status");
      // "PPid:" is 5 characters, and atoi skips the tab after it. Direct children are counted;
      // orphans further down come to this process only once their own parent has gone. A process
      // that ends meanwhile gives no lines and is passed over.
      for (std::string line; std::getline(status, line);)
        if (line.rfind("PPid:", 0) == 0 && std::atoi(line.c_str() + 5) == getpid())
        {
          left += 1;
          std::cerr << "left running: " << read_file(entry.path() / "cmdline") << "\n";
          kill(std::atoi(name.c_str()), SIGKILL);
        }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0)
    {
    }
    return left;
  }

  // These two look at the standard error read so far. read_stderr_until takes them as the sign
  // that the work is under way, so that a signal does not hit a program still starting up. Two
  // segments is what -j 2 runs at once.
  static bool two_running(const std::string &err) { return count_of(err, " runs on ") >= 2; }
  static bool recording(const std::string &err) { return err.find("pass 1/1  frame ") != std::string::npos; }
};

TEST_F(FarmSignals, SignalsStopEverySegmentAtOnceAndASecondRunIsRefused)
{
  // SIGTERM to the farm's process alone, as `timeout` and schedulers send
  // it, and SIGINT to its whole group, as Ctrl+C in a terminal sends it (the
  // farm leads a session of its own there).
  struct
  {
    const char *name;
    int signal;
    bool group;
    int status;
  } cases[] = {
    { "sigterm", SIGTERM, false, 143 },
    { "ctrl-c", SIGINT, true, 130 },
  };
  // A soundtrack of 40 s, which the slow encoder also takes at its own
  // pace: its job is under way beside the segments when the request comes.
  const fs::path long_tone = dir / "tone-40.wav";
  ASSERT_EQ(run_program({ "ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                          "sine=frequency=330:sample_rate=48000:duration=40", "-ac", "2", "-y", long_tone.string() })
              .status,
            0);
  for (const auto &c : cases)
  {
    const fs::path movie = dir / c.name / "zoom.mp4";
    fs::create_directories(movie.parent_path());
    // Ten segments of four seconds each, two at a time.
    const fs::path file = session(std::string("signal-") + c.name,
                                  "type = 'soundtrack'\npath = '" + long_tone.string() + "'\n", movie, 64, 36,
                                  "overwrite = false\n", slow_encoder().string());
    std::vector<std::string> command = { farm_program, "-j", "2", "--segments", "10", file.string() };
    if (c.group)
      command.insert(command.begin(), "setsid");
    running_program p = spawn_program(command, environment(), dir.string());
    ASSERT_GT(p.pid, 0);
    const bool under_way = read_stderr_until(p, two_running, 600);

    if (!c.group)
    {
      // A second run of the same session meanwhile.
      const run_result second = farm({ "-j", "2", "--segments", "10", file.string() });
      EXPECT_EQ(second.status, 1) << second.err;
      char host[256] = "";
      gethostname(host, sizeof(host) - 1);
      EXPECT_EQ(second.err, "pelmora-farm: error: the segments in " + movie.string() +
                              ".segments are in use by pelmora-farm process " + std::to_string(p.pid) + " on " + host +
                              "; run this again once it has ended\n");
    }

    const size_t started = count_of(p.err, " runs on ");
    kill(c.group ? -p.pid : p.pid, c.signal);
    const auto start = std::chrono::steady_clock::now();
    const int status = wait_program(p, 60);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(under_way) << c.name << "\n" << p.err;
    EXPECT_EQ(status, c.status) << c.name << "\n" << p.err;
    // The segments not yet done take 16 s or more at their encoder's own
    // pace, however busy the machine: an end well before that is at once.
    EXPECT_LT(seconds, 12) << c.name << "\n" << p.err;
    EXPECT_EQ(count_of(p.err, " runs on "), started) << c.name << ": no segment starts after the signal:\n" << p.err;
    EXPECT_TRUE(contains(p.err, "pelmora-farm: interrupted")) << c.name << "\n" << p.err;
    EXPECT_EQ(children_left(60), 0) << c.name << "\n" << p.err;
    EXPECT_FALSE(fs::exists(movie)) << c.name;
    EXPECT_TRUE(contains(p.err, "pelmora-farm: the soundtrack is encoded into ")) << c.name << "\n" << p.err;
    EXPECT_EQ(files_named(movie.string() + ".segments", "soundtrack").size(), 0u)
      << c.name << ": nothing of the soundtrack's job is left";
  }
}

// The farm killed outright (SIGKILL, which it cannot see): GNU parallel, the
// segments and the soundtrack's encoder end with it, so that a farm started
// again renders beside nothing.
TEST_F(FarmSignals, KilledFarmLeavesNothingRunning)
{
  const fs::path long_tone = dir / "tone-killed.wav";
  ASSERT_EQ(run_program({ "ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                          "sine=frequency=330:sample_rate=48000:duration=40", "-ac", "2", "-y", long_tone.string() })
              .status,
            0);
  const fs::path movie = dir / "killed" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path file = session("killed", "type = 'soundtrack'\npath = '" + long_tone.string() + "'\n", movie, 64, 36,
                                "overwrite = false\n", slow_encoder().string());
  running_program p = spawn_program({ farm_program, "-j", "2", "--segments", "10", file.string() }, environment(),
                                    dir.string());
  ASSERT_GT(p.pid, 0);
  const bool under_way = read_stderr_until(p, two_running, 600);
  kill(p.pid, SIGKILL);
  EXPECT_EQ(wait_program(p, 60), 128 + SIGKILL);
  ASSERT_TRUE(under_way) << p.err;
  // A segment stopped by a request ends in order, which takes a moment on
  // a busy machine; none goes on with its 4 s of frames (the eight not yet
  // started would take 16 s more), nor the soundtrack's encoder with its
  // 40 s.
  EXPECT_EQ(children_left(10), 0) << p.err;
}

TEST_F(FarmSignals, EditsWhileTheFarmRunsMixNothing)
{
  const fs::path movie = dir / "edited" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path colouring = movie.parent_path() / "colouring.glsl";
  fs::copy_file(PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl", colouring);
  // Two segments of two seconds each, one at a time.
  const fs::path file = session("edited", silence(4), movie, 64, 36, "overwrite = false\n", slow_encoder().string());
  const std::string preset = PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl";
  std::string text = read_file(file);
  text.replace(text.find(preset), preset.size(), colouring.string());
  write_file(file, text);
  running_program p = spawn_program({ farm_program, "--segments", "2", file.string() }, environment(), dir.string());
  ASSERT_GT(p.pid, 0);
  const bool under_way = read_stderr_until(p, [](const std::string &err) { return contains(err, "pass 1/1  frame "); }, 120);
  // The session's edit reaches none of this run's segments; the colouring's
  // reaches the one being drawn, which is thrown away, and the next one,
  // which is refused.
  text.replace(text.find("samples = 4"), 11, "samples = 1");
  write_file(file, text);
  write_file(colouring, read_file(colouring) + "\n// edited while the farm runs\n");
  const int status = wait_program(p, 120);
  ASSERT_TRUE(under_way) << p.err;
  EXPECT_EQ(status, 1) << p.err;
  EXPECT_TRUE(contains(p.err, "pelmora-farm: error: segment frames-00000000-00000049 (frames 0-49) was removed: what its "
                              "frames are made from changed while it was rendered (changed: the colouring file " +
                              colouring.string() + ")"))
    << p.err;
  EXPECT_TRUE(contains(p.err, "were made from another version of the session (changed: the colouring file " +
                              colouring.string() + ")"))
    << "the second segment, against the frozen session: " << p.err;
  // Advice that works: the same command would be refused as the second
  // segment was.
  EXPECT_TRUE(contains(p.err, "pelmora-farm: not joined: the segments were made from another version of the session "
                              "(changed: the session's settings, the colouring file " + colouring.string() + "); remove " +
                              movie.string() +
                              ".segments to render afresh\n"))
    << p.err;
  EXPECT_FALSE(fs::exists(movie));
  EXPECT_FALSE(fs::exists(movie.string() + ".segments/frames-00000000-00000049.mp4"));
  EXPECT_EQ(children_left(60), 0);
}

TEST_F(FarmSignals, LeftoverPartialFilesAreRemovedByTheNextRunAndKeptWhileTheirWriterLives)
{
  const fs::path movie = dir / "partial" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path slow = session("partial-slow", silence(20), movie, 64, 36, "overwrite = true\n", slow_encoder().string());
  const fs::path quick = session("partial-quick", silence(1), movie, 64, 36, "overwrite = true\n");
  const std::vector<std::string> record = { PELMORA_BINARY, "-G", "--record" };
  const auto partials = [&] { return files_named(movie.parent_path(), ".partial-"); };

  // A leftover of a run long gone, without its lock.
  write_file(movie.parent_path() / ".zoom.partial-0.mp4", "what a second Ctrl+C left");
  running_program writer = spawn_program({ PELMORA_BINARY, "-G", "--record", slow.string() }, environment(), dir.string());
  ASSERT_GT(writer.pid, 0);
  const bool under_way = read_stderr_until(writer, recording, 600);
  ASSERT_TRUE(under_way) << writer.err;
  ASSERT_EQ(partials().size(), 1u) << "the leftover was removed, the writer took its name";
  const fs::path live = partials()[0];

  // Another recording of the same output meanwhile keeps the live one.
  std::vector<std::string> args = record;
  args.push_back(quick.string());
  const run_result other = run_program(args, environment(), dir.string(), 120);
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(fs::exists(live)) << "the file of a recording under way";

  // Killed, as a crash would end it: its file stays until the next run.
  kill(writer.pid, SIGKILL);
  wait_program(writer, 30);
  // The encoder takes what the pipe still holds at its own rate first: the
  // faster the machine drew, the fuller the pipe and the longer that takes.
  EXPECT_EQ(children_left(60), 0) << "the encoder ends once its input does";
  EXPECT_TRUE(fs::exists(live));
  const run_result next = run_program(args, environment(), dir.string(), 120);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(partials().size(), 0u);
  EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=25\n");
}

// Overwrites bytes in the middle of a file, where a movie's slices are.
void damage(const fs::path &file)
{
  // The file keeps its length and both of its ends, so it still opens as a movie while its
  // pictures fail to decode, which is the message the first test below expects.
  std::string bytes = read_file(file);
  // Three runs of up to 300 bytes: in a file of 10000 bytes they are 4000 to 4299, 5000 to 5299
  // and 6000 to 6299. The second condition keeps a small file from being written past its end.
  for (const size_t at : { bytes.size() * 2 / 5, bytes.size() / 2, bytes.size() * 3 / 5 })
    for (size_t k = at; k < at + 300 && k < bytes.size(); ++k)
      bytes[k] = char(0x5a ^ (k * 7));
  write_file(file, bytes);
}

TEST_F(Farm, BadSegmentsAreNamedAndRenderedAgain)
{
  const fs::path movie = dir / "bad" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path file = session("bad", tone(), movie, 160, 90, "overwrite = true\n");
  const run_result first = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path folder = movie.string() + ".segments";

  // Garbage inside the slices of one; another of the right length at
  // another frame rate; a third with a leftover of a recording long gone.
  damage(folder / "frames-00000000-00000012.mp4");
  // This session's own output is never written: the recording below passes --output and puts its
  // file in the place of a segment.
  const fs::path other_rate = session("bad-30", tone(), movie, 160, 90, "overwrite = true\n");
  {
    std::string text = read_file(other_rate);
    text.replace(text.find("fps = 25.0"), 10, "fps = 30.0");
    write_file(other_rate, text);
  }
  // Frames 13 to 25 are 13 frames, just as many as the segment should have, so a check of the
  // count would pass and the frame rate alone gives it away.
  const run_result rate = run_program({ PELMORA_BINARY, "-G", "--record", "--frames", "13-25", "--output",
                                        (folder / "frames-00000013-00000025.mp4").string(), other_rate.string() },
                                      environment(), dir.string(), 120);
  ASSERT_EQ(rate.status, 0) << rate.err;
  write_file(folder / ".frames-00000026-00000037.partial-0.mp4", "left by a second Ctrl+C");

  const run_result again = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "frames-00000000-00000012 (frames 0-12) is incomplete (its pictures do not decode: "))
    << again.err;
  EXPECT_TRUE(contains(again.err, "frames-00000013-00000025 (frames 13-25) is incomplete (its frame rate is 30, not 25)"))
    << again.err;
  // The damaged segment and the one with the wrong rate are rendered. The segment that merely had
  // a partial file beside it counts among the two from before.
  EXPECT_TRUE(contains(again.err, "(2 rendered now, 2 from before)")) << again.err;
  EXPECT_EQ(files_named(folder, ".partial-").size(), 0u);
  // The join works under a name with "joined" in it, so this shows that nothing of it stays in the
  // folder after a good end.
  EXPECT_EQ(files_named(folder, "joined").size(), 0u);
  EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=50\n");
  // The null output decodes every picture and writes none, so damage that had reached the joined
  // movie would appear as text on standard error.
  const run_result decode = run_program({ "ffmpeg", "-v", "error", "-i", movie.string(), "-f", "null", "-" });
  EXPECT_EQ(decode.err, "") << "the joined movie decodes without an error";

  // A segment damaged after the check of a --join: the join names it.
  damage(folder / "frames-00000038-00000049.mp4");
  const run_result join = farm({ "--join", "--segments", "4", file.string() });
  EXPECT_EQ(join.status, 1) << join.err;
  // The text ends after the segment's name and a colon, as the reason that follows depends on what
  // the damage hits in this encoding.
  EXPECT_TRUE(contains(join.err, "pelmora-farm: segment frames-00000038-00000049 (frames 38-49): "))
    << join.err;
  EXPECT_TRUE(contains(join.err, "not joined")) << join.err;
}

TEST_F(Farm, ChangedColouringRendersAfreshAndAChangedAudioBitrateOnlyJoins)
{
  const fs::path movie = dir / "changes" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path colouring = dir / "changes" / "colouring.glsl";
  fs::copy_file(PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl", colouring);
  const fs::path file = session("changes", tone(), movie, 160, 90, "overwrite = true\n");
  {
    std::string text = read_file(file);
    text.replace(text.find(PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl"),
                 std::string(PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl").size(), colouring.string());
    // Written before the first run, so the segments are stamped with the path of the copy; the
    // edit further down then changes the file's content and not its path.
    write_file(file, text);
  }
  const run_result first = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(first.status, 0) << first.err;

  // Another audio bitrate: the segments are taken, only the join runs.
  {
    std::string text = read_file(file);
    text.replace(text.find("audio_kbps = 192.0"), 18, "audio_kbps = 64.0");
    write_file(file, text);
  }
  const run_result rejoin = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(rejoin.status, 0) << rejoin.err;
  EXPECT_TRUE(contains(rejoin.err, "(0 rendered now, 4 from before)")) << rejoin.err;
  // "bit_rate=" is 9 characters, and atoi reads the number behind it: 64000 becomes 64. An empty
  // answer would make substr throw. The limit of 100 lies between the new 64 and the old 192.
  const int kbps = std::atoi(probe_stream(movie, "a:0", "bit_rate").substr(9).c_str()) / 1000;
  EXPECT_LT(kbps, 100) << "the new bitrate";

  // Another colouring: the segments are another video's.
  write_file(colouring, read_file(colouring) + "\n// an edit\n");
  const run_result refused = farm({ "-j", "2", "--segments", "4", file.string() });
  EXPECT_EQ(refused.status, 1) << refused.err;
  // The whole of standard error is this one line, so nothing was rendered. Unlike the bitrate, the
  // colouring goes into the frames, and old segments must not be mixed with new ones.
  EXPECT_EQ(refused.err, "pelmora-farm: error: the segments in " + movie.string() +
                           ".segments were made from another version of the session (changed: the colouring file " +
                           colouring.string() + "); remove that folder to render afresh\n");
  // Does what the message asks for. The farm has not removed the folder by itself, which would
  // throw away finished segments.
  fs::remove_all(movie.string() + ".segments");
  const run_result afresh = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(afresh.status, 0) << afresh.err;
  EXPECT_TRUE(contains(afresh.err, "(4 rendered now, 0 from before)")) << afresh.err;
}

TEST_F(Farm, ChildrenThatFloodOrHangAreEndedInTheirTime)
{
  const fs::path movie = dir / "hang" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path file = session("hang", silence(1), movie, 64, 36, "overwrite = true\n");
  const run_result first = farm({ "--segments", "2", file.string() });
  ASSERT_EQ(first.status, 0) << first.err;
  // An ffprobe that writes a megabyte of errors and then never ends.
  const fs::path bin = dir / "bin-hanging-ffprobe";
  fs::create_directories(bin);
  write_fake_encoder(bin / "ffprobe", "head -c 1000000 /dev/zero | tr '\\000' x >&2\nexec sleep 60\n");
  std::vector<std::string> env = environment();
  env.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
  env.push_back("PELMORA_FARM_CHILD_SECONDS=1");
  // Without the notes of their checks the join probes the segments again.
  for (const fs::path &note : files_named(movie.string() + ".segments", ".checked"))
    fs::remove(note);
  const auto start = std::chrono::steady_clock::now();
  const run_result join = farm({ "--join", "--segments", "2", file.string() }, env);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(join.status, 1) << join.err;
  EXPECT_LT(seconds, 20);
  EXPECT_TRUE(contains(join.err, "pelmora-farm: segment frames-00000000-00000012 (frames 0-12): ffprobe cannot read it "
                                 "(ffprobe did not end in its time and was ended)\n"))
    << join.err;
  EXPECT_TRUE(contains(join.err, "not joined")) << join.err;

  // A segment's recording that says one line and then nothing, as the
  // program itself and behind a wrapper that starts it without exec: the
  // wrapper's child is ended with it.
  env.pop_back();
  env.push_back("PELMORA_FARM_STALL_SECONDS=1");
  const fs::path pid_file = dir / "silent-child.pid";
  const struct
  {
    std::string name, script;
  } wrappers[] = {
    { "silent-pelmora", "echo 'loading' >&2\nexec sleep 60\n" },
    { "silent-wrapper", "echo 'loading' >&2\nsleep 60 &\necho $! > '" + pid_file.string() + "'\nwait $!\n" },
  };
  for (const auto &w : wrappers)
  {
    SCOPED_TRACE(w.name);
    const fs::path silent = write_fake_encoder(dir / w.name, w.script);
    fs::remove(movie.string() + ".segments/frames-00000013-00000024.mp4");
    const auto began = std::chrono::steady_clock::now();
    const run_result hung = farm({ "--segment", "1", "--segments", "2", "--pelmora", silent.string(), file.string() }, env);
    // Not held until a child left running (which holds the farm's output
    // open) ends after its 60 s.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 40);
    EXPECT_EQ(hung.status, 1) << hung.err;
    EXPECT_TRUE(contains(hung.err, "loading\npelmora-farm: error: segment frames-00000013-00000024 (frames 13-24) said "
                                   "nothing for 1.0 s and was ended\n"))
      << hung.err;
  }
  std::ifstream in(pid_file);
  int child = -1;
  in >> child;
  ASSERT_GT(child, 0);
  // Ended at once; collected by whoever adopted it, soon.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i)
  {
    gone = !fs::exists("/proc/" + std::to_string(child)) ||
           read_file("/proc/" + std::to_string(child) + "/stat").find(") Z ") != std::string::npos;
    usleep(10000);
  }
  EXPECT_TRUE(gone) << "the wrapper's child runs on";
  if (!gone)
    kill(child, SIGKILL);
}

TEST_F(Farm, FullDiskLeavesNoTemporaryFileAndSaysWhy)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "a small file system is mounted as root";
  const fs::path disk = dir / "full";
  fs::create_directories(disk);
  if (run_program({ "mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", disk.string() }).status != 0)
    GTEST_SKIP() << "no tmpfs could be mounted";
  struct unmount
  {
    fs::path at;
    ~unmount() { run_program({ "umount", at.string() }); }
  } later { disk };
  const fs::path movie = disk / "zoom.mp4", folder = disk / "zoom.mp4.segments";
  const fs::path file = session("full", tone(), movie, 160, 90, "overwrite = true\n");
  const run_result first = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(first.status, 0) << first.err;
  fs::remove(movie);

  // Full but for four pages: the notes fit, the joined movie does not.
  run_program({ "/bin/sh", "-c", "cat /dev/zero > '" + (disk / "filler").string() + "'" });
  fs::resize_file(disk / "filler", fs::file_size(disk / "filler") - 16384);
  const run_result join = farm({ "-j", "2", "--segments", "4", file.string() });
  EXPECT_EQ(join.status, 1) << join.err;
  EXPECT_TRUE(contains(join.err, "pelmora-farm: error: joining the segments into " + movie.string() + " failed"))
    << join.err;
  EXPECT_TRUE(contains(join.err, "No space left on device")) << join.err;
  EXPECT_FALSE(fs::exists(movie));
  for (const char *part : { "joined", ".ffconcat", ".tmp" })
    EXPECT_EQ(files_named(folder, part).size(), 0u) << part;
  EXPECT_EQ(files_named(disk, ".partial-").size(), 0u) << "the joined movie's temporary file beside the output";

  // Quite full: not even the stamp.
  fs::remove(folder / "farm.stamp");
  fs::resize_file(disk / "filler", fs::file_size(disk / "filler") + 16384 * 4);
  run_program({ "/bin/sh", "-c", "cat /dev/zero >> '" + (disk / "filler").string() + "'" });
  const run_result stamp = farm({ "-j", "2", "--segments", "4", file.string() });
  EXPECT_EQ(stamp.status, 1) << stamp.err;
  EXPECT_EQ(stamp.err, "pelmora-farm: error: cannot write '" + (folder / "farm.stamp").string() +
                         "': No space left on device\n");
  EXPECT_EQ(files_named(folder, ".tmp").size(), 0u);
}

// A folder holding links to some programs only, to stand for a machine that
// lacks the others.
fs::path programs_folder(const fs::path &folder, const std::vector<std::string> &programs)
{
  fs::create_directories(folder);
  for (const std::string &name : programs)
  {
    // command -v prints the path of the program. For one that is not installed the path is empty,
    // the link fails into ec, and the folder lacks that program too; the test that uses it then
    // meets another message.
    const run_result which = run_program({ "/bin/sh", "-c", "command -v " + name });
    std::string path = which.out.substr(0, which.out.find('\n'));
    std::error_code ec;
    fs::create_symlink(path, folder / name, ec);
  }
  return folder;
}

TEST_F(Farm, RefusalsSayWhyInOneLineAndRenderNothing)
{
  const fs::path out = dir / "refused";
  fs::create_directories(out);
  const fs::path ok = session("refused-ok", silence(1), out / "zoom.mp4", 64, 36);
  write_file(out / "exists.mp4", "already here");
  const fs::path stale_output = out / "stale.mp4";
  fs::create_directories(stale_output.string() + ".segments");
  write_file(stale_output.string() + ".segments/farm.stamp", "session 0\n");

  const fs::path twopass = session("refused-twopass", silence(1), out / "twopass.mp4", 64, 36);
  {
    std::string text = read_file(twopass);
    text.replace(text.find("advanced = false\ntwopass = false"), 32, "advanced = true\ntwopass = true");
    write_file(twopass, text);
  }
  const fs::path newline = session("refused-newline", silence(1), out / "newline.mp4", 64, 36);
  {
    std::string text = read_file(newline);
    const std::string line = "output = '" + (out / "newline.mp4").string() + "'";
    text.replace(text.find(line), line.size(), "output = \"" + out.string() + "/new\\nline.mp4\"");
    write_file(newline, text);
  }
  write_file(out / "bad-labels.txt", "1.0\t1.0\n2.0 2.0\n");
  const fs::path labels =
    session("refused-labels", silence(1) + "beats = '" + (out / "bad-labels.txt").string() + "'\n", out / "labels.mp4",
            64, 36);
  const std::string no_parallel = programs_folder(dir / "bin-no-parallel", { "ffmpeg", "ffprobe" }).string();
  const std::string no_ffprobe = programs_folder(dir / "bin-no-ffprobe", { "ffmpeg", "parallel" }).string();
  struct
  {
    const char *name;
    fs::path session;
    std::vector<std::string> env;
    std::string message; // the whole of standard error
  } cases[] = {
    { "no parallel", ok, { "PATH=" + no_parallel },
      "pelmora-farm: error: GNU parallel (parallel) not found; install the Debian package parallel\n" },
    { "no ffprobe", ok, { "PATH=" + no_ffprobe },
      "pelmora-farm: error: ffprobe not found; install the Debian package ffmpeg\n" },
    { "an ending no recording takes", session("refused-avi", silence(1), out / "zoom.avi", 64, 36), {},
      "pelmora-farm: error: " + (dir / "refused-avi.toml").string() + ": the output '" + (out / "zoom.avi").string() +
        "' does not end in .mp4, .m4v, .mkv, .mov, .webm, .ppm, .png or .exr\n" },
    { "two-pass", twopass, {},
      "pelmora-farm: error: " + twopass.string() +
        ": two-pass encoding needs the whole video in both passes, so it cannot be split into segments\n" },
    { "output exists", session("refused-exists", silence(1), out / "exists.mp4", 64, 36), {},
      "pelmora-farm: error: " + (out / "exists.mp4").string() +
        " exists and the session does not overwrite it (overwrite = false)\n" },
    { "stale segments", session("refused-stale", silence(1), stale_output, 64, 36), {},
      "pelmora-farm: error: the segments in " + stale_output.string() +
        ".segments were made from another version of the session (changed: the session's settings, the colouring "
        "file " PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl, the strips in " + (dir / "strips").string() +
        ", the soundtrack, the video's length, size or rate); remove that folder to render afresh\n" },
    { "no such folder", session("refused-nofolder", silence(1), out / "none" / "zoom.mp4", 64, 36), {},
      "pelmora-farm: error: the output folder " + (out / "none").string() + " does not exist\n" },
    { "a label file that is none", labels, {},
      "pelmora-farm: error: " + labels.string() + ": [audio] key beats: " + (out / "bad-labels.txt").string() +
        ":2: not a label (start, end and text separated by tabs, in seconds, the end not before the start)\n" },
    { "line break", newline, {},
      "pelmora-farm: error: the output path '" + (out / "new\nline.mp4").string() +
        "' holds a line break, which the list of segments to join cannot carry\n" },
  };
  for (const auto &c : cases)
  {
    std::vector<std::string> env = environment();
    env.insert(env.end(), c.env.begin(), c.env.end());
    const run_result r = farm({ "-j", "2", c.session.string() }, env);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.message) << c.name;
  }
  EXPECT_EQ(read_file(out / "exists.mp4"), "already here");
  EXPECT_FALSE(fs::exists(out / "exists.mp4.segments")) << "a refused run leaves no folder";
  EXPECT_EQ(read_file(stale_output.string() + ".segments/farm.stamp"), "session 0\n") << "nothing deleted";
  EXPECT_FALSE(fs::exists(out / "new\nline.mp4.segments")) << "refused before the folder is made";

  // pelmora itself refuses the same session's ranges.
  const run_result range = run_program({ PELMORA_BINARY, "-G", "--record", "--frames", "0-9", twopass.string() },
                                       environment(), dir.string(), 120);
  EXPECT_EQ(range.status, 1) << range.err;
  EXPECT_TRUE(contains(range.err, ": error: frames 0-9: two-pass encoding needs the whole video in both passes"))
    << range.err;
}

// Messages that advise only what works, and word one cause one way in both
// programs: --beats and an input folder alike, a join that renders nothing,
// a progress folder that no rerun would make.
TEST_F(Farm, MessagesPointTheWayThatWorks)
{
  const fs::path here = dir / "messages";
  fs::create_directories(here / "folder.wav");
  fs::create_symlink(here / "loop-b", here / "loop-a");
  fs::create_symlink(here / "loop-a", here / "loop-b");
  const fs::path looped = session("messages-loop", silence(1), here / "zoom.mp4", 64, 36);
  {
    std::string text = read_file(looped);
    const std::string strips = "input = '" + (dir / "strips").string() + "'";
    text.replace(text.find(strips), strips.size(), "input = '" + (here / "loop-a").string() + "'");
    write_file(looped, text);
  }
  const fs::path movie = here / "joined.mp4";
  const fs::path joined = session("messages-join", silence(1), movie, 64, 36);
  const std::string pelmora = PELMORA_BINARY;
  const std::string loop = "'" + (here / "loop-a").string() + "' is a loop of symbolic links";
  const struct
  {
    const char *name;
    std::vector<std::string> argv;
    std::string message; // a line of standard error, or the start of one
  } cases[] = {
    { "beats without a file", { pelmora, "--beats" }, pelmora + ": error: --beats needs a soundtrack file\n" },
    { "beats of an empty name", { pelmora, "--beats", "" }, pelmora + ": error: --beats needs a soundtrack file\n" },
    { "beats of a missing file", { pelmora, "--beats", "/nonexistent.wav" },
      pelmora + ": error: no file '/nonexistent.wav'\n" },
    { "beats of a folder", { pelmora, "--beats", (here / "folder.wav").string() },
      pelmora + ": error: '" + (here / "folder.wav").string() + "' is a folder, not a file\n" },
    { "beats of a loop", { pelmora, "--beats", (here / "loop-a").string() }, pelmora + ": error: " + loop + "\n" },
    { "input folder of a loop", { pelmora, "-G", "--record", looped.string() },
      looped.string() + ":11: [input] key input: " + loop + "\n" },
    { "progress folder missing", { farm_program, "--progress", "nodir/p-", joined.string() },
      "pelmora-farm: error: --progress nodir/p-: the segments' progress files cannot be made: no folder 'nodir'\n" },
    { "join with segments missing", { farm_program, "--join", "--segments", "2", joined.string() },
      "pelmora-farm: not joined: a join renders nothing; render what is missing first (the same command without "
      "--join, or the jobs of the missing segments), then join\n" },
  };
  for (const auto &c : cases)
  {
    const run_result r = run_program(c.argv, environment(), dir.string(), 120);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.name << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "unknown option")) << c.name << "\n" << r.err;
  }
  EXPECT_FALSE(fs::exists(movie));
}

// Planning reads the session with the parser alone: no GL library is
// loaded and no encoder runs, so a submit node without Mesa or FFmpeg can
// plan a job. A segment past the last frame is planned and found empty.
TEST_F(Farm, PlanningLoadsNoGLAndRunsNoEncoder)
{
  const fs::path runs = dir / "plan-encoder-runs";
  // This encoder writes down that it was called and encodes nothing, so even a trial call to ask
  // for its version would leave the file behind.
  const fs::path encoder = write_script(dir / "plan-ffmpeg", "echo run >> '" + runs.string() + "'\n");
  const fs::path file = session("plan", silence(1), dir / "plan.mp4", 64, 36, "overwrite = false\n", encoder.string());
  const fs::path trace = dir / "plan-ld";
  fs::create_directories(trace);
  std::vector<std::string> env = environment();
  env.push_back("LD_DEBUG=libs");
  env.push_back("LD_DEBUG_OUTPUT=" + (trace / "ld").string());
  // One second has 25 frames, so with 100 segments asked for the last number, 99, lies past the
  // end. That is a success and not an error: a job array larger than the video still ends well.
  const run_result r = farm({ "--segment", "99", "--segments", "100", file.string() }, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "segment 99: the video has only 25 frames, so there is nothing to render")) << r.err;
  EXPECT_FALSE(fs::exists(runs)) << "no encoder ran";
  // The dynamic linker's trace, one file per process: only the farm ran.
  const std::vector<fs::path> traces = files_of(trace);
  // A child inherits LD_DEBUG_OUTPUT and would write a trace of its own, so a single file means
  // that no other dynamically linked program was started.
  ASSERT_EQ(traces.size(), 1u);
  const std::string loaded = read_file(traces[0]);
  // Makes sure that the trace works: with an empty one the checks for the GL libraries below would
  // pass without showing anything.
  EXPECT_TRUE(contains(loaded, "libtomlplusplus")) << "the trace names the libraries loaded";
  for (const char *library : { "libEGL", "libGLX", "libGL.so", "libgallium", "_dri.so" })
    EXPECT_FALSE(contains(loaded, library)) << library << " was loaded";
}

TEST_F(Farm, OutputFolderThatTakesNoFilesIsRefusedBeforeAnySegment)
{
  // Permissions stop every user but root; a read-only file system stops
  // root too.
  const fs::path folder = dir / "read-only";
  fs::create_directories(folder);
  // Remembers which of the two ways was taken, so that the folder is put back by the matching one.
  bool mounted = false;
  if (geteuid() == 0)
    mounted = run_program({ "mount", "-t", "tmpfs", "-o", "ro", "tmpfs", folder.string() }).status == 0;
  else
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  if (geteuid() == 0 && !mounted)
    GTEST_SKIP() << "running as root, and no read-only file system could be mounted";
  const run_result r = farm({ session("read-only", silence(1), folder / "zoom.mp4", 64, 36).string() });
  // Undone before the first check, so that the folder can be removed with the others whatever the
  // checks say.
  if (mounted)
    run_program({ "umount", folder.string() });
  else
    fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(r.status, 1) << r.err;
  // rfind with position 0 compares the beginning only. The reason after the colon comes from the
  // system and differs between a read-only file system and missing permissions; the check below
  // holds the rest to one line.
  EXPECT_EQ(r.err.rfind("pelmora-farm: error: the output folder " + folder.string() + " is not writable: ", 0), 0u)
    << r.err;
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
  EXPECT_EQ(count_of(r.err, "runs on"), 0u) << r.err;
}

// A one-node Slurm cluster of this machine, configured in a scratch folder:
// munged with a key of its own, slurmctld and slurmd on ports picked for
// this run. Shut down after the test, also when it fails.
class Slurm : public Farm
{
protected:
  fs::path root;
  std::string skip_reason;
  // Set as the daemons come up, so TearDown stops just those that may be running, wherever start
  // gave up.
  bool munged_started = false, slurm_started = false;

  // Binding to port 0 lets the kernel pick a free port, and getsockname tells which. The socket is
  // closed again because the daemon has to bind the port itself. 0 comes back when any step fails.
  static int free_port()
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    if (fd >= 0)
      close(fd);
    return port;
  }

  std::string conf() const { return (root / "slurm.conf").string(); }
  // SLURM_CONF leads every Slurm command to this cluster and not to one the machine may belong to.
  // sbatch hands the environment on to its jobs by default, so the build folder at the head of the
  // PATH reaches the array's script too.
  std::vector<std::string> slurm_env() const
  {
    std::vector<std::string> env = environment();
    env.push_back("SLURM_CONF=" + conf());
    env.push_back(std::string("PATH=") + PELMORA_BINARY_DIR + ":" + std::getenv("PATH"));
    return env;
  }
  run_result slurm(const std::vector<std::string> &argv, double seconds = 30) const
  {
    return run_program(argv, slurm_env(), dir.string(), seconds);
  }

  // Gives "" once the node takes jobs, otherwise the reason, which the test reports as a skip and
  // not as a failure. The order matters: slurmctld and slurmd authenticate through munged's
  // socket, and the node becomes idle only after slurmd has registered with slurmctld.
  std::string start()
  {
    if (geteuid() != 0)
      return "the daemons run as root here, and this test does not";
    for (const char *program : { "munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scontrol" })
      if (run_program({ "/bin/sh", "-c", std::string("command -v ") + program }).status != 0)
        return std::string(program) + " is not installed (Debian packages slurm-wlm and munge)";
    root = scratch_dir_make("pelmora-slurm");
    if (root.empty())
      return "no scratch folder";
    // munged wants the socket's folders open to everyone, its key closed.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    for (const char *sub : { "run", "keys", "state", "spool", "log" })
      fs::create_directories(root / sub);
    fs::permissions(root / "keys", fs::perms::owner_all);
    std::string key(1024, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(key.data(), std::streamsize(key.size()));
    write_file(root / "keys" / "munge.key", key);
    fs::permissions(root / "keys" / "munge.key", fs::perms::owner_read | fs::perms::owner_write);
    const std::string socket = (root / "run" / "munge.socket").string();
    // Socket, key, log and pid file all lie in the scratch folder, so a munged that the machine
    // runs for itself is left alone. munged puts itself into the background, and the status is
    // that of its start.
    const run_result munged = run_program({ "munged", "--key-file=" + (root / "keys" / "munge.key").string(),
                                            "--socket=" + socket, "--pid-file=" + (root / "run" / "munged.pid").string(),
                                            "--log-file=" + (root / "log" / "munged.log").string(),
                                            "--seed-file=" + (root / "keys" / "munged.seed").string() });
    if (munged.status != 0)
      return "munged did not start: " + munged.err;
    munged_started = true;

    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    const int ctld_port = free_port(), d_port = free_port();
    // The first socket is closed before the second is opened, so both calls can come back with the
    // same number.
    if (!ctld_port || !d_port || ctld_port == d_port)
      return "no free ports";
    const std::string r = root.string();
    std::ostringstream c;
    // Controller and node are this one host, with the ports and folders of this run. sysconf can
    // answer -1, and max keeps the number of CPUs at 1 or more.
    c << "ClusterName=pelmoratest\nSlurmctldHost=" << host << "\nAuthType=auth/munge\nAuthInfo=socket=" << socket
      << "\nCredType=cred/munge\nSlurmUser=root\nSlurmdUser=root\nSlurmctldPort=" << ctld_port
      << "\nSlurmdPort=" << d_port << "\nStateSaveLocation=" << r << "/state\nSlurmdSpoolDir=" << r
      << "/spool\nSlurmctldPidFile=" << r << "/run/slurmctld.pid\nSlurmdPidFile=" << r
      << "/run/slurmd.pid\nSlurmctldLogFile=" << r << "/log/slurmctld.log\nSlurmdLogFile=" << r
      << "/log/slurmd.log\nProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
         "JobAcctGatherType=jobacct_gather/none\nSchedulerType=sched/backfill\nSelectType=select/cons_tres\n"
         "SelectTypeParameters=CR_Core\nReturnToService=2\nMpiDefault=none\nNodeName="
      << host << " CPUs=" << std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))
      << " RealMemory=1000 State=UNKNOWN\nPartitionName=debug Nodes=" << host
      << " Default=YES MaxTime=INFINITE State=UP\n";
    write_file(root / "slurm.conf", c.str());
    write_file(root / "cgroup.conf", "CgroupPlugin=cgroup/v1\nCgroupAutomount=no\n");
    // Set before the first daemon starts, so that TearDown also shuts down a slurmctld that came
    // up while slurmd did not.
    slurm_started = true;
    const run_result ctld = slurm({ "slurmctld", "-c", "-i" });
    if (ctld.status != 0)
      return "slurmctld did not start: " + ctld.err;
    const run_result d = slurm({ "slurmd" });
    if (d.status != 0)
      return "slurmd did not start: " + d.err;
    // 100 rounds with 200 ms between them are the 20 s of the message below, with the time sinfo
    // takes on top.
    for (int i = 0; i < 100; ++i)
    {
      const run_result info = slurm({ "sinfo", "--noheader", "--format=%T" });
      // sinfo marks a node that does not respond with a star, "idle*", so the state has to match
      // exactly, line break included.
      if (info.out == "idle\n")
        return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "the node did not become idle within 20 s: " + read_file(root / "log" / "slurmctld.log");
  }

  void SetUp() override
  {
    Farm::SetUp();
    // Only the reason is kept here; the test's body reads it and skips.
    skip_reason = start();
  }

  void TearDown() override
  {
    if (slurm_started)
    {
      // Slurm goes first and munged after it, since scontrol and the daemons still need munged to
      // authenticate the shutdown.
      slurm({ "scontrol", "shutdown" });
      // Both daemons are gone once their pid files are.
      for (int i = 0; i < 100 && (fs::exists(root / "run" / "slurmctld.pid") || fs::exists(root / "run" / "slurmd.pid")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (munged_started)
    {
      // munged runs in the background, outside any process this test started directly, so its pid
      // comes from its own file. Without a readable number above 0 no signal is sent; kill with 0
      // would hit the test's own group.
      std::ifstream in(root / "run" / "munged.pid");
      int pid = 0;
      if (in >> pid && pid > 0)
        kill(pid, SIGTERM);
    }
    // Comes last, because the daemons keep their logs, sockets and state in this folder while they
    // run.
    scratch_dir_remove(root);
  }
};

TEST_F(Slurm, ArrayRendersEverySegmentAndTheDependentJobJoinsThem)
{
  if (!skip_reason.empty())
    GTEST_SKIP() << "no Slurm cluster could be started here: " << skip_reason;
  const fs::path movie = dir / "slurm" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path file = session("slurm", tone(), movie, 160, 90, "overwrite = false\n");
  const run_result submitted = slurm({ "sbatch", "--parsable", "--array=0-3", sbatch_script, file.string() });
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  const std::string job = submitted.out.substr(0, submitted.out.find_first_of(";\n"));

  bool ended = false;
  for (int i = 0; i < 900 && !ended; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const run_result queue = slurm({ "squeue", "--noheader", "--format=%i" });
    ended = queue.status == 0 && queue.out.empty() && fs::exists(dir / ("pelmora-" + job + "_0.out"));
  }
  ASSERT_TRUE(ended) << "the jobs did not end within three minutes";
  for (int task = 0; task < 4; ++task)
  {
    const std::string out = read_file(dir / ("pelmora-" + job + "_" + std::to_string(task) + ".out"));
    EXPECT_TRUE(contains(out, " runs on ")) << "task " << task << ":\n" << out;
    EXPECT_TRUE(contains(out, "recorded ")) << "task " << task << ":\n" << out;
  }
  // The soundtrack's job and the join's are named after the array, their
  // logs beside its tasks' logs; the join found the soundtrack encoded and
  // only copied it.
  const std::string sound = read_file(dir / ("pelmora-" + job + "-soundtrack.out"));
  EXPECT_TRUE(contains(sound, "pelmora-farm: the soundtrack was encoded into " + movie.string() +
                                ".segments/soundtrack.mp4 in "))
    << sound;
  const std::string join = read_file(dir / ("pelmora-" + job + "-join.out"));
  EXPECT_TRUE(contains(join, "joined 50 frames from 4 segments into " + movie.string())) << join;
  EXPECT_FALSE(contains(join, "soundtrack")) << join;
  EXPECT_EQ(probe_movie_with_sound(movie),
            "width=160\nheight=90\nr_frame_rate=25/1\nnb_read_frames=50\ncodec_type=audio\n");
}

} // namespace
