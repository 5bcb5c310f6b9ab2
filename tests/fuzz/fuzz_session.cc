// libFuzzer target for reading sessions from text: any bytes must read or
// fail without undefined behaviour, and what is read must be a record the
// program can draw and record from. Reading needs no GL, no file and no
// subsystem; the record written back must read as the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report.h"
#include "resource.h"
#include "session.h"
#include "settings.h"

namespace
{

void check(bool holds)
{
  if (!holds)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (report_set_stderr_level(REPORT_ERROR), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char *>(data), size);
  session_settings s;
  if (session_parse(text, "fuzz.toml", s) == session_unreadable)
    return 0;

  // The waypoints, when given, are whole, sorted and within their depths.
  if (!s.waypoints.empty())
  {
    check(s.waypoints.size() >= 2 && s.waypoints.front().fraction == 0 && s.waypoints.back().fraction == 1);
    double last = 0;
    for (const timestep &ts : s.waypoints)
    {
      check(ts.fraction >= last && ts.fraction <= 1);
      check(std::isfinite(ts.phase) && std::fabs(ts.phase) <= timeline_depth_limit);
      check(ts.mode >= interpolation_step && ts.mode <= interpolation_cubic);
      last = ts.fraction;
    }
  }

  // Written back and read again, it is the same record.
  std::string written, error;
  if (!session_format(s, "fuzz.toml", written, error))
    return 0;
  session_settings again;
  check(session_parse(written, "fuzz.toml", again) != session_unreadable);
  // What is written is what is read: the record read back writes the same
  // text, for every session, with or without waypoints and sound.
  std::string written_again;
  check(session_format(again, "fuzz.toml", written_again, error));
  check(written_again == written);
  // The record itself reads back the same where the file holds all of it.
  // The 2D view turns about no axis, so the file keeps none for it and the
  // axis reads back as (0, 0, 0).
  session_settings expected = s;
  if (expected.colour.projection == projection_rectangular2d)
    for (double &component : expected.colour.axis)
      component = 0;
  check(again == expected || s.waypoints.empty() || s.audio.sound == settings_sound_none);
  return 0;
}
