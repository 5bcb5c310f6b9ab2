// What both loops share below them: the encoder's time limits of the
// command line, and the messages named after the program as it was called.

#include "program.h"

#include "ffmpeg.h"
#include "report.h"

void apply_time_limits(ffmpeg *enc, const start_settings &settings)
{
  if (settings.probe_seconds > 0)
    ffmpeg_set_probe_timeout(enc, settings.probe_seconds);
  if (settings.stall_seconds > 0)
    ffmpeg_set_stall_timeout(enc, settings.stall_seconds);
}

int program_error(const std::string &program, const std::string &what)
{
  report_line(REPORT_PROGRAM, REPORT_ERROR, "%s: error: %s", program.c_str(), what.c_str());
  return 1;
}
