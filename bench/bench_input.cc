// Streaming keyframes: a forward sweep over 200 strips of 2048 x 228 with
// all eight channels, one keyframe boundary per displayed frame, against
// OpenEXR alone decoding the same files with the same thread count.
//
// The strips come from pelmora-strips: 40 keyframes of a real zoom, each
// used five times (deeper ones would exceed double precision and turn into
// flat, trivially decoded files). They are kept in the build directory
// between runs.

#include "input.h"

#include "gl_context.h"
#include "run.h"

#include <epoxy/gl.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfThreading.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const int keyframes = 200, distinct = 40, width = 2048;

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool prepare(const fs::path &dir)
{
  char last[32];
  std::snprintf(last, sizeof last, "%05d.exr", keyframes - 1);
  if (fs::exists(dir / last))
    return true;
  const fs::path source = fs::path(PELMORA_BINARY_DIR) / "bench-strips-source";
  if (!fs::exists(source / "00000.exr"))
  {
    std::printf("rendering %d keyframes of %d pixels with pelmora-strips...\n", distinct, width);
    std::fflush(stdout);
    fs::remove_all(source);
    const run_result r = run_program({PELMORA_BINARY_DIR "/tools/pelmora-strips", "--output", source.string(),
                                      "--keyframes", std::to_string(distinct), "--width", std::to_string(width),
                                      "--iterations", "20000", "--quiet"},
                                     {}, "", 3600);
    if (r.status != 0)
    {
      std::fprintf(stderr, "bench_input: pelmora-strips failed: %s\n", r.err.c_str());
      return false;
    }
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 0; i < keyframes; ++i)
  {
    char from[32], to[32];
    std::snprintf(from, sizeof from, "%05d.exr", i % distinct);
    std::snprintf(to, sizeof to, "%05d.exr", i);
    fs::copy_file(source / from, dir / to);
  }
  return true;
}

// OpenEXR on its own: every channel of every file into reused planes.
double decode_all(const std::vector<fs::path> &files)
{
  std::vector<char> planes;
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path &path : files)
  {
    Imf::InputFile file(path.string().c_str());
    const Imath::Box2i window = file.header().dataWindow();
    const size_t w = size_t(window.max.x - window.min.x + 1), h = size_t(window.max.y - window.min.y + 1);
    Imf::FrameBuffer frame;
    size_t offset = 0;
    std::vector<std::pair<const char *, Imf::PixelType>> channels;
    for (auto c = file.header().channels().begin(); c != file.header().channels().end(); ++c)
      channels.emplace_back(c.name(), c.channel().type);
    size_t bytes = 0;
    for (const auto &c : channels)
      bytes += w * h * (c.second == Imf::HALF ? 2 : 4);
    if (planes.size() < bytes)
      planes.resize(bytes);
    for (const auto &c : channels)
    {
      const size_t element = c.second == Imf::HALF ? 2 : 4;
      frame.insert(c.first, Imf::Slice::Make(c.second, planes.data() + offset, window, element, element * w));
      offset += w * h * element;
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
  }
  return seconds_since(start);
}

// pelmora: loading the window at phase 0, then the sweep as the frame loop
// does it, one boundary per frame, each frame finished before the next; 200
// keyframe reads in all.
double sweep(input *in, double speed)
{
  input_set_phase(in, 0, 0); // not timed: where a loaded session starts
  const int layers = input_get_layers(in);
  const auto start = std::chrono::steady_clock::now();
  input_reload(in);
  for (int frame = 1; frame <= keyframes - layers; ++frame)
  {
    input_set_phase(in, frame, speed);
    glFinish();
  }
  return seconds_since(start);
}

} // namespace

int main()
{
  const fs::path dir = fs::path(PELMORA_BINARY_DIR) / "bench-strips";
  if (!prepare(dir))
    return 1;

  gl_context ctx;
  if (!gl_context_create(ctx))
  {
    std::fprintf(stderr, "bench_input: no GL context (run under xvfb-run)\n");
    return 1;
  }
  input *in = input_new(); // sets the EXR thread count
  const int threads = Imf::globalThreadCount();
  input_set_reverse(in, false);
  if (!input_set_input(in, dir))
  {
    std::fprintf(stderr, "bench_input: the strips did not load\n");
    return 1;
  }
  const std::vector<fs::path> all = input_get_filenames(in);
  const int layers = input_get_layers(in);

  decode_all(all); // warm the page cache
  double best_decode = 1e30, best_sweep = 1e30, best_serial = 1e30;
  // Interleaved rounds, best of each: the machine may be shared, and the
  // least disturbed round is the truest figure.
  for (int round = 0; round < 5; ++round)
  {
    best_decode = std::min(best_decode, decode_all(all));
    best_sweep = std::min(best_sweep, sweep(in, 1.0));
    // At speed 0 nothing is read ahead: decoding and uploading in turn.
    best_serial = std::min(best_serial, sweep(in, 0.0));
  }

  // Uploading alone, for scale.
  double upload = 0;
  {
    std::unique_ptr<Frame> f = read_frame(nullptr, all[0], input_get_wanted_channels(in));
    std::set<std::string> want = input_get_wanted_channels(in);
    upload_frame(*f, nullptr, want, 0, false, 0, layers);
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < keyframes; ++k)
      upload_frame(*f, f.get(), want, k, false, 0, layers);
    glFinish();
    upload = seconds_since(start);
    input_reload(in);
  }
  const double per = 1000.0 / double(all.size());
  std::printf("input streaming, %zu keyframes of %dx%d, all channels, %d EXR threads:\n", all.size(),
              input_get_width(in), input_get_height(in), threads);
  std::printf("  OpenEXR decode alone: %8.3f s  (%6.2f ms a keyframe)\n", best_decode, best_decode * per);
  std::printf("  pelmora sweep:        %8.3f s  (%6.2f ms a keyframe)\n", best_sweep, best_sweep * per);
  std::printf("  (upload alone:        %8.3f s  (%6.2f ms a keyframe))\n", upload, upload * per);
  std::printf("  (without read ahead:  %8.3f s  (%6.2f ms a keyframe))\n", best_serial, best_serial * per);
  std::printf("  ratio sweep / decode: %8.3f  (goal: at most 1.15)\n", best_sweep / best_decode);
  input_delete(in);
  gl_context_destroy(ctx);
  return 0;
}
