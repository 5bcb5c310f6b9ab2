// Session files: saving and loading a session whose timeline has many
// waypoints (a waypoint a second of a two-hour video and more), and the
// cost of a whole load with keyframes, colouring program and encoder probe.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "input.h"
#include "session.h"
#include "timeline.h"

namespace fs = std::filesystem;

namespace
{

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
  gl_context ctx;
  if (!gl_context_create(ctx))
  {
    std::fprintf(stderr, "bench_session: no OpenGL context\n");
    return 1;
  }
  const fs::path dir = fs::path(PELMORA_BINARY_DIR) / "bench-session";
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream(dir / "colour.glsl") << "vec3 colour(void) { return vec3(0.5); }\n";
  }
  const std::string strips = (dir / "strips").string();
  const std::string tool = (fs::path(PELMORA_BINARY_DIR) / "tools" / "pelmora-strips").string();
  const std::string command = "\"" + tool + "\" --keyframes 40 --width 512 --quiet --output \"" + strips + "\"";
  if (std::system(command.c_str()) != 0)
  {
    std::fprintf(stderr, "bench_session: could not make strips\n");
    return 1;
  }

  input *in = input_new();
  colour *clr = colour_new(ctx.glsl_version);
  ffmpeg *enc = ffmpeg_new();
  timeline *tl = timeline_new();
  audio *au = audio_new();
  audio_set_silence(au, 7200);
  input_set_input(in, strips);
  colour_set_colour(clr, dir / "colour.glsl");
  ffmpeg_set_output(enc, dir / "out.mp4");

  for (int waypoints : { 2, 7200, 100000 })
  {
    timeline_clear(tl);
    for (int i = 0; i < waypoints; ++i)
      timeline_insert_timestep(tl, { double(i) / (waypoints - 1), 0.001 * i, interpolation_mode(i % 3) });
    const fs::path file = dir / ("session-" + std::to_string(waypoints) + ".toml");
    auto start = std::chrono::steady_clock::now();
    const bool saved = session_save(file, au, in, clr, tl, enc);
    const double save_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const bool loaded = session_load(file, au, in, clr, tl, enc);
    const double load_s = seconds_since(start);
    std::printf("%6d waypoints: save %8.3f ms, load %8.3f ms (with 40 keyframes of 512x56, shader, probe)%s\n",
                waypoints, 1e3 * save_s, 1e3 * load_s, saved && loaded ? "" : "  FAILED");
  }

  audio_delete(au);
  timeline_delete(tl);
  ffmpeg_delete(enc);
  colour_delete(clr);
  input_delete(in);
  gl_context_destroy(ctx);
  fs::remove_all(dir);
  return 0;
}
