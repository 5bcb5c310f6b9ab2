// The Timeline window's curve view in real interface frames, driven by the
// mouse: dragging a handle moves that waypoint and nothing else (the ends
// keep their time), Ctrl snaps it to frames, the saved session holds the new
// values; a press on the background moves the play head and Return still
// adds a waypoint there; the wheel zooms and the middle button pans, down to
// single frames of a 10-minute video; and on a real OpenGL window the
// soundtrack's waveform and the depths past the keyframes show.
#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>
#include <toml++/toml.h>

#include "audio.h"
#include "beats.h"
#include "click_track.h"
#include "colour.h"
#include "curve.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "gl_window_context.h"
#include "imgui_driver.h"
#include "input.h"
#include "resource.h"
#include "scratch_dir.h"
#include "session.h"
#include "sound_file.h"
#include "timeline.h"
#include "timeline_fixture.h"
#include "timeline_history.h"
#include "settings.h"
#include "timeline_window.h"
#include "track_edit.h"

namespace fs = std::filesystem;

namespace
{

const std::vector<timestep> five = { { 0, 0, C }, { 0.25, 4, L }, { 0.5, 8, C }, { 0.75, 2, S }, { 1, 10, C } };

// One second of silence, a second of a tone, a second of silence.
std::vector<float> tone_burst(int rate)
{
  std::vector<float> samples(size_t(3 * rate) * 2, 0.0f);
  for (int i = rate; i < 2 * rate; ++i)
    samples[2 * size_t(i)] = samples[2 * size_t(i) + 1] = float(0.9 * std::sin(2 * M_PI * 441 * i / rate));
  return samples;
}

// A Timeline window 1000 wide with its curve view shown, in real frames
// without a renderer; the timeline's last waypoint is at the keyframe count
// the frames pass, so that the count's rule leaves it alone.
class TimelineCurve : public ::testing::Test
{
protected:
  timeline_window *win = nullptr;
  timeline *tl = nullptr;
  audio *au = nullptr;
  std::vector<track> tracks;  // the record's tracks, beside tl's waypoints
  std::vector<track_choice> choices;  // the values the window offers a track for
  int keyframes = 10;
  bool enter = false;

  void SetUp() override
  {
    imgui_headless_create(ImVec2(1280, 720));
    win = timeline_window_new();
    ASSERT_NE(win, nullptr);
    EXPECT_TRUE(timeline_window_get_curve(win));
    tl = timeline_new();
    use(five, 10);
  }
  void TearDown() override
  {
    timeline_window_delete(win);
    timeline_delete(tl);
    audio_delete(au);
    imgui_headless_destroy();
  }

  void use(const std::vector<timestep> &steps, double duration)
  {
    timeline_clear(tl);
    for (const timestep &ts : steps)
      timeline_insert_timestep(tl, ts);
    timeline_set_duration(tl, duration);
    keyframes = int(steps.back().phase);
  }

  void frame()
  {
    // The frame loop takes the time from the play head, as the program does.
    if (au)
    {
      audio_nrt(au);
      timeline_set_time(tl, audio_get_time(au));
    }
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1000, 640));
    const session_settings given = shown();
    session_settings edit = given;
    timeline_display_early(win, tl, edit, keyframes, enter, 8, au, HUGE_VAL, "", {}, nullptr, choices);
    timeline_display_late(win, tl, edit);
    timeline_take(tl, au, given, edit);
    tracks = edit.tracks;
    ImGui::Render();
  }
  session_settings shown() const
  {
    session_settings s = timeline_shown(tl, au, 25);
    s.tracks = tracks;
    return s;
  }
  // Undo, redo and Beats -> waypoints as the program takes them: the
  // window gives the waypoints and tracks, the apply step hands them on.
  bool take(session_settings &edit)
  {
    tracks = edit.tracks;
    return timeline_set_waypoints(tl, edit.waypoints);
  }
  bool take(bool (*step)(timeline_window *, const session_settings &, session_settings &))
  {
    const session_settings now = shown();
    session_settings edit = now;
    return step(win, now, edit) && take(edit);
  }
  bool beats_to_waypoints(const beats_waypoint_options &o)
  {
    session_settings edit = shown();
    return timeline_window_beats_to_waypoints(win, tl, o, edit) && take(edit);
  }
  std::function<void()> frames()
  {
    return [this] { frame(); };
  }

  curve_view view()
  {
    curve_view v;
    EXPECT_TRUE(timeline_window_get_curve_view(win, v));
    return v;
  }
  ImVec2 handle(int ix)
  {
    const curve_view v = view();
    const timestep ts = timeline_get_timestep(tl, ix);
    return ImVec2(float(curve_x(v, ts.fraction)), float(curve_y(v, ts.phase)));
  }
  // Drags handle ix by (dx, dy) pixels; the depth axis holds still during
  // the drag, so the expected values follow from the view at the press.
  void drag(int ix, float dx, float dy, timestep &expected)
  {
    // The frame that releases a handle still shows the axis held for it.
    frame();
    const curve_view v = view();
    const ImVec2 from = handle(ix);
    const timestep before = timeline_get_timestep(tl, ix);
    expected = { before.fraction + dx / v.width * (v.fraction_end - v.fraction_start),
                 before.phase - dy / v.height * (v.phase_top - v.phase_bottom), before.mode };
    imgui_drag(from, ImVec2(from.x + dx, from.y + dy), 0, 5, frames());
  }
};

// Every waypoint but one is as it was.
void expect_only_moved(const std::vector<timestep> &before, const std::vector<timestep> &after, int ix,
                       const std::string &context)
{
  ASSERT_EQ(after.size(), before.size()) << context;
  for (size_t i = 0; i < after.size(); ++i)
    if (int(i) != ix)
    {
      EXPECT_EQ(after[i].fraction, before[i].fraction) << context << ", waypoint " << i;
      EXPECT_EQ(after[i].phase, before[i].phase) << context << ", waypoint " << i;
      EXPECT_EQ(after[i].mode, before[i].mode) << context << ", waypoint " << i;
    }
}

} // namespace

TEST_F(TimelineCurve, DraggingAHandleMovesThatWaypointAndTheSessionKeepsIt)
{
  frame();
  frame();
  const curve_view v = view();
  EXPECT_EQ(v.fraction_start, 0);
  EXPECT_EQ(v.fraction_end, 1);
  EXPECT_GT(v.width, 900);
  EXPECT_GE(v.height, 100);

  // An inner handle, right and up: later and deeper.
  std::vector<timestep> before = waypoints(tl);
  timestep expected;
  drag(2, 50, -30, expected);
  EXPECT_NEAR(timeline_get_timestep(tl, 2).fraction, expected.fraction, 1e-9);
  EXPECT_NEAR(timeline_get_timestep(tl, 2).phase, expected.phase, 1e-9);
  EXPECT_GT(timeline_get_timestep(tl, 2).phase, 8.5);
  expect_only_moved(before, waypoints(tl), 2, "inner handle");

  // The ends change their depth only.
  for (const int ix : { 0, 4 })
  {
    before = waypoints(tl);
    drag(ix, ix == 0 ? 80.0f : -120.0f, ix == 0 ? -20.0f : 25.0f, expected);
    EXPECT_EQ(timeline_get_timestep(tl, ix).fraction, ix == 0 ? 0.0 : 1.0);
    EXPECT_NEAR(timeline_get_timestep(tl, ix).phase, expected.phase, 1e-9);
    expect_only_moved(before, waypoints(tl), ix, ix == 0 ? "first handle" : "last handle");
  }

  // Dragged past its neighbour, a waypoint stops short of it: the order
  // and the count stay.
  before = waypoints(tl);
  drag(1, 600, 0, expected);
  EXPECT_LT(timeline_get_timestep(tl, 1).fraction, timeline_get_timestep(tl, 2).fraction);
  EXPECT_GT(timeline_get_timestep(tl, 1).fraction, 0.5);
  EXPECT_EQ(timeline_get_timestep(tl, 1).phase, before[1].phase);
  expect_only_moved(before, waypoints(tl), 1, "past the neighbour");
  EXPECT_TRUE(timeline_is_valid(tl));

  // A press on a handle without a move changes nothing.
  before = waypoints(tl);
  imgui_click(handle(3), frames());
  expect_only_moved(before, waypoints(tl), -1, "click on a handle");

  // The session file holds the dragged values.
  session_settings settings;
  settings.waypoints = waypoints(tl);
  const fs::path file = scratch_dir_of_process() / "dragged.toml";
  ASSERT_TRUE(session_write(file, settings));
  const toml::table doc = toml::parse_file(file.string());
  const toml::array *saved = doc["timeline"]["timeline"].as_array();
  ASSERT_NE(saved, nullptr);
  const std::vector<timestep> now = waypoints(tl);
  ASSERT_EQ(saved->size(), now.size());
  for (size_t i = 0; i < now.size(); ++i)
  {
    const toml::table &row = *(*saved)[i].as_table();
    EXPECT_EQ(row["t"].value_or(-1.0), now[i].fraction) << i;
    EXPECT_EQ(row["Z"].value_or(-1.0), now[i].phase) << i;
    EXPECT_EQ(row["interpolation"].value_or(std::string()), interpolation_mode_string[now[i].mode]) << i;
  }
}

TEST_F(TimelineCurve, CtrlSnapsTheDraggedTimeToFrames)
{
  frame();
  frame();
  ImGui::GetIO().KeyCtrl = true;
  timestep expected;
  for (const float dx : { 37.0f, -83.0f, 5.0f })
  {
    drag(2, dx, 0, expected);
    const double frame_index = timeline_get_timestep(tl, 2).fraction * 10 * 25;
    EXPECT_NEAR(frame_index, std::round(frame_index), 1e-9) << dx;
    EXPECT_NEAR(frame_index, expected.fraction * 250, 0.5 + 1e-9) << dx;
  }
  ImGui::GetIO().KeyCtrl = false;
}

TEST_F(TimelineCurve, PressOnTheBackgroundMovesThePlayHeadAndReturnStillAdds)
{
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  au = audio_new();
  ASSERT_NE(au, nullptr);
  ASSERT_TRUE(audio_set_silence(au, 10));
  frame();
  frame();
  // Between the handles at 0.25 and 0.5, near the top of the plot; the
  // interface takes the mouse to whole pixels.
  const curve_view v = view();
  const float x = std::floor(float(curve_x(v, 0.3)));
  const double seconds = curve_fraction_at(v, x) * 10;
  EXPECT_NEAR(seconds, 3, 10 / v.width);
  imgui_click(ImVec2(x, float(v.top + 6)), frames());
  for (int i = 0; i < 400 && std::abs(audio_get_time(au) - seconds) > 1e-6; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    frame();
  }
  EXPECT_NEAR(audio_get_time(au), seconds, 1e-6);
  EXPECT_NEAR(timeline_get_time(tl), seconds, 1e-6);
  expect_only_moved(five, waypoints(tl), -1, "press on the background");

  // Return adds the play head's point as a waypoint, curve or no curve.
  const double phase = timeline_interpolate(tl, timeline_get_time(tl) / 10).phase;
  enter = true;
  frame();
  enter = false;
  ASSERT_EQ(timeline_get_count(tl), 6);
  EXPECT_NEAR(timeline_get_timestep(tl, 2).fraction, seconds / 10, 1e-9);
  EXPECT_EQ(timeline_get_timestep(tl, 2).phase, phase);
}

// A soundtrack of clicks at 120 bpm: its beats show once the window has
// found them; Shift snaps a dragged handle to the nearest beat, Return with
// the snap on adds the waypoint at the beat nearest the play head, labels
// replace the beats, Beats -> waypoints lays them, and every one of these
// edits is undone in one step and redone.
TEST_F(TimelineCurve, ShiftSnapsToBeatsAndEveryEditIsUndone)
{
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  const fs::path clicks = scratch_dir_of_process() / "clicks.wav";
  const std::vector<double> truth = click_times(0.5, 120, 10);
  ASSERT_EQ(write_sound(clicks, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, click_track(truth, 44100, 10)), "");
  au = audio_new();
  ASSERT_NE(au, nullptr);
  ASSERT_TRUE(audio_set_soundtrack(au, clicks));
  beat_list beats;
  for (int i = 0; i < 1000 && !timeline_window_get_beats(win, beats); ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frame();
  }
  ASSERT_TRUE(timeline_window_get_beats(win, beats));
  ASSERT_GE(beats.beats.size(), 10u);
  frame();
  const int steps = timeline_window_get_undo_count(win);

  // Shift: the handle at 5 s dragged right by 37 pixels lands on a beat.
  timestep expected;
  ImGui::GetIO().KeyShift = true;
  drag(2, 37, 0, expected);
  ImGui::GetIO().KeyShift = false;
  frame();
  const double snapped = beats_nearest(beats.beats, expected.fraction * 10);
  EXPECT_NEAR(timeline_get_timestep(tl, 2).fraction * 10, snapped, 1e-9);
  EXPECT_NE(snapped, 5.0);
  EXPECT_NEAR(snapped, beats_nearest(truth, snapped), 0.03);
  EXPECT_EQ(timeline_window_get_undo_count(win), steps + 1); // the whole drag, one step

  // Undo and redo of the drag.
  ASSERT_TRUE(take(timeline_window_undo));
  frame();
  EXPECT_EQ(timeline_get_timestep(tl, 2).fraction, 0.5);
  ASSERT_TRUE(take(timeline_window_redo));
  frame();
  EXPECT_NEAR(timeline_get_timestep(tl, 2).fraction * 10, snapped, 1e-9);
  ASSERT_TRUE(take(timeline_window_undo));
  frame();

  // Return with the snap on: at the beat nearest the play head (3.2 s).
  ASSERT_TRUE(timeline_window_set_snap_beats(win, true));
  audio_set_time(au, 3.2);
  for (int i = 0; i < 400 && std::abs(timeline_get_time(tl) - 3.2) > 1e-6; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    frame();
  }
  enter = true;
  frame();
  enter = false;
  frame();
  ASSERT_EQ(timeline_get_count(tl), 6);
  EXPECT_NEAR(timeline_get_timestep(tl, 2).fraction * 10, beats_nearest(beats.beats, 3.2), 1e-9);
  ASSERT_TRUE(take(timeline_window_undo));
  frame();
  EXPECT_EQ(timeline_get_count(tl), 5);

  // The user's own beats, then Beats -> waypoints on them over 2 s to 8 s,
  // every second one: the beats at 3 and 5 (4 and 7 are skipped); the
  // waypoints at 2.5 s and 5 s inside the range give way.
  const fs::path labels = scratch_dir_of_process() / "labels.txt";
  write_file(labels, "3.0\t3.0\ta\n4.0\t4.5\tb\n5.0\t5.0\tc\n7.0\t7.0\td\n");
  std::string error;
  ASSERT_TRUE(timeline_window_import_labels(win, labels, error)) << error;
  frame();
  ASSERT_TRUE(timeline_window_get_beats(win, beats));
  EXPECT_EQ(beats.beats, (std::vector<double>{ 3, 4, 5, 7 }));
  beats_waypoint_options o;
  o.from = 2;
  o.to = 8;
  o.every = 2;
  ASSERT_TRUE(beats_to_waypoints(o));
  frame();
  std::vector<double> times;
  for (const timestep &ts : waypoints(tl))
    times.push_back(ts.fraction * 10);
  ASSERT_EQ(times.size(), 6u);
  EXPECT_NEAR(times[1], 2, 1e-9);
  EXPECT_NEAR(times[2], 3, 1e-9);
  EXPECT_NEAR(times[3], 5, 1e-9);
  EXPECT_NEAR(times[4], 8, 1e-9);
  ASSERT_TRUE(take(timeline_window_undo));
  frame();
  expect_only_moved(five, waypoints(tl), -1, "undone Beats -> waypoints");
}

// With silence there are no beats to find, yet a label file's beats show:
// those the Labels button imports, which the session is then offered to
// keep, and those of the session's own label file; Find beats puts them
// away.
TEST_F(TimelineCurve, LabelsGiveBeatsWithSilenceToo)
{
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  au = audio_new();
  ASSERT_NE(au, nullptr);
  ASSERT_TRUE(audio_set_silence(au, 10));
  frame();
  beat_list beats;
  EXPECT_FALSE(timeline_window_get_beats(win, beats)) << "silence has none";
  fs::path taken;
  EXPECT_FALSE(timeline_window_take_labels(win, taken));

  const fs::path labels = scratch_dir_of_process() / "silence-labels.txt";
  write_file(labels, "1.0\t1.0\n2.0\t2.0\n3.0\t3.5\tbar\n");
  std::string error;
  ASSERT_TRUE(timeline_window_import_labels(win, labels, error)) << error;
  frame();
  ASSERT_TRUE(timeline_window_get_beats(win, beats));
  EXPECT_EQ(beats.beats, (std::vector<double>{ 1, 2, 3 }));
  EXPECT_TRUE(beats.from_labels);
  ASSERT_TRUE(timeline_window_take_labels(win, taken));
  EXPECT_EQ(taken, labels);
  EXPECT_FALSE(timeline_window_take_labels(win, taken)) << "offered once";

  // The session's label file, as the frame loop hands it over.
  const fs::path session_labels = scratch_dir_of_process() / "session-labels.txt";
  write_file(session_labels, "4.0\t4.0\n");
  ImGui::NewFrame();
  const session_settings given = timeline_shown(tl, au, 25);
  session_settings edit = given;
  timeline_display_early(win, tl, edit, keyframes, false, 8, au, HUGE_VAL, std::string(), {}, &session_labels);
  timeline_display_late(win, tl, edit);
  timeline_take(tl, au, given, edit);
  ImGui::Render();
  ASSERT_TRUE(timeline_window_get_beats(win, beats));
  EXPECT_EQ(beats.beats, (std::vector<double>{ 4 }));

  // Find beats: none again, with silence.
  ASSERT_TRUE(timeline_window_import_labels(win, {}, error));
  frame();
  EXPECT_FALSE(timeline_window_get_beats(win, beats));
  ASSERT_TRUE(timeline_window_take_labels(win, taken));
  EXPECT_EQ(taken, fs::path());
}

TEST_F(TimelineCurve, WheelZoomsMiddleButtonPansDownToSingleFrames)
{
  // Ten minutes, and a waypoint at 5:00.
  use({ { 0, 0, C }, { 0.5, 5, L }, { 1, 10, C } }, 600);
  frame();
  frame();
  curve_view v = view();
  const ImVec2 middle(float(curve_x(v, 0.5)), float(v.top + v.height / 2));
  imgui_wheel(middle, 3, frames());
  v = view();
  EXPECT_NEAR(v.fraction_end - v.fraction_start, 0.512, 1e-9);
  EXPECT_NEAR(v.fraction_start, 0.5 - 0.256, 1e-3);

  // Dragged left by 100 pixels with the middle button: later times.
  const double span = v.fraction_end - v.fraction_start;
  const double start = v.fraction_start;
  imgui_drag(middle, ImVec2(middle.x - 100, middle.y), 2, 4, frames());
  v = view();
  EXPECT_NEAR(v.fraction_start, start + 100 / v.width * span, 1e-9);
  expect_only_moved({ { 0, 0, C }, { 0.5, 5, L }, { 1, 10, C } }, waypoints(tl), -1, "pan");

  // Zoomed in around the waypoint as far as it goes: a tenth of a second
  // across the view, so a frame at 25 fps is 0.4 of the view's width.
  imgui_wheel(handle(1), 60, frames());
  v = view();
  EXPECT_NEAR((v.fraction_end - v.fraction_start) * 600, 0.1, 1e-9);
  const double frame_width = v.width / 2.5;
  ImGui::GetIO().KeyCtrl = true;
  timestep expected;
  drag(1, float(frame_width * 1.1), 0, expected);
  ImGui::GetIO().KeyCtrl = false;
  EXPECT_NEAR(timeline_get_timestep(tl, 1).fraction * 600 * 25, 7501, 1e-6);
}

// On a real OpenGL window: under the curve the tone burst of a soundtrack
// shows where the burst is and nowhere else, and not at all for silence;
// the depths past the keyframes' limit are shaded red once keyframes are
// loaded.
TEST_F(TimelineCurve, LegendNeitherOverlapsNorIsCutAtAnyWidthFrom600)
{
  // The three interpolations, the speed and the depth where the keyframes
  // run out.
  use({ { 0, 0, L }, { 0.5, 30, C }, { 1, 31.25, S } }, 10);
  for (float width = 600; width <= 1920; width += 37)
  {
    std::vector<curve_legend_entry> legend;
    curve_view v;
    for (int i = 0; i < 3; ++i)
    {
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(width, 400));
      const session_settings given = timeline_shown(tl, au, 25);
      session_settings edit = given;
      timeline_display_early(win, tl, edit, keyframes, false, 8, au, 12.75);
      timeline_display_late(win, tl, edit);
      timeline_take(tl, au, given, edit);
      ImGui::Render();
    }
    legend = timeline_window_get_curve_legend(win);
    ASSERT_TRUE(timeline_window_get_curve_view(win, v));
    const ImGuiWindow *window = ImGui::FindWindowByName("Timeline");
    const float right = window->Pos.x + window->Size.x - ImGui::GetStyle().WindowPadding.x;
    bool limit_shown = false;
    for (size_t i = 0; i < legend.size(); ++i)
    {
      const curve_legend_entry &e = legend[i];
      limit_shown |= e.text.find("Z = 12.75") != std::string::npos;
      EXPECT_GE(e.x0, window->Pos.x) << width << ": " << e.text;
      EXPECT_LE(e.x1, right) << width << ": " << e.text << " is cut at the right";
      EXPECT_LE(e.y1, v.top) << width << ": " << e.text << " reaches into the plot";
      for (size_t j = i + 1; j < legend.size(); ++j)
      {
        const curve_legend_entry &f = legend[j];
        EXPECT_FALSE(e.x0 < f.x1 && f.x0 < e.x1 && e.y0 < f.y1 && f.y0 < e.y1)
          << width << ": " << e.text << " over " << f.text;
      }
    }
    EXPECT_TRUE(limit_shown) << width;
    EXPECT_EQ(legend.size(), 5u) << width;
  }
}

TEST(TimelineCurveOnScreen, ConstantSpeedLineShows)
{
  gl_context ctx;
  ASSERT_TRUE(gl_window_context_create(ctx, false, 1024, 576)) << "no OpenGL context";
  ImGui::CreateContext();
  ImGuiIO &io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1024, 576);
  io.DeltaTime = 1.0f / 60;
  io.MousePos = ImVec2(-100, -100);
  ImGui::StyleColorsDark();
  ASSERT_TRUE(ImGui_ImplOpenGL3_Init(ctx.glsl_version.c_str()));
  timeline_window *win = timeline_window_new();
  ASSERT_NE(win, nullptr);
  timeline *tl = timeline_new();
  timeline_clear(tl);
  timeline_insert_timestep(tl, { 0, 0, L });
  timeline_insert_timestep(tl, { 1, 17.5, L });
  timeline_set_duration(tl, 10);
  for (int i = 0; i < 3; ++i)
  {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(1000, 550));
    // The keyframes run out on the way: the shade lies over the top.
    const session_settings given = timeline_shown(tl, nullptr, 25);
    session_settings edit = given;
    timeline_display_early(win, tl, edit, 18, false, 8, nullptr, 12.0);
    timeline_display_late(win, tl, edit);
    timeline_take(tl, nullptr, given, edit);
    ImGui::Render();
    glViewport(0, 0, 1024, 576);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  }
  curve_view v;
  ASSERT_TRUE(timeline_window_get_curve_view(win, v));
  // Down one column away from the depth curve: a yellow line there, in
  // the plot, not hidden at its edge.
  int yellow_at = -1;
  const int x = int(curve_x(v, 0.8));
  std::vector<unsigned char> column(size_t(576) * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, 0, 1, 576, GL_RGB, GL_UNSIGNED_BYTE, column.data());
  for (int y = int(v.top) + 3; y < int(v.top + v.height) - 3; ++y)
  {
    const unsigned char *p = &column[size_t(576 - 1 - y) * 3];
    if (p[0] > 100 && p[1] > 75 && p[0] > p[2] + 50 && p[1] > p[2] + 30)
      yellow_at = y;
  }
  EXPECT_GT(yellow_at, v.top + v.height * 0.2) << "no speed line in the plot";
  EXPECT_LT(yellow_at, v.top + v.height * 0.8) << "no speed line in the plot";
  bool says_constant = false;
  for (const curve_legend_entry &e : timeline_window_get_curve_legend(win))
    says_constant |= e.text == "speed 1.750 2x zooms/s throughout";
  EXPECT_TRUE(says_constant);

  timeline_delete(tl);
  timeline_window_delete(win);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  gl_window_context_destroy(ctx);
}

TEST(TimelineCurveOnScreen, WaveformAndKeyframeLimitShow)
{
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  const fs::path burst = scratch_dir_of_process() / "burst-on-screen.wav";
  ASSERT_EQ(write_sound(burst, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, tone_burst(48000)), "");
  gl_context ctx;
  ASSERT_TRUE(gl_window_context_create(ctx, false, 1024, 576)) << "no OpenGL context";
  ImGui::CreateContext();
  ImGuiIO &io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1024, 576);
  io.DeltaTime = 1.0f / 60;
  io.MousePos = ImVec2(-100, -100);
  ImGui::StyleColorsDark();
  ASSERT_TRUE(ImGui_ImplOpenGL3_Init(ctx.glsl_version.c_str()));
  timeline_window *win = timeline_window_new();
  ASSERT_NE(win, nullptr);
  audio *au = audio_new();
  ASSERT_NE(au, nullptr);
  ASSERT_TRUE(audio_set_soundtrack(au, burst));
  timeline *tl = timeline_new();
  timeline_clear(tl);
  timeline_insert_timestep(tl, { 0, 0, L });
  timeline_insert_timestep(tl, { 1, 10, L });
  timeline_set_duration(tl, audio_get_duration(au));
  int keyframes = 10;

  auto draw = [&] {
    audio_nrt(au);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(1000, 550));
    const double limit = keyframes > 0 ? timeline_keyframe_depth_limit(keyframes, 640, 360) : HUGE_VAL;
    const session_settings given = timeline_shown(tl, au, 25);
    session_settings edit = given;
    timeline_display_early(win, tl, edit, keyframes, false, 8, au, limit);
    timeline_display_late(win, tl, edit);
    timeline_take(tl, au, given, edit);
    ImGui::Render();
    glViewport(0, 0, 1024, 576);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  };
  auto pixel = [](double x, double y) {
    unsigned char rgb[3] = { 0, 0, 0 };
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(int(x), 576 - 1 - int(y), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    return std::vector<int>{ rgb[0], rgb[1], rgb[2] };
  };
  auto brightness = [](const std::vector<int> &p) { return p[0] + p[1] + p[2]; };
  auto redness = [](const std::vector<int> &p) { return p[0] - p[2]; };

  // The middle row of the plot at 1.2 s (in the burst) and at 0.45 s (in
  // the silence before it); the curve passes far from that row at both.
  draw();
  curve_view v;
  ASSERT_TRUE(timeline_window_get_curve_view(win, v));
  const double row = v.top + v.height / 2 + 3;
  const double in_burst = curve_x(v, 0.4);
  const double before_burst = curve_x(v, 0.15);
  for (int i = 0; i < 400; ++i)
  {
    draw();
    if (brightness(pixel(in_burst, row)) > brightness(pixel(before_burst, row)) + 30)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(brightness(pixel(in_burst, row)), brightness(pixel(before_burst, row)) + 30) << "no waveform";
  EXPECT_NEAR(brightness(pixel(curve_x(v, 0.8), row)), brightness(pixel(before_burst, row)), 6)
    << "a waveform after the burst";

  // Ten keyframes at 640 x 360: the centre runs out past Z = 1.48; twelve
  // move that to 3.48. Above it the plot is red, below it not (the speed
  // line runs along the middle, at about Z = 5).
  ASSERT_TRUE(timeline_window_get_curve_view(win, v));
  const double limit = timeline_keyframe_depth_limit(10, 640, 360);
  const std::vector<int> deep = pixel(before_burst, curve_y(v, limit + 5));
  const std::vector<int> shallow = pixel(before_burst, curve_y(v, limit - 1.2));
  EXPECT_GT(redness(deep), redness(shallow) + 15) << "no shade past the keyframes";
  keyframes = 0;
  draw();
  draw();
  ASSERT_TRUE(timeline_window_get_curve_view(win, v));
  EXPECT_NEAR(redness(pixel(before_burst, curve_y(v, limit + 5))), redness(shallow), 4)
    << "a shade without keyframes";

  // Silence shows no waveform.
  ASSERT_TRUE(audio_set_silence(au, 3));
  draw();
  draw();
  EXPECT_NEAR(brightness(pixel(in_burst, row)), brightness(pixel(before_burst, row)), 6) << "a waveform of silence";
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  timeline_delete(tl);
  audio_delete(au);
  timeline_window_delete(win);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  gl_window_context_destroy(ctx);
}

// A track's curve in the same view: its handle dragged moves that waypoint
// of the track and nothing else, Ctrl snaps its time to a frame and Shift
// to a beat (a label file's, with silence), a drag is one undo step whose
// undo and redo give the track back exactly, and the track's removal is
// undone too, the view going back to the depth while it is gone.
TEST_F(TimelineCurve, ATracksCurveIsDraggedSnappedAndUndoneAsTheDepthIs)
{
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  au = audio_new();
  ASSERT_NE(au, nullptr);
  ASSERT_TRUE(audio_set_silence(au, 10));
  const std::vector<track_point> start = { { 0, { 0 }, L }, { 0.25, { 45 }, C }, { 0.5, { 90 }, L },
                                           { 1, { 180 }, L } };
  tracks = { { "angle", start } };
  choices = track_choices(session_settings{}, {});
  const fs::path labels = scratch_dir_of_process() / "track-labels.txt";
  write_file(labels, "2.0\t2.0\n4.9\t4.9\n7.0\t7.0\n");
  std::string error;
  ASSERT_TRUE(timeline_window_import_labels(win, labels, error)) << error;
  ASSERT_TRUE(timeline_window_select_lane(win, "angle", 0));
  frame();
  frame();
  int component = -1;
  EXPECT_EQ(timeline_window_get_lane(win, component), "angle");
  EXPECT_EQ(component, 0);
  // The track's values set the axis: 180 degrees lie inside it, the depth's
  // 10 keyframes are no longer its top.
  EXPECT_GT(view().phase_top, 180);
  EXPECT_LT(view().phase_bottom, 0);

  auto at = [&](int ix) {
    const curve_view v = view();
    const track_point &p = tracks[0].points[size_t(ix)];
    return ImVec2(float(curve_x(v, p.t)), float(curve_y(v, p.value[0])));
  };
  auto drag_track = [&](int ix, float dx, float dy) {
    frame();
    const ImVec2 from = at(ix);
    imgui_drag(from, ImVec2(from.x + dx, from.y + dy), 0, 5, frames());
  };
  const std::vector<timestep> depth = waypoints(tl);

  // A plain drag, right and up: later and larger; the depth stays.
  int steps = timeline_window_get_undo_count(win);
  const curve_view v = view();
  drag_track(2, 40, -25);
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(tracks[0].points.size(), 4u);
  EXPECT_NEAR(tracks[0].points[2].t, 0.5 + 40 / v.width, 1e-9);
  EXPECT_NEAR(tracks[0].points[2].value[0], 90 + 25 / v.height * (v.phase_top - v.phase_bottom), 1e-6);
  for (const int i : { 0, 1, 3 })
    EXPECT_EQ(tracks[0].points[size_t(i)], start[size_t(i)]) << i;
  expect_only_moved(depth, waypoints(tl), -1, "a track's drag");
  frame();
  EXPECT_EQ(timeline_window_get_undo_count(win), steps + 1);
  const std::vector<track_point> dragged = tracks[0].points;

  // Ctrl: a whole frame of the 250.
  ImGui::GetIO().KeyCtrl = true;
  drag_track(1, 23, 0);
  ImGui::GetIO().KeyCtrl = false;
  const double frame_index = tracks[0].points[1].t * 250;
  EXPECT_NEAR(frame_index, std::round(frame_index), 1e-9);
  EXPECT_NE(tracks[0].points[1].t, 0.25);

  // Shift: the beat nearest to where the handle went (5.2 s), 4.9 s.
  ImGui::GetIO().KeyShift = true;
  drag_track(2, -20, 0);
  ImGui::GetIO().KeyShift = false;
  EXPECT_NEAR(tracks[0].points[2].t * 10, 4.9, 1e-9);
  frame();
  EXPECT_EQ(timeline_window_get_undo_count(win), steps + 3);

  // Undo, back through the two snapped drags to the plain one, and redo.
  ASSERT_TRUE(take(timeline_window_undo));
  frame();
  ASSERT_TRUE(take(timeline_window_undo));
  frame();
  EXPECT_EQ(tracks[0].points, dragged);
  ASSERT_TRUE(take(timeline_window_undo));
  frame();
  EXPECT_EQ(tracks[0].points, start);
  ASSERT_TRUE(take(timeline_window_redo));
  frame();
  EXPECT_EQ(tracks[0].points, dragged);
  expect_only_moved(depth, waypoints(tl), -1, "undo of a track's edits");

  // Removed, the view shows the depth; the undo brings the track back.
  session_settings edit = shown();
  edit.tracks.clear();
  ASSERT_TRUE(take(edit));
  frame();
  EXPECT_EQ(timeline_window_get_lane(win, component), "");
  ASSERT_TRUE(take(timeline_window_undo));
  frame();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].points, dragged);
}

// Beats -> waypoints and a CSV import act on the track shown, a vector's
// other components following, and leave the depth as it is; a file that
// cannot be read changes nothing and says where.
TEST_F(TimelineCurve, BeatsToWaypointsAndImportActOnTheTrackShown)
{
  tracks = { { "param.tint", { { 0, { 0, 5, 9 }, L }, { 1, { 10, 5, 9 }, L } } } };
  choices = track_choices(session_settings{}, { { "param.tint", 3, true, false, 0, 0, { 1, 1, 1 } } });
  const fs::path labels = scratch_dir_of_process() / "tint-labels.txt";
  write_file(labels, "2.0\t2.0\n4.0\t4.0\n6.0\t6.0\n");
  std::string error;
  ASSERT_TRUE(timeline_window_import_labels(win, labels, error)) << error;
  ASSERT_TRUE(timeline_window_select_lane(win, "param.tint", 0));
  frame();
  const std::vector<timestep> depth = waypoints(tl);

  // A step of 1 a beat from 0 at the start, then the range's end keeps the
  // step too: 0, 1, 2, 3 at 0, 2, 4, 6 s and 4 at the end; the green and
  // blue stay 5 and 9 along the way.
  beats_waypoint_options o;
  o.step = 1;
  ASSERT_TRUE(beats_to_waypoints(o));
  frame();
  ASSERT_EQ(tracks.size(), 1u);
  const std::vector<track_point> laid = { { 0, { 0, 5, 9 }, L }, { 0.2, { 1, 5, 9 }, L }, { 0.4, { 2, 5, 9 }, L },
                                          { 0.6, { 3, 5, 9 }, L }, { 1, { 4, 5, 9 }, L } };
  ASSERT_EQ(tracks[0].points.size(), laid.size());
  for (size_t i = 0; i < laid.size(); ++i)
  {
    EXPECT_NEAR(tracks[0].points[i].t, laid[i].t, 1e-12) << i;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(tracks[0].points[i].value[size_t(c)], laid[i].value[size_t(c)], 1e-9) << i << ", " << c;
  }
  expect_only_moved(depth, waypoints(tl), -1, "Beats -> waypoints on a track");

  // The whole track from a file, all three components.
  const fs::path file = scratch_dir_of_process() / "tint.csv";
  write_file(file, "Fraction,X,Y,Z,Interpolation\n0,1,0.5,0.25,Cubic\n1,0,0,1,Step\n");
  session_settings edit = shown();
  ASSERT_TRUE(timeline_window_import_csv(win, file, edit, error)) << error;
  ASSERT_TRUE(take(edit));
  EXPECT_EQ(tracks[0].points, (std::vector<track_point>{ { 0, { 1, 0.5, 0.25 }, C }, { 1, { 0, 0, 1 }, S } }));
  expect_only_moved(depth, waypoints(tl), -1, "a track's import");

  // A line of two values for three components is refused by its line.
  write_file(file, "Fraction,X,Y,Z,Interpolation\n0,1,0.5,0.25,Cubic\n1,0,0,Step\n");
  edit = shown();
  EXPECT_FALSE(timeline_window_import_csv(win, file, edit, error));
  EXPECT_EQ(error, file.string() + ":3: wanted 5 fields (the fraction, 3 values, the interpolation), found 4");
  EXPECT_EQ(edit.tracks, tracks);
}
