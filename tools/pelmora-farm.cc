// pelmora-farm: renders one pelmora session in segments through GNU parallel,
// on this machine or over SSH on many, checks every segment and joins them
// into the session's output with the soundtrack, as a whole recording would
// have made it. A second run renders only what is missing.
//
//   pelmora-farm [-j JOBS] [--segments K] [--sshlogin LOGINS] session.toml
//   pelmora-farm --segment I --segments K session.toml   (one segment: a cluster's task)
//   pelmora-farm --soundtrack session.toml                 (the soundtrack for the join: a task beside them)
//   pelmora-farm --join --segments K session.toml         (check and join: its last job)
//
// [SECTION] Programs and processes
// [SECTION] The session and its refusals
// [SECTION] The segment folder: its lock, its stamp, leftovers
// [SECTION] Segments: checks, clean-up
// [SECTION] Rendering through GNU parallel
// [SECTION] The soundtrack job
// [SECTION] The join
// [SECTION] Command line

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio.h"
#include "beats.h"
#include "input.h"
#include "timeline.h"
#include "farm.h"
#include "ffmpeg.h"
#include "file_lock.h"
#include "file_replace.h"
#include "image_file.h"
#include "interrupt.h"
#include "process.h"
#include "program_files.h"
#include "report.h"
#include "resource.h"
#include "sequence_stage.h"
#include "session.h"
#include "settings.h"
#include "shell.h"
#include "spherical.h"
#include "utility.h"

namespace fs = std::filesystem;

namespace
{

const char me[] = "pelmora-farm";

// [SECTION] Programs and processes

// A program named by path, or looked up on the search path; "" when there
// is none.
std::string find_program(const std::string &name) { return process_find_program(name); }

using ending = farm_ending;

// Runs a program with this process's standard streams and waits for it,
// handing a request to end on to it (process_run_attended); with a stall
// limit (0 or more seconds) a program that says nothing for that long is
// ended.
ending run(const std::vector<std::string> &argv, double stall_seconds = -1, bool own_group = false)
{
  std::string error;
  const process_ending p = process_run_attended(argv, stall_seconds, own_group, error);
  ending e;
  e.started = p.started;
  e.status = p.status;
  e.signal = p.signal;
  e.timed_out = p.timed_out;
  e.silent = p.timed_out ? stall_seconds : 0;
  return e;
}

// How long a segment's recording may say nothing (it tells its progress
// every second) before it is taken for hung; PELMORA_FARM_STALL_SECONDS
// sets another limit.
double stall_seconds()
{
  if (const char *text = std::getenv("PELMORA_FARM_STALL_SECONDS"))
  {
    const double seconds = std::atof(text);
    if (seconds > 0)
      return seconds;
  }
  return 600;
}

// The time a short child (a probe, a decode check, the join) may take for
// a movie of so many frames, generous for a slow machine;
// PELMORA_FARM_CHILD_SECONDS sets one limit for all.
double child_seconds(int frames)
{
  if (const char *text = std::getenv("PELMORA_FARM_CHILD_SECONDS"))
  {
    const double seconds = std::atof(text);
    if (seconds > 0)
      return seconds;
  }
  return 120 + 0.1 * std::max(frames, 0);
}

// What a short child printed, and how it ended.
struct captured
{
  ending end;
  std::string out, err;
};

// Runs a program on pipes within its time, reading its standard output and
// its standard error side by side, so that a flood on one never blocks it;
// a program past its time, or running when a request to end comes, is
// ended with the programs it started. Standard error keeps its first
// 64 KiB and its last lines.
captured capture(const std::vector<std::string> &argv, double seconds)
{
  process_run_options how;
  how.seconds = seconds;
  // Tied to this thread, which waits for it: a farm killed outright
  // leaves no encoder or check working on.
  how.tied = true;
  how.ends_on_request = true;
  how.keep = 65536;
  how.keep_last = 4096;
  process_run_result r = process_run_with(argv, how);
  captured c;
  c.end.started = r.status != -2;
  c.end.status = r.status;
  c.end.timed_out = r.timed_out;
  c.out = std::move(r.out);
  c.err = c.end.started ? std::move(r.err) : std::move(r.error);
  return c;
}

std::string describe(const ending &e) { return farm_ending_text(e); }

std::string encoder_failure(const std::string &what, const captured &e)
{
  return farm_encoder_failure(what, e.end, e.err);
}

// pelmora beside this program, else on the search path.
std::string find_pelmora()
{
  const fs::path self = program_file();
  const std::string beside = self.empty() ? "" : process_find_program((self.parent_path() / "pelmora").string());
  return beside.empty() ? find_program("pelmora") : beside;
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
  std::string progress;          // --progress PREFIX of the segments' progress files
  std::string loudness;          // --quiet or --verbose, given on to every step; empty for neither
  int only_segment = -1;         // --segment I
  bool join_only = false;        // --join
  bool soundtrack_only = false;  // --soundtrack
  bool in_run = false;           // a job of a farm run that holds the folder's lock

  // The video, from the session
  int frames = 0;
  int width = 0, height = 0;
  double fps = 0;
  fs::path output;               // absolute
  bool overwrite = false;
  bool sequence = false;         // an image sequence: PPM, PNG or OpenEXR frames
  bool spherical = false;        // a 360 video, whose movie is tagged so
  int depth = 8;                 // of a sequence's samples: 8 or 16 bits
  fs::path soundtrack;
  double audio_kbps = 0;
  std::string ffmpeg;
  std::string ffprobe;

  std::vector<frame_range> ranges;
  std::vector<double> costs;     // each frame's estimated work
  int layers = 0;                // strips a segment reads before its first frame

  // The segment folder
  int lock = -1;                 // the folder's lock, held while this run lives
  std::string stamp;             // what the segments are made from
  ffmpeg_codec codec = ffmpeg_codec_h264; // of the video
};

bool refuse(const std::string &message)
{
  report_text(REPORT_FARM, REPORT_ERROR, message);
  return false;
}

void say(const std::string &message) { report_text(REPORT_FARM, REPORT_INFO, message); }

// A failure told in the words of the farm's own lines ("pelmora-farm: segment
// ...: it is missing"), at its level.
void tell(report_level level, const std::string &message)
{
  report_line(REPORT_FARM, level, "%s: %s", me, message.c_str());
}

// ffprobe beside the session's encoder, else on the search path.
std::string find_ffprobe(const std::string &ffmpeg)
{
  if (ffmpeg.find('/') != std::string::npos)
  {
    const fs::path beside = fs::path(ffmpeg).parent_path() / "ffprobe";
    if (!process_find_program(beside.string()).empty())
      return beside.string();
  }
  return find_program("ffprobe");
}

// The video's length as a recording of the session takes it: a silence's
// whole samples, a soundtrack's frames. No device is opened.
bool sound_length(const session_settings &s, double &seconds, std::string &coding, std::string &error)
{
  seconds = 0;
  coding.clear();
  if (s.audio.sound == settings_sound_none)
    return true;
  audio *au = audio_new();
  bool ok = au && audio_set_realtime(au, false) &&
            (s.audio.sound == settings_sound_silence ? audio_set_silence(au, s.audio.duration)
                                                     : audio_set_soundtrack(au, s.audio.soundtrack));
  if (ok)
  {
    seconds = audio_get_duration(au);
    coding = audio_get_coding(au);
  }
  else
    error = au ? audio_get_open_error(au) : "the sound could not be opened";
  audio_delete(au);
  return ok;
}

// Each frame's estimated work, from the zoom depth the timeline gives it
// and the sizes of the strips on disk: no strip is opened.
std::vector<double> frame_costs(const session_settings &s, const fs::path &session_file, int frames, double fps,
                                double duration, int &window)
{
  const std::vector<fs::path> files = input_scan(session_resolve_path(session_file, s.input.folder.string()));
  const int count = int(files.size());
  window = std::min(count, s.input.layers);
  std::vector<double> bytes(files.size(), 0.0);
  for (int k = 0; k < count; ++k)
    if (const std::optional<int> n = input_file_number(k, count, s.input.reverse))
    {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(files[size_t(*n)], ec);
      bytes[size_t(k)] = ec ? 0.0 : double(size);
    }
  timeline *tl = timeline_new();
  std::vector<double> phases;
  if (tl)
  {
    for (const timestep &ts : settings_waypoints(s, count))
      timeline_insert_timestep(tl, ts);
    for (int i = 0; i < frames; ++i)
      phases.push_back(duration > 0 ? timeline_interpolate(tl, (i / fps) / duration).phase : 0.0);
    timeline_delete(tl);
  }
  else
    phases.assign(size_t(frames), 0.0);
  return farm_frame_costs(phases, bytes, s.input.layers);
}

// Plans from the session file alone: its settings as the parser reads
// them, with no GL, no encoder run and no strip read. Whatever only a
// render can find out (the strips, the colouring) the segments report.
bool load(farm &f)
{
  session_settings s;
  if (session_parse_file(f.session_file, s) != session_parsed)
    return refuse(f.session_file.string() + ": the session could not be loaded");
  const std::string where = f.session_file.string() + ": ";
  const session_settings::output_part &o = s.output;
  double duration = 0;
  std::string error, coding;
  if (!sound_length(s, duration, coding, error))
    return refuse(where + error);
  // The session's beats are read as every segment reads them: a label file
  // that is no such file fails here, before any segment starts.
  if (beat_list labels; !s.audio.beats.empty() && !beats_read_labels(s.audio.beats, labels, error))
    return refuse(where + "[audio] key beats: " + error);
  f.fps = o.fps;
  f.width = o.width;
  f.height = o.height;
  f.frames = o.fps > 0 && o.fps <= ffmpeg_fps_limit ? frame_count(f.fps, duration) : 0;
  f.overwrite = o.overwrite;
  f.soundtrack = s.audio.sound == settings_sound_soundtrack ? fs::absolute(s.audio.soundtrack) : fs::path();
  f.audio_kbps = o.audio_kbps;
  // Found, not run: the segments and the join run it, a bare name from
  // the search path as the session names it.
  f.ffmpeg = find_program(o.ffmpeg.string()).empty() ? std::string() : o.ffmpeg.string();
  const std::string output = o.output.string();
  f.sequence = farm_is_sequence(output);
  f.spherical = s.colour.projection == projection_equirectangular360;
  f.depth = o.bit_depth == 16 ? 16 : 8;
  if (o.advanced && o.twopass)
    return refuse(where + "two-pass encoding needs the whole video in both passes, so it cannot be split into segments");
  if (o.advanced)
    return refuse(where + "in advanced mode the encoder's arguments name one output for every segment; "
                          "render it whole with pelmora --record");
  // What --record would refuse, the farm refuses in the same words.
  const std::string problem = settings_record_problem(s, duration, coding);
  if (!problem.empty())
    return refuse(where + problem);
  if (const std::string tool = spherical_tool_problem(o.output); f.spherical && !tool.empty())
    return refuse(where + tool);
  if (f.frames <= 0)
    return refuse(where + "the video has no frames (duration times frame rate is below 1)");
  if (!f.sequence && f.ffmpeg.empty())
    return refuse(where + "no FFmpeg program: the session's one could not be found; install the Debian package ffmpeg");
  f.output = fs::absolute(output);
  f.costs = frame_costs(s, f.session_file, f.frames, f.fps, duration, f.layers);
  return true;
}

std::string read_text(const fs::path &file)
{
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a whole file under a temporary name and moves it into place
// (file_replace); on failure (a full disk) nothing of it is left, and error
// says why.
bool write_text(const fs::path &file, const std::string &text, std::string &error)
{
  return file_replace(file, text, error);
}

bool write_or_refuse(const fs::path &file, const std::string &text)
{
  std::string why;
  return write_text(file, text, why) || refuse(why);
}

fs::path frame_file(const farm &f, int frame) { return ffmpeg_image_filename(f.output, frame); }

// Whether the output is a movie with a soundtrack, which the join muxes.
bool has_soundtrack(const farm &f) { return !f.sequence && !f.soundtrack.empty(); }

// [SECTION] The segment folder: its lock, its stamp, leftovers

// The folder's lock: exclusive for a run that renders or joins, shared for
// each segment of a cluster's array, so that two runs never write the same
// segments or the same join. It ends with the process, however it ends.
// The exclusive holder notes its process and machine in the file.
bool lock_folder(farm &f, const fs::path &folder, bool exclusive)
{
  const fs::path file = folder / "farm.lock";
  long holder = 0;
  const int lock = file_lock_whole(file, exclusive, holder);
  if (lock < 0)
  {
    const int reason = errno;
    if (reason != EAGAIN)
      return refuse("cannot lock " + file.string() + ": " + std::strerror(reason));
    std::string who = "another pelmora-farm run";
    if (holder > 0)
    {
      who = "pelmora-farm process " + std::to_string(holder);
      // "PID on HOST", when the holder is the one that noted it.
      const std::string note = read_text(file);
      const std::string line = note.substr(0, note.find('\n'));
      if (line.rfind(std::to_string(holder) + " on ", 0) == 0)
        who = "pelmora-farm process " + line;
    }
    return refuse("the segments in " + folder.string() + " are in use by " + who +
                  "; run this again once it has ended");
  }
  // Only a note for the message of a second run: the lock is what counts.
  if (exclusive)
    file_lock_note(lock, std::to_string(process_self_id()) + " on " + process_host_name() + "\n");
  f.lock = lock;
  return true;
}

// What runs that ended without cleaning up (a crash, a second interrupt, a
// lost machine) left in the folder: the join files and notes of farm runs,
// which the exclusive lock says are over, and the temporary files of
// recordings whose writer has gone.
void remove_leftovers(const farm &f, const fs::path &folder)
{
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
  {
    const std::string name = it->path().filename().string();
    std::error_code gone;
    if (farm_is_leftover(name))
      fs::remove(it->path(), gone);
    else if (name.rfind('.', 0) == 0 && name.find(".partial-") != std::string::npos)
      file_lock_remove_stale(it->path());
  }
  if (!f.sequence)
    file_replacement_clean(f.output);
}

// The output folder takes files, the output is free (or may be replaced),
// and the segment folder, locked for this run, holds this session's
// segments; a run that renders freezes a copy of the session there.
bool prepare(farm &f)
{
  // The join's list carries one path a line.
  if (f.output.string().find_first_of("\n\r") != std::string::npos)
    return refuse("the output path '" + f.output.string() +
                  "' holds a line break, which the list of segments to join cannot carry");
  const fs::path dir = f.output.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return refuse("the output folder " + dir.string() + " does not exist");
  // Told before the segment folder is made, so that a refused run leaves
  // nothing behind.
  const bool whole_run = !f.join_only && f.only_segment < 0 && !f.soundtrack_only;
  if (!f.overwrite && whole_run)
  {
    if (!f.sequence && fs::exists(f.output, ec))
      return refuse(f.output.string() + " exists and the session does not overwrite it (overwrite = false)");
    if (f.sequence)
      for (int k = 0; k < f.frames; ++k)
        if (fs::exists(frame_file(f, k), ec))
          return refuse(frame_file(f, k).string() + " exists and the session does not overwrite it (overwrite = false)");
  }
  const fs::path folder = farm_folder(f.output);
  fs::create_directories(folder, ec);
  if (ec)
    return refuse("the output folder " + dir.string() + " is not writable: " + ec.message());
  // Permissions do not tell for every user (root) or file system; a file
  // made and removed does.
  const fs::path probe = folder / (".write-test-" + std::to_string(process_self_id()));
  int probe_lock = -1;
  std::FILE *made = file_lock_create(probe, probe_lock);
  if (!made)
    return refuse("the output folder " + dir.string() + " is not writable: " + std::strerror(errno));
  std::fclose(made);
  file_lock_release(probe_lock);
  fs::remove(probe, ec);

  // A segment or the soundtrack of a cluster's job writes its own files
  // beside the others.
  const bool exclusive = f.only_segment < 0 && !f.soundtrack_only;
  if (!f.in_run && !lock_folder(f, folder, exclusive))
    return false;

  // What the join would meet only after every segment is rendered: a frame
  // past the video's end without overwrite, a folder in a frame's place.
  if (f.sequence && whole_run)
  {
    std::string unfit;
    sequence_stage *trial = sequence_stage_new(f.output, 0, -1, f.overwrite, unfit);
    sequence_stage_delete(trial);
    if (!trial)
      return refuse(unfit);
  }

  const std::string text = read_text(f.session_file);
  farm_inputs inputs;
  std::string error;
  if (!farm_read_inputs(text, f.session_file, inputs, error))
    return refuse(f.session_file.string() + ": " + error);
  f.stamp = farm_stamp(inputs, f.frames, f.width, f.height, f.fps);
  f.codec = inputs.codec;
  const fs::path stamp_file = folder / "farm.stamp";
  if (fs::exists(stamp_file, ec))
  {
    const std::string before = read_text(stamp_file);
    if (before != f.stamp)
      return refuse("the segments in " + folder.string() + " were made from another version of the session (changed: " +
                    farm_stamp_difference(before, f.stamp) + "); remove that folder to render afresh");
  }
  else if (!write_or_refuse(stamp_file, f.stamp))
    return false;
  if (exclusive && !f.in_run)
    remove_leftovers(f, folder);
  if (whole_run)
  {
    // The segments read this copy, so that an edit of the session while
    // they render changes none of them.
    std::string frozen;
    if (!farm_frozen_session(text, f.session_file, frozen, error))
      return refuse(f.session_file.string() + ": " + error);
    if (!write_or_refuse(folder / "session.toml", frozen))
      return false;
  }
  return true;
}

// What the frames are made from now, against what the segments are made
// from: "" when the same, else what changed.
std::string inputs_changed(const farm &f)
{
  farm_inputs inputs;
  std::string error;
  if (!farm_read_inputs(read_text(f.session_file), f.session_file, inputs, error))
    return "the session file (" + error + ")";
  return farm_stamp_difference(f.stamp, farm_stamp(inputs, f.frames, f.width, f.height, f.fps));
}

// [SECTION] Segments: checks, clean-up

struct segment_check
{
  bool complete = false;
  bool present = false; // anything of it is there
  std::string why;      // what is wrong when not complete
};

// What a segment's movie must be to stand for its frames of this video:
// its first video stream of the size, rate and frame count (packets,
// counted) asked for, starting at 0, in the session's codec, and every
// packet decoding without an error. "" when it is, else what is wrong.
// A segment found whole is noted beside it (farm_checked_file) by the
// facts of its file and what it was checked for; a later check that finds
// the same note starts no program, and any change to the file (a rewrite,
// a copy, damage) has it probed and decoded again.
std::string check_movie(const farm &f, const fs::path &file, int frames)
{
  const double seconds = child_seconds(frames);
  // Taken before anything reads the file, so that a change meanwhile
  // leaves a note that does not match.
  const fs::path noted = farm_checked_file(file);
  farm_movie_wanted wanted;
  wanted.codec = f.codec;
  wanted.width = f.width;
  wanted.height = f.height;
  wanted.fps = f.fps;
  wanted.frames = frames;
  const std::string note = farm_movie_note(farm_file_note(file), wanted);
  if (!note.empty() && read_text(noted) == note)
    return "";
  std::vector<std::string> probe_command = farm_movie_probe_arguments(file);
  probe_command.insert(probe_command.begin(), f.ffprobe);
  const captured probe = capture(probe_command, seconds);
  if (probe.end.status != 0 || probe.out.find('=') == std::string::npos)
  {
    const std::string said = farm_last_lines(probe.err, 1);
    if (!probe.end.started || probe.end.status < 0 || said.empty())
      return "ffprobe cannot read it (ffprobe " + describe(probe.end) + ")";
    return "ffprobe cannot read it: " + said;
  }
  if (const std::string problem = farm_movie_problem(probe.out, wanted); !problem.empty())
    return problem;
  const captured d = capture({ f.ffmpeg, "-nostdin", "-hide_banner", "-v", "error", "-xerror", "-i", file.string(),
                               "-map", "0:v:0", "-f", "null", "-" },
                             seconds);
  if (d.end.status != 0 || d.err.find_first_not_of(" \t\r\n") != std::string::npos)
  {
    const std::string said = farm_last_lines(d.err, 1);
    return "its pictures do not decode" + (said.empty() ? " (the decoder " + describe(d.end) + ")" : ": " + said);
  }
  // Without the note (a full disk) the next check decodes it again.
  std::string unwritten;
  if (!note.empty())
    write_text(noted, note, unwritten);
  return "";
}

// Whether a frame of the sequence is whole (farm_frame_is_whole).
bool whole_frame(const farm &f, const fs::path &file)
{
  std::error_code ec;
  std::ifstream in(file, std::ios::binary);
  std::string start(32, '\0');
  in.read(start.data(), std::streamsize(start.size()));
  start.resize(size_t(in.gcount()));
  const std::uintmax_t size = fs::file_size(file, ec);
  return !ec && farm_frame_is_whole(file.extension().string(), start, size, f.width, f.height, f.depth);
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
    c.why = check_movie(f, file, frame_range_count(r));
    c.complete = c.why.empty();
    return c;
  }
  int good = 0;
  for (int k = r.first; k <= r.last; ++k)
  {
    const fs::path file = ffmpeg_image_filename(farm_segment_output(f.output, r), k);
    if (!fs::exists(file, ec))
      continue;
    c.present = true;
    good += whole_frame(f, file) ? 1 : 0;
  }
  c.complete = good == frame_range_count(r);
  if (!c.complete)
    c.why = c.present ? "it has " + std::to_string(good) + " of " + std::to_string(frame_range_count(r)) +
                          " whole frames"
                      : "it is missing";
  return c;
}

// Every segment checked.
std::vector<segment_check> check_segments(const farm &f)
{
  // The probes and decodes of the segments run side by side, a few at a
  // time: each is one short program.
  std::vector<segment_check> checks(f.ranges.size());
  std::atomic<size_t> next{ 0 };
  auto work = [&] {
    for (size_t k; (k = next++) < f.ranges.size();)
      checks[k] = check_segment(f, f.ranges[k]);
  };
  const unsigned processors = std::thread::hardware_concurrency();
  const size_t helpers = std::min<size_t>(f.ranges.size(), std::clamp(processors, 1u, 8u)) - (f.ranges.empty() ? 0 : 1);
  std::vector<std::thread> threads;
  try
  {
    for (size_t t = 0; t < helpers; ++t)
      threads.emplace_back(work);
  }
  catch (const std::system_error &)
  {
    // Fewer threads than hoped: the others take the rest.
  }
  work();
  for (std::thread &t : threads)
    t.join();
  return checks;
}

// What an interrupted or bad recording left of a segment: it cannot be
// taken, and is in the way of the new one.
void remove_segment(const farm &f, const frame_range &r)
{
  std::error_code ec;
  if (!f.sequence)
  {
    fs::remove(farm_segment_output(f.output, r), ec);
    fs::remove(farm_checked_file(farm_segment_output(f.output, r)), ec);
  }
  else
    for (int k = r.first; k <= r.last; ++k)
      fs::remove(ffmpeg_image_filename(farm_segment_output(f.output, r), k), ec);
}

std::string segment_title(const frame_range &r)
{
  return farm_segment_name(r) + " (frames " + frame_range_text(r) + ")";
}

// The segments not yet rendered (their numbers), with whatever an earlier
// run left of them removed; says which are taken from before.
std::vector<size_t> segments_to_render(const farm &f, int &kept)
{
  std::vector<size_t> todo;
  kept = 0;
  const std::vector<segment_check> checks = check_segments(f);
  // A request to end ends the checks' programs too: what they said then
  // tells nothing, and nothing is removed for it.
  if (interrupt_get_signal())
    return todo;
  for (size_t k = 0; k < f.ranges.size(); ++k)
  {
    const frame_range &r = f.ranges[k];
    const segment_check &c = checks[k];
    if (c.complete)
    {
      kept += 1;
      say(segment_title(r) + " is complete from an earlier run");
      continue;
    }
    if (c.present)
    {
      say(segment_title(r) + " is incomplete (" + c.why + "): rendering it again");
      remove_segment(f, r);
    }
    todo.push_back(k);
  }
  return todo;
}

// [SECTION] Rendering through GNU parallel

std::vector<std::string> segment_command(const farm &f, const frame_range &r, const fs::path &session)
{
  farm_segment_job job;
  job.pelmora = f.pelmora;
  job.loudness = f.loudness;
  job.progress = f.progress;
  job.output = f.output;
  job.session = session;
  return farm_segment_command(job, r);
}

// This program, for the jobs.
std::string find_farm()
{
  const fs::path self = program_file();
  return self.empty() ? find_program(me) : self.string();
}

bool render_with_parallel(const farm &f, const std::string &parallel, const std::vector<size_t> &todo,
                          std::vector<double> &seconds)
{
  seconds.assign(f.ranges.size(), -1);
  const fs::path folder = farm_folder(f.output);
  const fs::path jobs_file = folder / "jobs.txt", joblog = folder / "jobs.log";
  if (!write_or_refuse(jobs_file, farm_job_lines(f.ranges, todo)))
    return false;
  std::error_code ec;
  fs::remove(joblog, ec);

  farm_parallel p;
  p.parallel = parallel;
  // One at a time unless asked, as the usage says: one recording already
  // keeps a GPU, or all processors, busy.
  p.jobs = f.jobs.empty() ? "1" : f.jobs;
  p.sshlogin = f.sshlogin;
  p.joblog = joblog;
  p.jobs_file = jobs_file;
  p.farm = find_farm();
  p.segments = int(f.ranges.size());
  p.pelmora = f.pelmora;
  p.progress = f.progress;
  p.loudness = f.loudness;
  p.session = folder / "session.toml";
  std::vector<std::string> argv = farm_parallel_command(p);
  if (!f.sshlogin.empty())
  {
    // Jobs on other machines start where this one works, so that the
    // session's relative paths name the same files there (a shared folder).
    const fs::path here = fs::current_path(ec);
    argv.insert(argv.begin() + 1, { "--workdir", here.string() });
  }
  for (const size_t k : todo)
  {
    std::string text;
    for (const std::string &a : segment_command(f, f.ranges[k], p.session))
      text += (text.empty() ? "" : " ") + a;
    say(segment_title(f.ranges[k]) + ": " + text);
  }
  const ending e = run(argv);
  if (!e.started)
    return refuse("GNU parallel could not be started");

  // How each job ended, in the order of the job lines.
  std::vector<farm_job> ended = farm_parse_joblog(read_text(joblog));
  std::sort(ended.begin(), ended.end(), [](const farm_job &a, const farm_job &b) { return a.seq < b.seq; });
  for (const farm_job &job : ended)
  {
    if (job.seq < 1 || job.seq > int(todo.size()))
      continue;
    const frame_range &r = f.ranges[todo[size_t(job.seq - 1)]];
    const std::string host = job.host == ":" ? "this machine" : job.host;
    ending je;
    je.started = true;
    je.status = job.exit_status;
    je.signal = job.signal;
    if (job.exit_status == 0 && job.signal == 0)
      seconds[todo[size_t(job.seq - 1)]] = job.runtime;
    if (job.exit_status == 0 && job.signal == 0)
      say(segment_title(r) + " rendered on " + host + " in " + farm_seconds_text(job.runtime));
    else
      tell(REPORT_ERROR, segment_title(r) + " " + describe(je) + " on " + host + " after " +
                           farm_seconds_text(job.runtime));
  }
  return true;
}

// One segment here: a cluster's task, or a job of a farm run. It is
// rendered from the session as it is now, and taken only when what the
// frames are made from did not change while it was drawn.
int render_one(const farm &f)
{
  const frame_range r = f.ranges[size_t(f.only_segment)];
  const segment_check c = check_segment(f, r);
  if (const int signal = interrupt_get_signal())
    return interrupt_exit_status(signal);
  if (c.complete)
  {
    say(segment_title(r) + " is complete from an earlier run");
    return 0;
  }
  if (c.present)
  {
    say(segment_title(r) + " is incomplete (" + c.why + "): rendering it again");
    remove_segment(f, r);
  }
  const std::string host = process_host_name();
  say(segment_title(r) + " runs on " + host);
  const ending e = run(segment_command(f, r, f.session_file), stall_seconds(), true);
  if (const int signal = interrupt_get_signal())
    return interrupt_exit_status(signal);
  if (e.status != 0)
    return refuse("segment " + segment_title(r) + " " + describe(e)),
           e.signal && !e.timed_out ? 128 + e.signal : e.status > 128 && e.status <= 128 + 64 ? e.status : 1;
  const std::string changed = inputs_changed(f);
  if (!changed.empty())
  {
    remove_segment(f, r);
    return refuse("segment " + segment_title(r) + " was removed: what its frames are made from changed while it "
                  "was rendered (changed: " + changed + ")"),
           1;
  }
  // Decoded here, on the machine that rendered it, while the others still
  // render: the join finds it noted and only probes it.
  const segment_check after = check_segment(f, r);
  if (!after.complete)
    return refuse("segment " + segment_title(r) + " is not whole: " + after.why), 1;
  say(segment_title(r) + " rendered on " + host);
  return 0;
}

// [SECTION] The soundtrack job

farm_soundtrack soundtrack_job(const farm &f, const fs::path &output)
{
  farm_soundtrack s;
  s.ffmpeg = f.ffmpeg;
  s.sound = f.soundtrack;
  s.audio_kbps = f.audio_kbps;
  s.codec = f.codec;
  s.frames = f.frames;
  s.fps = f.fps;
  s.output = output;
  return s;
}

fs::path soundtrack_stamp_file(const farm &f) { return farm_folder(f.output) / "soundtrack.stamp"; }

// What the soundtrack's stamp must read for its file to be taken: what it
// is made from, and the facts of the file as it was written.
std::string soundtrack_stamp(const farm &f)
{
  const fs::path file = farm_soundtrack_file(f.output);
  return farm_soundtrack_stamp(soundtrack_job(f, file)) + "file " + farm_file_note(file) + "\n";
}

// Whether the soundtrack's file is there, made from what it would be made
// from now; else why not, in why.
bool soundtrack_current(const farm &f, std::string &why)
{
  std::error_code ec;
  if (!fs::exists(farm_soundtrack_file(f.output), ec) || !fs::exists(soundtrack_stamp_file(f), ec))
  {
    why = "";
    return false;
  }
  why = farm_soundtrack_difference(read_text(soundtrack_stamp_file(f)), soundtrack_stamp(f));
  return why.empty();
}

// How the soundtrack job ended: "" when well, else why not.
struct soundtrack_result
{
  std::string failure;
  double seconds = 0;
};

// Encodes the soundtrack under a name of this run and moves it into place
// once the encoder has done its work well, then stamps it. Nothing it
// says goes out from here, so that it can run beside the segments.
soundtrack_result encode_soundtrack(const farm &f)
{
  soundtrack_result result;
  const auto start = std::chrono::steady_clock::now();
  const fs::path file = farm_soundtrack_file(f.output);
  fs::path temp = farm_folder(f.output) / (".soundtrack-" + std::to_string(process_self_id()) + f.output.extension().string());
  std::error_code ec;
  // A stamp that outlives its file is never taken: it is written only
  // for the file now in place.
  fs::remove(soundtrack_stamp_file(f), ec);
  const captured e = capture(farm_soundtrack_command(soundtrack_job(f, temp)), child_seconds(f.frames));
  if (interrupt_get_signal())
    result.failure = "it was interrupted";
  else if (const std::string failure =
             encoder_failure("encoding the soundtrack " + f.soundtrack.string() + " into " + file.string(), e);
           !failure.empty())
    result.failure = failure;
  else
  {
    fs::rename(temp, file, ec);
    std::string why;
    if (ec)
      result.failure = "cannot move " + temp.string() + " to " + file.string() + ": " + ec.message();
    else if (!write_text(soundtrack_stamp_file(f), soundtrack_stamp(f), why))
      result.failure = "cannot write " + soundtrack_stamp_file(f).string() + ": " + why;
  }
  fs::remove(temp, ec);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// The soundtrack job beside the segments: started when the file is not
// current, waited for by wait().
class soundtrack_beside
{
public:
  // Says what it does; false when nothing is to be done.
  bool start(const farm &f)
  {
    std::string why;
    if (!has_soundtrack(f))
      return false;
    const fs::path file = farm_soundtrack_file(f.output);
    if (soundtrack_current(f, why))
    {
      say("the soundtrack " + file.string() + " is from an earlier run");
      return false;
    }
    say("the soundtrack is encoded into " + file.string() + (why.empty() ? "" : " again (changed: " + why + ")"));
    try
    {
      worker = std::thread([this, &f] {
        // The requests to end go to the thread that waits on the programs
        // and hands them on.
        interrupt_hold_in_this_thread();
        result = encode_soundtrack(f);
      });
    }
    catch (const std::system_error &)
    {
      result = encode_soundtrack(f);
    }
    started = true;
    return true;
  }
  // Tells how it ended; true when it did well or did not run.
  bool wait(const farm &f)
  {
    if (worker.joinable())
      worker.join();
    if (!started)
      return true;
    started = false;
    if (!result.failure.empty())
      return interrupt_get_signal() || refuse(result.failure);
    say("the soundtrack was encoded into " + farm_soundtrack_file(f.output).string() + " in " +
        farm_seconds_text(result.seconds));
    return true;
  }
  ~soundtrack_beside()
  {
    if (worker.joinable())
      worker.join();
  }

private:
  std::thread worker;
  soundtrack_result result;
  bool started = false;
};

// The soundtrack made now when it is not current: the join's own, when no
// job made it before.
bool soundtrack_now(const farm &f)
{
  std::string why;
  if (!has_soundtrack(f) || soundtrack_current(f, why))
    return true;
  soundtrack_beside job;
  return !job.start(f) || job.wait(f);
}

// [SECTION] The join

// Every segment whole, else each one that is not named; the join waits.
bool check_all(const farm &f)
{
  bool ok = true;
  const std::vector<segment_check> checks = check_segments(f);
  for (size_t k = 0; k < f.ranges.size(); ++k)
  {
    if (checks[k].complete)
      continue;
    tell(REPORT_ERROR, "segment " + segment_title(f.ranges[k]) + ": " + checks[k].why);
    ok = false;
  }
  if (ok)
    return true;
  // Advice that works: a folder made from other inputs is refused by every
  // run, and a join renders nothing.
  const std::string changed = inputs_changed(f);
  if (!changed.empty())
    tell(REPORT_ERROR, "not joined: the segments were made from another version of the session (changed: " + changed +
                         "); remove " + farm_folder(f.output).string() + " to render afresh");
  else if (f.join_only)
    tell(REPORT_ERROR, "not joined: a join renders nothing; render what is missing first (the same command without "
                       "--join, or the jobs of the missing segments), then join");
  else
    tell(REPORT_ERROR, "not joined: run the same command again to render what is missing");
  return false;
}

// The join's own files, gone however it ends: its list, named after this
// run, and the movies it writes beside the output (file_replace), the
// joined one and a tagged copy, moved over the output only when whole.
struct join_files
{
  fs::path list;
  file_replacement *joined = nullptr, *tagged = nullptr;
  ~join_files()
  {
    std::error_code ec;
    fs::remove(list, ec);
    file_replacement_delete(joined);
    file_replacement_delete(tagged);
  }
};

// A movie written by another program under the temporary name of a
// replacement of output, whose own handle is closed for it; none, having
// said why, when it cannot be made.
file_replacement *movie_replacement(const fs::path &output)
{
  std::string error;
  file_replacement *r = file_replacement_new(output, error);
  if (r && !file_replacement_close(r, error))
  {
    file_replacement_delete(r);
    r = nullptr;
  }
  if (!r)
    refuse(error);
  return r;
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
  const std::string run = std::to_string(process_self_id());
  join_files temp;
  temp.list = folder / ("segments-" + run + ".ffconcat");
  if (!write_or_refuse(temp.list, farm_concat_list(files, counts, f.fps)))
    return false;
  if (!soundtrack_now(f) || interrupt_get_signal())
    return false;
  if (!(temp.joined = movie_replacement(f.output)))
    return false;
  farm_join j;
  j.ffmpeg = f.ffmpeg;
  j.list = temp.list;
  if (has_soundtrack(f))
    j.soundtrack = farm_soundtrack_file(f.output);
  j.output = file_replacement_get_temp(temp.joined);
  const captured e = capture(farm_join_command(j), child_seconds(f.frames));
  if (interrupt_get_signal())
    return false;
  const std::string failure = encoder_failure("joining the segments into " + f.output.string(), e);
  if (!failure.empty())
    return refuse(failure);
  // The segments were checked whole: the join's own count of the frames
  // it wrote, once it has ended, tells that none was lost, without reading
  // the movie back.
  const std::string frames = farm_joined_frames(e.out);
  if (frames != std::to_string(f.frames))
    return refuse("the movie joined for " + f.output.string() + " is not whole: the encoder wrote " +
                  (frames.empty() ? std::string("no count of its frames") : frames + " frames") + ", not " +
                  std::to_string(f.frames));
  // The stream copy keeps no 360 tags: the joined movie gets them as a
  // whole recording's movie does, a Matroska one in a copy of its own.
  file_replacement *movie = temp.joined;
  std::string error;
  if (f.spherical)
  {
    if (spherical_writes_copy(f.output) && !(movie = temp.tagged = movie_replacement(f.output)))
      return false;
    if (!spherical_tag(file_replacement_get_temp(temp.joined),
                       temp.tagged ? file_replacement_get_temp(temp.tagged) : fs::path(), f.ffmpeg,
                       child_seconds(f.frames), error))
      return refuse("the movie joined for " + f.output.string() + " could not be tagged as 360 video: " + error);
  }
  // Over what is there when the session overwrites, else only where
  // nothing is, so that nothing appearing meanwhile is replaced.
  return file_replacement_commit(movie, f.overwrite, error) || refuse(error);
}

// The segments' frames replace the sequence as one, as a recording's do:
// linked into the place where a recording's frames wait, then moved in
// together, so that a join that fails leaves the old sequence as it was
// and the segments as they were, and a longer sequence of before loses the
// frames past this one's end.
bool join_sequence(const farm &f)
{
  std::string error, removed;
  sequence_stage *stage = sequence_stage_new(f.output, 0, -1, f.overwrite, error);
  if (!stage)
    return refuse(error);
  std::error_code ec;
  for (const frame_range &r : f.ranges)
    for (int k = r.first; k <= r.last; ++k)
    {
      const fs::path from = ffmpeg_image_filename(farm_segment_output(f.output, r), k);
      fs::create_hard_link(from, sequence_stage_file(stage, k), ec);
      if (ec)
      {
        sequence_stage_delete(stage);
        return refuse("cannot move " + from.string() + " to " + frame_file(f, k).string() + ": " + ec.message());
      }
    }
  const bool committed = sequence_stage_commit(stage, f.frames, removed, error);
  sequence_stage_delete(stage);
  if (!committed)
    return refuse(error);
  if (!removed.empty())
    say(removed);
  for (const frame_range &r : f.ranges)
    for (int k = r.first; k <= r.last; ++k)
      fs::remove(ffmpeg_image_filename(farm_segment_output(f.output, r), k), ec);
  // The folder held only the frames and the farm's own notes.
  const fs::path folder = farm_folder(f.output);
  for (const char *name : { "farm.stamp", "jobs.txt", "jobs.log", "session.toml", "farm.lock" })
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
  "    %s --soundtrack session.toml\n"
  "    %s --join --segments K session.toml\n"
  "\n"
  "Options:\n"
  "    -j,--jobs JOBS\n"
  "        segments rendered at once on each machine (default 1: one\n"
  "        recording already keeps a GPU, or all processors, busy)\n"
  "    --segments K\n"
  "        split the video into K segments of equal estimated work (default:\n"
  "        one per job slot, two when a segment's start-up is small beside it)\n"
  "    --sshlogin LOGINS\n"
  "        render on these machines (GNU parallel's --sshlogin; ':' is this\n"
  "        one); each needs pelmora at the same path and the same folders\n"
  "    --pelmora PROGRAM\n"
  "        the pelmora each segment runs (default: the one beside this program)\n"
  "    --quiet\n"
  "        show only errors, here and in every segment\n"
  "    --verbose\n"
  "        show debugging messages too, here and in every segment\n"
  "    --progress PREFIX\n"
  "        each segment writes pelmora's --progress blocks to PREFIX, its name\n"
  "        and .progress (PREFIXframes-00000000-00000031.progress)\n"
  "    --segment I\n"
  "        render only segment I (0 to K-1) here, unless it is complete\n"
  "    --soundtrack\n"
  "        only encode the soundtrack for the join into the segment folder,\n"
  "        unless it is there already (a run encodes it beside the segments)\n"
  "    --join\n"
  "        only check the segments and join them into the output, encoding\n"
  "        the soundtrack first when no earlier run or --soundtrack did\n"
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
    option_in_run,
    option_progress,
    option_soundtrack,
    option_quiet,
    option_verbose,
  };
  static const option long_options[] = {
    { "help", no_argument, nullptr, 'h' },
    { "version", no_argument, nullptr, 'V' },
    { "jobs", required_argument, nullptr, 'j' },
    { "segments", required_argument, nullptr, option_segments },
    { "sshlogin", required_argument, nullptr, option_sshlogin },
    { "pelmora", required_argument, nullptr, option_pelmora },
    { "progress", required_argument, nullptr, option_progress },
    { "segment", required_argument, nullptr, option_segment },
    { "join", no_argument, nullptr, option_join },
    { "soundtrack", no_argument, nullptr, option_soundtrack },
    { "quiet", no_argument, nullptr, option_quiet },
    { "verbose", no_argument, nullptr, option_verbose },
    // A job of a farm run, which holds the folder's lock for it.
    { "in-run", no_argument, nullptr, option_in_run },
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
    case option_progress: f.progress = optarg; break;
    case option_segment:
      if (!parse_count(optarg, f.only_segment))
        return refuse(std::string("--segment ") + optarg + ": expected a segment number from 0"), 1;
      break;
    case option_join: f.join_only = true; break;
    case option_soundtrack: f.soundtrack_only = true; break;
    case option_in_run: f.in_run = true; break;
    case option_quiet:
      report_set_stderr_level(REPORT_ERROR);
      f.loudness = "--quiet";
      break;
    case option_verbose:
      report_set_stderr_level(REPORT_DEBUG);
      f.loudness = "--verbose";
      break;
    case 'h':
      std::printf(usage_text, argv[0], argv[0], argv[0], argv[0]);
      return 0;
    case 'V':
      std::printf("pelmora-farm version %s\n", PELMORA_VERSION_STRING);
      return 0;
    default:
    {
      char text[sizeof(usage_text) + 4 * 256];
      std::snprintf(text, sizeof(text), usage_text, argv[0], argv[0], argv[0], argv[0]);
      report_text(REPORT_FARM, REPORT_INFO, std::string("\n") + text);
      return 1;
    }
    }
  }
  if (argc - optind != 1)
    return refuse("expected one session file; see --help"), 1;
  f.session_file = fs::absolute(argv[optind]);
  if ((f.only_segment >= 0 || f.join_only) && f.segments == 0)
    return refuse("--segment and --join need --segments, the same on every call"), 1;
  if (int(f.only_segment >= 0) + int(f.join_only) + int(f.soundtrack_only) > 1)
    return refuse("--segment, --soundtrack and --join are separate steps; give one"), 1;
  if (f.only_segment >= 0 && f.only_segment >= f.segments)
    return refuse("--segment " + std::to_string(f.only_segment) + ": the segments are numbered 0 to " +
                  std::to_string(f.segments - 1)),
           1;
  return -1;
}

// One job slot per machine named, or one here.
int default_segments(const farm &f)
{
  return farm_default_segments(f.costs, f.layers, farm_job_slots(f.jobs, f.sshlogin));
}

int farm_main(int argc, char **argv)
{
  farm f;
  const int parsed = parse(argc, argv, f);
  if (parsed >= 0)
    return parsed;
  const auto start = std::chrono::steady_clock::now();
  const bool whole_run = f.only_segment < 0 && !f.join_only && !f.soundtrack_only;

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
  // Every segment would fail alike on a folder that is not there.
  if (!f.progress.empty())
  {
    const fs::path folder = fs::path(f.progress + "x").parent_path();
    const std::string missing = folder.empty() ? "" : settings_missing(folder, true);
    if (!missing.empty())
      return refuse("--progress " + f.progress + ": the segments' progress files cannot be made: " + missing), 1;
  }
  // The recordings need no sound device.
  process_environment_default("SDL_AUDIODRIVER", "dummy");
  if (!load(f))
    return 1;
  if ((f.ffprobe = find_ffprobe(f.ffmpeg)).empty())
    return refuse("ffprobe not found; install the Debian package ffmpeg"), 1;
  f.ranges = farm_split_by_cost(f.costs, f.segments > 0 ? f.segments : default_segments(f));
  if (f.only_segment >= int(f.ranges.size()))
  {
    // More segments than frames: the last ones are empty and done at once.
    say("segment " + std::to_string(f.only_segment) + ": the video has only " + std::to_string(f.frames) +
        " frames, so there is nothing to render");
    return 0;
  }
  if (!prepare(f))
    return 1;
  if (f.only_segment >= 0)
    return render_one(f);
  if (f.soundtrack_only)
  {
    if (!has_soundtrack(f))
    {
      say(std::string(f.sequence ? "an image sequence" : "a video without a soundtrack") +
          " has no soundtrack to encode");
      return 0;
    }
    soundtrack_beside job;
    const bool done = !job.start(f) || job.wait(f);
    if (const int signal = interrupt_get_signal())
      return interrupt_exit_status(signal);
    return done ? 0 : 1;
  }

  int kept = 0;
  int rendered = 0;
  std::vector<double> seconds;
  if (whole_run)
  {
    const std::vector<size_t> todo = segments_to_render(f, kept);
    rendered = int(todo.size());
    // The soundtrack is encoded beside the segments, so that the join only
    // copies.
    soundtrack_beside sound;
    if (!interrupt_get_signal())
      sound.start(f);
    const bool ran = todo.empty() || render_with_parallel(f, parallel, todo, seconds);
    if (!sound.wait(f) || !ran)
      return 1;
  }
  // A request to end reaches GNU parallel and every job, or the join; once
  // they have ended, a rerun goes on from what is there.
  const bool joined = !interrupt_get_signal() && join(f);
  if (const int signal = interrupt_get_signal())
  {
    tell(REPORT_WARNING, "interrupted: run the same command again to render what is missing and join");
    return interrupt_exit_status(signal);
  }
  if (!joined)
    return 1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string segments = std::to_string(f.ranges.size()) + " segments";
  if (whole_run)
    segments += " (" + std::to_string(rendered) + " rendered now, " + std::to_string(kept) + " from before)";
  say("joined " + std::to_string(f.frames) + " frames from " + segments + " into " + f.output.string() + " in " +
      farm_seconds_text(wall) + "; processor time on this machine " + farm_seconds_text(process_processor_seconds()) +
      farm_balance_text(farm_range_costs(f.costs, f.ranges), seconds));
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  // A write to a program that has gone must fail, not end this one.
  process_ignore_broken_pipe();
  // A request to end waits for the programs running, which have it too.
  interrupt_install();
  return farm_main(argc, argv);
}
