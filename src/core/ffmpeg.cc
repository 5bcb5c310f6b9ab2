// Encoder control: the settings of a recording, the encoder program it
// runs (probed once, or held until the user confirms it), and its passes,
// each written through one of two outputs (encoder_output.h): the FFmpeg
// pipe, or the image sequence of simple mode's .ppm, .png and .exr outputs.
//
// [SECTION] Constants
// [SECTION] The record
// [SECTION] The program's probe
// [SECTION] Command line and refusals
// [SECTION] Creation
// [SECTION] Settings
// [SECTION] Recording

#include "ffmpeg.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <system_error>

#include "encoder_log.h"
#include "encoder_output.h"
#include "interrupt.h"
#include "process.h"
#include "report.h"
#include "utility.h"

// [SECTION] Constants

namespace
{

#ifdef _WIN32
const char default_program[] = "ffmpeg.exe";
#else
const char default_program[] = "ffmpeg";
#endif

const char version_prefix[] = "ffmpeg version ";

// Defaults of the time limits, in seconds.
// The probe's limit is generous: on a machine busy with other work the
// first start of FFmpeg (its libraries read from disk) can take seconds.
const double default_probe_seconds = 30;
const double default_stall_seconds = 30;

std::string in_quotes(const std::filesystem::path &p) { return "'" + p.string() + "'"; }

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// [SECTION] The record

struct ffmpeg
{
  // Program
  std::filesystem::path ffexe;
  std::string version;
  std::string probe_problem; // why the last probe failed; empty after a success

  // Time limits, seconds
  double probe_seconds = default_probe_seconds; // for the answer to -version
  double stall_seconds = default_stall_seconds; // for an encoder that takes no frame data

  std::filesystem::path pending_ffexe; // named by a session, not yet confirmed

  // The largest width and height the drawing can have, 0 when unknown
  int size_limit = 0;

  // Simple mode
  ffmpeg_codec codec = ffmpeg_codec_h264;
  int bit_depth = 8;
  int video_crf = 20;
  double audio_bitrate = 384;
  bool overwrite = false;
  std::filesystem::path output;
  bool output_exists = false;

  // Advanced mode
  bool advanced = false;
  bool twopass = false;
  std::string pass_1;
  std::string pass_2;

  // Image sequences
  int frame = 0;          // number of the next sequence file
  int sequence_last = -1; // the last file of a recording of a range, -1 for the whole video
  bool segment = false;   // a segment of a video: no fast-start rewrite
  bool spherical = false; // a 360 video, tagged so once the encoder is done

  // Outputs: each one's record, the one whose pass runs (null between
  // passes) and the one of the last pass, which tells why it failed
  void *pipe = nullptr;
  void *sequence = nullptr;
  const encoder_output_info *running = nullptr;
  const encoder_output_info *last = nullptr;
  size_t read_bytes = 0;  // of a frame handed in by the readback
  std::string failure;    // why the last pass did not start, each line with its end

  encoder_log log;
};

namespace
{

void *data_of(const ffmpeg *enc, const encoder_output_info *output)
{
  return output == &ffmpeg_pipe_output ? enc->pipe : enc->sequence;
}

// An encoder program runs: the settings that shape its command line wait.
bool encoding(const ffmpeg *enc) { return enc->running == &ffmpeg_pipe_output; }

// [SECTION] The program's probe

// Which file a program name stands for, and its size and time: a name
// without a folder is looked up on the search path. "" when no such file
// is found, so that nothing is remembered of it.
std::string program_stamp(const std::filesystem::path &program)
{
  std::error_code ec;
  std::filesystem::path file = program;
  if (!program.has_parent_path())
  {
    file.clear();
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size() && file.empty();)
    {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::filesystem::path candidate =
        std::filesystem::path(end > start ? dirs.substr(start, end - start) : ".") / program;
      if (std::filesystem::is_regular_file(candidate, ec))
        file = candidate;
      start = end + 1;
    }
  }
  if (file.empty() || !std::filesystem::is_regular_file(file, ec))
    return "";
  const auto size = std::filesystem::file_size(file, ec);
  if (ec)
    return "";
  const auto time = std::filesystem::last_write_time(file, ec);
  if (ec)
    return "";
  return std::filesystem::absolute(file, ec).string() + "\n" + std::to_string(size) + "\n" +
         std::to_string(time.time_since_epoch().count());
}

// The answers of the programs probed so far in this process, by their
// stamp: each program is asked once, however many records ask for it. A
// program changed on disk has another stamp and is asked again; one that
// failed is asked again each time, since the user may have mended it.
struct probe_memo
{
  std::mutex lock;
  std::map<std::string, std::string> versions;
  // Probes started ahead (ffmpeg_probe_ahead) and not taken yet, by stamp.
  std::map<std::string, std::shared_future<bool>> ahead;
};

probe_memo &probes_answered()
{
  static probe_memo memo;
  return memo;
}

bool run_probe(const std::filesystem::path &program, double seconds, std::string &version, std::string &problem);

// Runs program -version and takes the first line of its answer, or the
// answer it gave before in this process; false, with the reason in
// problem, when it cannot be run, does not answer in time or is no FFmpeg.
bool probe(const std::filesystem::path &program, double seconds, std::string &version, std::string &problem)
{
  const std::string stamp = program_stamp(program);
  probe_memo &memo = probes_answered();
  if (!stamp.empty())
  {
    std::shared_future<bool> started;
    {
      std::lock_guard<std::mutex> hold(memo.lock);
      const auto ahead = memo.ahead.find(stamp);
      if (ahead != memo.ahead.end())
      {
        started = ahead->second;
        memo.ahead.erase(ahead);
      }
    }
    // A probe started ahead that failed is asked again below, for its
    // reason.
    if (started.valid())
      started.wait();
    std::lock_guard<std::mutex> hold(memo.lock);
    const auto known = memo.versions.find(stamp);
    if (known != memo.versions.end())
    {
      version = known->second;
      problem.clear();
      return true;
    }
  }
  if (!run_probe(program, seconds, version, problem))
    return false;
  if (!stamp.empty())
  {
    std::lock_guard<std::mutex> hold(memo.lock);
    memo.versions[stamp] = version;
  }
  return true;
}

} // namespace

void ffmpeg_probe_ahead(const std::filesystem::path &program, double seconds)
{
  const std::string stamp = program_stamp(program.empty() ? std::filesystem::path(default_program) : program);
  if (stamp.empty())
    return;
  probe_memo &memo = probes_answered();
  std::lock_guard<std::mutex> hold(memo.lock);
  if (memo.versions.count(stamp) || memo.ahead.count(stamp))
    return;
  try
  {
    const std::filesystem::path asked = program.empty() ? std::filesystem::path(default_program) : program;
    const double limit = seconds > 0 ? seconds : default_probe_seconds;
    memo.ahead[stamp] = std::async(std::launch::async, [asked, limit, stamp] {
      std::string version, problem;
      if (!run_probe(asked, limit, version, problem))
        return false;
      probe_memo &answers = probes_answered();
      std::lock_guard<std::mutex> answer(answers.lock);
      answers.versions[stamp] = version;
      return true;
    }).share();
  }
  catch (const std::system_error &)
  {
    // No thread to be had: the probe runs when it is needed.
  }
}

namespace
{

// The probe itself. A program that does not end in time is ended.
bool run_probe(const std::filesystem::path &program, double seconds, std::string &version, std::string &problem)
{
  std::string error;
  process *proc = process_open({ program.string(), "-version" }, error);
  if (!proc)
  {
    problem = in_quotes(program) + " could not be started: " + error;
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  // Nothing is sent: a program that waits for input sees end of file and
  // cannot hold the probe up.
  process_stdin_eof(proc);
  std::string text;
  char buffer[4096];
  bool answered = true, interrupted = false;
  while (text.size() < sizeof(buffer) && text.find('\n') == std::string::npos)
  {
    // Waited for in short steps, so that a request to end stops the wait.
    const double left = std::min(seconds - seconds_since(start), 0.1);
    const std::ptrdiff_t n =
      left > 0 ? process_stdout_within(proc, buffer, sizeof(buffer) - text.size(), left) : process_timed_out;
    interrupted = interrupt_get_signal() != 0;
    if (n == process_timed_out && left > 0 && !interrupted)
      continue;
    if (n == process_timed_out)
      answered = false;
    if (n <= 0)
      break;
    text.append(buffer, size_t(n));
  }
  // The rest of the answer is read and dropped while the program ends, so
  // that a long report cannot block it on a full pipe.
  bool ended = false;
  while (answered && !ended && seconds_since(start) < seconds)
  {
    ended = process_wait(proc, 0);
    if (!ended)
      process_stdout_within(proc, buffer, sizeof(buffer), 0.05);
  }
  if (!ended)
    process_kill(proc);
  process_close(proc);
  if (!answered && interrupted)
  {
    problem = in_quotes(program) + " was ended before it answered -version: the program was asked to end";
    return false;
  }
  if (!answered)
  {
    char limit[32];
    std::snprintf(limit, sizeof(limit), "%g", seconds);
    problem = in_quotes(program) + " did not answer -version within " + limit + " s and was ended";
    return false;
  }
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  if (!starts_with(text, version_prefix))
  {
    if (text.empty())
      problem = in_quotes(program) + " gave no answer to -version";
    else
      problem = in_quotes(program) + " is not FFmpeg: it answers -version with '" + text.substr(0, 80) + "'";
    return false;
  }
  version = text;
  problem.clear();
  return true;
}

} // namespace

// [SECTION] Command line and refusals

std::vector<std::string> ffmpeg_command_line(const ffmpeg *enc, const ffmpeg_video &video,
                                             const std::filesystem::path &soundtrack_file, int pass)
{
  if (!enc)
    return {};
  std::vector<std::string> argv = { enc->ffexe.string() };
  if (enc->advanced)
  {
    for (const std::string &a : ffmpeg_split_arguments(pass == 1 ? enc->pass_1 : enc->pass_2))
      argv.push_back(a);
    return argv;
  }
  const ffmpeg_movie movie = { enc->codec,  enc->bit_depth, enc->video_crf, enc->audio_bitrate,
                               video.width, video.height,   video.fps,      enc->segment };
  for (const std::string &a : ffmpeg_movie_arguments(movie, enc->output, enc->output, soundtrack_file))
    argv.push_back(a);
  return argv;
}

namespace
{

// The folder a path names, every link and ".." resolved as far as the path
// exists.
std::filesystem::path real_folder(const std::filesystem::path &folder)
{
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(folder.empty() ? "." : folder, ec);
  return ec ? folder.lexically_normal() : resolved;
}

} // namespace

std::string ffmpeg_output_in_input_problem(const std::filesystem::path &output, const std::filesystem::path &input)
{
  if (output.empty() || input.empty() || real_folder(output.parent_path()) != real_folder(input))
    return "";
  const std::filesystem::path shown = ffmpeg_is_image_sequence(output) ? ffmpeg_image_pattern(output) : output;
  return "the output '" + shown.string() + "' would be written into the input folder '" + input.string() +
         "', among the strips it is made from: choose another folder for it";
}

// [SECTION] Creation

ffmpeg *ffmpeg_new()
{
  ffmpeg *enc = new (std::nothrow) ffmpeg;
  if (!enc)
    return nullptr;
  enc->pipe = ffmpeg_pipe_output.create();
  enc->sequence = image_sequence_output.create();
  if (!enc->pipe || !enc->sequence)
  {
    ffmpeg_delete(enc);
    return nullptr;
  }
  std::string version;
  if (probe(default_program, enc->probe_seconds, version, enc->probe_problem))
  {
    enc->ffexe = default_program;
    enc->version = version;
  }
  return enc;
}

void ffmpeg_delete(ffmpeg *enc)
{
  if (!enc)
    return;
  ffmpeg_stop(enc);
  if (enc->pipe)
    ffmpeg_pipe_output.destroy(enc->pipe);
  if (enc->sequence)
    image_sequence_output.destroy(enc->sequence);
  delete enc;
}

// [SECTION] Settings

namespace
{

// The program in use, once its probe succeeds.
bool take_program(ffmpeg *enc, const std::filesystem::path &program)
{
  if (!enc || encoding(enc))
    return false;
  // The user's own choice settles any program a session held.
  enc->pending_ffexe.clear();
  std::string version;
  if (!probe(program, enc->probe_seconds, version, enc->probe_problem))
    return false;
  enc->ffexe = program;
  enc->version = version;
  return true;
}

} // namespace

bool ffmpeg_set_probe_timeout(ffmpeg *enc, double seconds)
{
  if (!enc || !(seconds > 0) || !std::isfinite(seconds))
    return false;
  enc->probe_seconds = seconds;
  return true;
}

bool ffmpeg_set_stall_timeout(ffmpeg *enc, double seconds)
{
  if (!enc || encoding(enc) || !(seconds > 0) || !std::isfinite(seconds))
    return false;
  enc->stall_seconds = seconds;
  return true;
}

bool ffmpeg_hold_ffmpeg(ffmpeg *enc, const std::filesystem::path &program)
{
  if (!enc)
    return false;
  if (program == enc->ffexe)
    enc->pending_ffexe.clear();
  else
    enc->pending_ffexe = program;
  return true;
}

std::filesystem::path ffmpeg_get_pending_ffmpeg(const ffmpeg *enc)
{
  return enc ? enc->pending_ffexe : std::filesystem::path();
}

bool ffmpeg_confirm_ffmpeg(ffmpeg *enc)
{
  if (!enc || enc->pending_ffexe.empty() || encoding(enc))
    return false;
  const std::filesystem::path program = enc->pending_ffexe;
  return take_program(enc, program);
}

void ffmpeg_decline_ffmpeg(ffmpeg *enc)
{
  if (enc)
    enc->pending_ffexe.clear();
}


bool ffmpeg_set_size_limit(ffmpeg *enc, int largest)
{
  if (!enc || largest < 0)
    return false;
  enc->size_limit = largest;
  return true;
}

int ffmpeg_get_size_limit(const ffmpeg *enc) { return enc ? enc->size_limit : 0; }

namespace
{

// The values of the part, each checked as configure takes it: refused
// (false, nothing changed) while an encoder runs where they shape its
// command line. The codec and the bit depth (8, 10 or 16) may come in any
// order: whether they fit each other and the output is for
// ffmpeg_ready_problem to say.

// The size's check, with the reason told: the value against the limit, and
// the frame it makes with the other side as it is.
bool size_taken(const ffmpeg *enc, const char *what, int value, int width, int height)
{
  if (value <= 0)
    return false;
  std::string reason;
  if (ffmpeg_size_allowed(value, 1, enc->size_limit, reason) && ffmpeg_size_allowed(width, height, 0, reason))
    return true;
  // A setting refused, not the encoder's own words: the program's prefix.
  report(REPORT_PROGRAM, REPORT_ERROR, "%s %d refused: %s", what, value, reason.c_str());
  return false;
}

bool take_codec(ffmpeg *enc, ffmpeg_codec codec)
{
  if (!enc || encoding(enc) || codec < 0 || codec >= ffmpeg_codec_count)
    return false;
  enc->codec = codec;
  return true;
}

bool take_bit_depth(ffmpeg *enc, int depth)
{
  if (!enc || ffmpeg_recording(enc))
    return false;
  if (depth != 8 && depth != 10 && depth != 16)
    return false;
  enc->bit_depth = depth;
  return true;
}

bool take_overwrite(ffmpeg *enc, bool overwrite)
{
  if (!enc || encoding(enc))
    return false;
  enc->overwrite = overwrite;
  return true;
}

bool take_video_crf(ffmpeg *enc, int crf)
{
  if (!enc || encoding(enc))
    return false;
  enc->video_crf = std::clamp(crf, 0, 51);
  return true;
}

bool take_audio_kbps(ffmpeg *enc, double kbps)
{
  // No encoder takes an infinite bitrate; it would fail only when recording.
  if (!enc || encoding(enc) || !std::isfinite(kbps))
    return false;
  enc->audio_bitrate = kbps;
  return true;
}

bool take_advanced(ffmpeg *enc, bool advanced)
{
  if (!enc)
    return false;
  enc->advanced = advanced;
  return true;
}

bool take_twopass(ffmpeg *enc, bool twopass)
{
  if (!enc)
    return false;
  enc->twopass = twopass;
  return true;
}

// The output, and whether it (for a sequence, the first file this
// recording would write) exists already.
bool take_output(ffmpeg *enc, const std::filesystem::path &output)
{
  if (!enc || encoding(enc))
    return false;
  enc->output = output;
  std::error_code ec;
  enc->output_exists = std::filesystem::exists(ffmpeg_is_image_sequence(output) ? ffmpeg_image_filename(output, 0) : output, ec);
  return true;
}

bool fps_taken(double fps)
{
  if (fps > 0 && fps <= ffmpeg_fps_limit)
    return true;
  // Rates above the limit are told why; no rate at all needs no words.
  if (fps > ffmpeg_fps_limit)
    report(REPORT_PROGRAM, REPORT_ERROR, "frame rate %g refused: it must be above 0 and at most %g", fps,
           ffmpeg_fps_limit);
  return false;
}

} // namespace


bool ffmpeg_set_segment(ffmpeg *enc, bool segment)
{
  if (!enc || ffmpeg_recording(enc))
    return false;
  enc->segment = segment;
  return true;
}

bool ffmpeg_set_spherical(ffmpeg *enc, bool spherical)
{
  if (!enc || ffmpeg_recording(enc))
    return false;
  enc->spherical = spherical;
  return true;
}

bool ffmpeg_set_sequence_frame(ffmpeg *enc, int frame, int last)
{
  if (!enc || ffmpeg_recording(enc) || frame < 0 || (last >= 0 && last < frame))
    return false;
  enc->frame = frame;
  enc->sequence_last = last < 0 ? -1 : last;
  // The first file this recording would write is the one that must not be
  // there already.
  if (ffmpeg_is_image_sequence(enc->output))
  {
    std::error_code ec;
    enc->output_exists = std::filesystem::exists(ffmpeg_image_filename(enc->output, frame), ec);
  }
  return true;
}

namespace
{

// Why a program named by a session cannot be used, in the words of what
// is wrong with it: where it is, the probe tells.
std::string program_problem(const ffmpeg *enc, const std::filesystem::path &program)
{
  const std::string text = program.string();
  std::string problem = settings_has_separator(text)     ? settings_missing(program, false)
                        : !settings_on_search_path(text) ? "no program " + settings_named(program) +
                                                             " on the search path"
                                                         : "";
  if (problem.empty())
    problem = enc->probe_problem;
  if (problem.empty())
    problem = settings_named(program) + " does not answer -version as FFmpeg does";
  return problem;
}

} // namespace

ffmpeg_video ffmpeg_video_of(const session_settings::output_part &part)
{
  return { part.width, part.height, part.fps };
}

std::vector<ffmpeg_refusal> ffmpeg_configure(ffmpeg *enc, const session_settings::output_part &part,
                                             bool hold_program, ffmpeg_video &video)
{
  std::vector<ffmpeg_refusal> refused;
  if (!enc)
    return refused;
  auto taken = [&refused](const char *key, bool accepted, const std::string &value)
  {
    if (!accepted)
      refused.push_back({ key, value, "", false });
  };
  auto number = [](double v) { return settings_number_text(v); };
  auto yes_no = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string program_refused;
  const std::filesystem::path in_use = enc->pending_ffexe.empty() ? enc->ffexe : enc->pending_ffexe;
  if (part.ffmpeg != in_use && !part.ffmpeg.empty())
  {
    if (hold_program)
      ffmpeg_hold_ffmpeg(enc, part.ffmpeg);
    else if (!take_program(enc, part.ffmpeg))
      program_refused = program_problem(enc, part.ffmpeg);
  }
  // The size and the rate shape the frames of a pass: they wait for it.
  const bool held = encoding(enc);
  if (part.width != video.width)
  {
    const bool ok = !held && size_taken(enc, "width", part.width, part.width, video.height);
    taken("width", ok, std::to_string(part.width));
    if (ok)
      video.width = part.width;
  }
  if (part.height != video.height)
  {
    const bool ok = !held && size_taken(enc, "height", part.height, video.width, part.height);
    taken("height", ok, std::to_string(part.height));
    if (ok)
      video.height = part.height;
  }
  if (!(part.fps == video.fps))
  {
    const bool ok = !held && fps_taken(part.fps);
    taken("fps", ok, number(part.fps));
    if (ok)
      video.fps = part.fps;
  }
  if (part.advanced != enc->advanced)
    take_advanced(enc, part.advanced);
  if (part.twopass != enc->twopass)
    taken("twopass", take_twopass(enc, part.twopass), yes_no(part.twopass));
  enc->pass_1 = part.pass1;
  enc->pass_2 = part.pass2;
  if (part.output != enc->output && !take_output(enc, part.output))
    refused.push_back({ "output", "", settings_named(part.output) + " was refused", false });
  if (part.overwrite != enc->overwrite)
    taken("overwrite", take_overwrite(enc, part.overwrite), yes_no(part.overwrite));
  if (part.codec != enc->codec)
    taken("codec", take_codec(enc, part.codec), ffmpeg_codec_name(part.codec));
  if (part.bit_depth != enc->bit_depth && !take_bit_depth(enc, part.bit_depth))
    refused.push_back(
      { "bit_depth", "", std::to_string(part.bit_depth) + " was refused: it must be 8, 10 or 16", false });
  if (part.video_crf != enc->video_crf)
    taken("video_crf", take_video_crf(enc, part.video_crf), std::to_string(part.video_crf));
  if (!(part.audio_kbps == enc->audio_bitrate))
    taken("audio_kbps", take_audio_kbps(enc, part.audio_kbps), number(part.audio_kbps));
  // An image sequence is written without an encoder program, so a program
  // that cannot be run here does not fail such a session.
  if (!program_refused.empty())
  {
    if (!ffmpeg_get_image_sequence(enc))
      refused.push_back({ "ffmpeg", "", program_refused, false });
    else
      refused.push_back({ "ffmpeg", "", program_refused + "; an image sequence needs no encoder", true });
  }
  return refused;
}

session_settings::output_part ffmpeg_get_part(const ffmpeg *enc)
{
  session_settings::output_part o;
  if (!enc)
    return o;
  o.ffmpeg = enc->pending_ffexe.empty() ? enc->ffexe : enc->pending_ffexe;
  o.advanced = enc->advanced;
  o.twopass = enc->twopass;
  o.pass1 = enc->pass_1;
  o.pass2 = enc->pass_2;
  o.output = enc->output;
  o.overwrite = enc->overwrite;
  o.codec = enc->codec;
  o.bit_depth = enc->bit_depth;
  o.video_crf = enc->video_crf;
  o.audio_kbps = enc->audio_bitrate;
  return o;
}

std::filesystem::path ffmpeg_get_ffmpeg(const ffmpeg *enc) { return enc ? enc->ffexe : std::filesystem::path(); }
std::string ffmpeg_get_version(const ffmpeg *enc) { return enc ? enc->version : std::string(); }
std::string ffmpeg_get_probe_problem(const ffmpeg *enc) { return enc ? enc->probe_problem : std::string(); }
double ffmpeg_get_probe_timeout(const ffmpeg *enc) { return enc ? enc->probe_seconds : 0; }
double ffmpeg_get_stall_timeout(const ffmpeg *enc) { return enc ? enc->stall_seconds : 0; }
ffmpeg_format ffmpeg_get_format(const ffmpeg *enc)
{
  if (!enc || enc->advanced)
    return ffmpeg_format_srgb8;
  return ffmpeg_output_format(enc->bit_depth, enc->output);
}
ffmpeg_codec ffmpeg_get_codec(const ffmpeg *enc) { return enc ? enc->codec : ffmpeg_codec_h264; }
int ffmpeg_get_bit_depth(const ffmpeg *enc) { return enc ? enc->bit_depth : 8; }
bool ffmpeg_get_overwrite(const ffmpeg *enc) { return enc && enc->overwrite; }
std::filesystem::path ffmpeg_get_output(const ffmpeg *enc) { return enc ? enc->output : std::filesystem::path(); }
bool ffmpeg_get_output_exists(const ffmpeg *enc) { return enc && enc->output_exists; }
int ffmpeg_get_video_crf(const ffmpeg *enc) { return enc ? enc->video_crf : 0; }
double ffmpeg_get_audio_kbps(const ffmpeg *enc) { return enc ? enc->audio_bitrate : 0; }
bool ffmpeg_get_advanced(const ffmpeg *enc) { return enc && enc->advanced; }
bool ffmpeg_get_twopass(const ffmpeg *enc) { return enc && enc->twopass; }
bool ffmpeg_get_image_sequence(const ffmpeg *enc) { return enc && !enc->advanced && ffmpeg_is_image_sequence(enc->output); }
std::string ffmpeg_get_pass_1(const ffmpeg *enc) { return enc ? enc->pass_1 : std::string(); }
std::string ffmpeg_get_pass_2(const ffmpeg *enc) { return enc ? enc->pass_2 : std::string(); }
int ffmpeg_get_sequence_frame(const ffmpeg *enc) { return enc ? enc->frame : 0; }

// [SECTION] Recording

std::string ffmpeg_ready_problem(const ffmpeg *enc, const ffmpeg_video &video)
{
  if (!enc)
    return "no encoder";
  if (encoding(enc))
    return "an encoder is running";
  if (video.width <= 0 || video.height <= 0 || !(video.fps > 0))
    return "the frame size or rate is not valid";
  // A program named by a session waits for the user's word; an image
  // sequence runs no program.
  if (!enc->pending_ffexe.empty() && (enc->advanced || !ffmpeg_is_image_sequence(enc->output)))
    return "the encoder program " + in_quotes(enc->pending_ffexe) +
           " named by the session waits to be confirmed in the Output window";
  if (enc->advanced)
    return "";
  const std::string output = enc->output.string();
  const bool sequence = ffmpeg_is_image_sequence(enc->output);
  if (!starts_with(enc->version, version_prefix) && !sequence)
    return "no FFmpeg program to record with" + (enc->probe_problem.empty() ? "" : ": " + enc->probe_problem);
  if (output.empty())
    return "no output file is chosen";
  const std::string unfit = ffmpeg_output_problem(enc->codec, enc->bit_depth, enc->output);
  if (!unfit.empty())
    return unfit;
  const std::string size = ffmpeg_size_problem(enc->codec, enc->video_crf, video.width, video.height, enc->output);
  if (!size.empty())
    return size;
  if (!enc->overwrite && enc->output_exists)
    return "the output " + (sequence ? ffmpeg_image_filename(enc->output, 0).string() : output) +
           " exists and overwrite is off";
  return "";
}

bool ffmpeg_ready(const ffmpeg *enc, const ffmpeg_video &video)
{
  return enc && ffmpeg_ready_problem(enc, video).empty();
}

bool ffmpeg_recording(const ffmpeg *enc) { return enc && enc->running; }

int ffmpeg_record(ffmpeg *enc, const ffmpeg_video &video, const std::filesystem::path &soundtrack_file, int pass)
{
  // One pass at a time: a second start would orphan the running encoder.
  if (!enc || ffmpeg_recording(enc))
    return 1;
  enc->failure.clear();
  enc->last = nullptr;
  auto refuse = [enc](const std::string &reason)
  {
    enc->failure = reason + "\n";
    return 1;
  };
  // The pass strings name their own output in advanced mode, so only simple
  // mode writes an image sequence.
  const bool sequence = ffmpeg_get_image_sequence(enc);
  // The size and rate come from the caller: a frame that cannot be
  // counted is refused before any buffer is sized from it.
  std::string size_reason;
  if (video.width <= 0 || video.height <= 0 || !(video.fps > 0))
    return refuse("the frame size or rate is not valid");
  if (!ffmpeg_size_allowed(video.width, video.height, 0, size_reason))
    return refuse(size_reason);
  const std::string problem = ffmpeg_ready_problem(enc, video);
  if (!problem.empty() && !sequence)
    return refuse(problem);
  const std::string unfit = ffmpeg_output_problem(enc->codec, enc->bit_depth, enc->output);
  if (sequence && !unfit.empty())
    return refuse(unfit);
  encoder_pass p;
  p.output = enc->output;
  p.overwrite = enc->overwrite;
  p.format = ffmpeg_get_format(enc);
  p.width = video.width;
  p.height = video.height;
  p.program = enc->ffexe;
  p.advanced = enc->advanced;
  p.arguments = pass == 1 ? enc->pass_1 : enc->pass_2;
  p.movie = { enc->codec,  enc->bit_depth, enc->video_crf, enc->audio_bitrate,
              video.width, video.height,   video.fps,      enc->segment };
  p.soundtrack = soundtrack_file;
  p.pass = pass;
  p.stall_seconds = enc->stall_seconds;
  p.probe_seconds = enc->probe_seconds;
  p.spherical = enc->spherical && !enc->advanced;
  p.frame = &enc->frame;
  p.last = enc->sequence_last;
  enc->read_bytes = ffmpeg_format_frame_bytes(p.format, p.width, p.height);
  const encoder_output_info *output = sequence ? &image_sequence_output : &ffmpeg_pipe_output;
  enc->last = output;
  if (output->start(data_of(enc, output), p, enc->log) != 0)
    return 1;
  enc->running = output;
  return 0;
}

namespace
{

// The end of a pass, kept or abandoned; a recording that follows goes on
// from the next number of a sequence, to the end.
int end_pass(ffmpeg *enc, bool keep)
{
  const encoder_output_info *output = enc->running;
  enc->running = nullptr;
  if (!output)
    return 0;
  void *data = data_of(enc, output);
  const int status = keep ? output->finish(data) : output->abandon(data);
  enc->sequence_last = -1;
  return status;
}

} // namespace

int ffmpeg_write_rgba(ffmpeg *enc, const void *data, size_t bytes)
{
  if (!enc || !enc->running || bytes != enc->read_bytes)
    return 1;
  return enc->running->write(data_of(enc, enc->running), data, bytes);
}

int ffmpeg_flush(ffmpeg *enc)
{
  if (!enc)
    return 1;
  return enc->running ? enc->running->flush(data_of(enc, enc->running)) : 0;
}

int ffmpeg_stop(ffmpeg *enc) { return enc ? end_pass(enc, true) : 1; }

int ffmpeg_abandon(ffmpeg *enc) { return enc ? end_pass(enc, false) : 0; }

std::string ffmpeg_get_failure(const ffmpeg *enc)
{
  if (!enc)
    return std::string();
  if (!enc->failure.empty() || !enc->last)
    return enc->failure;
  return enc->last->failure(data_of(enc, enc->last));
}

std::string ffmpeg_get_log(ffmpeg *enc)
{
  if (!enc)
    return {};
  std::lock_guard<std::mutex> lock(enc->log.lock);
  return enc->log.lines + enc->log.unfinished[0] + enc->log.unfinished[1];
}

ffmpeg_log_parts ffmpeg_get_log_parts(ffmpeg *enc)
{
  ffmpeg_log_parts parts;
  if (!enc)
    return parts;
  std::lock_guard<std::mutex> lock(enc->log.lock);
  parts.lines = enc->log.lines;
  parts.unfinished[0] = enc->log.unfinished[0];
  parts.unfinished[1] = enc->log.unfinished[1];
  return parts;
}

bool ffmpeg_take_log_scroll(ffmpeg *enc)
{
  if (!enc)
    return false;
  std::lock_guard<std::mutex> lock(enc->log.lock);
  const bool scroll = enc->log.scroll;
  enc->log.scroll = false;
  return scroll;
}
