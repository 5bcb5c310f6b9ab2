// The Colour window in real interface frames (no renderer) over a real
// program on a headless GL context, its edits going to the apply step, on both GLSL version lines:
// typed values, the red Colour button, the watch box, the axis slider and
// a file picked through the dialog.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <string>

#include "app.h"
#include "colour.h"
#include "colour_window.h"
#include "gl_context.h"
#include "imgui_driver.h"
#include "window_edit.h"
#include "resource.h"
#include "scratch_dir.h"
#include "widgets.h"

namespace fs = std::filesystem;

namespace
{

const char good_text[] = "vec3 colour(void)\n{\n  return vec3(0.25, 0.5, 1.0);\n}\n";

class ColourWindow : public ::testing::TestWithParam<bool>
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(gl_context_create(ctx, GetParam())) << "no OpenGL context";
    dir = scratch_dir_make("pelmora-colour-window");
    ASSERT_FALSE(dir.empty());
    a = app_new(ctx.glsl_version);
    ASSERT_NE(a, nullptr);
    clr = app_get_colour(a);
    imgui_headless_create(ImVec2(1280, 720));
    win = colour_window_new();
    ASSERT_NE(win, nullptr);
  }
  void TearDown() override
  {
    colour_window_delete(win);
    imgui_headless_destroy();
    app_delete(a);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  // One interface frame of the window; its edit goes to the apply step as
  // in the windowed loop, which builds a picked file at once.
  void frame()
  {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 400));
    draw();
    ImGui::Render();
  }
  // Both halves over a copy of the settings, then the apply; whether a
  // file was picked.
  bool draw(const std::string &channel_warning = std::string())
  {
    bool picked = false;
    window_edit(
      a, "colour", [&](session_settings &edit) { colour_display_early(win, clr, edit.colour, edit.tracks, channel_warning); },
      [&](session_settings &edit) { picked = colour_display_late(win, edit.colour); });
    picks += picked;
    colour_compile_shader(clr, false);
    return picked;
  }
  // One frame of the window alone, the text it drew (its edit applied).
  std::string logged_frame()
  {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 400));
    const std::string text = window_edit(
      a, "colour", [&](session_settings &edit) { colour_display_early(win, clr, edit.colour, edit.tracks); },
      [](session_settings &) {}, true);
    ImGui::Render();
    return text;
  }
  void click(ImVec2 at)
  {
    imgui_click(at, [this] { frame(); });
  }

  static const ImGuiWindow *window() { return ImGui::FindWindowByName("Colour"); }
  static float row_y(int row) // rows of frame-high widgets
  {
    return window()->DC.CursorStartPos.y + row * ImGui::GetFrameHeightWithSpacing() + ImGui::GetFrameHeight() / 2;
  }
  static float button_width(const char *label)
  {
    return ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
  }
  static ImVec2 colour_button() { return ImVec2(window()->DC.CursorStartPos.x + button_width("Colour") / 2, row_y(0)); }
  static ImVec2 watch_box()
  {
    return ImVec2(window()->DC.CursorStartPos.x + button_width("Colour") + ImGui::GetStyle().ItemSpacing.x +
                    ImGui::GetFrameHeight() / 2,
                  row_y(0));
  }
  // Vertices drawn in a colour: the missing-setting red by default.
  static int red_vertices(const ImVec4 &colour = button_red)
  {
    const ImU32 red = ImGui::ColorConvertFloat4ToU32(colour);
    int n = 0;
    for (const ImDrawVert &v : window()->DrawList->VtxBuffer)
      n += v.col == red;
    return n;
  }

  gl_context ctx;
  fs::path dir;
  app *a = nullptr;
  colour *clr = nullptr;
  colour_window *win = nullptr;
  int picks = 0; // frames that picked a file
};

std::string version_name(const ::testing::TestParamInfo<bool> &info) { return info.param ? "GLSL330" : "GLSL400"; }

} // namespace

// The window draws before and after a file is chosen and in both
// projections without changing anything or reporting a pick.
TEST_P(ColourWindow, DrawsAndReportsNoPick)
{
  long long generation = 0;
  write_file(dir / "a.glsl", good_text);
  for (int n = 0; n < 3; ++n)
  {
    if (n == 1)
      colour_set_colour(clr, dir / "a.glsl");
    if (n == 2)
      colour_set_projection(clr, 1);
    ImGui::NewFrame();
    generation = colour_get_generation(clr);
    EXPECT_FALSE(draw());
    EXPECT_EQ(colour_get_generation(clr), generation) << "drawing the window alone changes nothing";
    ImGui::Render();
  }
}

// Typing into the window: values out of range are clamped after the edit.
TEST_P(ColourWindow, ClampsTypedValues)
{
  long long generation = 0;
  ImGuiIO &io = ImGui::GetIO();
  enum { none, tab, enter };
  io.KeyMap[ImGuiKey_Tab] = tab;
  io.KeyMap[ImGuiKey_Enter] = enter;
  // One interface frame with a key held and characters typed.
  auto frame = [&](int key, const char *text)
  {
    io.KeysDown[tab] = key == tab;
    io.KeysDown[enter] = key == enter;
    for (const char *c = text; *c; ++c)
      io.AddInputCharacter(*c);
    ImGui::NewFrame();
    ImGui::SetNextWindowFocus();
    draw();
    ImGui::Render();
  };
  frame(none, "");
  frame(none, "");
  // Tab into "Samples per pixel" (its text is selected), type 7, then tab
  // on to the shutter field.
  frame(tab, "");
  frame(none, "");
  generation = colour_get_generation(clr);
  frame(none, "7");
  frame(tab, "");
  frame(none, "");
  EXPECT_EQ(colour_get_samples(clr), 7);
  EXPECT_NE(colour_get_generation(clr), generation);
  frame(none, "150");
  frame(enter, "");
  frame(none, "");
  EXPECT_DOUBLE_EQ(colour_get_shutter(clr), 1.0);
  // Back to the first field, type 0.
  frame(tab, "");
  frame(none, "");
  frame(none, "0");
  frame(enter, "");
  frame(none, "");
  EXPECT_EQ(colour_get_samples(clr), 1);
}

// The Colour button is red until a program is built; the watch box needs no
// redraw; the axis slider shows only in 360 and leaves the axis alone.
TEST_P(ColourWindow, RedButtonWatchBoxAndAxis)
{
  long long generation = 0;
  frame();
  EXPECT_GT(red_vertices(), 0);

  generation = colour_get_generation(clr);
  click(watch_box());
  EXPECT_TRUE(colour_get_watch(clr));
  EXPECT_EQ(colour_get_generation(clr), generation) << "watching does not change the image";

  ASSERT_TRUE(colour_set_rotation_axis(clr, 0.25, -0.5, 1));
  frame();
  const float flat_height = window()->ContentSize.y;
  colour_set_projection(clr, projection_equirectangular360);
  frame();
  frame();
  EXPECT_NEAR(window()->ContentSize.y - flat_height, ImGui::GetFrameHeightWithSpacing(), 1)
    << "one more row: the axis";
  double x = 0, y = 0, z = 0;
  colour_get_rotation_axis(clr, &x, &y, &z);
  EXPECT_EQ(x, 0.25);
  EXPECT_EQ(y, -0.5);
  EXPECT_EQ(z, 1);

  write_file(dir / "a.glsl", good_text);
  ASSERT_TRUE(colour_set_colour(clr, dir / "a.glsl")) << colour_get_shader_log(clr);
  frame();
  EXPECT_EQ(red_vertices(), 0);
}

// The Colour button opens the dialog; a file chosen there is picked once
// and built by the apply step of the same frame.
TEST_P(ColourWindow, FileChosenInTheDialogIsBuilt)
{
  long long generation = 0;
  const fs::path file = dir / "chosen.glsl";
  write_file(file, good_text);
  frame();
  click(colour_button());
  frame();
  const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(std::string(dialog->Name).substr(0, std::string(dialog->Name).find("###")), "Colouring Shader");
  EXPECT_EQ(picks, 0);
  EXPECT_FALSE(colour_get_compiled(clr));

  generation = colour_get_generation(clr);
  click(ImVec2(dialog->Pos.x + dialog->Size.x - 30, dialog->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2));
  imgui_type_enter("/" + fs::relative(file).string(), [this] { frame(); });
  EXPECT_EQ(picks, 1);
  EXPECT_EQ(fs::canonical(colour_get_colour(clr)), fs::canonical(file));
  EXPECT_TRUE(colour_get_compiled(clr)) << colour_get_shader_log(clr);
  EXPECT_NE(colour_get_generation(clr), generation);
  frame();
  EXPECT_EQ(picks, 1);
  EXPECT_EQ(red_vertices(), 0);
}

// A save that breaks a colouring which compiled: the window tells that the
// file does not compile (in red, with the compiler's lines placed in the
// file), not that a shader is compiled, though the last good one is still
// drawn; a warning given to it is shown in the warning colour.
TEST_P(ColourWindow, ABrokenSaveIsToldWithItsPlaceNotAsCompiled)
{
  const fs::path file = dir / "edited.glsl";
  write_file(file, good_text);
  ASSERT_TRUE(colour_set_colour(clr, file));
  frame();
  EXPECT_EQ(red_vertices(text_error), 0);
  EXPECT_FALSE(colour_get_build_failed(clr));

  write_file(file, "vec3 colour(void)\n{\n  return vec3(lenght(vec2(1.0)));\n}\n");
  colour_compile_shader(clr, true);
  EXPECT_TRUE(colour_get_compiled(clr)) << "the last good program stays";
  EXPECT_TRUE(colour_get_build_failed(clr));
  const std::string errors = colour_get_errors(clr);
  EXPECT_EQ(errors.rfind(file.string() + ":3:", 0), 0u) << errors;
  EXPECT_NE(errors.find("lenght"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("info:"), std::string::npos) << errors;
  frame();
  EXPECT_GT(red_vertices(text_error), 0);

  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(900, 400));
  draw("the colouring reads a channel that is not loaded");
  ImGui::Render();
  EXPECT_GT(red_vertices(text_warning), 0);

  write_file(file, good_text);
  colour_compile_shader(clr, true);
  EXPECT_FALSE(colour_get_build_failed(clr));
  EXPECT_EQ(colour_get_errors(clr), "");
  frame();
  EXPECT_EQ(red_vertices(text_error), 0);
}

// The colouring's parameters each get a control, under the annotations
// that could not be read; a click on the last one, a checkbox, goes
// through the apply step into the settings by name, and the others keep
// no value of their own until edited.
TEST_P(ColourWindow, AParameterEditedInTheWindowIsSavedByName)
{
  write_file(dir / "params.glsl", "uniform float hue; // param 0 1 = 0.25\n"
                                  "uniform vec3 tint; // param colour = 1 0.8 0.6\n"
                                  "uniform bool glow; // param = false\n"
                                  "uniform float bad; // param 1 0\n"
                                  "vec3 colour() { return glow ? tint : vec3(hue + bad); }\n");
  ASSERT_TRUE(colour_set_colour(clr, dir / "params.glsl")) << colour_get_shader_log(clr);
  frame();
  const std::string drawn = logged_frame();
  for (const char *label : { "Parameters", "hue", "glow", "params.glsl:4: the range 1 ... 0 is empty" })
    EXPECT_NE(drawn.find(label), std::string::npos) << label << " in:\n" << drawn;
  const long long generation = colour_get_generation(clr);
  const ImVec2 glow(window()->DC.CursorStartPos.x + ImGui::GetFrameHeight() / 2,
                    window()->DC.CursorMaxPos.y - ImGui::GetFrameHeight() / 2);
  click(glow);
  const std::map<std::string, std::vector<double>> saved = { { "glow", { 1 } } };
  EXPECT_EQ(app_settings(a).colour.params, saved);
  EXPECT_NE(colour_get_generation(clr), generation) << "a parameter changes the image";
  click(glow);
  EXPECT_EQ(app_settings(a).colour.params.at("glow"), std::vector<double>{ 0 });

  // Driven by a track, it says so and takes no click.
  const session_settings shown = app_settings(a);
  session_settings s = shown;
  s.tracks = { { "param.glow", { { 0, { 1 } } } } };
  // (Refused only for want of a sound source, which this program has not.)
  app_apply_edit(a, shown, s, "tracks");
  ASSERT_EQ(app_settings(a).tracks.size(), 1u);
  frame();
  const std::string driven = logged_frame();
  EXPECT_NE(driven.find("(driven)"), std::string::npos) << driven;
  click(glow);
  EXPECT_EQ(app_settings(a).colour.params.at("glow"), std::vector<double>{ 0 });
}

INSTANTIATE_TEST_SUITE_P(Versions, ColourWindow, ::testing::Values(false, true), version_name);
