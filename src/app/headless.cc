// The recording without window or display: an EGL context, the app's frames
// into the output framebuffer, and the recorder, with no interface, no copy
// to a window and no mipmaps.

#include "app.h"
#include "audio.h"
#include "gl_debug.h"
#include "gl_headless.h"
#include "interrupt.h"
#include "program.h"
#include "recorder.h"
#include "report.h"
#include "unattended.h"
#include "utility.h"

namespace
{

// From the session on the command line to the end of the recording; the
// exit status.
int record(app *a, gl_debug *debug, const start_settings &settings, unattended &u)
{
  // Nobody listens: the soundtrack is only its path and length, with no
  // device and no transforms to plan.
  audio_set_realtime(app_get_audio(a), false);
  if (settings.do_load_settings && !app_load_session(a, settings.load_settings, true))
  {
    report_line(REPORT_SESSION, REPORT_ERROR, "load settings error");
    return 1;
  }
  if (!unattended_apply(a, settings))
    return 1;
  unattended_begin(u);
  u.keep_partial = settings.keep_partial;
  // The first frame builds the colouring and sizes the readback, as the
  // first frame of the window does.
  app_frame(a);
  if (!app_ready_to_record(a))
    return unattended_refused(a);
  if (const int signal = interrupt_get_signal())
    return unattended_interrupt(u, a, signal);
  unattended_warnings(a);
  if (!app_record(a, clock_seconds()))
    return 1;
  recorder *rec = app_get_recorder(a);
  while (recorder_get_running(rec))
  {
    if (const int signal = interrupt_get_signal())
      return unattended_interrupt(u, a, signal);
    app_frame(a);
    // A frame a request to end cut short is not recorded.
    if (interrupt_get_signal())
      continue;
    recorder_step(rec);
    unattended_progress(u, rec, clock_seconds());
    gl_debug_poll(debug);
  }
  return unattended_end(u, a, clock_seconds());
}

} // namespace

int headless_run(const start_settings &settings)
{
  unattended u;
  if (!unattended_open_progress(u, settings))
    return 1;
  std::string error;
  gl_headless *gl = gl_headless_new(false, error);
  if (!gl)
    return program_error(settings.program, error);
  gl_debug *debug = gl_debug_new();
  app *a = app_new(gl_headless_get_glsl_version(gl));
  if (a)
    apply_time_limits(app_get_ffmpeg(a), settings);
  const int status = a ? record(a, debug, settings, u) : 1;
  app_delete(a);
  gl_debug_delete(debug);
  gl_headless_delete(gl);
  return status;
}
