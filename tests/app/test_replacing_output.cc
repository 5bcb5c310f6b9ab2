// What a recording through the real program may replace, and when: an
// image sequence of every kind is replaced whole by a run that ends well
// and left exactly as it was by one that fails or is interrupted; two runs
// over the same frames never mix; an output inside the folder of the
// strips is refused; and a movie that no ffprobe can read back replaces
// the output with a warning.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

// "zoom00000007.png" for stem "zoom", frame 7 and ending ".png".
std::string frame_name(const std::string &stem, int frame, const std::string &ending)
{
  char number[16];
  std::snprintf(number, sizeof(number), "%08d", frame);
  return stem + number + ending;
}

// Every file of a folder, hidden ones included, with its bytes.
std::map<std::string, std::string> contents(const fs::path &folder)
{
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] = entry.is_directory() ? "(a folder)" : read_file(entry.path());
  return files;
}

bool a_tenth_done(const std::string &err) { return err.find("10.0 %") != std::string::npos; }

// A folder for the search path that holds the system's ffmpeg, linked, and
// nothing else; false where no ffmpeg is installed.
bool link_ffmpeg_into(const fs::path &bin)
{
  for (const char *candidate : { "/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg" })
    if (access(candidate, X_OK) == 0)
    {
      fs::create_directories(bin);
      fs::create_symlink(candidate, bin / "ffmpeg");
      return true;
    }
  return false;
}

// Seconds of a run that a signal is to meet on its way: 3000 frames, of
// which a tenth are done when it is sent, so that nine tenths are left
// however fast the machine draws (two seconds at 1500 frames a second).
constexpr double long_run_seconds = 300;

// Recordings of the small zoom.
class ReplacingOutput : public small_zoom_suite<ReplacingOutput>
{
protected:
  // seconds of the small zoom into output at 64x36 (depth bits).
  static fs::path session(const std::string &name, const fs::path &strips, double seconds, const fs::path &output,
                          int depth = 8, bool overwrite = true)
  {
    small_zoom_recording r;
    r.strips = strips;
    r.seconds = seconds;
    r.output = output;
    r.depth = depth;
    r.overwrite = overwrite;
    return write_small_zoom_session(dir / (name + ".toml"), r);
  }

  static std::vector<std::string> command(const fs::path &session_file, const std::vector<std::string> &options = {})
  {
    std::vector<std::string> argv = { PELMORA_BINARY, "-G", "--record" };
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(session_file.string());
    return argv;
  }
  static std::vector<std::string> environment() { return { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }; }
};


} // namespace

// An old sequence of 30 frames (or one frame, for overwrite off) and a run
// over it that is interrupted, fails on a strip, or is shorter, or is
// killed and followed by a shorter one. Afterwards the folder holds the old
// files byte for byte, or exactly the new run's frames: no hidden folder,
// no lock and no old frame are left.
TEST_F(ReplacingOutput, ImageSequencesAreReplacedWholeOrNotAtAll)
{
  const struct
  {
    const char *ending;
    int depth;
    std::string magic; // how each new frame begins
  } kinds[] = {
    { ".png", 8, "\x89PNG\r\n\x1a\n" },
    { ".exr", 16, std::string("\x76\x2f\x31\x01", 4) },
    { ".ppm", 8, "P6\n64 36\n255\n" },
    { ".ppm", 16, "P6\n64 36\n65535\n" },
  };
  enum event
  {
    interrupted,      // SIGTERM a tenth of the way
    interrupted_kept, // the same with --keep-partial
    unreadable_strip, // a truncated strip on the way
    shorter_rerun,    // 20 frames over 30
    one_frame_there,  // overwrite off, and only frame 10 there
    killed,           // SIGKILL a tenth of the way, then a shorter rerun
  };
  const struct
  {
    const char *name;
    event what;
    int status;
    bool old_kept; // the old files byte for byte; else exactly the new frames
  } events[] = {
    // What a killed run leaves in hidden names, the rerun removes.
    { "SIGKILL, then a shorter rerun", killed, 137, false },
    { "SIGTERM", interrupted, 143, true },
    { "SIGTERM with --keep-partial", interrupted_kept, 143, false },
    { "an unreadable strip", unreadable_strip, 1, true },
    { "a shorter rerun", shorter_rerun, 0, false },
    { "one frame there, overwrite off", one_frame_there, 1, true },
  };
  const fs::path broken = copy_of_strips("broken-strips");
  // Keyframe 20 (Reverse is on): beyond the layers read when the session
  // loads, so the recording starts and meets it on the way in.
  truncate_file(broken / "00003.exr");
  int case_number = 0;
  for (const auto &kind : kinds)
    for (const auto &e : events)
    {
      const std::string name = std::string("seq-") + std::to_string(case_number++);
      SCOPED_TRACE(std::string(kind.ending) + " at " + std::to_string(kind.depth) + " bits, " + e.name);
      const fs::path folder = dir / name;
      fs::create_directories(folder);
      const std::string stem = "zoom";
      for (int k = 0; k < 30; ++k)
        if (e.what != one_frame_there || k == 10)
          write_file(folder / frame_name(stem, k, kind.ending), "old frame " + std::to_string(k));
      const auto before = contents(folder);
      const fs::path output = folder / (stem + kind.ending);
      const bool long_run = e.what == interrupted || e.what == interrupted_kept || e.what == killed;
      const fs::path file = session(name, e.what == unreadable_strip ? broken : dir / "strips", long_run ? long_run_seconds : 2,
                                    output, kind.depth, e.what != one_frame_there);
      std::vector<std::string> options;
      if (e.what == interrupted_kept)
        options.push_back("--keep-partial");
      running_program p = spawn_program(command(file, options), environment(), dir.string());
      ASSERT_GT(p.pid, 0);
      if (long_run)
      {
        const bool under_way = read_stderr_until(p, a_tenth_done, 120);
        kill(p.pid, e.what == killed ? SIGKILL : SIGTERM);
        ASSERT_TRUE(under_way) << p.err;
      }
      const int status = wait_program(p, 120);
      EXPECT_EQ(status, e.status) << p.err;
      std::string err = p.err;
      if (e.what == killed)
      {
        auto visible = contents(folder);
        for (auto it = visible.begin(); it != visible.end();)
          it = it->first[0] == '.' ? visible.erase(it) : std::next(it);
        EXPECT_TRUE(visible == before) << "the old sequence changed: " << visible.size() << " files";
        const run_result rerun = run_program(command(session(name + "-rerun", dir / "strips", 2, output, kind.depth)),
                                             environment(), dir.string());
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        err = rerun.err;
      }
      const auto after = contents(folder);
      if (e.old_kept)
      {
        EXPECT_TRUE(after == before) << "the old sequence changed: " << after.size() << " files\n" << p.err;
        continue;
      }
      // Exactly the new frames: 20 of a whole run, or those recorded before
      // the signal.
      int frames = 20;
      if (e.what == interrupted_kept)
      {
        const char interrupted_at[] = "recording interrupted at frame ";
        const size_t at = err.find(interrupted_at);
        ASSERT_NE(at, std::string::npos) << err;
        frames = std::atoi(err.c_str() + at + std::strlen(interrupted_at));
        // A tenth of the frames, less those still in the readback ring.
        EXPECT_GE(frames, 300 - 4) << err;
      }
      EXPECT_EQ(after.size(), size_t(frames)) << err;
      for (int k = 0; k < frames; ++k)
      {
        const auto it = after.find(frame_name(stem, k, kind.ending));
        ASSERT_NE(it, after.end()) << "frame " << k;
        EXPECT_EQ(it->second.compare(0, kind.magic.size(), kind.magic), 0) << "frame " << k << " is not new";
      }
      if (frames >= 30)
        EXPECT_EQ(lines_with(err, "removed "), 0) << err;
      else
        EXPECT_EQ(lines_with(err, "removed " + std::to_string(30 - frames) +
                                      " frames that an earlier, longer recording left: " +
                                      (folder / frame_name(stem, frames, kind.ending)).string() + " ... " +
                                      frame_name(stem, 29, kind.ending)),
                  1)
          << err;
    }
}

// Two runs over the same frames: a run of the whole video is refused while
// a run of frames 0-29999 goes on, and that one, interrupted, leaves the old
// frames. A run over frames the first does not hold (another segment of a
// farm) writes beside it.
TEST_F(ReplacingOutput, TwoRunsOverTheSameFramesNeverMix)
{
  const fs::path folder = dir / "shared";
  fs::create_directories(folder);
  for (int k = 0; k < 5; ++k)
    write_file(folder / frame_name("zoom", k, ".ppm"), "old frame " + std::to_string(k));
  const auto before = contents(folder);
  const fs::path output = folder / "zoom.ppm";
  // Ten times as long as the others: two more runs start and end while
  // its nine tenths go on.
  running_program first =
    spawn_program(command(session("first", dir / "strips", 10 * long_run_seconds, output), { "--frames", "0-29999" }),
                  environment(), dir.string());
  ASSERT_GT(first.pid, 0);
  const bool under_way = read_stderr_until(first, a_tenth_done, 120);

  const run_result same = run_program(command(session("same", dir / "strips", 2, output)), environment(), dir.string());
  const run_result range =
    run_program(command(session("range", dir / "strips", 20 * long_run_seconds, output), { "--frames", "35000-35009" }),
                environment(), dir.string());
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_program(first, 120), 143) << first.err;
  ASSERT_TRUE(under_way) << first.err;

  EXPECT_EQ(same.status, 1) << same.err;
  EXPECT_EQ(lines_with(same.err, "the image sequence " + (folder / "zoom%08d.ppm").string() +
                                   " is being recorded by another run, which holds " +
                                   (folder / ".zoom.ppm.lock").string()),
            1)
    << same.err;
  EXPECT_EQ(range.status, 0) << range.err;
  auto expected = before;
  const auto after = contents(folder);
  for (int k = 35000; k <= 35009; ++k)
  {
    const std::string frame = frame_name("zoom", k, ".ppm");
    ASSERT_EQ(after.count(frame), 1u) << frame;
    expected[frame] = after.at(frame);
  }
  EXPECT_TRUE(after == expected) << after.size() << " files";
}

// An output whose files would land in the folder the strips are read from
// is refused before anything is drawn, in one line naming both, however
// the path reaches the folder, by a recording and by the farm; the strips
// stay as they were.
TEST_F(ReplacingOutput, AnOutputInTheInputFolderIsRefused)
{
  const fs::path strips = copy_of_strips("own-strips");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(strips, dir / "link-to-strips");
  const auto before = contents(strips);
  const struct
  {
    const char *name;
    fs::path output;
  } cases[] = {
    { "EXR sequence", strips / "zoom.exr" },
    { "PNG sequence through ..", dir / "elsewhere" / ".." / "own-strips" / "zoom.png" },
    { "PPM sequence through a link", dir / "link-to-strips" / "zoom.ppm" },
    { "movie", strips / "zoom.mp4" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const run_result r = run_program(command(session("inside", strips, 2, c.output)), environment(), dir.string());
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string shown = c.output.extension() == ".mp4"
                                ? c.output.string()
                                : (c.output.parent_path() / ("zoom%08d" + c.output.extension().string())).string();
    EXPECT_EQ(lines_with(r.err, "the output '" + shown + "' would be written into the input folder '" +
                                  strips.string() + "', among the strips it is made from"),
              1)
      << r.err;
    EXPECT_EQ(lines_with(r.err, "recorded "), 0) << r.err;
    EXPECT_TRUE(contents(strips) == before) << "the strips changed";
  }
  // The farm, whose join would move the frames there, refuses it before
  // any segment starts, and leaves no folder of segments among the strips.
  const run_result farmed = run_program({ std::string(PELMORA_BINARY_DIR) + "/pelmora-farm", "--pelmora",
                                          PELMORA_BINARY, session("farmed", strips, 2, strips / "zoom.ppm").string() },
                                        environment(), dir.string());
  EXPECT_EQ(farmed.status, 1) << farmed.err;
  EXPECT_EQ(lines_with(farmed.err, "the output '" + (strips / "zoom%08d.ppm").string() +
                                     "' would be written into the input folder '" + strips.string() + "'"),
            1)
    << farmed.err;
  EXPECT_TRUE(contents(strips) == before) << "the farm left something among the strips";
  // Beside the strips, not among them, is fine.
  const run_result r =
    run_program(command(session("beside", strips, 0.5, dir / "elsewhere" / "zoom.ppm")), environment(), dir.string());
  EXPECT_EQ(r.status, 0) << r.err;
}

// With ffmpeg on the search path but no ffprobe anywhere, the movie still
// replaces the output, and one warning says that it was not read back.
TEST_F(ReplacingOutput, NoFfprobeIsOneWarning)
{
  const fs::path bin = dir / "only-ffmpeg";
  ASSERT_TRUE(link_ffmpeg_into(bin)) << "no ffmpeg to link to";
  const fs::path movie = dir / "unchecked.mp4";
  write_file(movie, "an old movie");
  std::vector<std::string> env = environment();
  env.push_back("PATH=" + bin.string());
  const run_result r = run_program(command(session("unchecked", dir / "strips", 0.5, movie)), env, dir.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_with(r.err, "no ffprobe was found on the search path to read the new movie back, so it replaces " +
                                movie.string() + " unchecked"),
            1)
    << r.err;
  EXPECT_NE(read_file(movie), "an old movie");
  // Where ffprobe is found, nothing is said.
  const run_result checked = run_program(command(session("checked", dir / "strips", 0.5, dir / "checked.mp4")),
                                         environment(), dir.string());
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(lines_with(checked.err, "ffprobe"), 0) << checked.err;
}

// A segment's movie is not read back: the farm's join checks every segment
// before it copies them. Beside an ffprobe that refuses every movie, a
// whole recording fails and leaves the output as it was; a segment
// (--frames) replaces its output.
TEST_F(ReplacingOutput, ASegmentIsNotReadBackByItsOwnRecording)
{
  const fs::path bin = dir / "refusing-ffprobe";
  ASSERT_TRUE(link_ffmpeg_into(bin)) << "no ffmpeg to link to";
  write_fake_encoder(bin / "ffprobe", "echo 'no movie here' >&2\nexit 1\n");
  std::vector<std::string> env = environment();
  env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
  const struct
  {
    const char *name;
    std::vector<std::string> options;
    int status;
  } cases[] = {
    { "whole", {}, 1 },
    { "segment", { "--frames", "0-4" }, 0 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path movie = dir / (std::string(c.name) + "-read-back.mp4");
    write_file(movie, "an old movie");
    const run_result r =
      run_program(command(session(std::string(c.name) + "-read-back", dir / "strips", 0.5, movie), c.options), env,
                  dir.string());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(lines_with(r.err, "cannot be read (ffprobe cannot open it: no movie here)"), c.status) << r.err;
    EXPECT_EQ(read_file(movie) == "an old movie", c.status == 1) << r.err;
  }
}
