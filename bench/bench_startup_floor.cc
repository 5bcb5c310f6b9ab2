// The floor under a recording's start-up, stage by stage, measured apart
// from the program: a headless GL context; the window's strips decoded by
// the program's own reader (read_frame), as many at once as the threads
// given, nothing else running; one strip decoded alone; and the textures'
// storage for the window made and filled by the GL. bench_startup.sh runs
// it beside the program and prints its figures next to the goal.
//
//   bench_startup_floor STRIPS_DIR [STRIPS (16)] [THREADS (5)] [RUNS (5)]
//
// Pin it as the program is pinned (taskset -c 0-4). Prints one line per
// stage, medians of RUNS, and the sum of the stages that cannot overlap:
// the context and the decoding of the window.

#include "input.h"

#include "gl_context.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{

double now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

const std::set<std::string> all_channels(std::begin(input_known_channels), std::end(input_known_channels));

// The files decoded by `threads` threads at once, each taking the next
// file; false when one could not be read.
bool decode(const std::vector<fs::path> &files, int threads)
{
  std::atomic<std::size_t> next{ 0 };
  std::atomic<bool> ok{ true };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      std::unique_ptr<Frame> frame;
      for (std::size_t i = next++; i < files.size(); i = next++)
      {
        frame = read_frame(std::move(frame), files[i], all_channels);
        ok = ok && frame != nullptr;
      }
    });
  for (std::thread &t : pool)
    t.join();
  return ok;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 2)
  {
    std::fprintf(stderr, "usage: bench_startup_floor STRIPS_DIR [STRIPS] [THREADS] [RUNS]\n");
    return 2;
  }
  const std::vector<fs::path> found = input_scan(argv[1]);
  const std::size_t count = std::min<std::size_t>(found.size(), argc > 2 ? std::size_t(std::atoi(argv[2])) : 16);
  const int threads = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
  const int runs = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
  if (count == 0)
  {
    std::fprintf(stderr, "bench_startup_floor: no strips in %s\n", argv[1]);
    return 1;
  }
  const std::vector<fs::path> files(found.begin(), found.begin() + std::ptrdiff_t(count));

  std::vector<double> context, window, one, storage, made;
  std::unique_ptr<Frame> shape = read_frame(nullptr, files[0], all_channels);
  if (!shape)
    return 1;
  for (int r = 0; r < runs; ++r)
  {
    double start = now();
    gl_context ctx;
    if (!gl_context_create(ctx))
    {
      std::fprintf(stderr, "bench_startup_floor: no GL context\n");
      return 1;
    }
    context.push_back(now() - start);

    start = now();
    if (!decode(files, threads))
      return 1;
    window.push_back(now() - start);
    start = now();
    if (!decode({ files[0] }, 1))
      return 1;
    one.push_back(now() - start);

    // The eight arrays of the window, made and each layer filled once.
    start = now();
    GLuint textures[8];
    glGenTextures(8, textures);
    const GLenum formats[8][3] = {
      { GL_R16F, GL_RED, GL_HALF_FLOAT },       { GL_R16F, GL_RED, GL_HALF_FLOAT },
      { GL_R16F, GL_RED, GL_HALF_FLOAT },       { GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT },
      { GL_R32F, GL_RED, GL_FLOAT },            { GL_R32F, GL_RED, GL_FLOAT },
      { GL_R32F, GL_RED, GL_FLOAT },            { GL_R32F, GL_RED, GL_FLOAT },
    };
    const std::vector<uint32_t> layer(std::size_t(shape->width) * std::size_t(shape->height), 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 8; ++i)
    {
      glBindTexture(GL_TEXTURE_2D_ARRAY, textures[i]);
      glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GLint(formats[i][0]), GLsizei(shape->width), GLsizei(shape->height),
                   GLsizei(count), 0, formats[i][1], formats[i][2], nullptr);
    }
    glFinish();
    made.push_back(now() - start);
    for (int i = 0; i < 8; ++i)
    {
      glBindTexture(GL_TEXTURE_2D_ARRAY, textures[i]);
      for (std::size_t z = 0; z < count; ++z)
        glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, GLint(z), GLsizei(shape->width), GLsizei(shape->height), 1,
                        formats[i][1], formats[i][2], layer.data());
    }
    glFinish();
    storage.push_back(now() - start);
    glDeleteTextures(8, textures);
    gl_context_destroy(ctx);
  }
  std::printf("floor, %zu strips of %tdx%td, %d threads, medians of %d runs:\n", count, shape->width, shape->height,
              threads, runs);
  std::printf("  headless GL context        %6.3f s\n", median(context));
  std::printf("  the window's strips decoded %6.3f s (one strip alone on one thread %.3f s)\n", median(window),
              median(one));
  std::printf("  the textures made and filled %5.3f s, made alone %.3f s (beside the decoding in the program)\n",
              median(storage), median(made));
  std::printf("  floor: context + decoding  %6.3f s\n", median(context) + median(window));
  return 0;
}
