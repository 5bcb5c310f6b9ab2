#include "unattended.h"

#include <unistd.h>

#include <cstdio>

#include "app.h"
#include "ffmpeg.h"
#include "interrupt.h"
#include "program.h"
#include "recorder.h"
#include "report.h"
#include "timeline.h"

namespace
{

// What the recording writes, as the summary names it.
std::string output_name(const ffmpeg *enc)
{
  if (ffmpeg_get_advanced(enc))
    return "the output named in the encoder's arguments";
  // A sequence writes numbered files, never the output's own name.
  if (ffmpeg_get_image_sequence(enc))
    return ffmpeg_image_pattern(ffmpeg_get_output(enc)).string();
  return ffmpeg_get_output(enc).string();
}

void end_line(unattended &u)
{
  if (u.line_open)
    std::fputc('\n', stderr);
  u.line_open = false;
}

void report(unattended &u, const recorder *rec, double now)
{
  const std::string line = progress_line(recorder_get_progress(rec, now));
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

} // namespace

bool unattended_apply(app *a, const start_settings &settings)
{
  ffmpeg *enc = app_get_ffmpeg(a);
  const char *program = settings.program.c_str();
  if (settings.has_output)
  {
    // The encoder's own arguments name the file in advanced mode.
    if (ffmpeg_get_advanced(enc))
    {
      std::fprintf(stderr, "%s: error: --output %s: the session records in advanced mode, whose encoder arguments "
                           "name the output themselves\n",
                   program, settings.output.c_str());
      return false;
    }
    ffmpeg_set_output(enc, settings.output);
  }
  if (settings.overwrite != start_overwrite_session)
    ffmpeg_set_overwrite(enc, settings.overwrite == start_overwrite_always);
  std::string error;
  if (settings.has_frames && !app_set_frames(a, settings.frames, error))
  {
    std::fprintf(stderr, "%s: error: %s\n", program, error.c_str());
    return false;
  }
  return true;
}

void unattended_begin(unattended &u)
{
  u = unattended();
  u.pacer.terminal = isatty(2) != 0;
}

void unattended_warnings(const app *a)
{
  const std::string depth = timeline_depth_warning(app_get_timeline(a), app_keyframe_depth_limit(a));
  if (!depth.empty())
    report(REPORT_PROGRAM, REPORT_WARNING, "%s", depth.c_str());
  for (const std::string &warning : { app_channel_warning(a), app_strip_density_warning(a) })
    if (!warning.empty())
      report(REPORT_PROGRAM, REPORT_WARNING, "%s", warning.c_str());
}

int unattended_refused(const app *a)
{
  const std::string problem = app_record_problem(a);
  if (!problem.empty())
    std::fprintf(stderr, "%s\n", problem.c_str());
  std::fprintf(stderr, "record error\n");
  return 1;
}

void unattended_progress(unattended &u, const recorder *rec, double now)
{
  if (!recorder_get_running(rec))
    return;
  if (progress_due(u.pacer, now, recorder_get_progress(rec, now).fraction))
    report(u, rec, now);
}

int unattended_end(unattended &u, const app *a, double now)
{
  const recorder *rec = app_get_recorder(a);
  if (recorder_get_status(rec) != recorder_finished)
  {
    end_line(u);
    return 1;
  }
  if (u.pacer.terminal)
    report(u, rec, now);
  end_line(u);
  const double seconds = now - recorder_get_start_time(rec);
  std::fprintf(stderr, "%s\n",
               progress_summary(recorder_get_frame_count(rec), recorder_get_frames_read(rec), seconds,
                                output_name(app_get_ffmpeg(a)))
                 .c_str());
  return 0;
}

int unattended_interrupt(unattended &u, app *a, int signal)
{
  recorder *rec = app_get_recorder(a);
  const int delivered = recorder_get_frames_delivered(rec);
  recorder_stop(rec);
  end_line(u);
  std::fprintf(stderr, "%s\n",
               progress_interrupted(delivered, recorder_get_frame_count(rec), recorder_get_pass(rec),
                                    output_name(app_get_ffmpeg(a)))
                 .c_str());
  return interrupt_exit_status(signal);
}
