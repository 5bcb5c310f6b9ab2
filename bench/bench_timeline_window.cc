// The Timeline window with a track of 10 000 waypoints shown (goal: drawn at
// 30 frames a second or more, a frame in under 33 ms): whole frames of the
// window at 1280 x 300 in a real OpenGL window, the interface drawn by its
// OpenGL renderer and finished, while the mouse stands still and while it
// drags one of the track's handles (every frame an edit of the track's copy
// taken back as the apply step takes it); and beside it, the cost of one
// copy of a record that holds the track, which the program makes a few of
// every frame (one for each tool window).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include <epoxy/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include "curve.h"
#include "gl_context.h"
#include "gl_window_context.h"
#include "settings.h"
#include "timeline.h"
#include "timeline_history.h"
#include "timeline_window.h"
#include "track.h"
#include "track_edit.h"

namespace
{

using steady = std::chrono::steady_clock;

double ms_since(steady::time_point start)
{
  return 1000 * std::chrono::duration<double>(steady::now() - start).count();
}

struct figures
{
  double median, worst;
};

figures summary(std::vector<double> times)
{
  std::sort(times.begin(), times.end());
  return { times[times.size() / 2], times.back() };
}

} // namespace

int main()
{
  constexpr int width = 1280, height = 720;
  gl_context ctx;
  if (!gl_window_context_create(ctx, false, width, height))
  {
    std::fprintf(stderr, "bench_timeline_window: no OpenGL window (run it under Xvfb)\n");
    return 1;
  }
  ImGui::CreateContext();
  ImGuiIO &io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60;
  io.MousePos = ImVec2(-100, -100);
  ImGui::StyleColorsDark();
  if (!ImGui_ImplOpenGL3_Init(ctx.glsl_version.c_str()))
  {
    std::fprintf(stderr, "bench_timeline_window: the interface's renderer did not start\n");
    return 1;
  }
  timeline_window *win = timeline_window_new();
  timeline *tl = timeline_new();
  timeline_set_duration(tl, 600);

  // Ten minutes, a waypoint every 60 ms, of all three interpolations.
  constexpr int waypoints = 10000;
  std::mt19937 random(1);
  std::uniform_real_distribution<double> angle(-180, 180);
  session_settings record;
  record.output.fps = 30;
  record.waypoints = timeline_waypoints(tl);
  track tr{ "angle", {} };
  for (int i = 0; i < waypoints; ++i)
    tr.points.push_back({ double(i) / (waypoints - 1), { angle(random) }, interpolation_mode(i % 3) });
  record.tracks.push_back(tr);
  const std::vector<track_choice> choices = track_choices(record, {});
  timeline_window_select_lane(win, "angle", 0);

  auto frame = [&] {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 420));
    ImGui::SetNextWindowSize(ImVec2(width, 300));
    session_settings edit = record;
    timeline_display_early(win, tl, edit, 10, 0, 8, nullptr, HUGE_VAL, "", {}, nullptr, choices);
    timeline_display_late(win, tl, edit);
    // The apply step's part: the edited tracks become the ones in use.
    if (!(edit.tracks == record.tracks))
      record.tracks = edit.tracks;
    ImGui::Render();
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
  };
  auto timed = [&](int frames, const std::function<void(int)> &before) {
    std::vector<double> times;
    for (int i = 0; i < frames; ++i)
    {
      before(i);
      const auto start = steady::now();
      frame();
      times.push_back(ms_since(start));
    }
    return summary(times);
  };

  for (int i = 0; i < 5; ++i)
    frame();
  const figures still = timed(200, [](int) {});

  // A handle in the middle of the video, held and moved a pixel a frame.
  curve_view v;
  timeline_window_get_curve_view(win, v);
  const track_point &held = record.tracks[0].points[waypoints / 2];
  const ImVec2 from(float(curve_x(v, held.t)), float(curve_y(v, held.value[0])));
  io.MousePos = from;
  frame();
  io.MouseDown[0] = true;
  const figures dragging = timed(200, [&](int i) { io.MousePos = ImVec2(from.x, from.y + float(i % 20 - 10)); });
  io.MouseDown[0] = false;
  frame();
  frame();

  std::vector<double> copies;
  for (int i = 0; i < 200; ++i)
  {
    const auto start = steady::now();
    const session_settings copy = record;
    copies.push_back(ms_since(start));
    if (copy.tracks.size() != 1)
      return 1;
  }
  const figures copy = summary(copies);

  std::printf("Timeline window, a track of %d waypoints shown, 1280 x 300 (median and worst of 200 frames):\n",
              waypoints);
  std::printf("  mouse still:       %6.2f ms (%.0f fps), worst %.2f ms\n", still.median, 1000 / still.median,
              still.worst);
  std::printf("  dragging a handle: %6.2f ms (%.0f fps), worst %.2f ms; undo steps %d\n", dragging.median,
              1000 / dragging.median, dragging.worst, timeline_window_get_undo_count(win));
  std::printf("  one copy of the record with the track: %.3f ms (median), worst %.3f ms\n", copy.median,
              copy.worst);

  timeline_delete(tl);
  timeline_window_delete(win);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  gl_window_context_destroy(ctx);
  return 0;
}
