// libFuzzer target for session loading from text, without GL: any bytes
// must load or fail without undefined behaviour and leave every record it
// touched in a state the program can draw and record from. The keyframe
// and colouring records need a GL context and are missing here, so their
// keys are refused; the audio, the timeline and the encoder are the real
// ones. The encoder program a session names is only held: nothing runs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "audio.h"
#include "ffmpeg.h"
#include "session.h"
#include "timeline.h"

namespace
{

void check(bool holds)
{
  if (!holds)
    std::abort();
}

struct records
{
  audio *au = audio_new();
  timeline *tl = timeline_new();
  // Made once: making one probes the default program.
  ffmpeg *enc = ffmpeg_new();
  const std::string program = ffmpeg_get_ffmpeg(enc).string();
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static records r;
  // The size a GL of the usual kind draws at most.
  ffmpeg_set_size_limit(r.enc, 16384);
  const std::string text(reinterpret_cast<const char *>(data), size);
  session_load_text(text, "fuzz.toml", r.au, nullptr, nullptr, r.tl, r.enc, session_programs_hold);

  // The timeline is whole, sorted and within its depths.
  check(timeline_is_valid(r.tl));
  check(timeline_get_duration(r.tl) > 0);
  double last = 0;
  for (int ix = 0; ix < timeline_get_count(r.tl); ++ix)
  {
    const timestep ts = timeline_get_timestep(r.tl, ix);
    check(ts.fraction >= last && ts.fraction <= 1);
    check(std::isfinite(ts.phase) && std::fabs(ts.phase) <= timeline_depth_limit);
    check(ts.mode >= interpolation_step && ts.mode <= interpolation_cubic);
    last = ts.fraction;
  }
  for (double f = 0; f <= 1; f += 0.125)
    check(std::fabs(timeline_interpolate(r.tl, f).phase) <= timeline_depth_limit);

  // The encoder holds sizes and rates it can record with, and the
  // session's program was never taken.
  check(ffmpeg_get_width(r.enc) > 0 && ffmpeg_get_width(r.enc) <= 16384);
  check(ffmpeg_get_height(r.enc) > 0 && ffmpeg_get_height(r.enc) <= 16384);
  check(ffmpeg_get_fps(r.enc) > 0 && ffmpeg_get_fps(r.enc) <= ffmpeg_fps_limit);
  check(ffmpeg_get_video_crf(r.enc) >= 0 && ffmpeg_get_video_crf(r.enc) <= 51);
  check(ffmpeg_get_ffmpeg(r.enc).string() == r.program);
  ffmpeg_command_line(r.enc, audio_get_soundtrack(r.au), 1);

  // The audio has a finite length.
  const double duration = audio_get_duration(r.au);
  check(std::isfinite(duration) && duration >= 0);
  return 0;
}
