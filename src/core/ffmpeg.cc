// Encoder control: the FFmpeg child process with its log readers and frame
// writer, or a numbered image sequence (PPM, PNG, OpenEXR) written here.
//
// [SECTION] Constants and the level table
// [SECTION] The record
// [SECTION] Threads: log readers, frame writer; probe; image files
// [SECTION] Pieces: level, arguments, header, file names, log bytes
// [SECTION] Creation
// [SECTION] Settings
// [SECTION] Recording

#include "ffmpeg.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "file_replace.h"
#include "interrupt.h"
#include "image_file.h"
#include "process.h"
#include "report.h"
#include "resource.h"
#include "sequence_stage.h"
#include "spherical.h"
#include "utility.h"

// [SECTION] Constants and the level table

namespace
{

#ifdef _WIN32
const char default_program[] = "ffmpeg.exe";
#else
const char default_program[] = "ffmpeg";
#endif

const char version_prefix[] = "ffmpeg version ";

// The log keeps at most this much text; the oldest lines go first, so an
// hours-long recording of a chatty encoder does not grow without bound.
const size_t log_limit = 1 << 20;
// A longer line is cut there: an encoder that never ends a line cannot
// grow the unfinished one without bound either.
const size_t line_limit = 4096;
const char line_cut[] = " [line cut]";
// The readers take the encoder's streams in blocks of this size.
const size_t read_block = 65536;
// How many of the log's last lines tell why a pass failed.
const int failure_lines = 20;

// Defaults of the time limits, in seconds.
// The probe's limit is generous: on a machine busy with other work the
// first start of FFmpeg (its libraries read from disk) can take seconds.
const double default_probe_seconds = 30;
const double default_stall_seconds = 30;
// How often a reader looks whether it is to end, and how long it drains
// what is left once the encoder has ended (its own children may keep the
// streams open for ever).
const double reader_poll_seconds = 0.1;
const double reader_drain_seconds = 1;

// Lines of an encoder's log that say its output was not written whole: an
// encoder may still exit with status 0 after them.
const char *const write_error_marks[] = {
  "No space left on device", "Disk quota exceeded",  "File too large",
  "Error writing trailer",   "Error closing file",   "av_interleaved_write_frame():",
  "Error muxing a packet",
};

// Frames waiting for the encoder or being written to it. A few let drawing
// go on while the encoder is busy and is not reading its input; the count
// shrinks for huge frames so that the queue stays within a memory budget.
const size_t frames_in_flight = 3;
const size_t frames_budget = size_t(512) << 20;


std::string in_quotes(const std::filesystem::path &p) { return "'" + p.string() + "'"; }

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// [SECTION] The record

// A frame on its way to the encoder: room for a frame as the readback
// hands it over, holding it as sent (RGB) or as read (with any alpha).
struct queued_frame
{
  std::vector<char> pixels;
  bool rgba = false;
};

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

  // Frame settings
  int width = 640;
  int height = 360;
  double fps = 25;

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

  // Recording state
  ffmpeg_format frame_format = ffmpeg_format_srgb8; // of the frames of the running recording
  std::string header;     // before each frame: a PPM header for 8-bit RGB, none for raw frames
  size_t frame_bytes = 0; // of a frame sent: RGB, the alpha dropped
  size_t read_bytes = 0;  // of a frame handed in by the readback
  bool recording = false; // a PPM image sequence is being written
  int frame = 0;          // number of the next sequence file
  int sequence_last = -1; // the last file of a recording of a range, -1 for the whole video
  // The frames of a sequence wait there until the recording ends well.
  sequence_stage *stage = nullptr;
  bool segment = false;   // a segment of a video: no fast-start rewrite
  bool spherical = false; // a 360 video, tagged so once the encoder is done
  process *proc = nullptr;
  // In simple mode the encoder writes a temporary file beside the output,
  // which replaces the output only when the encoder has done its work well.
  file_replacement *movie = nullptr;
  std::string failure; // why the last pass failed: lines, each with its end

  // Encoder log, guarded by err_mutex
  std::mutex err_mutex;
  bool err_scroll = false;
  std::string err;
  std::string err_lastline[2];
  std::string write_error_line; // the first line that told of a failed write

  // Readers of the encoder's standard output (0) and standard error (1),
  // told to end once the encoder has ended
  std::thread err_reader[2];
  std::atomic<bool> readers_stop{ false };

  // Frame writer: feeds the encoder's input beside the main thread, so that
  // a blocked pipe stalls drawing only once every frame buffer is full.
  // frames_mutex guards the queues and flags.
  std::thread writer;
  std::mutex frames_mutex;
  std::condition_variable frames_cv;
  std::vector<queued_frame> frames_free;
  std::deque<queued_frame> frames_ready;
  size_t frames_total = 0;
  bool frames_end = false;
  bool write_failed = false;
  bool stalled = false; // the encoder took nothing for stall_seconds

  // An image of the sequence from the readback's pixels, before it is written
  std::vector<char> image_rgb;
  std::string image_file;
};

// [SECTION] Threads: log readers, frame writer; probe; image files

namespace
{

// Packs `count` RGBA pixels into RGB in place, four pixels at a time:
// each block is taken whole before its RGB is written over it, and the RGB
// never reaches a block not taken yet.
void rgba_to_rgb8(char *pixels, size_t count)
{
  size_t p = 0;
  for (; p + 4 <= count; p += 4)
  {
    char block[16];
    std::memcpy(block, pixels + 4 * p, 16);
    char *out = pixels + 3 * p;
    for (int k = 0; k < 4; ++k)
      std::memcpy(out + 3 * k, block + 4 * k, 3);
  }
  for (; p < count; ++p)
    std::memmove(pixels + 3 * p, pixels + 4 * p, 3);
}

// The same for 16-bit channels: each pixel is taken whole before its RGB
// is written, which reaches no pixel after it.
void rgba_to_rgb16(char *pixels, size_t count)
{
  for (size_t p = 0; p < count; ++p)
  {
    char pixel[8];
    std::memcpy(pixel, pixels + 8 * p, 8);
    std::memcpy(pixels + 6 * p, pixel, 6);
  }
}

// Packs a frame of `count` pixels as read into the encoder's layout: RGB
// without the alpha; packed 10-bit pixels stay as they are.
void pack_frame(ffmpeg_format format, char *pixels, size_t count)
{
  if (format == ffmpeg_format_srgb8)
    rgba_to_rgb8(pixels, count);
  else if (format == ffmpeg_format_rgb16)
    rgba_to_rgb16(pixels, count);
}

// Appends complete lines, dropping the oldest ones past the limit. Called
// with the mutex held.
void log_append(ffmpeg *enc, const std::string &text)
{
  enc->err += text;
  if (enc->err.size() > log_limit)
  {
    size_t cut = enc->err.size() - log_limit / 2;
    const size_t line_end = enc->err.find('\n', cut);
    cut = line_end == std::string::npos ? cut : line_end + 1;
    enc->err.erase(0, cut);
  }
}

void log_clear(ffmpeg *enc)
{
  std::lock_guard<std::mutex> lock(enc->err_mutex);
  enc->err.clear();
  enc->err_lastline[0].clear();
  enc->err_lastline[1].clear();
  enc->write_error_line.clear();
  enc->err_scroll = true;
}

// A line of the log for the user, with its end, under the mutex.
void log_line(ffmpeg *enc, const std::string &line)
{
  std::lock_guard<std::mutex> lock(enc->err_mutex);
  log_append(enc, line + "\n");
  enc->err_scroll = true;
}

// The last lines of the log, the unfinished ones included, each with its
// end: what a failure report shows of the encoder.
std::string log_tail(ffmpeg *enc, int lines)
{
  std::lock_guard<std::mutex> lock(enc->err_mutex);
  std::string text = enc->err;
  for (const std::string &line : enc->err_lastline)
    if (!line.empty())
      text += line + "\n";
  // Every line ends with a line feed: step back over one line at a time.
  size_t start = text.size();
  for (int k = 0; k < lines && start > 0; ++k)
  {
    const size_t previous_end = start >= 2 ? text.rfind('\n', start - 2) : std::string::npos;
    start = previous_end == std::string::npos ? 0 : previous_end + 1;
  }
  return text.substr(start);
}

void ffmpeg_reader(ffmpeg *enc, int which)
{
  bool carriage_return = false;
  std::string completed;
  std::vector<char> block(read_block);
  bool draining = false;
  std::chrono::steady_clock::time_point drain_start;
  for (;;)
  {
    // Looked at before the read: once the encoder has ended, what it wrote
    // is in the pipe and a read that waits for nothing still finds it.
    if (!draining && enc->readers_stop.load())
    {
      draining = true;
      drain_start = std::chrono::steady_clock::now();
    }
    if (draining && seconds_since(drain_start) > reader_drain_seconds)
      return;
    const double wait = draining ? 0 : reader_poll_seconds;
    const std::ptrdiff_t n = which == 0 ? process_stdout_within(enc->proc, block.data(), block.size(), wait)
                                        : process_stderr_within(enc->proc, block.data(), block.size(), wait);
    if (n == process_timed_out)
    {
      if (draining)
        return;
      continue;
    }
    if (n <= 0)
      return;
    std::lock_guard<std::mutex> lock(enc->err_mutex);
    completed.clear();
    if (ffmpeg_log_bytes(completed, enc->err_lastline[which], carriage_return, block.data(), size_t(n)))
    {
      if (enc->write_error_line.empty())
        enc->write_error_line = ffmpeg_log_write_error(completed);
      log_append(enc, completed);
      enc->err_scroll = true;
    }
  }
}

void ffmpeg_writer(ffmpeg *enc)
{
  std::unique_lock<std::mutex> lock(enc->frames_mutex);
  const double stall_seconds = enc->stall_seconds;
  for (;;)
  {
    enc->frames_cv.wait(lock, [enc] { return !enc->frames_ready.empty() || enc->frames_end; });
    if (enc->frames_ready.empty())
      return;
    queued_frame frame = std::move(enc->frames_ready.front());
    enc->frames_ready.pop_front();
    const bool failed = enc->write_failed;
    lock.unlock();
    // The alpha is dropped here, beside the drawing, rather than by the GL
    // on the drawing's thread.
    if (frame.rgba)
      pack_frame(enc->frame_format, frame.pixels.data(), size_t(enc->width) * size_t(enc->height));
    // After a failure the rest is dropped: the encoder's input is broken.
    // An encoder that takes no byte for the whole limit has stopped reading
    // and is ended by ffmpeg_stop.
    bool stalled = false;
    auto send = [&](const char *data, size_t bytes)
    {
      const std::ptrdiff_t n = process_stdin_within(enc->proc, data, bytes, stall_seconds);
      stalled = stalled || (n >= 0 && n < std::ptrdiff_t(bytes));
      return n == std::ptrdiff_t(bytes);
    };
    const bool ok = !failed && send(enc->header.data(), enc->header.size()) && send(frame.pixels.data(), enc->frame_bytes);
    lock.lock();
    enc->write_failed = !ok;
    enc->stalled = enc->stalled || stalled;
    enc->frames_free.push_back(std::move(frame));
    enc->frames_cv.notify_all();
  }
}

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

bool encoding(const ffmpeg *enc) { return enc->proc != nullptr; }

// The ffprobe beside the encoder program when it names a folder and one is
// there, else the one on the search path.
std::filesystem::path ffprobe_program(const std::filesystem::path &ffexe)
{
#ifdef _WIN32
  const char name[] = "ffprobe.exe";
#else
  const char name[] = "ffprobe";
#endif
  std::error_code ec;
  if (ffexe.has_parent_path() && std::filesystem::is_regular_file(ffexe.parent_path() / name, ec))
    return ffexe.parent_path() / name;
  return name;
}

// Runs ffprobe on the movie within seconds; false with the reason when it
// cannot open the movie or finds no stream in it. True when there is no
// ffprobe to ask, with found false.
bool probe_movie(const std::filesystem::path &ffprobe, const std::filesystem::path &movie, double seconds,
                 std::string &reason, bool &found)
{
  found = true;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(movie, ec);
  std::string out, err, error;
  bool timed_out = false;
  const int status = process_run({ ffprobe.string(), "-v", "error", "-show_entries", "format=nb_streams", "-of",
                                   "default=nw=1:nk=1", "file:" + (ec ? movie : full).string() },
                                 "", seconds, out, err, timed_out, error, 65536);
  if (status == -2)
  {
    found = false;
    return true;
  }
  if (timed_out)
  {
    char text[80];
    std::snprintf(text, sizeof(text), "ffprobe did not end within %g s", seconds);
    reason = text;
    return false;
  }
  if (status != 0 || std::atoi(out.c_str()) < 1)
  {
    const std::string first = err.substr(0, err.find('\n'));
    reason = first.empty() ? std::string("ffprobe finds no stream in it") : "ffprobe cannot open it: " + first;
    return false;
  }
  return true;
}

// Why the movie the encoder left must not take the output's place: it is
// missing, empty or unreadable. Empty when it may.
std::string movie_problem(const ffmpeg *enc, const std::filesystem::path &movie)
{
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(movie, ec);
  if (ec || bytes == 0)
    return "ERROR: the encoder ended well but wrote nothing: " + movie.string() + " is " +
           (ec ? "missing" : "empty") + ", so the output was left as it was";
  // A segment is opened by the join, which checks every segment before it
  // copies them; opening it here too would only lengthen each segment.
  if (enc->segment)
    return "";
  std::string reason;
  bool found = true;
  if (!probe_movie(ffprobe_program(enc->ffexe), movie, enc->probe_seconds, reason, found))
    return "ERROR: the encoder's movie " + movie.string() + " cannot be read (" + reason +
           "), so the output was left as it was";
  // Said whatever the verbosity: the one check of a movie read back was
  // not made.
  if (!found)
  {
    const std::string where = enc->ffexe.has_parent_path()
                                ? "beside " + enc->ffexe.string() + " or on the search path"
                                : std::string("on the search path");
    report(REPORT_ENCODER, REPORT_WARNING, "no ffprobe was found %s to read the new movie back, so it replaces %s unchecked",
           where.c_str(), enc->output.string().c_str());
  }
  return "";
}

// The time a program that tags or copies the movie may take: the probe's
// (at least its default), and a second for every 20 MB it reads, however
// slow the disk.
double tag_seconds(const ffmpeg *enc, const std::filesystem::path &movie)
{
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(movie, ec);
  return std::max(enc->probe_seconds, default_probe_seconds) + (ec ? 0.0 : double(bytes) / 20e6);
}

// Tags the finished movie as 360 video; a Matroska movie's tagged copy
// becomes the movie. Why it could not be, as a failure of the pass; ""
// when it was.
std::string tag_spherical(ffmpeg *enc)
{
  const std::filesystem::path movie = file_replacement_get_temp(enc->movie);
  std::string error;
  file_replacement *copy = nullptr;
  if (spherical_writes_copy(movie))
  {
    copy = file_replacement_new(enc->output, error);
    if (copy && !file_replacement_close(copy, error))
    {
      file_replacement_delete(copy);
      copy = nullptr;
    }
  }
  if ((spherical_writes_copy(movie) && !copy) ||
      !spherical_tag(movie, copy ? file_replacement_get_temp(copy) : std::filesystem::path(), enc->ffexe,
                     tag_seconds(enc, movie), error))
  {
    file_replacement_delete(copy);
    return "ERROR: the movie could not be tagged as 360 video, so the output was left as it was: " + error;
  }
  if (copy)
  {
    file_replacement_delete(enc->movie);
    enc->movie = copy;
  }
  return "";
}

// Writes the next file of the sequence: head, then bytes of data. It waits
// beside the sequence, under the name it will have, for the end of the
// recording.
int write_image(ffmpeg *enc, const char *head, size_t head_bytes, const void *data, size_t bytes)
{
  const std::filesystem::path file = sequence_stage_file(enc->stage, enc->frame);
  const std::string name = ffmpeg_image_filename(enc->output, enc->frame).string();
  enc->frame += 1;
  {
    std::lock_guard<std::mutex> lock(enc->err_mutex);
    enc->err_lastline[0] = "FRAME: " + name + " ...";
  }
  auto fail = [&](const char *what, const std::string &reason)
  {
    std::lock_guard<std::mutex> lock(enc->err_mutex);
    log_append(enc, enc->err_lastline[0] + "\n" + what + name + "\n" + (reason.empty() ? "" : reason + "\n"));
    enc->err_lastline[0].clear();
    enc->err_scroll = true;
    enc->failure = (reason.empty() ? "the output " + name + " exists and overwrite is off" : reason) + "\n";
    return 1;
  };
  // Written whole beside its name and then moved there: a full disk leaves
  // no truncated image that would pass for a frame.
  std::string error;
  file_replacement *image = file_replacement_new(file, error);
  if (!image)
    return fail("ERROR: open failed: ", error);
  const bool written =
    file_replacement_write(image, head, head_bytes, error) && file_replacement_write(image, data, bytes, error);
  const bool committed = written && file_replacement_commit(image, true, error);
  file_replacement_delete(image);
  if (!committed)
    return fail("ERROR: write failed: ", error);
  std::lock_guard<std::mutex> lock(enc->err_mutex);
  enc->err_lastline[0] += " OK";
  return 0;
}

} // namespace

// [SECTION] Pieces: level, arguments, header, file names, log bytes

std::vector<std::string> ffmpeg_command_line(const ffmpeg *enc, const std::filesystem::path &soundtrack_file,
                                             int pass)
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
                               enc->width,  enc->height,    enc->fps,       enc->segment };
  const std::filesystem::path written = enc->movie ? file_replacement_get_temp(enc->movie) : enc->output;
  for (const std::string &a : ffmpeg_movie_arguments(movie, enc->output, written, soundtrack_file))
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

bool ffmpeg_log_bytes(std::string &log, std::string &line, bool &carriage_return, const char *data, size_t bytes)
{
  bool line_ended = false;
  size_t k = 0;
  while (k < bytes)
  {
    const char byte = data[k];
    if (byte == '\r')
    {
      carriage_return = true;
      k += 1;
      continue;
    }
    if (byte == '\n')
    {
      line += '\n';
      log += line;
      line.clear();
      carriage_return = false;
      line_ended = true;
      k += 1;
      continue;
    }
    if (carriage_return)
      line.clear();
    carriage_return = false;
    // The run of ordinary bytes up to the next line end, at most up to the
    // line's limit; the first byte past it cuts the line.
    size_t end = k;
    while (end < bytes && data[end] != '\r' && data[end] != '\n')
      end += 1;
    if (line.size() < line_limit)
    {
      const size_t taken = std::min(end - k, line_limit - line.size());
      line.append(data + k, taken);
      if (taken < end - k)
        line += line_cut;
    }
    else if (line.size() == line_limit)
      line += line_cut;
    k = end;
  }
  return line_ended;
}

bool ffmpeg_log_byte(std::string &log, std::string &line, bool &carriage_return, char byte)
{
  return ffmpeg_log_bytes(log, line, carriage_return, &byte, 1);
}

std::string ffmpeg_log_write_error(const std::string &lines)
{
  size_t start = 0;
  while (start < lines.size())
  {
    size_t end = lines.find('\n', start);
    end = end == std::string::npos ? lines.size() : end;
    const std::string line = lines.substr(start, end - start);
    for (const char *mark : write_error_marks)
      if (line.find(mark) != std::string::npos)
        return line;
    start = end + 1;
  }
  return "";
}

// [SECTION] Creation

ffmpeg *ffmpeg_new()
{
  ffmpeg *enc = new (std::nothrow) ffmpeg;
  if (!enc)
    return nullptr;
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
  delete enc;
}

// [SECTION] Settings

bool ffmpeg_set_ffmpeg(ffmpeg *enc, const std::filesystem::path &program)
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
  return ffmpeg_set_ffmpeg(enc, program);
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

bool ffmpeg_set_codec(ffmpeg *enc, ffmpeg_codec codec)
{
  if (!enc || encoding(enc) || codec < 0 || codec >= ffmpeg_codec_count)
    return false;
  enc->codec = codec;
  return true;
}

bool ffmpeg_set_bit_depth(ffmpeg *enc, int depth)
{
  if (!enc || ffmpeg_recording(enc))
    return false;
  if (depth != 8 && depth != 10 && depth != 16)
    return false;
  enc->bit_depth = depth;
  return true;
}

namespace
{

// The size setters' check, with the reason told: the value
// against the limit, and the frame it makes with the other side as it is.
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

} // namespace

bool ffmpeg_set_width(ffmpeg *enc, int width)
{
  if (!enc || encoding(enc) || !size_taken(enc, "width", width, width, enc->height))
    return false;
  enc->width = width;
  return true;
}

bool ffmpeg_set_height(ffmpeg *enc, int height)
{
  if (!enc || encoding(enc) || !size_taken(enc, "height", height, enc->width, height))
    return false;
  enc->height = height;
  return true;
}

bool ffmpeg_set_fps(ffmpeg *enc, double fps)
{
  if (!enc || encoding(enc))
    return false;
  if (!(fps > 0 && fps <= ffmpeg_fps_limit))
  {
    // Rates above the limit are told why; no rate at all needs no words.
    if (fps > ffmpeg_fps_limit)
      report(REPORT_PROGRAM, REPORT_ERROR, "frame rate %g refused: it must be above 0 and at most %g", fps,
             ffmpeg_fps_limit);
    return false;
  }
  enc->fps = fps;
  return true;
}

bool ffmpeg_set_overwrite(ffmpeg *enc, bool overwrite)
{
  if (!enc || encoding(enc))
    return false;
  enc->overwrite = overwrite;
  return true;
}

bool ffmpeg_set_output(ffmpeg *enc, const std::filesystem::path &output)
{
  if (!enc || encoding(enc))
    return false;
  enc->output = output;
  std::error_code ec;
  enc->output_exists = std::filesystem::exists(ffmpeg_is_image_sequence(output) ? ffmpeg_image_filename(output, 0) : output, ec);
  return true;
}

bool ffmpeg_set_video_crf(ffmpeg *enc, int crf)
{
  if (!enc || encoding(enc))
    return false;
  enc->video_crf = std::clamp(crf, 0, 51);
  return true;
}

bool ffmpeg_set_audio_kbps(ffmpeg *enc, double kbps)
{
  // No encoder takes an infinite bitrate; it would fail only when recording.
  if (!enc || encoding(enc) || !std::isfinite(kbps))
    return false;
  enc->audio_bitrate = kbps;
  return true;
}

bool ffmpeg_set_advanced(ffmpeg *enc, bool advanced)
{
  if (!enc)
    return false;
  enc->advanced = advanced;
  return true;
}

bool ffmpeg_set_twopass(ffmpeg *enc, bool twopass)
{
  if (!enc)
    return false;
  enc->twopass = twopass;
  return true;
}

bool ffmpeg_set_segment(ffmpeg *enc, bool segment)
{
  if (!enc || ffmpeg_recording(enc))
    return false;
  enc->segment = segment;
  return true;
}

bool ffmpeg_get_segment(const ffmpeg *enc) { return enc && enc->segment; }

bool ffmpeg_set_spherical(ffmpeg *enc, bool spherical)
{
  if (!enc || ffmpeg_recording(enc))
    return false;
  enc->spherical = spherical;
  return true;
}

bool ffmpeg_get_spherical(const ffmpeg *enc) { return enc && enc->spherical; }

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

bool ffmpeg_set_pass_1(ffmpeg *enc, const std::string &arguments)
{
  if (enc)
    enc->pass_1 = arguments;
  return true;
}

bool ffmpeg_set_pass_2(ffmpeg *enc, const std::string &arguments)
{
  if (enc)
    enc->pass_2 = arguments;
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

std::vector<ffmpeg_refusal> ffmpeg_configure(ffmpeg *enc, const session_settings::output_part &part,
                                             bool hold_program)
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
    else if (!ffmpeg_set_ffmpeg(enc, part.ffmpeg))
      program_refused = program_problem(enc, part.ffmpeg);
  }
  if (part.width != enc->width)
    taken("width", ffmpeg_set_width(enc, part.width), std::to_string(part.width));
  if (part.height != enc->height)
    taken("height", ffmpeg_set_height(enc, part.height), std::to_string(part.height));
  if (!(part.fps == enc->fps))
    taken("fps", ffmpeg_set_fps(enc, part.fps), number(part.fps));
  if (part.advanced != enc->advanced)
    ffmpeg_set_advanced(enc, part.advanced);
  if (part.twopass != enc->twopass)
    taken("twopass", ffmpeg_set_twopass(enc, part.twopass), yes_no(part.twopass));
  enc->pass_1 = part.pass1;
  enc->pass_2 = part.pass2;
  if (part.output != enc->output && !ffmpeg_set_output(enc, part.output))
    refused.push_back({ "output", "", settings_named(part.output) + " was refused", false });
  if (part.overwrite != enc->overwrite)
    taken("overwrite", ffmpeg_set_overwrite(enc, part.overwrite), yes_no(part.overwrite));
  if (part.codec != enc->codec)
    taken("codec", ffmpeg_set_codec(enc, part.codec), ffmpeg_codec_name(part.codec));
  if (part.bit_depth != enc->bit_depth && !ffmpeg_set_bit_depth(enc, part.bit_depth))
    refused.push_back(
      { "bit_depth", "", std::to_string(part.bit_depth) + " was refused: it must be 8, 10 or 16", false });
  if (part.video_crf != enc->video_crf)
    taken("video_crf", ffmpeg_set_video_crf(enc, part.video_crf), std::to_string(part.video_crf));
  if (!(part.audio_kbps == enc->audio_bitrate))
    taken("audio_kbps", ffmpeg_set_audio_kbps(enc, part.audio_kbps), number(part.audio_kbps));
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
int ffmpeg_get_width(const ffmpeg *enc) { return enc ? enc->width : 0; }
int ffmpeg_get_height(const ffmpeg *enc) { return enc ? enc->height : 0; }
double ffmpeg_get_fps(const ffmpeg *enc) { return enc ? enc->fps : 0; }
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

std::string ffmpeg_ready_problem(const ffmpeg *enc)
{
  if (!enc)
    return "no encoder";
  if (encoding(enc))
    return "an encoder is running";
  if (enc->width <= 0 || enc->height <= 0 || !(enc->fps > 0))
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
  const std::string size = ffmpeg_size_problem(enc->codec, enc->video_crf, enc->width, enc->height, enc->output);
  if (!size.empty())
    return size;
  if (!enc->overwrite && enc->output_exists)
    return "the output " + (sequence ? ffmpeg_image_filename(enc->output, 0).string() : output) +
           " exists and overwrite is off";
  return "";
}

bool ffmpeg_ready(const ffmpeg *enc) { return enc && ffmpeg_ready_problem(enc).empty(); }

bool ffmpeg_recording(const ffmpeg *enc) { return enc && (encoding(enc) || enc->recording); }

int ffmpeg_record(ffmpeg *enc, const std::filesystem::path &soundtrack_file, int pass)
{
  // One pass at a time: a second start would orphan the running encoder.
  if (!enc || ffmpeg_recording(enc))
    return 1;
  enc->failure.clear();
  auto refuse = [enc](const std::string &reason)
  {
    enc->failure = reason + "\n";
    return 1;
  };
  // The pass strings name their own output in advanced mode, so only simple
  // mode writes an image sequence.
  const bool sequence = ffmpeg_get_image_sequence(enc);
  const std::string problem = ffmpeg_ready_problem(enc);
  if (!problem.empty() && !sequence)
    return refuse(problem);
  const std::string unfit = ffmpeg_output_problem(enc->codec, enc->bit_depth, enc->output);
  if (sequence && !unfit.empty())
    return refuse(unfit);
  enc->frame_format = ffmpeg_get_format(enc);
  const ffmpeg_format format = enc->frame_format;
  enc->header = format == ffmpeg_format_srgb8 ? ffmpeg_ppm_header(enc->width, enc->height) : std::string();
  enc->read_bytes = ffmpeg_format_frame_bytes(format, enc->width, enc->height);
  // Packed RGB loses its alpha on the way; other frames go as they are.
  const bool alpha = format == ffmpeg_format_srgb8 || format == ffmpeg_format_rgb16;
  enc->frame_bytes = alpha ? enc->read_bytes / 4 * 3 : enc->read_bytes;
  if (sequence)
  {
    // The frames wait beside the sequence for the end of the recording. A
    // folder that takes no file, a frame there that must not be replaced
    // and another run of the same frames are all told now, before any frame
    // is drawn.
    std::string error;
    sequence_stage_delete(enc->stage);
    enc->stage = sequence_stage_new(enc->output, enc->frame, enc->sequence_last, enc->overwrite, error);
    if (!enc->stage)
      return refuse(error);
    log_clear(enc);
    enc->recording = true;
    return 0;
  }
  // The output is looked at again: it may have appeared since it was set.
  std::error_code ec;
  if (!enc->advanced && !enc->overwrite && std::filesystem::exists(enc->output, ec))
    return refuse("the output " + enc->output.string() + " exists and overwrite is off");
  // The frame buffers come first: without memory for them nothing starts.
  const size_t frames =
    std::clamp(frames_budget / std::max<size_t>(enc->read_bytes, 1), size_t(1), frames_in_flight);
  try
  {
    std::lock_guard<std::mutex> lock(enc->frames_mutex);
    enc->frames_free.assign(frames, queued_frame{ std::vector<char>(enc->read_bytes), false });
    enc->frames_total = frames;
    enc->frames_ready.clear();
    enc->frames_end = false;
    enc->write_failed = false;
    enc->stalled = false;
  }
  catch (const std::bad_alloc &)
  {
    enc->frames_free.clear();
    return refuse("no memory for the frames on their way to the encoder");
  }
  std::string error;
  if (!enc->advanced)
  {
    enc->movie = file_replacement_new(enc->output, error);
    if (!enc->movie)
      return refuse(error);
  }
  const std::vector<std::string> argv = ffmpeg_command_line(enc, soundtrack_file, pass);
  enc->proc = process_open(argv, error);
  if (!enc->proc)
  {
    file_replacement_delete(enc->movie);
    enc->movie = nullptr;
    return refuse("the encoder " + in_quotes(argv[0]) + " could not be started: " + error);
  }
  {
    std::lock_guard<std::mutex> lock(enc->err_mutex);
    enc->err = "encoder:";
    for (const std::string &a : argv)
      enc->err += " " + a;
    report(REPORT_ENCODER, REPORT_DEBUG, "pass %d: %s", pass, enc->err.c_str());
    enc->err += "\n";
    enc->err_lastline[0].clear();
    enc->err_lastline[1].clear();
    enc->write_error_line.clear();
    enc->err_scroll = true;
  }
  enc->readers_stop = false;
  try
  {
    for (int which = 0; which < 2; ++which)
      enc->err_reader[which] = std::thread(ffmpeg_reader, enc, which);
    enc->writer = std::thread(ffmpeg_writer, enc);
  }
  catch (const std::system_error &)
  {
    // Whatever started is ended the ordinary way; the pass never ran.
    ffmpeg_stop(enc);
    return refuse("no thread could be started for the encoder");
  }
  return 0;
}

namespace
{

// Writes the next image of a sequence from a frame as the readback hands
// it over (rgba) or as RGB; 0 on success.
int write_sequence_image(ffmpeg *enc, const void *data, size_t bytes, bool rgba)
{
  const int w = enc->width, h = enc->height;
  const size_t pixels = size_t(w) * size_t(h);
  const ffmpeg_format format = enc->frame_format;
  const std::string e = ffmpeg_ending(enc->output);
  std::string error;
  try
  {
    if (format == ffmpeg_format_linear_half)
    {
      if (!image_file_exr(w, h, data, enc->image_file, error))
      {
        enc->failure = error + "\n";
        return 1;
      }
      return write_image(enc, nullptr, 0, enc->image_file.data(), enc->image_file.size());
    }
    enc->image_rgb.assign(static_cast<const char *>(data), static_cast<const char *>(data) + bytes);
  }
  catch (const std::bad_alloc &)
  {
    enc->failure = "no memory for the image\n";
    return 1;
  }
  if (rgba)
    pack_frame(format, enc->image_rgb.data(), pixels);
  const int depth = format == ffmpeg_format_rgb16 ? 16 : 8;
  const size_t rgb_bytes = pixels * 3 * size_t(depth / 8);
  if (e == ".png")
  {
    if (!image_file_png(w, h, depth, enc->image_rgb.data(), enc->image_file, error))
    {
      enc->failure = error + "\n";
      return 1;
    }
    return write_image(enc, nullptr, 0, enc->image_file.data(), enc->image_file.size());
  }
  if (depth == 16)
    image_file_swap16(enc->image_rgb.data(), pixels * 3);
  const std::string head = image_file_ppm_header(w, h, depth);
  return write_image(enc, head.data(), head.size(), enc->image_rgb.data(), rgb_bytes);
}

// Hands on one frame of RGB pixels (rgba false, 8-bit only) or of pixels
// as the readback reads them; 0 on success.
int write_frame(ffmpeg *enc, const void *data, size_t bytes, bool rgba)
{
  if (!enc)
    return 1;
  if (!rgba && enc->frame_format != ffmpeg_format_srgb8)
    return 1;
  const size_t expected = rgba ? enc->read_bytes : enc->frame_bytes;
  if (encoding(enc))
  {
    if (bytes != expected)
      return 1;
    // Waits only while every frame buffer is queued: a slow encoder still
    // throttles the caller, but one frame's encoding no longer does.
    // A request to end stops the wait: the frame is not taken.
    std::unique_lock<std::mutex> lock(enc->frames_mutex);
    while (!enc->frames_cv.wait_for(lock, std::chrono::milliseconds(100),
                                    [enc] { return !enc->frames_free.empty() || enc->write_failed; }))
      if (interrupt_get_signal())
        return 1;
    if (enc->write_failed)
      return 1;
    queued_frame frame = std::move(enc->frames_free.back());
    enc->frames_free.pop_back();
    lock.unlock();
    std::memcpy(frame.pixels.data(), data, bytes);
    frame.rgba = rgba;
    lock.lock();
    enc->frames_ready.push_back(std::move(frame));
    enc->frames_cv.notify_all();
    return 0;
  }
  if (!enc->recording || bytes != expected)
    return 1;
  // A PPM of RGB is written as it comes.
  if (!rgba && ffmpeg_ending(enc->output) == ".ppm")
    return write_image(enc, enc->header.data(), enc->header.size(), data, bytes);
  return write_sequence_image(enc, data, bytes, rgba);
}

} // namespace

int ffmpeg_write(ffmpeg *enc, const void *data, size_t bytes) { return write_frame(enc, data, bytes, false); }

int ffmpeg_write_rgba(ffmpeg *enc, const void *data, size_t bytes) { return write_frame(enc, data, bytes, true); }

int ffmpeg_flush(ffmpeg *enc)
{
  if (!enc)
    return 1;
  if (!encoding(enc))
    return 0;
  std::unique_lock<std::mutex> lock(enc->frames_mutex);
  enc->frames_cv.wait(lock, [enc] { return enc->frames_ready.empty() && enc->frames_free.size() == enc->frames_total; });
  return enc->write_failed ? 1 : 0;
}

namespace
{

// The end of an image sequence's recording: with keep its frames take their
// places, else they are dropped and the sequence stays as it was. 1 when
// they could not take their places.
int end_sequence(ffmpeg *enc, bool keep)
{
  if (!enc->stage)
    return 0;
  int status = 0;
  std::string removed, error;
  if (keep && !sequence_stage_commit(enc->stage, enc->frame, removed, error))
  {
    log_line(enc, "ERROR: " + error);
    enc->failure = error + "\n";
    status = 1;
  }
  if (!removed.empty())
  {
    log_line(enc, removed);
    report(REPORT_SEQUENCE, REPORT_INFO, "%s", removed.c_str());
  }
  sequence_stage_delete(enc->stage);
  enc->stage = nullptr;
  // A recording that follows goes on from the next number, to the end.
  enc->sequence_last = -1;
  return status;
}

// The end of a pass. With keep the encoder finishes its movie from every
// frame handed over, which then replaces the output if all went well.
// Without keep the encoder is ended at once with its process group and its
// movie removed; an encoder that had already ended by itself is still
// reported as it ended. 1 when the pass failed, with the reason kept.
int end_pass(ffmpeg *enc, bool keep)
{
  if (!encoding(enc))
  {
    enc->recording = false;
    return end_sequence(enc, keep);
  }
  // An encoder that has already gone or stopped taking frames tells why;
  // one that is still at work is ended first, so that a write blocked on
  // it fails at once instead of waiting for the stall limit.
  bool failed_before;
  {
    std::lock_guard<std::mutex> lock(enc->frames_mutex);
    failed_before = enc->write_failed || enc->stalled;
  }
  const bool judged = keep || failed_before || process_wait(enc->proc, 0);
  if (!judged)
    process_kill(enc->proc);
  // Every queued frame reaches the encoder before its input ends; the
  // writer gives up on an encoder that stopped reading. Abandoned, the
  // queued frames are dropped.
  {
    std::lock_guard<std::mutex> lock(enc->frames_mutex);
    if (!keep)
      while (!enc->frames_ready.empty())
      {
        enc->frames_free.push_back(std::move(enc->frames_ready.front()));
        enc->frames_ready.pop_front();
      }
    enc->frames_end = true;
    enc->frames_cv.notify_all();
  }
  if (enc->writer.joinable())
    enc->writer.join();
  bool lost, stalled;
  {
    std::lock_guard<std::mutex> lock(enc->frames_mutex);
    lost = enc->write_failed;
    stalled = enc->stalled;
    enc->frames_free.clear();
    enc->frames_ready.clear();
    enc->frames_total = 0;
  }
  if (stalled)
    process_kill(enc->proc);
  process_stdin_eof(enc->proc);
  // The encoder's end, not the end of its streams, ends the readers: a
  // program it started may hold them open long after, and is ended with
  // the rest of the encoder's process group.
  process_wait_group(enc->proc, -1);
  enc->readers_stop = true;
  for (std::thread &reader : enc->err_reader)
    if (reader.joinable())
      reader.join();
  const int status = process_close(enc->proc);
  enc->proc = nullptr;

  // The movie replaces the output only when the encoder did its work well.
  std::string problem;
  char line[160];
  if (!judged)
    problem.clear(); // ended here: nothing it did can be held against it
  else if (stalled)
  {
    std::snprintf(line, sizeof(line), "ERROR: the encoder stopped reading its input (nothing taken for %g s) and was ended",
                  enc->stall_seconds);
    problem = line;
  }
  else if (status != 0)
  {
    std::snprintf(line, sizeof(line), "ERROR: encoder failed (exit status %d)", status);
    problem = line;
  }
  else if (lost)
    problem = "ERROR: encoder stopped taking frames";
  else if (!enc->write_error_line.empty())
    problem = "ERROR: the encoder could not write its output whole";
  if (keep && problem.empty() && enc->movie && enc->spherical && !enc->segment && !enc->advanced)
    problem = tag_spherical(enc);
  if (keep && problem.empty() && enc->movie)
    problem = movie_problem(enc, file_replacement_get_temp(enc->movie));
  std::string error;
  if (keep && problem.empty() && enc->movie && !file_replacement_commit(enc->movie, enc->overwrite, error))
  {
    std::error_code ec;
    problem = !enc->overwrite && std::filesystem::exists(enc->output, ec)
                ? "ERROR: the output " + enc->output.string() + " exists and overwrite is off"
                : "ERROR: " + error;
  }
  file_replacement_delete(enc->movie);
  enc->movie = nullptr;
  if (!judged)
    log_line(enc, enc->advanced ? std::string("the encoder was ended; what it wrote was not checked")
                                : "the encoder was ended and its movie removed; the output is as it was");
  if (problem.empty())
    return 0;
  // Said where the log is read, and kept for the report of the recording.
  log_line(enc, problem);
  enc->failure = log_tail(enc, failure_lines);
  // The line that told of the failed write is the reason itself; an
  // encoder's closing statistics must not push it out of the report.
  if (!enc->write_error_line.empty() && enc->failure.find(enc->write_error_line) == std::string::npos)
    enc->failure = enc->write_error_line + "\n" + enc->failure;
  return 1;
}

} // namespace

int ffmpeg_stop(ffmpeg *enc) { return enc ? end_pass(enc, true) : 1; }

int ffmpeg_abandon(ffmpeg *enc) { return enc ? end_pass(enc, false) : 0; }

std::string ffmpeg_get_failure(const ffmpeg *enc) { return enc ? enc->failure : std::string(); }

std::string ffmpeg_get_log(ffmpeg *enc)
{
  if (!enc)
    return {};
  std::lock_guard<std::mutex> lock(enc->err_mutex);
  return enc->err + enc->err_lastline[0] + enc->err_lastline[1];
}

ffmpeg_log_parts ffmpeg_get_log_parts(ffmpeg *enc)
{
  ffmpeg_log_parts parts;
  if (!enc)
    return parts;
  std::lock_guard<std::mutex> lock(enc->err_mutex);
  parts.lines = enc->err;
  parts.unfinished[0] = enc->err_lastline[0];
  parts.unfinished[1] = enc->err_lastline[1];
  return parts;
}

bool ffmpeg_take_log_scroll(ffmpeg *enc)
{
  if (!enc)
    return false;
  std::lock_guard<std::mutex> lock(enc->err_mutex);
  const bool scroll = enc->err_scroll;
  enc->err_scroll = false;
  return scroll;
}
