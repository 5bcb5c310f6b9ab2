// How fast the headless recorder runs against its stages. A real zoom
// (pelmora-strips keyframes) is recorded through the app's frames and the
// recorder exactly as the headless loop drives them, on a headless EGL
// context, for two sizes and two colourings. For N frames it times:
//   (a) draw:   the colouring draw alone, colour_draw into the output
//               framebuffer at each frame's depths, one glFinish at the end
//               (and a glFlush after each frame, which waits for nothing:
//               without it llvmpipe keeps many frames in one batch and
//               shades only the last one drawn over each tile, three to
//               five times less work than the frames recorded);
//   (b) sink:   the headless recorder into an encoder that discards frames
//               (frame_sink, which hands the pipe's pages to /dev/null);
//   (c) encode: FFmpeg encoding the same frames from a file, with the
//               session's encoder arguments;
//   (d) record: the headless recorder into FFmpeg;
//   (e) side by side: (b) and (c) at once, neither waiting for the other,
//               which shows how far the processors can be shared between
//               drawing and encoding at all;
// each in wall and processor seconds (this process and its children). The
// goals: (b) <= 1.15 x (a), so that reading back costs the drawing little;
// and (d) <= 1.10 x the largest of (b), (c) and the processor seconds of
// (b) and (c) spread over every processor, so that drawing and encoding
// overlap as far as the processors allow; and (d) <= 1.10 x (e), what
// coupling the two stages costs beyond sharing the processors, with the
// fixed costs of a recording (the encoder's start, the ring, the look at
// the finished movie) that a short recording feels most. It also counts the GL calls of
// the recorded frames that would make the processor wait for the GL.
//
// Then, at 1920x1080, for every codec: (b), (c) and (d) again; and
// the readback of 10-bit frames against 8-bit ones, with the goal (b) at
// 10 bits <= 1.2 x (b) at 8 bits.
//
// The figures are timed side by side in rounds and the medians printed, for
// the machine may be shared and its speed drift; the processor seconds that
// other machines on the host took meanwhile (steal) are printed beside them.
//
//   bench_record [--rounds R] [--frames-scale S] [--case K]...
//
// --case K runs only the K-th of the sizes and colourings (1: 640x360
// rgb-passthrough, 2 and 3: 640x360 cycling-waves for 20 s and 10 s, 4 and
// 5: 1920x1080), and no codecs.

#include <epoxy/gl.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "gl_call_count.h"
#include "gl_context.h"
#include "input.h"
#include "machine_time.h"
#include "output.h"
#include "recorder.h"
#include "recording_fixture.h"
#include "resource.h"
#include "run.h"
#include "scratch_dir.h"
#include "timeline.h"
#include "utility.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

const double fps = 25;

// Wall and processor seconds of one run.
struct figure
{
  double wall = 0;
  double cpu = 0;
};



// Runnable threads on this machine, averaged over the last minute: other
// programs on it take processors as other machines on the host do.
double load_average()
{
  std::ifstream loadavg("/proc/loadavg");
  double one_minute = 0;
  loadavg >> one_minute;
  return one_minute;
}

int processors()
{
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
    return std::max(1, CPU_COUNT(&allowed));
  return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

// The frames of a movie as ffprobe counts them; "" when it has none.
std::string frames_in(const fs::path &movie)
{
  std::string counted = run_program({ "ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                      "stream=nb_read_packets", "-of", "csv=p=0", movie.string() })
                          .out;
  if (!counted.empty() && counted.back() == '\n')
    counted.pop_back();
  return counted;
}

// An encoder that takes the frames with command instead of encoding them,
// and leaves a movie of one frame (dir/stand-in.mkv) as its output, so
// that the recording ends well: a recording whose encoder wrote nothing
// readable fails.
fs::path stand_in(const fs::path &dir, const char *name, const std::string &command)
{
  return write_fake_encoder(dir / name, "for last; do :; done\ncp \"" + (dir / "stand-in.mkv").string() +
                                          "\" \"${last#file:}\"\n" + command);
}

// Times run(); a negative wall time when it failed.
template <class Run> figure time_run(Run run)
{
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = run();
  figure f;
  f.wall = ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
  f.cpu = cpu_seconds() - cpu_start;
  return f;
}

double median(std::vector<double> v)
{
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One size and one colouring.
struct bench_case
{
  int width, height;
  const char *preset;
  int samples;
  int frames;
};

// The recording of a video of `frames` frames, as the headless loop makes
// it after its first frame: the app's frame, then the recorder's step,
// until the recorder stops. True when every frame was recorded and the
// encoder ended well.
bool record(app *a, int frames)
{
  recorder *rec = app_get_recorder(a);
  if (!app_record(a, clock_seconds()))
    return false;
  while (recorder_get_running(rec))
  {
    app_frame(a);
    recorder_step(rec);
  }
  return recorder_get_status(rec) == recorder_finished && recorder_get_frames_read(rec) == frames;
}

// The colouring draw alone, for the same frames at the same zoom depths as
// a recording: the frame times the app computes for frame i, drawn by
// colour_draw with the arguments the app's frame gives it. Each frame is
// handed to the GL at once, so that every one of them is shaded.
bool draw_alone(app *a, int frames)
{
  colour *clr = app_get_colour(a);
  input *in = app_get_input(a);
  timeline *tl = app_get_timeline(a);
  const int w = app_get_video(a).width, h = app_get_video(a).height;
  const double diag = std::hypot(double(w), double(h));
  const double duration = audio_get_duration(app_get_audio(a));
  const double dt = colour_get_shutter(clr) / fps;
  output_bind_framebuffer(app_get_output(a));
  glViewport(0, 0, w, h);
  for (int i = 0; i < frames; ++i)
  {
    const double time = i / fps;
    const double phase_start = timeline_interpolate(tl, time / duration).phase;
    const double phase_end = timeline_interpolate(tl, (time + dt) / duration).phase;
    glClear(GL_COLOR_BUFFER_BIT);
    colour_draw(clr, phase_start, phase_end, time, time + dt, input_get_flip(in),
                input_get_invert(in) ? input_get_invert_radius(in) : 0.0, w / diag, h / diag, input_get_count(in),
                input_get_layers(in), w, h);
    glFlush();
  }
  glFinish();
  return true;
}


struct case_result
{
  std::vector<double> wall[5], cpu[5];
  std::vector<double> sink_ratio, record_ratio, record_bound, coupling_ratio, sharing_ratio;
  bool failed = false;
  double stolen = 0; // processors taken by other machines, on average
  std::string probed; // frames in the last movie
  gl_call_counts calls; // over one recording into the sink
};

bool set_case(app *a, const bench_case &c, const fs::path &dir)
{
  colour *clr = app_get_colour(a);
  const double seconds = (c.frames + 0.5) / fps; // half a frame more, so that rounding keeps N frames
  if (!colour_set_colour(clr, fs::path(PELMORA_SOURCE_DIR) / "presets" / (std::string(c.preset) + ".glsl")) ||
      !colour_set_samples(clr, c.samples) || !audio_set_silence(app_get_audio(a), seconds) ||
      !apply_video(a, c.width, c.height, fps) ||
      output_resize(app_get_output(a), app_get_ffmpeg(a), c.width, c.height) != output_resize_done)
    return false;
  timeline_set_duration(app_get_timeline(a), seconds);
  ffmpeg *enc = app_get_ffmpeg(a);
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "movie.mp4"; });
  configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = true; });
  app_frame(a); // builds the colouring and makes the keyframes resident, as the headless loop's first frame does
  return colour_get_compiled(clr);
}

case_result run_case(app *a, const bench_case &c, const fs::path &dir, int rounds)
{
  case_result r;
  if (!set_case(a, c, dir))
  {
    std::fprintf(stderr, "bench_record: %s at %dx%d cannot be set up: %s\n", c.preset, c.width, c.height,
                 colour_get_shader_log(app_get_colour(a)).c_str());
    r.failed = true;
    return r;
  }
  ffmpeg *enc = app_get_ffmpeg(a);
  const fs::path frames_file = dir / "frames.ppm";
  const fs::path capture = stand_in(dir, "capture", "exec cat > \"" + frames_file.string() + "\"\n");
  const fs::path sink = stand_in(dir, "sink", "exec \"" PELMORA_FRAME_SINK "\"\n");

  // The frames themselves, once, for the encoder from a file (and a warm-up).
  r.failed = !configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = capture; }) || !record(a, c.frames);
  // The very command line of a recording, its input from the file.
  configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = "ffmpeg"; });
  std::vector<std::string> encode_argv = { "sh", "-c", "exec \"$0\" \"$@\" < \"" + frames_file.string() + "\"" };
  for (const std::string &arg : ffmpeg_command_line(enc, app_get_video(a), "", 1))
    encode_argv.push_back(arg);

  // The GL calls of the recorded frames, counted in a recording of their own.
  configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = sink; });
  gl_call_count_start();
  r.failed = !record(a, c.frames) || r.failed;
  r.calls = gl_call_count_get();
  gl_call_count_stop();

  const int cpus = processors();
  const double stolen_start = stolen_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round)
  {
    figure f[5];
    f[0] = time_run([&] { return draw_alone(a, c.frames); });
    configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = sink; });
    f[1] = time_run([&] { return record(a, c.frames); });
    f[2] = time_run([&] { return run_program(encode_argv, {}, "", 600).status == 0; });
    configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = "ffmpeg"; });
    f[3] = time_run([&] { return record(a, c.frames); });
    r.probed = frames_in(dir / "movie.mp4"); // before a recording into the sink empties it
    configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = sink; });
    f[4] = time_run(
      [&]
      {
        bool encoded = false;
        std::thread encoder([&] { encoded = run_program(encode_argv, {}, "", 600).status == 0; });
        const bool recorded = record(a, c.frames);
        encoder.join();
        return recorded && encoded;
      });
    for (int k = 0; k < 5; ++k)
    {
      r.failed = r.failed || f[k].wall < 0;
      r.wall[k].push_back(f[k].wall);
      r.cpu[k].push_back(f[k].cpu);
    }
    const double bound = std::max({ f[1].wall, f[2].wall, (f[1].cpu + f[2].cpu) / cpus });
    r.sink_ratio.push_back(f[1].wall / f[0].wall);
    r.record_ratio.push_back(f[3].wall / bound);
    r.record_bound.push_back(bound);
    r.coupling_ratio.push_back(f[3].wall / f[4].wall);
    r.sharing_ratio.push_back(f[4].wall / bound);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.stolen = (stolen_seconds() - stolen_start) / elapsed;
  return r;
}

void print_case(const bench_case &c, const case_result &r, int rounds)
{
  static const char *names[5] = { "(a) draw alone      ", "(b) record to a sink", "(c) encode from file",
                                  "(d) record to ffmpeg", "(e) (b), (c) at once" };
  std::printf("%dx%d %s, %d sample%s, %d frames (medians of %d rounds)%s\n", c.width, c.height, c.preset, c.samples,
              c.samples == 1 ? "" : "s", c.frames, rounds, r.failed ? "  A RUN FAILED" : "");
  for (int k = 0; k < 5; ++k)
  {
    const double wall = median(r.wall[k]);
    std::printf("  %s  wall %7.3f s  processor %7.2f s  %6.1f fps\n", names[k], wall, median(r.cpu[k]),
                wall > 0 ? c.frames / wall : 0.0);
  }
  const double sink = median(r.sink_ratio), recorded = median(r.record_ratio);
  std::printf("  (b)/(a) %.3f: goal <= 1.15 %s\n", sink, sink <= 1.15 ? "holds" : "MISSED");
  std::printf("  (d)/max((b), (c), processor seconds of (b)+(c) / %d = %.3f s) %.3f: goal <= 1.10 %s\n", processors(),
              median(r.record_bound), recorded, recorded <= 1.10 ? "holds" : "MISSED");
  const double coupled = median(r.coupling_ratio);
  std::printf("  (d)/(e) %.3f: what coupling drawing to encoding costs beyond sharing the processors, the "
              "recording's fixed costs included: goal <= 1.10 %s; "
              "(e)/max((b), (c), processor seconds / %d) %.3f: what sharing them costs\n",
              coupled, coupled <= 1.10 ? "holds" : "MISSED", processors(), median(r.sharing_ratio));
  const double n = c.frames;
  std::printf("  GL calls per recorded frame: glFinish %.2f, glGenerateMipmap %.2f, reads into client memory %.2f, "
              "glGetTexImage %.2f; reads into a buffer %.2f (%.2f ms in the call), fence waits %.2f (%.2f ms)\n",
              double(r.calls.finish) / n, double(r.calls.generate_mipmap) / n, double(r.calls.read_to_client) / n,
              double(r.calls.get_tex_image) / n, double(r.calls.read_pixels - r.calls.read_to_client) / n,
              1000 * r.calls.read_pixels_seconds / n, double(r.calls.client_wait_sync) / n,
              1000 * r.calls.client_wait_seconds / n);
  if (r.probed != std::to_string(c.frames))
    std::printf("  the movie has %s frames instead of %d\n", r.probed.c_str(), c.frames);
  std::printf("  other machines on the host took %.1f of the %d processors meanwhile; load average %.1f at the end\n",
              r.stolen, processors(), load_average());
  std::fflush(stdout);
}

// One codec at one depth.
struct codec_case
{
  ffmpeg_codec codec;
  int depth;
  const char *ending;
};

const codec_case codec_cases[] = {
  { ffmpeg_codec_h264, 8, ".mp4" },    { ffmpeg_codec_h265, 8, ".mp4" },   { ffmpeg_codec_h265, 10, ".mp4" },
  { ffmpeg_codec_av1, 10, ".mkv" },    { ffmpeg_codec_vp9, 10, ".webm" },  { ffmpeg_codec_prores, 10, ".mov" },
  { ffmpeg_codec_ffv1, 16, ".mkv" },
};

// (b), (c) and (d) of one codec and depth, medians of rounds; false when a
// run failed.
bool run_codec(app *a, const codec_case &c, int frames, const fs::path &dir, int rounds,
               figure out[3], std::string &probed)
{
  ffmpeg *enc = app_get_ffmpeg(a);
  const fs::path movie = dir / (std::string("codec") + c.ending);
  configure_change(enc, [&](session_settings::output_part &o) { o.output = movie; });
  configure_change(enc, [&](session_settings::output_part &o) { o.codec = c.codec; });
  configure_change(enc, [&](session_settings::output_part &o) { o.bit_depth = c.depth; });
  const fs::path frames_file = dir / "frames.raw";
  const fs::path capture = stand_in(dir, "capture", "exec cat > \"" + frames_file.string() + "\"\n");
  const fs::path sink = stand_in(dir, "sink", "exec \"" PELMORA_FRAME_SINK "\"\n");
  bool ok = configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = capture; }) && record(a, frames);
  configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = "ffmpeg"; });
  std::vector<std::string> encode_argv = { "sh", "-c", "exec \"$0\" \"$@\" < \"" + frames_file.string() + "\"" };
  for (const std::string &arg : ffmpeg_command_line(enc, app_get_video(a), "", 1))
    encode_argv.push_back(arg);
  std::vector<double> wall[3], cpu[3];
  for (int round = 0; round < rounds && ok; ++round)
  {
    figure f[3];
    configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = sink; });
    f[0] = time_run([&] { return record(a, frames); });
    f[1] = time_run([&] { return run_program(encode_argv, {}, "", 1800).status == 0; });
    configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = "ffmpeg"; });
    f[2] = time_run([&] { return record(a, frames); });
    probed = frames_in(movie);
    for (int k = 0; k < 3; ++k)
    {
      ok = ok && f[k].wall >= 0;
      wall[k].push_back(f[k].wall);
      cpu[k].push_back(f[k].cpu);
    }
  }
  for (int k = 0; k < 3; ++k)
    out[k] = { median(wall[k]), median(cpu[k]) };
  configure_change(enc, [&](session_settings::output_part &o) { o.codec = ffmpeg_codec_h264; });
  configure_change(enc, [&](session_settings::output_part &o) { o.bit_depth = 8; });
  return ok;
}

// The readback alone, (b) into the sink, of 10-bit frames against 8-bit
// ones, in interleaved rounds; false when a run failed.
bool readback_depths(app *a, const fs::path &dir, int rounds, int frames)
{
  ffmpeg *enc = app_get_ffmpeg(a);
  const fs::path sink = stand_in(dir, "sink", "exec \"" PELMORA_FRAME_SINK "\"\n");
  configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "codec.mkv"; });
  configure_change(enc, [&](session_settings::output_part &o) { o.codec = ffmpeg_codec_h265; });
  bool ok = configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = sink; });
  std::vector<double> wall[2], cpu[2]; // 8 or 10 bits
  for (int round = 0; round < rounds && ok; ++round)
    for (int deep = 0; deep < 2; ++deep)
    {
      configure_change(enc, [&](session_settings::output_part &o) { o.bit_depth = deep ? 10 : 8; });
      const figure f = time_run([&] { return record(a, frames); });
      ok = ok && f.wall >= 0;
      wall[deep].push_back(f.wall);
      cpu[deep].push_back(f.cpu);
    }
  std::printf("  readback alone, (b) into a sink, %d frames, medians of %d interleaved rounds:\n", frames, rounds);
  const double w8 = median(wall[0]), w10 = median(wall[1]);
  const double c8 = median(cpu[0]), c10 = median(cpu[1]);
  const double ratio = w8 > 0 ? w10 / w8 : 0;
  std::printf("  8 bits %6.2f s (%6.2f)  10 bits %6.2f s (%6.2f)  10/8 %.3f wall, %.3f processor: goal <= 1.2 %s\n", w8,
              c8, w10, c10, ratio, c8 > 0 ? c10 / c8 : 0.0, ok && ratio > 0 && ratio <= 1.2 ? "holds" : "MISSED");
  configure_change(enc, [&](session_settings::output_part &o) { o.codec = ffmpeg_codec_h264; });
  configure_change(enc, [&](session_settings::output_part &o) { o.bit_depth = 8; });
  configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = "ffmpeg"; });
  std::fflush(stdout);
  return ok;
}

// Every codec at 1920x1080; the 10-bit readback against
// the 8-bit one.
bool run_codecs(app *a, const fs::path &dir, int rounds, double frames_scale)
{
  const bench_case c = { 1920, 1080, "rgb-passthrough", 1, std::max(8, int(std::lround(100 * frames_scale))) };
  if (!set_case(a, c, dir))
    return false;
  std::printf("codecs at %dx%d %s, %d frames (medians of %d rounds): wall s (processor s), fps of (d)\n", c.width,
              c.height, c.preset, c.frames, rounds);
  std::printf("  %-10s  %-22s %-22s %-22s\n", "codec", "(b) record to a sink", "(c) encode from file",
              "(d) record to ffmpeg");
  bool ok = readback_depths(a, dir, std::max(rounds, 5), c.frames);
  for (const codec_case &k : codec_cases)
  {
    figure f[3];
    std::string probed;
    const bool ran = run_codec(a, k, c.frames, dir, rounds, f, probed);
    ok = ok && ran;
    char name[32];
    std::snprintf(name, sizeof name, "%s/%d", ffmpeg_codec_name(k.codec), k.depth);
    std::printf("  %-10s", name);
    for (const figure &x : f)
      std::printf("  %7.2f (%7.2f)      ", x.wall, x.cpu);
    std::printf(" %5.1f fps%s%s\n", f[2].wall > 0 ? c.frames / f[2].wall : 0.0, ran ? "" : "  A RUN FAILED",
                probed == std::to_string(c.frames) ? "" : ("  the movie has " + probed + " frames").c_str());
    std::fflush(stdout);
  }
  std::printf("  load average %.1f at the end: on a shared machine the processor seconds say more than the wall\n",
              load_average());
  return ok;
}

} // namespace

int main(int argc, char **argv)
{
  std::signal(SIGPIPE, SIG_IGN);
  int rounds = 3;
  double frames_scale = 1;
  std::vector<int> only; // --case K: only the K-th case (from 1) of the sizes and colourings
  for (int i = 1; i + 1 < argc; i += 2)
  {
    const std::string option = argv[i];
    if (option == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--frames-scale")
      frames_scale = std::max(0.01, std::atof(argv[i + 1]));
    else if (option == "--case")
      only.push_back(std::atoi(argv[i + 1]));
    else
    {
      std::fprintf(stderr, "bench_record: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  gl_context ctx;
  if (!gl_context_create(ctx))
  {
    std::fprintf(stderr, "bench_record: no GL context\n");
    return 1;
  }
  std::printf("bench_record: %s, %s, %d processors\n", reinterpret_cast<const char *>(glGetString(GL_RENDERER)),
              ctx.glsl_version.c_str(), processors());
  const fs::path dir = scratch_dir_make("pelmora-bench-record");
  if (dir.empty())
    return 1;
  std::string made = make_zoom_and_tone(std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips", dir);
  if (made.empty() && run_program({ "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=s=64x64:d=0.04", "-y",
                                    (dir / "stand-in.mkv").string() })
                          .status != 0)
    made = "no stand-in movie could be made";
  if (!made.empty())
  {
    std::fprintf(stderr, "bench_record: %s\n", made.c_str());
    scratch_dir_remove(dir);
    return 1;
  }
  app *a = app_new(ctx.glsl_version);
  // As in the headless loop: nobody listens, so the soundtrack is only its
  // length, with no device and no transforms.
  // Nothing displays the output images.
  bool ok = a && output_set_displayed(app_get_output(a), false) && audio_set_realtime(app_get_audio(a), false) && input_set_input(app_get_input(a), dir / "strips") ;
  // The rate alone; the app may still lack a sound, which the apply step tells.
  if (ok)
    apply_video(a, app_get_video(a).width, app_get_video(a).height, fps);
  ok = ok && app_get_video(a).fps == fps;
  if (ok)
  {
    timeline *tl = app_get_timeline(a);
    timeline_clear(tl);
    timeline_insert_timestep(tl, { 0, 0, interpolation_linear });
    timeline_insert_timestep(tl, { 1, 4, interpolation_linear });
  }
  const bench_case cases[] = {
    // Long enough that the encoder's look-ahead, which holds its last
    // frames (some 60 with x264's defaults on many processors) until the
    // input ends, weighs little: a zoom is thousands of frames.
    { 640, 360, "rgb-passthrough", 1, 1500 },
    { 640, 360, "cycling-waves", 4, 500 },
    // A short recording, 10 s: its fixed costs (the encoder's start, the
    // ring, the look at the finished movie) weigh most here.
    { 640, 360, "cycling-waves", 4, 250 },
    { 1920, 1080, "rgb-passthrough", 1, 300 },
    { 1920, 1080, "cycling-waves", 4, 100 },
  };
  const bool codecs_only = std::getenv("BENCH_RECORD_CODECS_ONLY") != nullptr;
  int number = 0;
  for (bench_case c : cases)
  {
    if (!ok || codecs_only)
      break;
    ++number;
    if (!only.empty() && std::find(only.begin(), only.end(), number) == only.end())
      continue;
    c.frames = std::max(8, int(std::lround(c.frames * frames_scale)));
    const case_result r = run_case(a, c, dir, rounds);
    print_case(c, r, rounds);
    ok = !r.failed;
  }
  if (ok && only.empty())
    ok = run_codecs(a, dir, rounds, frames_scale);
  app_delete(a);
  gl_context_destroy(ctx);
  scratch_dir_remove(dir);
  return ok ? 0 : 1;
}
