// pelmora-farm: renders one pelmora session in segments through GNU parallel,
// on this machine or over SSH on many, checks every segment and joins them
// into the session's output with the soundtrack, as a whole recording would
// have made it. A second run renders only what is missing.
//
//   pelmora-farm [-j JOBS] [--segments K] [--sshlogin LOGINS] session.toml
//   pelmora-farm --segment I --segments K session.toml   (one segment: a cluster's task)
//   pelmora-farm --join --segments K session.toml         (check and join: its last job)
//
// [SECTION] Programs and processes
// [SECTION] The session and its refusals
// [SECTION] Segments: checks, clean-up
// [SECTION] Rendering through GNU parallel
// [SECTION] The join
// [SECTION] Command line

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "farm.h"
#include "ffmpeg.h"
#include "gl_headless.h"
#include "input.h"
#include "interrupt.h"
#include "process.h"
#include "report.h"
#include "shell.h"
#include "utility.h"

extern char **environ;

namespace fs = std::filesystem;

namespace
{

const char me[] = "pelmora-farm";

// [SECTION] Programs and processes

bool executable(const fs::path &file)
{
  std::error_code ec;
  return fs::is_regular_file(file, ec) && access(file.c_str(), X_OK) == 0;
}

// A program named by path, or looked up on the search path; "" when there
// is none.
std::string find_program(const std::string &name)
{
  if (name.find('/') != std::string::npos)
    return executable(name) ? name : "";
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
  {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (executable(candidate))
      return candidate.string();
  }
  return "";
}

// How a program ended.
struct ending
{
  int status = -1; // exit status, -1 when it did not exit
  int signal = 0;  // that ended it
};

// Runs a program with this process's standard streams and waits for it.
ending run(const std::vector<std::string> &argv)
{
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  ending e;
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    return e;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR)
  {
  }
  if (WIFEXITED(wstatus))
    e.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    e.signal = WTERMSIG(wstatus);
  return e;
}

// Runs a program and returns what it printed on standard output, or ""
// when it failed.
std::string capture(const std::vector<std::string> &argv)
{
  process *proc = process_open(argv);
  if (!proc)
    return "";
  process_stdin_eof(proc);
  std::string out;
  char buffer[4096];
  for (std::ptrdiff_t n; (n = process_stdout(proc, buffer, sizeof(buffer))) > 0;)
    out.append(buffer, size_t(n));
  return process_close(proc) == 0 ? out : "";
}

std::string describe(const ending &e)
{
  if (e.signal)
    return "killed by signal " + std::to_string(e.signal) + " (" + strsignal(e.signal) + ")";
  if (e.status < 0)
    return "could not be started";
  return "failed with exit status " + std::to_string(e.status);
}

double processor_seconds()
{
  double seconds = 0;
  for (const int who : { RUSAGE_SELF, RUSAGE_CHILDREN })
  {
    rusage usage {};
    getrusage(who, &usage);
    seconds += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec * 1e-6;
  }
  return seconds;
}

// pelmora beside this program, else on the search path.
std::string find_pelmora()
{
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && executable(self.parent_path() / "pelmora"))
    return (self.parent_path() / "pelmora").string();
  return find_program("pelmora");
}

// [SECTION] The session and its refusals

struct farm
{
  // Command line
  fs::path session_file;         // absolute
  std::string jobs;              // -j, empty for the default
  int segments = 0;              // 0: chosen here
  std::string sshlogin;
  std::string pelmora;
  int only_segment = -1;         // --segment I
  bool join_only = false;        // --join

  // The video, from the session
  int frames = 0;
  int width = 0, height = 0;
  double fps = 0;
  fs::path output;               // absolute
  bool overwrite = false;
  bool sequence = false;         // a PPM image sequence
  fs::path soundtrack;
  double audio_kbps = 0;
  std::string ffmpeg;
  std::string ffprobe;

  std::vector<frame_range> ranges;
};

bool refuse(const std::string &message)
{
  report(REPORT_FARM, REPORT_ERROR, "%s", message.c_str());
  return false;
}

// ffprobe beside the session's encoder, else on the search path.
std::string find_ffprobe(const std::string &ffmpeg)
{
  if (ffmpeg.find('/') != std::string::npos)
  {
    const fs::path beside = fs::path(ffmpeg).parent_path() / "ffprobe";
    if (executable(beside))
      return beside.string();
  }
  return find_program("ffprobe");
}

// Loads the session with the program's own code (it needs a GL context to
// hold the colouring) and takes what the farm needs from it.
bool load(farm &f)
{
  std::string error;
  gl_headless *gl = gl_headless_new(false, error);
  if (!gl)
    return refuse(error);
  bool ok = false;
  app *a = app_new(gl_headless_get_glsl_version(gl));
  // A render the user asked for: the session's encoder runs, as the
  // recordings on the nodes run it.
  if (a && !app_load_session(a, f.session_file, true))
    refuse(f.session_file.string() + ": the session could not be loaded");
  else if (a)
  {
    const ffmpeg *enc = app_get_ffmpeg(a);
    const audio *au = app_get_audio(a);
    colour *clr = app_get_colour(a);
    f.fps = ffmpeg_get_fps(enc);
    f.width = ffmpeg_get_width(enc);
    f.height = ffmpeg_get_height(enc);
    f.frames = frame_count(f.fps, audio_get_duration(au));
    f.overwrite = ffmpeg_get_overwrite(enc);
    f.soundtrack = audio_get_soundtrack(au);
    f.audio_kbps = ffmpeg_get_audio_kbps(enc);
    f.ffmpeg = ffmpeg_get_ffmpeg(enc).string();
    const std::string output = ffmpeg_get_output(enc).string();
    f.sequence = farm_is_sequence(output);
    if (!f.soundtrack.empty())
      f.soundtrack = fs::absolute(f.soundtrack);
    const std::string where = f.session_file.string() + ": ";
    if (ffmpeg_get_advanced(enc) && ffmpeg_get_twopass(enc))
      refuse(where + "two-pass encoding needs the whole video in both passes, so it cannot be split into segments");
    else if (ffmpeg_get_advanced(enc))
      refuse(where + "in advanced mode the encoder's arguments name one output for every segment; "
                     "render it whole with pelmora --record");
    else if (f.frames <= 0)
      refuse(where + "the video has no frames (duration times frame rate is below 1)");
    else if (input_get_count(app_get_input(a)) == 0)
      refuse(where + "no keyframes in " + input_get_input(app_get_input(a)).string());
    else if (!(ends_with(output, ".mp4") || ends_with(output, ".mkv") || ends_with(output, ".mov") || f.sequence))
      refuse(where + "the output '" + output + "' must end in .mp4, .mkv, .mov or .ppm");
    else if (!f.sequence && f.ffmpeg.empty())
      refuse(where + "no FFmpeg program: the session's one could not be run; install the Debian package ffmpeg");
    else
    {
      colour_compile_shader(clr, false);
      if (!colour_get_compiled(clr))
        refuse(where + "the colouring does not compile:\n" + colour_get_shader_log(clr));
      else
      {
        f.output = fs::absolute(output);
        ok = true;
      }
    }
  }
  app_delete(a);
  gl_headless_delete(gl);
  return ok;
}

std::string read_text(const fs::path &file)
{
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a whole file under a temporary name and renames it into place.
bool write_text(const fs::path &file, const std::string &text)
{
  fs::path temp = file;
  temp += ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
      return false;
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  return !ec;
}

fs::path frame_file(const farm &f, int frame) { return ffmpeg_image_filename(f.output, frame); }

// The output folder takes files, the output is free (or may be replaced),
// and the segment folder holds this session's segments.
bool prepare(farm &f)
{
  const fs::path dir = f.output.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return refuse("the output folder " + dir.string() + " does not exist");
  const fs::path folder = farm_folder(f.output);
  fs::create_directories(folder, ec);
  if (ec)
    return refuse("the output folder " + dir.string() + " is not writable: " + ec.message());
  // Permissions do not tell for every user (root) or file system; a file
  // made and removed does.
  const fs::path probe = folder / (".write-test-" + std::to_string(getpid()));
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0)
    return refuse("the output folder " + dir.string() + " is not writable: " + std::strerror(errno));
  close(fd);
  fs::remove(probe, ec);

  if (!f.overwrite && !f.join_only && f.only_segment < 0)
  {
    if (!f.sequence && fs::exists(f.output, ec))
      return refuse(f.output.string() + " exists and the session does not overwrite it (overwrite = false)");
    if (f.sequence)
      for (int k = 0; k < f.frames; ++k)
        if (fs::exists(frame_file(f, k), ec))
          return refuse(frame_file(f, k).string() + " exists and the session does not overwrite it (overwrite = false)");
  }

  const std::string stamp = farm_stamp(read_text(f.session_file), f.frames, f.width, f.height, f.fps);
  const fs::path stamp_file = folder / "farm.stamp";
  if (fs::exists(stamp_file, ec))
  {
    if (read_text(stamp_file) != stamp)
      return refuse("the segments in " + folder.string() +
                    " were made from another version of the session (or for another size, rate or length); "
                    "remove that folder to render afresh");
  }
  else if (!write_text(stamp_file, stamp))
    return refuse("cannot write " + stamp_file.string());
  return true;
}

// [SECTION] Segments: checks, clean-up

struct segment_check
{
  bool complete = false;
  bool present = false; // anything of it is there
  std::string why;      // what is wrong when not complete
};

// The numbers of "key=value" lines.
std::map<std::string, std::string> key_values(const std::string &text)
{
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
  {
    const size_t eq = line.find('=');
    if (eq != std::string::npos)
      values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// A movie's first video stream: its size and frame count (packets, counted
// without decoding); an empty map when ffprobe cannot read it.
std::map<std::string, std::string> probe_video(const farm &f, const fs::path &file)
{
  return key_values(capture({ f.ffprobe, "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height,nb_read_packets", "-of", "default=nw=1", file.string() }));
}

std::string check_movie_frames(const farm &f, const fs::path &file, int frames)
{
  const auto v = probe_video(f, file);
  if (v.empty())
    return "ffprobe cannot read it";
  if (v.count("width") == 0 || std::atoi(v.at("width").c_str()) != f.width || v.count("height") == 0 ||
      std::atoi(v.at("height").c_str()) != f.height)
    return "its pictures are not " + std::to_string(f.width) + "x" + std::to_string(f.height);
  const int have = v.count("nb_read_packets") ? std::atoi(v.at("nb_read_packets").c_str()) : 0;
  if (have != frames)
    return "it has " + std::to_string(have) + " of " + std::to_string(frames) + " frames";
  return "";
}

segment_check check_segment(const farm &f, const frame_range &r)
{
  segment_check c;
  std::error_code ec;
  if (!f.sequence)
  {
    const fs::path file = farm_segment_output(f.output, r);
    c.present = fs::exists(file, ec);
    if (!c.present)
    {
      c.why = "it is missing";
      return c;
    }
    c.why = check_movie_frames(f, file, frame_range_count(r));
    c.complete = c.why.empty();
    return c;
  }
  const std::string header = ffmpeg_ppm_header(f.width, f.height);
  const uintmax_t bytes = header.size() + uintmax_t(3) * f.width * f.height;
  int good = 0;
  for (int k = r.first; k <= r.last; ++k)
  {
    const fs::path file = ffmpeg_image_filename(farm_segment_output(f.output, r), k);
    if (!fs::exists(file, ec))
      continue;
    c.present = true;
    std::ifstream in(file, std::ios::binary);
    std::string start(header.size(), '\0');
    in.read(start.data(), std::streamsize(start.size()));
    if (fs::file_size(file, ec) == bytes && start == header)
      good += 1;
  }
  c.complete = good == frame_range_count(r);
  if (!c.complete)
    c.why = c.present ? "it has " + std::to_string(good) + " of " + std::to_string(frame_range_count(r)) +
                          " whole frames"
                      : "it is missing";
  return c;
}

// What an interrupted recording left of a segment: it cannot be taken, and
// is in the way of the new one.
void remove_segment(const farm &f, const frame_range &r)
{
  std::error_code ec;
  if (!f.sequence)
    fs::remove(farm_segment_output(f.output, r), ec);
  else
    for (int k = r.first; k <= r.last; ++k)
      fs::remove(ffmpeg_image_filename(farm_segment_output(f.output, r), k), ec);
}

std::string segment_title(const frame_range &r)
{
  return farm_segment_name(r) + " (frames " + frame_range_text(r) + ")";
}

// The segments not yet rendered, with whatever an earlier run left of them
// removed; says which are taken from before.
std::vector<frame_range> segments_to_render(const farm &f, int &kept)
{
  std::vector<frame_range> todo;
  kept = 0;
  for (const frame_range &r : f.ranges)
  {
    const segment_check c = check_segment(f, r);
    if (c.complete)
    {
      kept += 1;
      report(REPORT_FARM, REPORT_INFO, "%s is complete from an earlier run", segment_title(r).c_str());
      continue;
    }
    if (c.present)
    {
      report(REPORT_FARM, REPORT_INFO, "%s is incomplete (%s): rendering it again", segment_title(r).c_str(),
             c.why.c_str());
      remove_segment(f, r);
    }
    todo.push_back(r);
  }
  return todo;
}

// [SECTION] Rendering through GNU parallel

std::vector<std::string> segment_command(const farm &f, const frame_range &r)
{
  return { f.pelmora, "-G", "--record", "--frames", frame_range_text(r), "--output",
           farm_segment_output(f.output, r).string(), f.session_file.string() };
}

bool render_with_parallel(const farm &f, const std::string &parallel, const std::vector<frame_range> &todo)
{
  const fs::path folder = farm_folder(f.output);
  const fs::path jobs_file = folder / "jobs.txt", joblog = folder / "jobs.log";
  const std::string lines = farm_job_lines(f.output, todo);
  if (lines.empty())
    return refuse("the output path holds a tab or a line feed, which cannot be handed to GNU parallel");
  if (!write_text(jobs_file, lines))
    return refuse("cannot write " + jobs_file.string());
  std::error_code ec;
  fs::remove(joblog, ec);

  farm_parallel p;
  p.parallel = parallel;
  p.jobs = f.jobs;
  p.sshlogin = f.sshlogin;
  p.joblog = joblog;
  p.jobs_file = jobs_file;
  p.pelmora = f.pelmora;
  p.session = f.session_file;
  std::vector<std::string> argv = farm_parallel_command(p);
  if (!f.sshlogin.empty())
  {
    // Jobs on other machines start where this one works, so that the
    // session's relative paths name the same files there (a shared folder).
    const fs::path here = fs::current_path(ec);
    argv.insert(argv.begin() + 1, { "--workdir", here.string() });
  }
  for (const frame_range &r : todo)
    report(REPORT_FARM, REPORT_INFO, "%s: %s", segment_title(r).c_str(), [&] {
      std::string text;
      for (const std::string &a : segment_command(f, r))
        text += (text.empty() ? "" : " ") + a;
      return text;
    }().c_str());
  const ending e = run(argv);
  if (e.status < 0 && !e.signal)
    return refuse("GNU parallel could not be started");

  // How each job ended, in the order of the job lines.
  std::vector<farm_job> ended = farm_parse_joblog(read_text(joblog));
  std::sort(ended.begin(), ended.end(), [](const farm_job &a, const farm_job &b) { return a.seq < b.seq; });
  for (const farm_job &job : ended)
  {
    if (job.seq < 1 || job.seq > int(todo.size()))
      continue;
    const frame_range &r = todo[size_t(job.seq - 1)];
    const std::string host = job.host == ":" ? "this machine" : job.host;
    ending je;
    je.status = job.exit_status;
    je.signal = job.signal;
    // The job's shell tells a signal that ended pelmora as 128 + its number.
    if (!je.signal && je.status > 128 && je.status <= 128 + 64)
      je.signal = je.status - 128;
    if (job.exit_status == 0 && job.signal == 0)
      report(REPORT_FARM, REPORT_INFO, "%s rendered on %s in %s", segment_title(r).c_str(), host.c_str(),
             farm_seconds_text(job.runtime).c_str());
    else
      report_line(REPORT_FARM, REPORT_ERROR, "%s: %s %s on %s after %s", me, segment_title(r).c_str(),
                  describe(je).c_str(), host.c_str(), farm_seconds_text(job.runtime).c_str());
  }
  return true;
}

// [SECTION] The join

// Every segment whole, else each one that is not named; the join waits.
bool check_all(const farm &f)
{
  bool ok = true;
  for (const frame_range &r : f.ranges)
  {
    const segment_check c = check_segment(f, r);
    if (c.complete)
      continue;
    report_line(REPORT_FARM, REPORT_ERROR, "%s: segment %s: %s", me, segment_title(r).c_str(), c.why.c_str());
    ok = false;
  }
  if (!ok)
    report_line(REPORT_FARM, REPORT_ERROR, "%s: not joined: run the same command again to render what is missing", me);
  return ok;
}

// Moves a finished file into place: over what is there when the session
// overwrites, else only when nothing is.
bool place(const fs::path &from, const fs::path &to, bool overwrite)
{
  std::error_code ec;
  if (overwrite)
  {
    fs::rename(from, to, ec);
    if (ec)
      return refuse("cannot move " + from.string() + " to " + to.string() + ": " + ec.message());
    return true;
  }
  // A hard link is made only where no file is, so nothing appearing
  // meanwhile is replaced.
  if (link(from.c_str(), to.c_str()) != 0)
    return refuse("cannot move " + from.string() + " to " + to.string() + ": " + std::strerror(errno));
  fs::remove(from, ec);
  return true;
}

bool join_movie(const farm &f)
{
  const fs::path folder = farm_folder(f.output);
  std::vector<fs::path> files;
  std::vector<int> counts;
  for (const frame_range &r : f.ranges)
  {
    files.push_back(farm_segment_output(f.output, r));
    counts.push_back(frame_range_count(r));
  }
  const fs::path list = folder / "segments.ffconcat";
  if (!write_text(list, farm_concat_list(files, counts, f.fps)))
    return refuse("cannot write " + list.string());
  farm_join j;
  j.ffmpeg = f.ffmpeg;
  j.list = list;
  j.soundtrack = f.soundtrack;
  j.audio_kbps = f.audio_kbps;
  j.output = folder / ("joined" + f.output.extension().string());
  const ending e = run(farm_join_command(j));
  if (e.status != 0)
    return refuse("joining the segments " + describe(e));
  const std::string why = check_movie_frames(f, j.output, f.frames);
  if (!why.empty())
    return refuse("the joined movie " + j.output.string() + " is not whole: " + why);
  if (!f.soundtrack.empty() &&
      key_values(capture({ f.ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type",
                           "-of", "default=nw=1", j.output.string() }))["codec_type"] != "audio")
    return refuse("the joined movie " + j.output.string() + " has no soundtrack");
  return place(j.output, f.output, f.overwrite);
}

bool join_sequence(const farm &f)
{
  for (const frame_range &r : f.ranges)
    for (int k = r.first; k <= r.last; ++k)
      if (!place(ffmpeg_image_filename(farm_segment_output(f.output, r), k), frame_file(f, k), f.overwrite))
        return false;
  // The folder held only the frames and the farm's own notes.
  std::error_code ec;
  const fs::path folder = farm_folder(f.output);
  for (const char *name : { "farm.stamp", "jobs.txt", "jobs.log" })
    fs::remove(folder / name, ec);
  fs::remove(folder, ec);
  return true;
}

bool join(const farm &f)
{
  if (!check_all(f))
    return false;
  return f.sequence ? join_sequence(f) : join_movie(f);
}

// [SECTION] Command line

const char usage_text[] =
  "pelmora-farm -- one pelmora video rendered in segments by GNU parallel\n"
  "\n"
  "Usage:\n"
  "    %s [-j JOBS] [--segments K] [--sshlogin LOGINS] session.toml\n"
  "    %s --segment I --segments K session.toml\n"
  "    %s --join --segments K session.toml\n"
  "\n"
  "Options:\n"
  "    -j,--jobs JOBS\n"
  "        segments rendered at once on each machine (default 1: one\n"
  "        recording already keeps a GPU, or all processors, busy)\n"
  "    --segments K\n"
  "        split the video into K segments (default 4 per job slot)\n"
  "    --sshlogin LOGINS\n"
  "        render on these machines (GNU parallel's --sshlogin; ':' is this\n"
  "        one); each needs pelmora at the same path and the same folders\n"
  "    --pelmora PROGRAM\n"
  "        the pelmora each segment runs (default: the one beside this program)\n"
  "    --segment I\n"
  "        render only segment I (0 to K-1) here, unless it is complete\n"
  "    --join\n"
  "        only check the segments and join them into the output\n"
  "    -h,--help\n"
  "        this message\n"
  "    -V,--version\n"
  "        output version string\n"
  "\n"
  "The segments live in OUTPUT.segments beside the output. Running the same\n"
  "command again renders only the segments that are missing or incomplete.\n";

bool parse_count(const char *text, int &value)
{
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno || end == text || *end || n < 0 || n > 1000000000)
    return false;
  value = int(n);
  return true;
}

int parse(int argc, char **argv, farm &f)
{
  enum
  {
    option_segments = 256,
    option_sshlogin,
    option_pelmora,
    option_segment,
    option_join,
  };
  static const option long_options[] = {
    { "help", no_argument, nullptr, 'h' },
    { "version", no_argument, nullptr, 'V' },
    { "jobs", required_argument, nullptr, 'j' },
    { "segments", required_argument, nullptr, option_segments },
    { "sshlogin", required_argument, nullptr, option_sshlogin },
    { "pelmora", required_argument, nullptr, option_pelmora },
    { "segment", required_argument, nullptr, option_segment },
    { "join", no_argument, nullptr, option_join },
    { nullptr, 0, nullptr, 0 },
  };
  int opt, n = 0;
  while ((opt = getopt_long(argc, argv, "hVj:", long_options, nullptr)) != -1)
  {
    switch (opt)
    {
    case 'j':
      if (!parse_count(optarg, n) || n < 1)
        return refuse(std::string("-j ") + optarg + ": expected a number of jobs from 1"), 1;
      f.jobs = optarg;
      break;
    case option_segments:
      if (!parse_count(optarg, f.segments) || f.segments < 1)
        return refuse(std::string("--segments ") + optarg + ": expected a number of segments from 1"), 1;
      break;
    case option_sshlogin: f.sshlogin = optarg; break;
    case option_pelmora: f.pelmora = optarg; break;
    case option_segment:
      if (!parse_count(optarg, f.only_segment))
        return refuse(std::string("--segment ") + optarg + ": expected a segment number from 0"), 1;
      break;
    case option_join: f.join_only = true; break;
    case 'h':
      std::printf(usage_text, argv[0], argv[0], argv[0]);
      return 0;
    case 'V':
      std::printf("pelmora-farm version %s\n", PELMORA_VERSION_STRING);
      return 0;
    default:
      std::fprintf(stderr, usage_text, argv[0], argv[0], argv[0]);
      return 1;
    }
  }
  if (argc - optind != 1)
    return refuse("expected one session file; see --help"), 1;
  f.session_file = fs::absolute(argv[optind]);
  if ((f.only_segment >= 0 || f.join_only) && f.segments == 0)
    return refuse("--segment and --join need --segments, the same on every call"), 1;
  if (f.only_segment >= 0 && f.join_only)
    return refuse("--segment and --join are two steps; give one"), 1;
  if (f.only_segment >= 0 && f.only_segment >= f.segments)
    return refuse("--segment " + std::to_string(f.only_segment) + ": the segments are numbered 0 to " +
                  std::to_string(f.segments - 1)),
           1;
  return -1;
}

// One job slot per machine named, or one here.
int default_segments(const farm &f)
{
  int slots = f.jobs.empty() ? 1 : std::atoi(f.jobs.c_str());
  if (!f.sshlogin.empty())
  {
    int hosts = 1;
    for (const char c : f.sshlogin)
      hosts += c == ',';
    slots *= hosts;
  }
  return 4 * slots;
}

int farm_main(int argc, char **argv)
{
  farm f;
  const int parsed = parse(argc, argv, f);
  if (parsed >= 0)
    return parsed;
  const auto start = std::chrono::steady_clock::now();
  const bool whole_run = f.only_segment < 0 && !f.join_only;

  std::string parallel;
  if (whole_run && (parallel = find_program("parallel")).empty())
    return refuse("GNU parallel (parallel) not found; install the Debian package parallel"), 1;
  if (f.join_only || f.only_segment >= 0 || whole_run)
  {
    if (f.pelmora.empty())
      f.pelmora = find_pelmora();
    else if (find_program(f.pelmora).empty())
      return refuse("--pelmora " + f.pelmora + ": no such program"), 1;
    if (f.pelmora.empty())
      return refuse("pelmora not found beside pelmora-farm or on the search path"), 1;
  }
  // The recordings need no sound device.
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  if (!load(f))
    return 1;
  if ((f.ffprobe = find_ffprobe(f.ffmpeg)).empty())
    return refuse("ffprobe not found; install the Debian package ffmpeg"), 1;
  f.ranges = farm_split(f.frames, f.segments > 0 ? f.segments : default_segments(f));
  if (f.only_segment >= int(f.ranges.size()))
  {
    // More segments than frames: the last ones are empty and done at once.
    report(REPORT_FARM, REPORT_INFO, "segment %d: the video has only %d frames, so there is nothing to render",
           f.only_segment, f.frames);
    return 0;
  }
  if (!prepare(f))
    return 1;

  int kept = 0;
  int rendered = 0;
  if (f.only_segment >= 0)
  {
    const frame_range r = f.ranges[size_t(f.only_segment)];
    const segment_check c = check_segment(f, r);
    if (c.complete)
    {
      report(REPORT_FARM, REPORT_INFO, "%s is complete from an earlier run", segment_title(r).c_str());
      return 0;
    }
    if (c.present)
    {
      report(REPORT_FARM, REPORT_INFO, "%s is incomplete (%s): rendering it again", segment_title(r).c_str(),
             c.why.c_str());
      remove_segment(f, r);
    }
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    report(REPORT_FARM, REPORT_INFO, "%s runs on %s", segment_title(r).c_str(), host);
    const ending e = run(segment_command(f, r));
    if (const int signal = interrupt_get_signal())
      return interrupt_exit_status(signal);
    const segment_check after = check_segment(f, r);
    if (e.status != 0 || !after.complete)
    {
      report_line(REPORT_FARM, REPORT_ERROR, "%s: segment %s %s%s", me, segment_title(r).c_str(),
                  e.status != 0 ? describe(e).c_str() : "is not whole: ", e.status != 0 ? "" : after.why.c_str());
      return 1;
    }
    report(REPORT_FARM, REPORT_INFO, "%s rendered on %s", segment_title(r).c_str(), host);
    return 0;
  }
  if (whole_run)
  {
    const std::vector<frame_range> todo = segments_to_render(f, kept);
    rendered = int(todo.size());
    if (!todo.empty() && !render_with_parallel(f, parallel, todo))
      return 1;
    // Ctrl+C reaches GNU parallel and every job too; once they have ended,
    // what is missing is said, and a rerun goes on from there.
    if (const int signal = interrupt_get_signal())
    {
      report_line(REPORT_FARM, REPORT_WARNING, "%s: interrupted", me);
      check_all(f);
      return interrupt_exit_status(signal);
    }
  }
  if (!join(f))
    return 1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string segments = std::to_string(f.ranges.size()) + " segments";
  if (whole_run)
    segments += " (" + std::to_string(rendered) + " rendered now, " + std::to_string(kept) + " from before)";
  report(REPORT_FARM, REPORT_INFO, "joined %d frames from %s into %s in %s; processor time on this machine %s",
         f.frames, segments.c_str(), f.output.string().c_str(), farm_seconds_text(wall).c_str(),
         farm_seconds_text(processor_seconds()).c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  // A write to a program that has gone must fail, not end this one.
  signal(SIGPIPE, SIG_IGN);
  // A request to end waits for the programs running, which have it too.
  interrupt_install();
  return farm_main(argc, argv);
}
