// How fast the headless recorder runs: a real zoom (pelmora-strips), the
// RGB pass-through colouring, the app's frames and the recorder as the
// headless loop drives them, into an encoder that throws every frame away,
// so that the figure is the drawing, the readback and the hand-over alone.
// (A skeleton: one size, one colouring.)

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "input.h"
#include "output.h"
#include "recorder.h"
#include "recording_fixture.h"
#include "scratch_dir.h"
#include "timeline.h"
#include "utility.h"

namespace fs = std::filesystem;

int main()
{
  std::signal(SIGPIPE, SIG_IGN);
  gl_context ctx;
  if (!gl_context_create(ctx))
  {
    std::fprintf(stderr, "bench_record: no GL context\n");
    return 1;
  }
  const fs::path dir = scratch_dir_make("pelmora-bench-record");
  if (dir.empty())
    return 1;
  const std::string made = make_zoom_and_tone(std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips", dir);
  if (!made.empty())
  {
    std::fprintf(stderr, "bench_record: %s\n", made.c_str());
    return 1;
  }
  app *a = app_new(ctx.glsl_version);
  ffmpeg *enc = app_get_ffmpeg(a);
  const double seconds = 12, fps = 25;
  bool ok = input_set_input(app_get_input(a), dir / "strips") &&
            colour_set_colour(app_get_colour(a), fs::path(PELMORA_SOURCE_DIR) / "presets" / "rgb-passthrough.glsl") &&
            audio_set_silence(app_get_audio(a), seconds) && ffmpeg_set_fps(enc, fps) &&
            ffmpeg_set_ffmpeg(enc, write_fake_encoder(dir / "sink", "exec cat > /dev/null\n")) &&
            ffmpeg_set_advanced(enc, true) && output_resize(app_get_output(a), enc, 640, 360) == output_resize_done;
  timeline *tl = app_get_timeline(a);
  timeline_set_duration(tl, seconds);
  timeline_clear(tl);
  timeline_insert_timestep(tl, { 0, 0, interpolation_linear });
  timeline_insert_timestep(tl, { 1, 4, interpolation_linear });
  app_frame(a); // builds the colouring, as the headless loop's first frame does
  ok = ok && app_record(a, clock_seconds());
  recorder *rec = app_get_recorder(a);
  const auto start = std::chrono::steady_clock::now();
  while (ok && recorder_get_running(rec))
  {
    app_frame(a);
    recorder_step(rec);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ok = ok && recorder_get_status(rec) == recorder_finished;
  if (ok)
    std::printf("headless recorder, 640x360, %lld frames into a sink: %.3f s, %.1f fps\n",
                recorder_get_frames_read(rec), wall, double(recorder_get_frames_read(rec)) / wall);
  else
    std::printf("headless recorder: the recording failed (%s)\n", recorder_get_error(rec).c_str());
  app_delete(a);
  gl_context_destroy(ctx);
  scratch_dir_remove(dir);
  return ok ? 0 : 1;
}
