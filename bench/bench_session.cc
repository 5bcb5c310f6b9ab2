// Session files: saving and loading a session whose timeline has many
// waypoints (a waypoint a second of a two-hour video and more), and the
// cost of a whole load with keyframes and colouring program; reading alone,
// a load that finds nothing to change, taking the settings record, and a
// frame of a waypoint dragged in the Timeline window: its copy of the
// record taken, one waypoint moved in it, and the edit applied.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "input.h"
#include "scratch_dir.h"
#include "session.h"
#include "timeline.h"
#include "output_settings.h"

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
  // A folder of its own under the temporary folder, so the build tree stays
  // clean and two runs side by side never share strips.
  const fs::path dir = scratch_dir_make("pelmora-bench-session");
  if (dir.empty())
  {
    std::fprintf(stderr, "bench_session: no scratch folder under the temporary folder\n");
    return 1;
  }
  {
    std::ofstream(dir / "colour.glsl") << "vec3 colour(void) { return vec3(0.5); }\n";
  }
  const std::string strips = (dir / "strips").string();
  const std::string tool = (fs::path(PELMORA_BINARY_DIR) / "tools" / "pelmora-strips").string();
  const std::string command = "\"" + tool + "\" --keyframes 40 --width 512 --quiet --output \"" + strips + "\"";
  if (std::system(command.c_str()) != 0)
  {
    std::fprintf(stderr, "bench_session: could not make strips\n");
    scratch_dir_remove(dir);
    return 1;
  }

  app *a = app_new(ctx.glsl_version);
  if (!a)
  {
    scratch_dir_remove(dir);
    return 1;
  }
  audio *au = app_get_audio(a);
  timeline *tl = app_get_timeline(a);
  audio_set_silence(au, 7200);
  input_set_input(app_get_input(a), strips);
  colour_set_colour(app_get_colour(a), dir / "colour.glsl");
  configure_change(app_get_ffmpeg(a), [&](session_settings::output_part &o) { o.output = dir / "out.mp4"; });

  for (int waypoints : { 2, 7200, 100000 })
  {
    timeline_clear(tl);
    for (int i = 0; i < waypoints; ++i)
      timeline_insert_timestep(tl, { double(i) / (waypoints - 1), 0.001 * i, interpolation_mode(i % 3) });
    const fs::path file = dir / ("session-" + std::to_string(waypoints) + ".toml");
    auto start = std::chrono::steady_clock::now();
    const bool saved = app_save_session(a, file);
    const double save_s = seconds_since(start);
    // Read alone: no subsystem touched.
    start = std::chrono::steady_clock::now();
    session_settings s;
    const bool parsed = session_parse_file(file, s) == session_parsed;
    const double parse_s = seconds_since(start);
    // Applied to a program that holds it already: nothing differs.
    start = std::chrono::steady_clock::now();
    const bool loaded = app_load_session(a, file);
    const double load_s = seconds_since(start);
    // Taking the record, as an undo step would.
    start = std::chrono::steady_clock::now();
    const session_settings taken = app_settings(a);
    const double take_s = seconds_since(start);
    // A drag's frame, as the windowed loop makes it (median of 21).
    std::vector<double> drags;
    bool dragged = true;
    for (int i = 0; i < 21; ++i)
    {
      start = std::chrono::steady_clock::now();
      const session_settings shown = app_settings(a);
      session_settings edit = shown;
      edit.waypoints[waypoints / 2].phase += 0.5;
      dragged = app_apply_edit(a, shown, edit, "timeline") && dragged;
      drags.push_back(seconds_since(start));
    }
    std::nth_element(drags.begin(), drags.begin() + 10, drags.end());
    std::printf("%6d waypoints: save %8.3f ms, parse %8.3f ms, load again %8.3f ms, app_settings %8.3f ms, "
                "a drag's frame %8.3f ms%s\n",
                waypoints, 1e3 * save_s, 1e3 * parse_s, 1e3 * load_s, 1e3 * take_s, 1e3 * drags[10],
                saved && parsed && loaded && taken == s && dragged ? "" : "  FAILED");
  }

  // A whole load into a fresh program: keyframes, colouring, probe.
  app *fresh = app_new(ctx.glsl_version);
  const auto start = std::chrono::steady_clock::now();
  const bool loaded = app_load_session(fresh, dir / "session-2.toml");
  std::printf("fresh program: load %8.3f ms (40 keyframes of 512x56, colouring, held encoder)%s\n",
              1e3 * seconds_since(start), loaded ? "" : "  FAILED");
  app_delete(fresh);
  app_delete(a);
  gl_context_destroy(ctx);
  scratch_dir_remove(dir);
  return 0;
}
