// The recording without window or display: an EGL context, the app's frames
// into the output framebuffer, and the recorder, with no interface, no copy
// to a window and no mipmaps.

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "gl_debug.h"
#include "gl_headless.h"
#include "input.h"
#include "interrupt.h"
#include "output.h"
#include "program.h"
#include "recorder.h"
#include "report.h"
#include "unattended.h"
#include "utility.h"

namespace
{

// Where a recording spends its time, at debug level (--verbose): seconds
// since the program's GL context was asked for, by stage ("start-up",
// "recording", "shut-down").
void stamp(double since, const char *stage, const char *what)
{
  report(REPORT_PROGRAM, REPORT_DEBUG, "%s: %s at %.3f s", stage, what, clock_seconds() - since);
}

// From the session on the command line to the end of the recording; the
// exit status.
int record(app *a, gl_debug *debug, const start_settings &settings, unattended &u, double since)
{
  // Nobody listens: the soundtrack is only its path and length, with no
  // device and no transforms to plan.
  audio_set_realtime(app_get_audio(a), false);
  // The strips are read where the recording's first frame is, once, and
  // nothing displays the output images.
  input_set_defer_window(app_get_input(a), true);
  output_set_displayed(app_get_output(a), false);
  // The first frame's strips decode while the colouring is built (its
  // compile check running since the session was read), the encoder
  // program answers and the encoder starts; the first frame then waits for
  // what is left of them.
  bool command_line = true;
  const auto between = [&] {
    stamp(since, "start-up", "settings applied");
    command_line = unattended_apply(a, settings);
    if (!command_line)
      return false;
    stamp(since, "start-up", "command line applied");
    if (app_prefetch_first_frame(a))
      stamp(since, "start-up", "decoding the first frame's strips");
    return true;
  };
  if (settings.do_load_settings && !app_load_session_around(a, settings.load_settings, between))
  {
    // A wait of the load that a request to end cut short is no fault of it.
    if (const int signal = interrupt_get_signal())
      return interrupt_exit_status(signal);
    if (command_line)
      report_line(REPORT_SESSION, REPORT_ERROR, "load settings error");
    return 1;
  }
  if (!settings.do_load_settings && !between())
    return 1;
  stamp(since, "start-up", "session loaded");
  unattended_begin(u);
  u.keep_partial = settings.keep_partial;
  if (!app_ready_to_record(a))
    return unattended_refused(a);
  if (const int signal = interrupt_get_signal())
    return unattended_interrupt(u, a, signal);
  unattended_warnings(a);
  // Nothing recompiles the colouring of a recording: the channels it never
  // samples need no texture storage.
  input_set_sampled_channels(app_get_input(a), colour_get_sampled_channels(app_get_colour(a)));
  if (!app_record(a, clock_seconds()))
    return 1;
  stamp(since, "start-up", "encoder started");
  recorder *rec = app_get_recorder(a);
  bool drawn = false;
  while (recorder_get_running(rec))
  {
    if (const int signal = interrupt_get_signal())
      return unattended_interrupt(u, a, signal);
    app_frame(a);
    if (!drawn)
    {
      stamp(since, "start-up", "first frame drawn");
      recorder_set_rate_start(rec, clock_seconds());
    }
    drawn = true;
    // A frame a request to end cut short is not recorded.
    if (interrupt_get_signal())
      continue;
    recorder_step(rec);
    unattended_progress(u, rec, clock_seconds());
    gl_debug_poll(debug);
  }
  stamp(since, "recording", "ended");
  return unattended_end(u, a, clock_seconds());
}

} // namespace

int headless_run(const start_settings &settings)
{
  unattended u;
  if (!unattended_open_progress(u, settings))
    return 1;
  std::string error;
  const double since = clock_seconds();
  // The encoder program a new record looks for answers while the GL
  // context is made.
  ffmpeg_probe_ahead(std::filesystem::path(), settings.probe_seconds);
  gl_headless *gl = gl_headless_new(false, error);
  if (!gl)
    return program_error(settings.program, error);
  stamp(since, "start-up", "GL context made");
  gl_debug *debug = gl_debug_new();
  app *a = app_new(gl_headless_get_glsl_version(gl));
  stamp(since, "start-up", "program made");
  if (a)
    apply_time_limits(app_get_ffmpeg(a), settings);
  const int status = a ? record(a, debug, settings, u, since) : 1;
  app_delete(a);
  gl_debug_delete(debug);
  gl_headless_delete(gl);
  stamp(since, "shut-down", "everything released");
  return status;
}
