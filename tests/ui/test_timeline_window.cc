// The Timeline window in real interface frames: the last waypoint follows
// the keyframe count, Enter and "+" add the cursor, the time buttons move the
// soundtrack, the CSV dialogs import and export through the real file
// dialog, and the play head's row is marked on a real OpenGL window in a way
// no waypoint's row is.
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

#include "audio.h"
#include "gl_context.h"
#include "gl_window_context.h"
#include "imgui_driver.h"
#include "report.h"
#include "resource.h"
#include "scratch_dir.h"
#include "settings.h"
#include "timeline.h"
#include "timeline_fixture.h"
#include "timeline_window.h"

namespace fs = std::filesystem;

namespace
{

const std::vector<timestep> rise = { { 0, 0, C }, { 1, 10, C } };
const std::vector<timestep> sample = { { 0, 0, C }, { 0.125, -3.7, S }, { 0.5, 12.25, C }, { 0.75, 0.1, L },
                                       { 1, 31, C } };

// An interface context without a renderer, one window record, and a scratch
// directory for the files the dialogs read and write; the window's two
// halves run in real frames, with the mouse and keys driven by the test.
class TimelineWindow : public ::testing::Test
{
protected:
  fs::path root;
  timeline_window *win = nullptr;
  timeline *shown = nullptr;  // the timeline that click() and type() show
  audio *au = nullptr;         // the soundtrack its time buttons move
  ImVec2 window_size{ 0, 0 };  // the window's size when set, else its own

  void SetUp() override
  {
    root = scratch_dir_make("pelmora-timeline-window");
    ASSERT_FALSE(root.empty());
    imgui_headless_create(ImVec2(1024, 576));
    win = timeline_window_new();
    ASSERT_NE(win, nullptr);
    // The places of the list's rows are measured from the tool bar; the
    // curve view that sits between them has tests of its own.
    ASSERT_TRUE(timeline_window_set_curve(win, false));
  }
  void TearDown() override
  {
    timeline_window_delete(win);
    imgui_headless_destroy();
    scratch_dir_remove(root);
  }

  fs::path write(const std::string &name, const std::string &content)
  {
    const fs::path file = root / name;
    write_file(file, content);
    return file;
  }
  static std::string read(const fs::path &file) { return read_file(file); }

  void frame(timeline *tl, int keyframes, bool enter = false, double depth_limit = HUGE_VAL)
  {
    ImGui::NewFrame();
    if (window_size.x > 0)
      ImGui::SetNextWindowSize(window_size);
    const session_settings given = timeline_shown(tl, au, 25);
    session_settings edit = given;
    timeline_display_early(win, tl, edit, keyframes, enter, 8, au, depth_limit);
    timeline_display_late(win, tl, edit);
    timeline_take(tl, au, given, edit);
    ImGui::Render();
  }

  // The text the window draws in one frame.
  std::string text(timeline *tl, int keyframes, double depth_limit, const std::string &density_warning = "")
  {
    ImGui::NewFrame();
    // Logged to standard output; the log ends with the window it saw begin.
    testing::internal::CaptureStdout();
    ImGui::LogToTTY();
    const session_settings given = timeline_shown(tl, au, 25);
    session_settings edit = given;
    timeline_display_early(win, tl, edit, keyframes, false, 8, au, depth_limit, density_warning);
    ImGui::LogFinish();
    const std::string logged = testing::internal::GetCapturedStdout();
    timeline_display_late(win, tl, edit);
    timeline_take(tl, au, given, edit);
    ImGui::Render();
    return logged;
  }

  void click(ImVec2 at)
  {
    imgui_click(at, [this] { frame(shown, 10); });
  }
  void type(const std::string &text)
  {
    imgui_type_enter(text, [this] { frame(shown, 10); });
  }

  static std::string modal()
  {
    const ImGuiWindow *window = ImGui::GetTopMostPopupModal();
    if (!window)
      return "";
    const std::string name = window->Name;
    return name.substr(0, name.find("###"));
  }
  // The first button of the Timeline window, then the one beside it.
  static ImVec2 toolbar(int button)
  {
    const ImGuiWindow *window = ImGui::FindWindowByName("Timeline");
    return ImVec2(window->DC.CursorStartPos.x + 10 + button * 55,
                  window->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2);
  }
  // A place in the top modal: the file dialog's name field (the line
  // above its buttons), or the "Ok" button of the error popup.
  static ImVec2 name_field()
  {
    const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
    const ImGuiStyle &style = ImGui::GetStyle();
    // Above the Type row and the buttons.
    return ImVec2(dialog->Pos.x + style.WindowPadding.x + 20,
                  dialog->Pos.y + dialog->Size.y - style.WindowPadding.y - style.ItemSpacing.y -
                    2 * ImGui::GetFrameHeightWithSpacing() - ImGui::GetFrameHeight() / 2);
  }
  static ImVec2 path_field()
  {
    const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
    return ImVec2(dialog->Pos.x + dialog->Size.x - 30, dialog->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2);
  }
  static ImVec2 ok_button()
  {
    const ImGuiWindow *popup = ImGui::GetTopMostPopupModal();
    return ImVec2(popup->DC.CursorStartPos.x + 8, popup->DC.CursorStartPos.y + ImGui::GetTextLineHeightWithSpacing() +
                                                    ImGui::GetFrameHeight() / 2);
  }
};

} // namespace

TEST_F(TimelineWindow, EnterAddsTheCursorBetweenWaypoints)
{
  Timeline tl(rise);
  timeline_set_duration(tl, 10);
  frame(tl, 10);
  timeline_set_time(tl, 2.5);
  frame(tl, 10);
  frame(tl, 10, true);
  expect_waypoints(tl, { { 0, 0, C }, { 0.25, 2.5, C }, { 1, 10, C } }, "at 2.5 s");
  // Now the time sits on a waypoint: Enter adds nothing.
  frame(tl, 10, true);
  frame(tl, 10, true);
  expect_waypoints(tl, { { 0, 0, C }, { 0.25, 2.5, C }, { 1, 10, C } }, "on the waypoint");
  // The cursor follows edits made while the time stands still.
  timeline_set_time(tl, 7.5);
  frame(tl, 10);
  timeline_remove_timestep(tl, 1);
  timeline_insert_timestep(tl, { 1, 20, C });
  const double expected = timeline_interpolate(tl, 0.75).phase;
  frame(tl, 10, true);
  ASSERT_EQ(timeline_get_count(tl), 4);
  EXPECT_EQ(timeline_get_timestep(tl, 2).phase, expected);
}

TEST_F(TimelineWindow, TimeButtonsMoveTheSoundtrack)
{
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  au = audio_new();
  ASSERT_NE(au, nullptr);
  ASSERT_TRUE(audio_set_silence(au, 10));
  Timeline tl({ { 0, 0, C }, { 0.5, 3, L }, { 1, 10, C } });
  shown = tl;
  timeline_set_duration(tl, 10);
  frame(tl, 10);
  frame(tl, 10);
  // At time 0 the lines are: the tool bar, the beats (whose labels work
  // with silence too), two speed lines, then the waypoints at 0 s, 5 s and
  // 10 s.
  const ImGuiWindow *window = ImGui::FindWindowByName("Timeline");
  const float y = window->DC.CursorStartPos.y + 3 * ImGui::GetFrameHeightWithSpacing() +
                  2 * ImGui::GetTextLineHeightWithSpacing() + ImGui::GetFrameHeight() / 2;
  click(ImVec2(window->DC.CursorStartPos.x + 50, y));
  for (int i = 0; i < 400 && audio_get_time(au) != 5; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    audio_nrt(au);
  }
  EXPECT_EQ(audio_get_time(au), 5);
  audio_delete(au);
  au = nullptr;
}

TEST_F(TimelineWindow, ImportAndExportThroughTheDialogs)
{
  Timeline tl(sample);
  shown = tl;
  timeline_set_duration(tl, 2);
  frame(tl, 10);
  frame(tl, 10);
  const std::vector<timestep> before = waypoints(tl);

  // A bad file: the error popup, and nothing changed.
  const fs::path bad = write("bad.csv", "Fraction,Z\r\n0,0,Step\r\n1,1,Step\r\n");
  click(toolbar(0));
  frame(tl, 10);  // the dialog takes its place
  ASSERT_EQ(modal(), "Import timeline");
  click(path_field());
  type("/" + fs::relative(bad).string());
  frame(tl, 10);
  ASSERT_EQ(modal(), "Error");
  expect_waypoints(tl, before, "bad file");
  frame(tl, 10);
  EXPECT_EQ(modal(), "Error");  // stays until acknowledged
  click(ok_button());
  frame(tl, 10);
  EXPECT_EQ(modal(), "");

  // A good file replaces the waypoints.
  const fs::path good = write("good.csv", "Fraction,Z,Interpolation\n1,5,Linear\n0,0,Step\n");
  click(toolbar(0));
  frame(tl, 10);
  click(path_field());
  type("/" + fs::relative(good).string());
  frame(tl, 10);
  EXPECT_EQ(modal(), "");
  expect_waypoints(tl, { { 0, 0, S }, { 1, 5, L } }, "good file");

  // Export under a new name in the directory last shown.
  click(toolbar(1));
  frame(tl, 10);
  ASSERT_EQ(modal(), "Export timeline");
  click(path_field());
  type("/" + fs::relative(root).string());
  click(name_field());
  type("out.csv");
  frame(tl, 10);
  EXPECT_EQ(modal(), "");
  EXPECT_EQ(read(root / "out.csv"), "Fraction,Z,Interpolation\r\n0.000000,0.000000,Step\r\n1.000000,5.000000,Linear\r\n");
}

TEST(TimelineWindowOnScreen, PlayHeadRowIsMarkedUnlikeAWaypoint)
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
  ASSERT_TRUE(timeline_window_set_curve(win, false));
  Timeline tl(rise);
  timeline_set_duration(tl, 10);
  timeline_set_time(tl, 2.5);
  for (int i = 0; i < 3; ++i)
  {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(300, 10));
    ImGui::SetNextWindowSize(ImVec2(700, 273));
    const session_settings given = timeline_shown(tl, nullptr, 60);
    session_settings edit = given;
    timeline_display_early(win, tl, edit, 10, false, 8, nullptr);
    timeline_display_late(win, tl, edit);
    timeline_take(tl, nullptr, given, edit);
    ImGui::Render();
    glViewport(0, 0, 1024, 576);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  }
  // Rows: the tool bar, the first waypoint, the play head, the speed
  // lines, the last waypoint.
  const ImGuiWindow *window = ImGui::FindWindowByName("Timeline");
  ASSERT_NE(window, nullptr);
  auto pixel = [&](float x, int row) {
    const float y = window->DC.CursorStartPos.y + row * ImGui::GetFrameHeightWithSpacing() + ImGui::GetFrameHeight() / 2;
    unsigned char rgb[3] = { 0, 0, 0 };
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(int(x), 576 - 1 - int(y), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    return std::vector<int>{ rgb[0], rgb[1], rgb[2] };
  };
  const float left = window->DC.CursorStartPos.x;
  // The play head's marker at the left, where a waypoint has its time
  // button in the style's blue.
  const std::vector<int> marker = pixel(left + 2, 2);
  EXPECT_GT(marker[0], 200);
  EXPECT_LT(marker[1], 90);
  EXPECT_LT(marker[2], 90);
  const std::vector<int> waypoint = pixel(left + 2, 1);
  EXPECT_GT(waypoint[2], waypoint[0]);  // the style's own blue
  // Its line runs on to the right edge, past where a waypoint's row ends.
  const std::vector<int> line = pixel(window->Pos.x + window->Size.x - 20, 2);
  EXPECT_GT(line[0], 150);
  EXPECT_LT(line[1], 90);
  const std::vector<int> no_line = pixel(window->Pos.x + window->Size.x - 20, 1);
  EXPECT_LT(no_line[0], 60);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  timeline_window_delete(win);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  gl_window_context_destroy(ctx);
}

namespace
{

// Places on the row of waypoint k while the time is 0: the tool bar, the two
// speed lines, then the waypoint rows. The widgets of a row in order: the
// time button (100 wide), the Z slider (250 wide, then its label), the
// interpolation combo (100 wide), the "-" button.
struct row_places
{
  float y, slider_left, combo, minus;
};

row_places waypoint_row_at_time_0(int k)
{
  const ImGuiWindow *window = ImGui::FindWindowByName("Timeline");
  const ImGuiStyle &style = ImGui::GetStyle();
  const float x = window->DC.CursorStartPos.x;
  const float slider = x + 100 + style.ItemSpacing.x;
  const float combo = slider + 250 + style.ItemInnerSpacing.x + ImGui::CalcTextSize("Z").x + style.ItemSpacing.x;
  const float minus = combo + 100 + style.ItemSpacing.x;
  return { window->DC.CursorStartPos.y + (1 + k) * ImGui::GetFrameHeightWithSpacing() +
             2 * ImGui::GetTextLineHeightWithSpacing() + ImGui::GetFrameHeight() / 2,
           slider + 2, combo + 20, minus + style.FramePadding.x + ImGui::CalcTextSize("-").x / 2 };
}

} // namespace

// The rows change their own waypoint through the timeline's setters: the
// slider sets the depth, the combo the interpolation, "-" deletes; the
// fraction stays, and the endpoints have no "-".
TEST_F(TimelineWindow, RowsEditTheirWaypoint)
{
  Timeline tl({ { 0, 0, C }, { 0.5, 3, L }, { 1, 10, C } });
  shown = tl;
  window_size = ImVec2(800, 300);
  timeline_set_duration(tl, 10);
  frame(tl, 10);
  frame(tl, 10);
  const ImGuiWindow *window = ImGui::FindWindowByName("Timeline");
  ASSERT_GT(window->Pos.x + window->Size.x, waypoint_row_at_time_0(1).minus + 20) << "the window shows whole rows";

  // A press at the slider's left end takes its least value, one layer
  // count below the first keyframe.
  click(ImVec2(waypoint_row_at_time_0(1).slider_left, waypoint_row_at_time_0(1).y));
  expect_waypoints(tl, { { 0, 0, C }, { 0.5, -7, L }, { 1, 10, C } }, "slider");

  click(ImVec2(waypoint_row_at_time_0(1).combo, waypoint_row_at_time_0(1).y));
  frame(tl, 10);  // the list takes its size
  const ImGuiContext &g = *ImGui::GetCurrentContext();
  ASSERT_FALSE(g.OpenPopupStack.empty());
  const ImGuiWindow *list = g.OpenPopupStack.back().Window;
  ASSERT_NE(list, nullptr);
  click(ImVec2(list->DC.CursorStartPos.x + 10, list->DC.CursorStartPos.y + ImGui::GetTextLineHeight() / 2));
  expect_waypoints(tl, { { 0, 0, C }, { 0.5, -7, S }, { 1, 10, C } }, "combo");

  // No "-" on the first row: a press where it would be deletes nothing.
  click(ImVec2(waypoint_row_at_time_0(0).minus, waypoint_row_at_time_0(0).y));
  expect_waypoints(tl, { { 0, 0, C }, { 0.5, -7, S }, { 1, 10, C } }, "first row");
  click(ImVec2(waypoint_row_at_time_0(1).minus, waypoint_row_at_time_0(1).y));
  expect_waypoints(tl, { { 0, 0, C }, { 1, 10, C } }, "minus");
}

// Headerless and Interpolated are the window's own settings, and the export
// dialog writes with them.
TEST_F(TimelineWindow, ExportUsesTheCheckboxes)
{
  Timeline tl(rise);
  shown = tl;
  timeline_set_duration(tl, 2);
  frame(tl, 10);
  frame(tl, 10);
  const ImGuiStyle &style = ImGui::GetStyle();
  const ImGuiWindow *window = ImGui::FindWindowByName("Timeline");
  const float y = window->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2;
  float x = window->DC.CursorStartPos.x;
  for (const char *button : { "Import", "Export" })
    x += ImGui::CalcTextSize(button).x + 2 * style.FramePadding.x + style.ItemSpacing.x;
  const float headerless = x + ImGui::GetFrameHeight() / 2;
  const float interpolated = x + ImGui::GetFrameHeight() + style.ItemInnerSpacing.x +
                             ImGui::CalcTextSize("Headerless").x + style.ItemSpacing.x + ImGui::GetFrameHeight() / 2;
  click(ImVec2(headerless, y));
  click(ImVec2(interpolated, y));

  click(toolbar(1));
  frame(tl, 10);
  ASSERT_EQ(modal(), "Export timeline");
  click(path_field());
  type("/" + fs::relative(root).string());
  click(name_field());
  type("frames.csv");
  frame(tl, 10);
  EXPECT_EQ(modal(), "");
  // 25 frames a second for 2 s, no header.
  const std::string text = read(root / "frames.csv");
  EXPECT_EQ(text, timeline_csv_text(tl, true, true, 25));
  EXPECT_EQ(text.substr(0, 12), "0,0.000000\r\n");
  EXPECT_NE(text.find("\r\n49,"), std::string::npos);
  EXPECT_EQ(text.find("\r\n50,"), std::string::npos);
}

// The last waypoint follows the keyframe count, which is always deeper than
// the centre of the picture can be filled: the window says so in one line.
TEST_F(TimelineWindow, WarnsWhileAWaypointGoesDeeperThanTheKeyframesReach)
{
  Timeline tl(rise);
  const std::string warning = "Warning: the centre runs out of keyframes past Z = ";
  const struct
  {
    int keyframes, width, height;
    const char *limit; // "" for no warning
  } cases[] = {
    { 28, 640, 360, "19.48 (the timeline goes to Z = 28.00)" },
    { 28, 1920, 1080, "17.89 (the timeline goes to Z = 28.00)" },
  };
  for (const auto &c : cases)
  {
    // Where the frame's rule puts it (app_frame_time).
    timeline_set_phase(tl, timeline_get_count(tl) - 1, c.keyframes);
    const std::string shown = text(tl, c.keyframes, timeline_keyframe_depth_limit(c.keyframes, c.width, c.height));
    EXPECT_NE(shown.find(warning + c.limit), std::string::npos) << shown;
    EXPECT_EQ(shown.find(warning), shown.rfind(warning)) << "one line";
  }
  // Within reach, or with no limit (no keyframes, the 360 view): nothing.
  timeline_set_phase(tl, 1, 19);
  EXPECT_EQ(text(tl, 28, timeline_keyframe_depth_limit(28, 640, 360)).find(warning), std::string::npos);
  timeline_set_phase(tl, 1, 28);
  EXPECT_EQ(text(tl, 28, HUGE_VAL).find(warning), std::string::npos);
  // Strips too coarse for the video: the window shows the line it is given.
  const std::string coarse = "the strips are 512 texels wide, 0.222 of the strip width the 640x360 video needs";
  const std::string shown = text(tl, 28, HUGE_VAL, coarse);
  EXPECT_NE(shown.find("Warning: " + coarse), std::string::npos) << shown;
  EXPECT_EQ(text(tl, 28, HUGE_VAL).find("texels"), std::string::npos);
}

// A refused depth is told in the window as well as on standard error, until
// Clear messages; the warning an unattended recording tells is not shown
// twice.
TEST_F(TimelineWindow, RefusedDepthReachesTheWindowUntilCleared)
{
  Timeline tl(rise);
  const std::string refused = "pelmora: error: zoom depth 1e+12 refused: depths lie within 1073741824 keyframes of 0";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(timeline_set_phase(tl, 1, 1e12));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), refused + "\n");
  timeline_set_phase(tl, 1, 28); // past the limit
  const double limit = timeline_keyframe_depth_limit(28, 640, 360);
  const std::string warning = timeline_depth_warning(tl, limit);
  ASSERT_FALSE(warning.empty());
  testing::internal::CaptureStderr();
  report(REPORT_TIMELINE, REPORT_WARNING, "%s", warning.c_str());
  testing::internal::GetCapturedStderr();

  frame(tl, 28, false, limit);
  std::string shown = text(tl, 28, limit);
  EXPECT_NE(shown.find(refused), std::string::npos) << shown;
  EXPECT_EQ(shown.find(warning), shown.rfind(warning)) << "one line: " << shown;
  ASSERT_NE(shown.find("Clear messages"), std::string::npos) << shown;

  // The button sits below the toolbar, on the left edge.
  const ImGuiWindow *window = ImGui::FindWindowByName("Timeline");
  const ImGuiID clear = const_cast<ImGuiWindow *>(window)->GetID("Clear messages");
  ImVec2 at(-1, -1);
  ImGuiIO &io = ImGui::GetIO();
  for (float y = window->DC.CursorStartPos.y; y < window->Pos.y + window->Size.y && at.x < 0; y += 2)
  {
    io.MousePos = ImVec2(window->DC.CursorStartPos.x + 20, y);
    frame(tl, 28, false, limit);
    if (ImGui::GetCurrentContext()->HoveredId == clear)
      at = io.MousePos;
  }
  ASSERT_GE(at.x, 0) << "no Clear messages button";
  imgui_click(at, [&] { frame(tl, 28, false, limit); });
  shown = text(tl, 28, limit);
  EXPECT_EQ(shown.find("refused"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Clear messages"), std::string::npos) << shown;
  EXPECT_NE(shown.find(warning), std::string::npos) << "the window's own warning stays";
}
