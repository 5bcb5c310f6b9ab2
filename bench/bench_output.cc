// Does recording overlap drawing, readback and encoding? For each size it
// times, over the same N frames:
//   draw+read: drawing and reading back, the encoder replaced by a sink;
//   encode:    FFmpeg encoding the same frames from a file;
//   record:    the real thing, drawing, reading back and encoding at once;
//   piped:     FFmpeg encoding the same frames fed through its input pipe
//              by the recording's own writer, nothing drawn (not part of
//              the ratio: it shows what the pipe alone costs the encoder).
// With full overlap record is close to the larger of draw+read and encode;
// the ratio record / max(draw+read, encode) should stay at most 1.10.
//
// Run with --split-cores (the plain run does so itself afterwards) the
// drawing keeps to the first half of the processors and the encoder to the
// other half, so that the figures show the overlap of the pipeline apart
// from the two sides taking processors from each other, which they do when
// the GL draws on the processor.

#include <epoxy/gl.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg.h"
#include "gl_context.h"
#include "machine_time.h"
#include "output.h"
#include "recorder.h"
#include "resource.h"
#include "run.h"
#include "scratch_dir.h"
#include "utility.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

const char vertex_source[] = R"(#version 330 core
out vec2 c;
void main()
{
  vec2 p = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  c = p;
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
)";

// Something for the GPU to do per pixel that changes every frame, so that
// the encoder sees motion as in a zoom.
const char fragment_source[] = R"(#version 330 core
in vec2 c;
uniform float t;
layout(location = 0) out vec4 colour;
void main()
{
  vec2 z = (c - 0.5) * 3.0;
  float r = length(z);
  float a = atan(z.y, z.x);
  float v = 0.0;
  for (int k = 1; k <= 8; ++k)
    v += sin(float(k) * (a + t) + log(r + 1e-3) * 6.0 - t * float(k)) / float(k);
  colour = vec4(0.5 + 0.5 * sin(v + vec3(0.0, 2.0, 4.0)), 1.0);
}
)";

GLuint compile(GLenum type, const char *source)
{
  const GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  return shader;
}


double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}


// The best wall time of a repeated run and the processor seconds it took.
struct timing
{
  double best = 1e30;
  double cpu = 0;

  template <class Run> double time(Run run)
  {
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (!run())
      return -1;
    const double t = seconds_since(start);
    if (t < best)
    {
      best = t;
      cpu = cpu_seconds() - cpu_start;
    }
    return t;
  }
};

struct bench
{
  output *out;
  GLuint program;
  GLint t_location;
  GLuint vao;
};

// One pass as the program's loops run it: the recorder's steps, each frame
// that the recorder needs drawn at the recorder's time.
double record_pass(bench &b, ffmpeg *enc, const ffmpeg_video &video, int count)
{
  const int width = video.width, height = video.height;
  recorder *rec = recorder_new();
  const auto start = std::chrono::steady_clock::now();
  // Half a frame more, so that the frame count does not hang on rounding.
  if (!rec || !recorder_start(rec, b.out, enc, video, "", (count + 0.5) / video.fps, clock_seconds()))
  {
    recorder_delete(rec);
    return -1;
  }
  glUseProgram(b.program);
  glBindVertexArray(b.vao);
  while (recorder_get_running(rec))
  {
    output_bind_framebuffer(b.out);
    glViewport(0, 0, width, height);
    if (recorder_get_needs_frame(rec))
    {
      glUniform1f(b.t_location, float(recorder_get_time(rec)));
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    recorder_step(rec);
    glFlush();
  }
  const bool finished = recorder_get_status(rec) == recorder_finished && recorder_get_frames_read(rec) == count;
  recorder_delete(rec);
  return finished ? seconds_since(start) : -1;
}

// A recording with nothing drawn: the frames come from the file and go
// through the writer as the drawn ones do.
double piped_pass(ffmpeg *enc, const ffmpeg_video &video, const fs::path &frames, int count)
{
  const size_t bytes = size_t(video.width) * size_t(video.height) * 3;
  const std::string header = "P6\n" + std::to_string(video.width) + " " + std::to_string(video.height) + "\n255\n";
  std::ifstream in(frames, std::ios::binary);
  std::vector<char> frame(bytes), rgba(bytes / 3 * 4);
  const auto start = std::chrono::steady_clock::now();
  if (ffmpeg_record(enc, video, "", 1) != 0)
    return -1;
  bool failed = false;
  for (int i = 0; i < count && !failed; ++i)
  {
    in.ignore(std::streamsize(header.size()));
    failed = !in.read(frame.data(), std::streamsize(bytes));
    // Handed in as the readback gives it, an alpha to each pixel.
    for (size_t p = 0; p < bytes / 3; ++p)
      std::copy_n(&frame[3 * p], 3, &rgba[4 * p]);
    failed = failed || ffmpeg_write_rgba(enc, rgba.data(), rgba.size()) != 0;
  }
  failed = failed || ffmpeg_flush(enc) != 0;
  failed = ffmpeg_stop(enc) != 0 || failed;
  return failed ? -1 : seconds_since(start);
}

void run_size(bench &b, const fs::path &dir, int width, int height, int count, const std::string &encoder_cpus)
{
  ffmpeg *enc = ffmpeg_new();
  const ffmpeg_video video{ width, height, 25 };
  output_resize(b.out, enc, width, height);
  const fs::path frames = dir / "frames.ppm";
  const fs::path movie = dir / "movie.mp4";

  configure_change(enc, [&](session_settings::output_part &o) { o.output = movie; });
  configure_change(enc, [&](session_settings::output_part &o) { o.overwrite = true; });

  // The frames themselves, for the encoder-only run (not timed).
  configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = write_fake_encoder(dir / "capture", "exec cat > \"" + frames.string() + "\"\n"); });
  record_pass(b, enc, video, count);

  const fs::path sink = write_fake_encoder(dir / "sink", "exec cat > /dev/null\n");
  const std::string encoder = encoder_cpus.empty() ? std::string("ffmpeg")
                                                   : write_fake_encoder(dir / "pinned", "exec taskset -c " + encoder_cpus +
                                                                                    " ffmpeg \"$@\"\n")
                                                       .string();
  // The very command line of a recording, its input coming from the file.
  configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = encoder; });
  std::vector<std::string> argv = { "sh", "-c", "exec \"$0\" \"$@\" < \"" + frames.string() + "\"" };
  for (const std::string &a : ffmpeg_command_line(enc, video, "", 1))
    argv.push_back(a);

  // The machine may be shared and its speed drift: the figures are timed
  // side by side in rounds, each round giving a ratio of its own.
  const int rounds = 5;
  timing draw_read, encode, record, piped;
  std::vector<double> ratios;
  bool failed = false;
  const double stolen_start = stolen_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round)
  {
    configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = sink; });
    const double d = draw_read.time([&] { return record_pass(b, enc, video, count) > 0; });
    const double e = encode.time([&] { return run_program(argv).status == 0; });
    configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = encoder; });
    const double p = piped.time([&] { return piped_pass(enc, video, frames, count) > 0; });
    // Last in the round, so that the movie probed below is a drawn one.
    const double r = record.time([&] { return record_pass(b, enc, video, count) > 0; });
    failed = failed || d < 0 || e < 0 || r < 0 || p < 0;
    ratios.push_back(r / std::max(d, e));
  }
  const double stolen = (stolen_seconds() - stolen_start) / seconds_since(start);
  std::sort(ratios.begin(), ratios.end());

  const run_result probed = run_program({ "ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                          "stream=nb_read_packets", "-of", "csv=p=0", movie.string() });
  if (probed.out != std::to_string(count) + "\n")
    std::printf("    recorded %s frames instead of %d\n", probed.out.c_str(), count);

  std::printf("%dx%d, %d frames%s: draw+read %.3f s, encode %.3f s, record %.3f s, ratio %.3f (median of %d "
              "rounds; of the best times %.3f); piped %.3f s%s\n",
              width, height, count, encoder_cpus.empty() ? "" : ", cores split", draw_read.best, encode.best,
              record.best, ratios[ratios.size() / 2], rounds, record.best / std::max(draw_read.best, encode.best),
              piped.best, failed ? " (a run failed)" : "");
  // On a GL that draws on the processor, drawing and encoding share the
  // cores; these show when that, not the pipeline, sets the pace.
  std::printf("    processor seconds: draw+read %.2f, encode %.2f, record %.2f (%u hardware threads; other machines "
              "on the host took %.1f of them meanwhile)\n",
              draw_read.cpu, encode.cpu, record.cpu, std::thread::hardware_concurrency(), stolen);
  std::fflush(stdout);
  ffmpeg_delete(enc);
}

} // namespace

// With split set, keeps this process (and the GL's threads, which inherit
// it) to the first half of the processors it may use and returns the other
// half as a list for taskset; otherwise returns nothing.
std::string split_cores(bool split)
{
  cpu_set_t allowed;
  if (!split || sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) < 2)
    return "";
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed))
      cpus.push_back(c);
  const size_t half = cpus.size() / 2;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  for (size_t k = 0; k < half; ++k)
    CPU_SET(cpus[k], &mine);
  if (sched_setaffinity(0, sizeof(mine), &mine) != 0)
    return "";
  setenv("LP_NUM_THREADS", std::to_string(half).c_str(), 1);
  std::string others;
  for (size_t k = half; k < cpus.size(); ++k)
    others += (others.empty() ? "" : ",") + std::to_string(cpus[k]);
  return others;
}

int main(int argc, char **argv)
{
  std::signal(SIGPIPE, SIG_IGN);
  const bool split = argc > 1 && std::string(argv[1]) == "--split-cores";
  const std::string encoder_cpus = split_cores(split);
  if (split && encoder_cpus.empty())
  {
    std::fprintf(stderr, "bench_output: cannot split the processors\n");
    return 1;
  }
  gl_context ctx;
  if (!gl_context_create(ctx))
  {
    std::fprintf(stderr, "bench_output: no GL context\n");
    return 1;
  }
  const fs::path dir = scratch_dir_make("pelmora-bench");
  if (dir.empty())
    return 1;

  bench b;
  b.out = output_new();
  b.program = glCreateProgram();
  glAttachShader(b.program, compile(GL_VERTEX_SHADER, vertex_source));
  glAttachShader(b.program, compile(GL_FRAGMENT_SHADER, fragment_source));
  glLinkProgram(b.program);
  GLint linked = 0;
  glGetProgramiv(b.program, GL_LINK_STATUS, &linked);
  if (!linked)
  {
    std::fprintf(stderr, "bench_output: shader did not link\n");
    return 1;
  }
  b.t_location = glGetUniformLocation(b.program, "t");
  glGenVertexArrays(1, &b.vao);

  run_size(b, dir, 640, 360, 300, encoder_cpus);
  run_size(b, dir, 1920, 1080, 120, encoder_cpus);

  output_delete(b.out);
  gl_context_destroy(ctx);
  scratch_dir_remove(dir);
  if (!split)
  {
    // The same again with the processors split, in a fresh process: the
    // GL's threads take their processors when the context is made.
    char self[] = "/proc/self/exe", option[] = "--split-cores";
    char *again[] = { self, option, nullptr };
    execv(self, again);
  }
  return 0;
}
