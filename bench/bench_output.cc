// Does recording overlap drawing, readback and encoding? For each size it
// times, over the same N frames:
//   draw+read: drawing and reading back, the encoder replaced by a sink;
//   encode:    FFmpeg encoding the same frames from a file;
//   record:    the real thing, drawing, reading back and encoding at once.
// With full overlap record is close to the larger of the other two; the
// ratio record / max(draw+read, encode) should stay at most 1.10.

#include <GL/glew.h>

#include <sys/resource.h>
#include <unistd.h>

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
#include "output.h"
#include "resource.h"
#include "run.h"
#include "scratch_dir.h"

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

// Processor seconds of this process and its children so far.
double cpu_seconds()
{
  double total = 0;
  for (int who : { RUSAGE_SELF, RUSAGE_CHILDREN })
  {
    rusage u;
    getrusage(who, &u);
    total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  }
  return total;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An encoder that answers the version probe, then runs body on the frames.
fs::path fake_encoder(const fs::path &file, const std::string &body)
{
  return write_script(file, "if [ \"$1\" = -version ]; then echo 'ffmpeg version sink'; exit 0; fi\n" + body);
}

struct bench
{
  output *out;
  GLuint program;
  GLint t_location;
  GLuint vao;
};

// One pass as the frame loop runs it: N + 4 steps, then stop.
double record_pass(bench &b, ffmpeg *enc, int count)
{
  const int width = ffmpeg_get_width(enc), height = ffmpeg_get_height(enc);
  const auto start = std::chrono::steady_clock::now();
  if (ffmpeg_record(enc, "", 1) != 0)
    return -1;
  glUseProgram(b.program);
  glBindVertexArray(b.vao);
  for (int i = 0; i < count + output_get_pipeline(); ++i)
  {
    output_bind_framebuffer(b.out);
    glViewport(0, 0, width, height);
    if (i < count)
    {
      glUniform1f(b.t_location, float(i) / 25.0f);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    if (output_record(enc, i, i >= count) != 0)
    {
      ffmpeg_stop(enc);
      return -1;
    }
    glFlush();
  }
  ffmpeg_stop(enc);
  return seconds_since(start);
}

void run_size(bench &b, const fs::path &dir, int width, int height, int count)
{
  ffmpeg *enc = ffmpeg_new();
  output_resize(enc, width, height);
  const fs::path frames = dir / "frames.ppm";
  const fs::path movie = dir / "movie.mp4";

  ffmpeg_set_output(enc, movie);
  ffmpeg_set_overwrite(enc, true);

  // The frames themselves, for the encoder-only run (not timed).
  ffmpeg_set_ffmpeg(enc, fake_encoder(dir / "capture", "exec cat > \"" + frames.string() + "\"\n"));
  record_pass(b, enc, count);

  ffmpeg_set_ffmpeg(enc, fake_encoder(dir / "sink", "exec cat > /dev/null\n"));
  // Each figure is the best of a few runs: the machine may be shared.
  const int runs = 3;
  double draw_read = 1e30, draw_read_cpu = 0;
  for (int run = 0; run < runs; ++run)
  {
    const double cpu = cpu_seconds();
    const double t = record_pass(b, enc, count);
    if (t < draw_read)
    {
      draw_read = t;
      draw_read_cpu = cpu_seconds() - cpu;
    }
  }

  ffmpeg_set_ffmpeg(enc, "ffmpeg");
  // The very command line of a recording, its input coming from the file.
  std::vector<std::string> argv = { "sh", "-c", "exec \"$0\" \"$@\" < \"" + frames.string() + "\"" };
  for (const std::string &a : ffmpeg_command_line(enc, "", 1))
    argv.push_back(a);
  double encode = 1e30, encode_cpu = 0;
  run_result encoded;
  for (int run = 0; run < runs; ++run)
  {
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    encoded = run_program(argv);
    const double t = seconds_since(start);
    if (t < encode)
    {
      encode = t;
      encode_cpu = cpu_seconds() - cpu;
    }
  }

  double record = 1e30, record_cpu = 0;
  for (int run = 0; run < runs; ++run)
  {
    const double cpu = cpu_seconds();
    const double t = record_pass(b, enc, count);
    if (t < record)
    {
      record = t;
      record_cpu = cpu_seconds() - cpu;
    }
  }
  const run_result probed = run_program({ "ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                          "stream=nb_read_packets", "-of", "csv=p=0", movie.string() });
  if (probed.out != std::to_string(count) + "\n")
    std::printf("    recorded %s frames instead of %d\n", probed.out.c_str(), count);

  const double larger = std::max(draw_read, encode);
  std::printf("%dx%d, %d frames: draw+read %.3f s, encode %.3f s, record %.3f s, ratio %.3f%s\n", width, height, count,
              draw_read, encode, record, record / larger,
              encoded.status == 0 && record > 0 && draw_read > 0 ? "" : " (a run failed)");
  // On a GL that draws on the processor, drawing and encoding share the
  // cores; these show when that, not the pipeline, sets the pace.
  std::printf("    processor seconds: draw+read %.2f, encode %.2f, record %.2f (%u hardware threads)\n", draw_read_cpu,
              encode_cpu, record_cpu, std::thread::hardware_concurrency());
  std::fflush(stdout);
  ffmpeg_delete(enc);
}

} // namespace

int main()
{
  std::signal(SIGPIPE, SIG_IGN);
  changed = true; // the redraw flag lives in the support library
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

  run_size(b, dir, 640, 360, 300);
  run_size(b, dir, 1920, 1080, 120);

  output_delete(b.out);
  gl_context_destroy(ctx);
  scratch_dir_remove(dir);
  return 0;
}
