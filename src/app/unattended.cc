#include "unattended.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app.h"
#include "ffmpeg.h"
#include "interrupt.h"
#include "program.h"
#include "recorder.h"
#include "report.h"
#include "timeline.h"
#include "utility.h"

namespace
{

// What the recording writes, as the summary names it.
std::string output_name(const ffmpeg *enc)
{
  if (ffmpeg_get_advanced(enc))
    return "the output named in the encoder's arguments";
  // A sequence is files of numbers, never the name chosen itself.
  if (ffmpeg_get_image_sequence(enc))
    return ffmpeg_image_pattern(ffmpeg_get_output(enc)).string();
  return ffmpeg_get_output(enc).string();
}

void end_line(unattended &u)
{
  if (u.line_open.exchange(false))
    std::fputc('\n', stderr);
}

// A message on standard error starts on a line of its own.
void end_line_before_message(void *user)
{
  end_line(*static_cast<unattended *>(user));
}

void show_progress(unattended &u, const recorder_progress &p)
{
  // --quiet: standard error shows errors only.
  if (report_get_stderr_level() < REPORT_INFO)
    return;
  const std::string line = progress_line(p);
  if (u.pacer.terminal)
  {
    // Back to the start of the line and clear what is left of the last one.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    u.line_open = true;
  }
  else
    std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Whether the progress file takes a block now, waiting at most
// milliseconds: a pipe whose reader is behind is full.
bool blocks_room(unattended &u, int milliseconds)
{
  pollfd room = { fileno(u.blocks), POLLOUT, 0 };
  return poll(&room, 1, milliseconds) > 0 && !(room.revents & POLLNVAL);
}

// One block of the progress file, written at once, so that a follower sees
// it at once. A reader that is behind misses the blocks it has no room for
// (the next one tells all they would have), the last one waited for
// briefly; a file that cannot take a block is told once and given up.
void write_block(unattended &u, const recorder_progress &p, bool end)
{
  if (!u.blocks)
    return;
  u.blocks_progress = p;
  const std::string block = progress_block(p, end);
  std::fflush(u.blocks);
  // A block is shorter than a pipe's atomic write: it goes whole or not.
  ssize_t written = -1;
  int reason = EAGAIN;
  if (blocks_room(u, end ? 1000 : 0))
  {
    do
      written = write(fileno(u.blocks), block.data(), block.size());
    while (written < 0 && errno == EINTR && !interrupt_get_signal());
    reason = written < 0 ? errno : EIO;
  }
  const bool behind = written < 0 && reason == EAGAIN;
  const bool failed = !behind && written != ssize_t(block.size());
  if (failed)
    report(REPORT_RECORDER, REPORT_WARNING, "--progress %s: %s; no more progress is written there",
           u.blocks_name.c_str(), std::strerror(reason));
  if (failed || end)
  {
    if (u.blocks != stdout)
      std::fclose(u.blocks);
    u.blocks = nullptr;
  }
}

// The lines and the blocks count the frames the movie holds, as the line
// after an interruption does, so that the counts agree and a follower's
// only ever rises: frames drawn but still on their way are not yet there.
recorder_progress block_progress(const recorder *rec, double now)
{
  recorder_progress p = recorder_get_progress(rec, now);
  if (recorder_get_running(rec))
  {
    p.frame = recorder_get_frames_delivered(rec);
    if (p.frames > 0)
      p.fraction = (double(p.pass - 1) * p.frames + p.frame) / (double(p.passes) * p.frames);
  }
  return p;
}

// The progress of a recording that is done, at the rate its frames were
// made: the last one told while it ran, not one that counts the wait for
// the encoder to finish its file after them, so that the last line, the
// last block and the summary all tell the rate the lines told.
recorder_progress done_progress(const unattended &u, const recorder *rec, double now)
{
  recorder_progress p = recorder_get_progress(rec, now);
  if (u.running_progress.judged)
    p.fps = u.running_progress.fps;
  return p;
}

void blocks_due(unattended &u, const recorder *rec, double now)
{
  if (!u.blocks || now - u.blocks_last < progress_block_interval)
    return;
  u.blocks_last = now;
  write_block(u, block_progress(rec, now), false);
}

} // namespace

bool unattended_apply(app *a, const start_settings &settings)
{
  const std::string &program = settings.program;
  // The command line's output and overwrite over the session's, through
  // the apply step.
  const session_settings shown = app_settings(a);
  session_settings given = shown;
  if (settings.has_output)
  {
    // The encoder's own arguments name the file in advanced mode.
    if (shown.output.advanced)
    {
      program_error(program, "--output " + settings.output +
                               ": the session records in advanced mode, whose encoder arguments name the output "
                               "themselves");
      return false;
    }
    given.output.output = settings.output;
  }
  if (settings.overwrite != start_overwrite_session)
    given.output.overwrite = settings.overwrite == start_overwrite_always;
  if (!app_apply_edit(a, shown, given, "output"))
    return false;
  std::string error;
  if (settings.has_frames && !app_set_frames(a, settings.frames, error))
  {
    program_error(program, error);
    return false;
  }
  return true;
}

void unattended_begin(unattended &u)
{
  u.pacer = progress_pacer();
  u.pacer.terminal = isatty(2) != 0;
  end_line(u);
  report_set_stderr_hook(end_line_before_message, &u);
  u.hooked = true;
}

unattended::~unattended()
{
  if (hooked)
    report_set_stderr_hook(nullptr, nullptr);
  end_line(*this);
  // A run that ended on a path without a last block still ends the file.
  write_block(*this, blocks_progress, true);
}

bool unattended_open_progress(unattended &u, const start_settings &settings)
{
  if (settings.progress.empty())
    return true;
  u.blocks_name = settings.progress;
  if (settings.progress == "-")
  {
    u.blocks = stdout;
    return true;
  }
  // Opened without waiting: a named pipe that no program reads yet would
  // otherwise hold the open until one came, and no request to end reaches
  // a wait in the kernel that is restarted after it.
  const int fd = open(settings.progress.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENXIO)
  {
    program_error(settings.program, "--progress " + settings.progress +
                                      ": a named pipe that no program reads; start the program that follows the "
                                      "progress first, then this one");
    return false;
  }
  u.blocks = fd < 0 ? nullptr : fdopen(fd, "w");
  if (!u.blocks)
  {
    const int reason = errno;
    if (fd >= 0)
      close(fd);
    program_error(settings.program, "--progress " + settings.progress + ": " + std::strerror(reason));
    return false;
  }
  return true;
}

void unattended_warnings(const app *a)
{
  const std::string depth = timeline_depth_warning(app_get_timeline(a), app_keyframe_depth_limit(a));
  if (!depth.empty())
    report(REPORT_TIMELINE, REPORT_WARNING, "%s", depth.c_str());
  for (const std::string &warning : { app_channel_warning(a), app_strip_density_warning(a) })
    if (!warning.empty())
      report(REPORT_PROGRAM, REPORT_WARNING, "%s", warning.c_str());
}

int unattended_refused(const app *a)
{
  const std::string problem = app_record_problem(a);
  if (!problem.empty())
    report_line(REPORT_RECORDER, REPORT_ERROR, "%s", problem.c_str());
  report_line(REPORT_RECORDER, REPORT_ERROR, "record error");
  return 1;
}

void unattended_progress(unattended &u, const recorder *rec, double now)
{
  if (!recorder_get_running(rec))
    return;
  u.running_progress = block_progress(rec, now);
  blocks_due(u, rec, now);
  if (progress_due(u.pacer, now, u.running_progress.fraction))
    show_progress(u, u.running_progress);
}

int unattended_end(unattended &u, const app *a, double now)
{
  const recorder *rec = app_get_recorder(a);
  if (recorder_get_status(rec) != recorder_finished)
  {
    write_block(u, block_progress(rec, now), true);
    end_line(u);
    return 1;
  }
  const recorder_progress done = done_progress(u, rec, now);
  write_block(u, done, true);
  // The line of the whole way, which the frames still on their way kept
  // back while it ran.
  if (u.pacer.terminal || progress_due(u.pacer, now, 1.0))
    show_progress(u, done);
  end_line(u);
  const double seconds = now - recorder_get_start_time(rec);
  report_text(REPORT_RECORDER, REPORT_INFO,
              progress_summary(recorder_get_frame_count(rec), done.fps, seconds, output_name(app_get_ffmpeg(a))));
  return 0;
}

int unattended_interrupt(unattended &u, app *a, int signal)
{
  recorder *rec = app_get_recorder(a);
  const int delivered = recorder_get_frames_delivered(rec);
  recorder_progress p = recorder_get_progress(rec, clock_seconds());
  const ffmpeg *enc = app_get_ffmpeg(a);
  const bool running = recorder_get_running(rec);
  const bool keep = u.keep_partial || ffmpeg_get_advanced(enc);
  const bool kept = recorder_interrupt(rec, keep);
  // What reached the movie, as the line on standard error says.
  p.frame = delivered;
  write_block(u, p, true);
  end_line(u);
  // A movie the encoder could not finish says why first.
  if (running && keep && !kept)
    report_text(REPORT_ENCODER, REPORT_INFO, ffmpeg_get_failure(enc));
  report_line(REPORT_RECORDER, REPORT_WARNING, "%s",
              progress_interrupted(delivered, recorder_get_frame_count(rec), recorder_get_pass(rec), output_name(enc),
                                   kept)
                .c_str());
  return interrupt_exit_status(signal);
}
