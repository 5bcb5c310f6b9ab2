// The FFmpeg pipe, one of the encoder's outputs (encoder_output.h): the
// encoder program as a child process, its frames fed by a writer thread
// from a small queue, its two streams read into the log, and its movie
// written beside the output, checked, tagged as 360 video where asked, and
// moved into the output's place only when all went well.
//
// [SECTION] The record
// [SECTION] Threads: log readers, frame writer
// [SECTION] The finished movie
// [SECTION] The table's functions

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "encoder_log.h"
#include "encoder_output.h"
#include "file_replace.h"
#include "interrupt.h"
#include "process.h"
#include "report.h"
#include "spherical.h"

// [SECTION] The record

namespace
{

// The readers take the encoder's streams in blocks of this size.
const size_t read_block = 65536;
// How many of the log's last lines tell why a pass failed.
const int failure_lines = 20;
// How often a reader looks whether it is to end, and how long it drains
// what is left once the encoder has ended (its own children may keep the
// streams open for ever).
const double reader_poll_seconds = 0.1;
const double reader_drain_seconds = 1;
// The least time a program that tags or copies the movie is given.
const double least_tag_seconds = 30;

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

// A frame on its way to the encoder: room for a frame as the readback
// hands it over, packed as sent (RGB) beside the drawing.
struct queued_frame
{
  std::vector<char> pixels;
};

struct pipe
{
  // The pass, as it started
  encoder_pass pass;
  encoder_log *log = nullptr;
  std::string header;     // before each frame: a PPM header for 8-bit RGB, none for raw frames
  size_t frame_bytes = 0; // of a frame sent: RGB, the alpha dropped
  std::string failure;    // why the last pass failed: lines, each with its end

  process *proc = nullptr;
  // In simple mode the encoder writes a temporary file beside the output,
  // which replaces the output only when the encoder has done its work well.
  file_replacement *movie = nullptr;

  // Readers of the encoder's standard output (0) and standard error (1),
  // told to end once the encoder has ended
  std::thread reader[2];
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
};

// [SECTION] Threads: log readers, frame writer

void read_stream(pipe *p, int which)
{
  bool carriage_return = false;
  std::vector<char> block(read_block);
  bool draining = false;
  std::chrono::steady_clock::time_point drain_start;
  for (;;)
  {
    // Looked at before the read: once the encoder has ended, what it wrote
    // is in the pipe and a read that waits for nothing still finds it.
    if (!draining && p->readers_stop.load())
    {
      draining = true;
      drain_start = std::chrono::steady_clock::now();
    }
    if (draining && seconds_since(drain_start) > reader_drain_seconds)
      return;
    const double wait = draining ? 0 : reader_poll_seconds;
    const std::ptrdiff_t n = which == 0 ? process_stdout_within(p->proc, block.data(), block.size(), wait)
                                        : process_stderr_within(p->proc, block.data(), block.size(), wait);
    if (n == process_timed_out)
    {
      if (draining)
        return;
      continue;
    }
    if (n <= 0)
      return;
    encoder_log_stream(*p->log, which, carriage_return, block.data(), size_t(n));
  }
}

void write_frames(pipe *p)
{
  std::unique_lock<std::mutex> lock(p->frames_mutex);
  const double stall_seconds = p->pass.stall_seconds;
  for (;;)
  {
    p->frames_cv.wait(lock, [p] { return !p->frames_ready.empty() || p->frames_end; });
    if (p->frames_ready.empty())
      return;
    queued_frame frame = std::move(p->frames_ready.front());
    p->frames_ready.pop_front();
    const bool failed = p->write_failed;
    lock.unlock();
    // The alpha is dropped here, beside the drawing, rather than by the GL
    // on the drawing's thread.
    ffmpeg_pack_frame(p->pass.format, frame.pixels.data(), size_t(p->pass.width) * size_t(p->pass.height));
    // After a failure the rest is dropped: the encoder's input is broken.
    // An encoder that takes no byte for the whole limit has stopped reading
    // and is ended when the pass ends.
    bool stalled = false;
    auto send = [&](const char *data, size_t bytes)
    {
      const std::ptrdiff_t n = process_stdin_within(p->proc, data, bytes, stall_seconds);
      stalled = stalled || (n >= 0 && n < std::ptrdiff_t(bytes));
      return n == std::ptrdiff_t(bytes);
    };
    const bool ok = !failed && send(p->header.data(), p->header.size()) && send(frame.pixels.data(), p->frame_bytes);
    lock.lock();
    p->write_failed = !ok;
    p->stalled = p->stalled || stalled;
    p->frames_free.push_back(std::move(frame));
    p->frames_cv.notify_all();
  }
}

// [SECTION] The finished movie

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
std::string movie_problem(const pipe *p, const std::filesystem::path &movie)
{
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(movie, ec);
  if (ec || bytes == 0)
    return "ERROR: the encoder ended well but wrote nothing: " + movie.string() + " is " +
           (ec ? "missing" : "empty") + ", so the output was left as it was";
  // A segment is opened by the join, which checks every segment before it
  // copies them; opening it here too would only lengthen each segment.
  if (p->pass.movie.segment)
    return "";
  std::string reason;
  bool found = true;
  if (!probe_movie(ffprobe_program(p->pass.program), movie, p->pass.probe_seconds, reason, found))
    return "ERROR: the encoder's movie " + movie.string() + " cannot be read (" + reason +
           "), so the output was left as it was";
  // Said whatever the verbosity: the one check of a movie read back was
  // not made.
  if (!found)
  {
    const std::string where = p->pass.program.has_parent_path()
                                ? "beside " + p->pass.program.string() + " or on the search path"
                                : std::string("on the search path");
    report(REPORT_ENCODER, REPORT_WARNING, "no ffprobe was found %s to read the new movie back, so it replaces %s unchecked",
           where.c_str(), p->pass.output.string().c_str());
  }
  return "";
}

// The time a program that tags or copies the movie may take: the probe's
// (at least its default), and a second for every 20 MB it reads, however
// slow the disk.
double tag_seconds(const pipe *p, const std::filesystem::path &movie)
{
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(movie, ec);
  return std::max(p->pass.probe_seconds, least_tag_seconds) + (ec ? 0.0 : double(bytes) / 20e6);
}

// Tags the finished movie as 360 video; a Matroska movie's tagged copy
// becomes the movie. Why it could not be, as a failure of the pass; ""
// when it was.
std::string tag_spherical(pipe *p)
{
  const std::filesystem::path movie = file_replacement_get_temp(p->movie);
  std::string error;
  file_replacement *copy = nullptr;
  if (spherical_writes_copy(movie))
  {
    copy = file_replacement_new(p->pass.output, error);
    if (copy && !file_replacement_close(copy, error))
    {
      file_replacement_delete(copy);
      copy = nullptr;
    }
  }
  if ((spherical_writes_copy(movie) && !copy) ||
      !spherical_tag(movie, copy ? file_replacement_get_temp(copy) : std::filesystem::path(), p->pass.program,
                     tag_seconds(p, movie), error))
  {
    file_replacement_delete(copy);
    return "ERROR: the movie could not be tagged as 360 video, so the output was left as it was: " + error;
  }
  if (copy)
  {
    file_replacement_delete(p->movie);
    p->movie = copy;
  }
  return "";
}


// The end of a pass. With keep the encoder finishes its movie from every
// frame handed over, which then replaces the output if all went well.
// Without keep the encoder is ended at once with its process group and its
// movie removed; an encoder that had already ended by itself is still
// reported as it ended. 1 when the pass failed, with the reason kept.
int end_pass(pipe *p, bool keep)
{
  if (!p->proc)
    return 0;
  // An encoder that has already gone or stopped taking frames tells why;
  // one that is still at work is ended first, so that a write blocked on
  // it fails at once instead of waiting for the stall limit.
  bool failed_before;
  {
    std::lock_guard<std::mutex> lock(p->frames_mutex);
    failed_before = p->write_failed || p->stalled;
  }
  const bool judged = keep || failed_before || process_wait(p->proc, 0);
  if (!judged)
    process_kill(p->proc);
  // Every queued frame reaches the encoder before its input ends; the
  // writer gives up on an encoder that stopped reading. Abandoned, the
  // queued frames are dropped.
  {
    std::lock_guard<std::mutex> lock(p->frames_mutex);
    if (!keep)
      while (!p->frames_ready.empty())
      {
        p->frames_free.push_back(std::move(p->frames_ready.front()));
        p->frames_ready.pop_front();
      }
    p->frames_end = true;
    p->frames_cv.notify_all();
  }
  if (p->writer.joinable())
    p->writer.join();
  bool lost, stalled;
  {
    std::lock_guard<std::mutex> lock(p->frames_mutex);
    lost = p->write_failed;
    stalled = p->stalled;
    p->frames_free.clear();
    p->frames_ready.clear();
    p->frames_total = 0;
  }
  if (stalled)
    process_kill(p->proc);
  process_stdin_eof(p->proc);
  // The encoder's end, not the end of its streams, ends the readers: a
  // program it started may hold them open long after, and is ended with
  // the rest of the encoder's process group.
  process_wait_group(p->proc, -1);
  p->readers_stop = true;
  for (std::thread &reader : p->reader)
    if (reader.joinable())
      reader.join();
  const int status = process_close(p->proc);
  p->proc = nullptr;

  const std::string write_error = encoder_log_write_error(*p->log);
  // The movie replaces the output only when the encoder did its work well.
  std::string problem;
  char line[160];
  if (!judged)
    problem.clear(); // ended here: nothing it did can be held against it
  else if (stalled)
  {
    std::snprintf(line, sizeof(line), "ERROR: the encoder stopped reading its input (nothing taken for %g s) and was ended",
                  p->pass.stall_seconds);
    problem = line;
  }
  else if (status != 0)
  {
    std::snprintf(line, sizeof(line), "ERROR: encoder failed (exit status %d)", status);
    problem = line;
  }
  else if (lost)
    problem = "ERROR: encoder stopped taking frames";
  else if (!write_error.empty())
    problem = "ERROR: the encoder could not write its output whole";
  if (keep && problem.empty() && p->movie && p->pass.spherical && !p->pass.movie.segment && !p->pass.advanced)
    problem = tag_spherical(p);
  if (keep && problem.empty() && p->movie)
    problem = movie_problem(p, file_replacement_get_temp(p->movie));
  std::string error;
  if (keep && problem.empty() && p->movie && !file_replacement_commit(p->movie, p->pass.overwrite, error))
  {
    std::error_code ec;
    problem = !p->pass.overwrite && std::filesystem::exists(p->pass.output, ec)
                ? "ERROR: the output " + p->pass.output.string() + " exists and overwrite is off"
                : "ERROR: " + error;
  }
  file_replacement_delete(p->movie);
  p->movie = nullptr;
  if (!judged)
    encoder_log_line(*p->log, p->pass.advanced ? std::string("the encoder was ended; what it wrote was not checked")
                                : "the encoder was ended and its movie removed; the output is as it was");
  if (problem.empty())
    return 0;
  // Said where the log is read, and kept for the report of the recording.
  encoder_log_line(*p->log, problem);
  p->failure = encoder_log_tail(*p->log, failure_lines);
  // The line that told of the failed write is the reason itself; an
  // encoder's closing statistics must not push it out of the report.
  if (!write_error.empty() && p->failure.find(write_error) == std::string::npos)
    p->failure = write_error + "\n" + p->failure;
  return 1;
}

// [SECTION] The table's functions

void *create() { return new (std::nothrow) pipe; }

void destroy(void *data)
{
  pipe *p = static_cast<pipe *>(data);
  end_pass(p, true);
  delete p;
}

int start(void *data, const encoder_pass &pass, encoder_log &log)
{
  pipe *p = static_cast<pipe *>(data);
  p->failure.clear();
  auto refuse = [p](const std::string &reason)
  {
    p->failure = reason + "\n";
    return 1;
  };
  p->pass = pass;
  p->log = &log;
  p->header = pass.format == ffmpeg_format_srgb8 ? ffmpeg_ppm_header(pass.width, pass.height) : std::string();
  p->frame_bytes = ffmpeg_format_sent_bytes(pass.format, pass.width, pass.height);
  const size_t read_bytes = ffmpeg_format_frame_bytes(pass.format, pass.width, pass.height);
  // The output is looked at again: it may have appeared since it was set.
  std::error_code ec;
  if (!pass.advanced && !pass.overwrite && std::filesystem::exists(pass.output, ec))
    return refuse("the output " + pass.output.string() + " exists and overwrite is off");
  // The frame buffers come first: without memory for them nothing starts.
  const size_t frames = std::clamp(frames_budget / std::max<size_t>(read_bytes, 1), size_t(1), frames_in_flight);
  try
  {
    std::lock_guard<std::mutex> lock(p->frames_mutex);
    p->frames_free.assign(frames, queued_frame{ std::vector<char>(read_bytes) });
    p->frames_total = frames;
    p->frames_ready.clear();
    p->frames_end = false;
    p->write_failed = false;
    p->stalled = false;
  }
  catch (const std::bad_alloc &)
  {
    p->frames_free.clear();
    return refuse("no memory for the frames on their way to the encoder");
  }
  std::string error;
  std::vector<std::string> argv = { pass.program.string() };
  if (pass.advanced)
    for (const std::string &a : ffmpeg_split_arguments(pass.arguments))
      argv.push_back(a);
  else
  {
    p->movie = file_replacement_new(pass.output, error);
    if (!p->movie)
      return refuse(error);
    for (const std::string &a :
         ffmpeg_movie_arguments(pass.movie, pass.output, file_replacement_get_temp(p->movie), pass.soundtrack))
      argv.push_back(a);
  }
  p->proc = process_open(argv, error);
  if (!p->proc)
  {
    file_replacement_delete(p->movie);
    p->movie = nullptr;
    return refuse("the encoder " + in_quotes(argv[0]) + " could not be started: " + error);
  }
  std::string command = "encoder:";
  for (const std::string &a : argv)
    command += " " + a;
  report(REPORT_ENCODER, REPORT_DEBUG, "pass %d: %s", pass.pass, command.c_str());
  encoder_log_clear(log, command + "\n");
  p->readers_stop = false;
  try
  {
    for (int which = 0; which < 2; ++which)
      p->reader[which] = std::thread(read_stream, p, which);
    p->writer = std::thread(write_frames, p);
  }
  catch (const std::system_error &)
  {
    // Whatever started is ended the ordinary way; the pass never ran.
    end_pass(p, true);
    return refuse("no thread could be started for the encoder");
  }
  return 0;
}

int write(void *data, const void *frame_data, size_t bytes)
{
  pipe *p = static_cast<pipe *>(data);
  if (!p->proc)
    return 1;
  // Waits only while every frame buffer is queued: a slow encoder still
  // throttles the caller, but one frame's encoding no longer does.
  // A request to end stops the wait: the frame is not taken.
  std::unique_lock<std::mutex> lock(p->frames_mutex);
  while (!p->frames_cv.wait_for(lock, std::chrono::milliseconds(100),
                                [p] { return !p->frames_free.empty() || p->write_failed; }))
    if (interrupt_get_signal())
      return 1;
  if (p->write_failed)
    return 1;
  queued_frame frame = std::move(p->frames_free.back());
  p->frames_free.pop_back();
  lock.unlock();
  std::memcpy(frame.pixels.data(), frame_data, bytes);
  lock.lock();
  p->frames_ready.push_back(std::move(frame));
  p->frames_cv.notify_all();
  return 0;
}

int flush(void *data)
{
  pipe *p = static_cast<pipe *>(data);
  if (!p->proc)
    return 0;
  std::unique_lock<std::mutex> lock(p->frames_mutex);
  p->frames_cv.wait(lock, [p] { return p->frames_ready.empty() && p->frames_free.size() == p->frames_total; });
  return p->write_failed ? 1 : 0;
}

int finish(void *data) { return end_pass(static_cast<pipe *>(data), true); }

int abandon(void *data) { return end_pass(static_cast<pipe *>(data), false); }

std::string failure(const void *data) { return static_cast<const pipe *>(data)->failure; }

} // namespace

const encoder_output_info ffmpeg_pipe_output = {
  "the FFmpeg pipe", create, destroy, start, write, flush, finish, abandon, failure,
};
