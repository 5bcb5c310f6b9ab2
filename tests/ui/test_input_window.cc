// The Input window's two halves in real interface frames (no renderer) over
// a real input record on a headless GL context, with strips written here;
// widgets are found by moving the mouse over the window and noting what it
// hovers.

#include "app.h"
#include "input.h"
#include "input_window.h"

#include "gl_context.h"
#include "imgui_driver.h"
#include "window_edit.h"
#include "keyframe_strips.h"
#include "resource.h"
#include "widgets.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using strings = std::set<std::string>;

namespace
{

class InputWindow : public testing::Test
{
protected:
  // One context for the whole suite: making and dropping one per test is
  // slow.
  static gl_context ctx;
  static bool have_context;
  static void SetUpTestSuite() { have_context = gl_context_create(ctx); }
  static void TearDownTestSuite() { gl_context_destroy(ctx); }

  app *a = nullptr;
  input *in = nullptr;
  input_window *win = nullptr;

  void SetUp() override
  {
    ASSERT_TRUE(have_context) << "no GL context";
    imgui_headless_create(ImVec2(1024, 576));
    a = app_new(ctx.glsl_version);
    ASSERT_NE(a, nullptr);
    in = app_get_input(a);
    win = input_window_new();
    ASSERT_NE(win, nullptr);
  }
  void TearDown() override
  {
    input_window_delete(win);
    app_delete(a);
    imgui_headless_destroy();
  }

  void frame()
  {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(800, 200), ImGuiCond_FirstUseEver);
    draw();
    ImGui::Render();
  }
  // The window over a copy of the settings, which then goes to the apply
  // step as in the windowed loop; its text when logged.
  std::string draw(bool logged = false)
  {
    return window_edit(
      a, "input", [this](session_settings &edit) { input_display_early(win, in, edit.input); },
      [this](session_settings &edit) { input_display_late(win, edit.input); }, logged);
  }

  struct widget
  {
    std::string label; // a known label, or "?"
    ImVec2 at;         // a point inside it
  };

  // Every hoverable widget of the window in reading order.
  std::vector<widget> widgets()
  {
    frame();
    const ImGuiWindow *window = ImGui::FindWindowByName("Input");
    std::map<ImGuiID, std::string> names;
    for (const char *label : {"Input", "Override", "Reverse", "Flip", "Invert"})
      names[const_cast<ImGuiWindow *>(window)->GetID(label)] = label;
    for (const char *label : input_known_channels)
      names[const_cast<ImGuiWindow *>(window)->GetID(label)] = label;
    std::vector<widget> found;
    std::set<ImGuiID> seen;
    const ImVec2 start = window->DC.CursorStartPos;
    ImGuiIO &io = ImGui::GetIO();
    for (float y = start.y; y < window->Pos.y + window->Size.y; y += 3)
      for (float x = start.x; x < window->Pos.x + window->Size.x - 10; x += 4)
      {
        io.MousePos = ImVec2(x, y);
        frame();
        const ImGuiID id = ImGui::GetCurrentContext()->HoveredId;
        if (id && seen.insert(id).second)
          found.push_back({names.count(id) ? names[id] : "?", ImVec2(x + 2, y + 1)});
      }
    io.MousePos = ImVec2(-100, -100);
    frame();
    // The unnamed widgets on the row of Invert are the layer count's field
    // and its two buttons; others (scrollbars, the resize grip) are not ours.
    float row = -1;
    for (const widget &w : found)
      if (w.label == "Invert")
        row = w.at.y;
    std::vector<widget> ours;
    for (widget w : found)
    {
      if (w.label == "?")
      {
        if (std::abs(w.at.y - row) > ImGui::GetFrameHeight())
          continue;
        w.label = "Layers";
      }
      ours.push_back(w);
    }
    return ours;
  }

  static std::vector<std::string> labels(const std::vector<widget> &ws)
  {
    std::vector<std::string> result;
    for (const widget &w : ws)
      result.push_back(w.label);
    return result;
  }

  void click(ImVec2 at)
  {
    imgui_click(at, [this] { frame(); });
  }
  void type(const std::string &text)
  {
    imgui_type_enter(text, [this] { frame(); });
  }
  // Ctrl+A in the text field being edited.
  void select_all()
  {
    ImGuiIO &io = ImGui::GetIO();
    io.KeyCtrl = true;
    io.KeyMap[ImGuiKey_A] = 'A';
    io.KeysDown['A'] = true;
    frame();
    io.KeysDown['A'] = false;
    io.KeyCtrl = false;
    frame();
  }

  // Whether the window drew anything in a colour: by default that of a
  // missing setting.
  bool shows_red(const ImVec4 &colour = button_red)
  {
    frame();
    const ImU32 red = ImGui::ColorConvertFloat4ToU32(colour);
    const ImDrawList *list = ImGui::FindWindowByName("Input")->DrawList;
    for (const ImDrawVert &v : list->VtxBuffer)
      if (v.col == red)
        return true;
    return false;
  }

  // The text the window draws in one frame.
  std::string text()
  {
    ImGui::NewFrame();
    const std::string logged = draw(true);
    ImGui::Render();
    return logged;
  }

  static ImVec2 find(const std::vector<widget> &ws, const std::string &label)
  {
    for (const widget &w : ws)
      if (w.label == label)
        return w.at;
    ADD_FAILURE() << "no widget " << label;
    return ImVec2(-100, -100);
  }
};
gl_context InputWindow::ctx;
bool InputWindow::have_context = false;

} // namespace

TEST_F(InputWindow, VideoMemoryLineHasATotalOnlyWhereTheDriverReportsOne)
{
  const std::string shown = text();
  const std::string used = "GPU VRAM (video memory) usage: " + std::to_string(int(input_get_vram_used(in)));
  if (input_get_vram_total(in) > 0)
    EXPECT_NE(shown.find(used + " / " + std::to_string(int(input_get_vram_total(in))) + " MB"), std::string::npos)
      << shown;
  else
  {
    EXPECT_NE(shown.find(used + " MB"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("/ 0 MB"), std::string::npos) << shown;
  }
}

TEST_F(InputWindow, ChannelsAreOfferedOnlyForWhatTheFilesHold)
{
  long long generation = 0;
  // No directory: no channel boxes; Override only with a known budget.
  const std::vector<std::string> plain =
    input_get_vram_total(in) > 0
      ? std::vector<std::string>{"Input", "Override", "Reverse", "Flip", "Invert", "Layers", "Layers", "Layers"}
      : std::vector<std::string>{"Input", "Reverse", "Flip", "Invert", "Layers", "Layers", "Layers"}; // field, -, +
  EXPECT_EQ(labels(widgets()), plain);
  EXPECT_TRUE(shows_red());

  const fs::path dir = strip_directory("window", 3, {7, 3, 0, 0, {{"NF", Imf::FLOAT}, {"N", Imf::UINT}, {"A", Imf::HALF}}});
  ASSERT_TRUE(input_set_input(in, dir));
  std::vector<std::string> with_channels = plain;
  with_channels.insert(with_channels.begin() + 1, {"N", "NF"});
  const std::vector<widget> ws = widgets();
  EXPECT_EQ(labels(ws), with_channels);
  EXPECT_FALSE(shows_red());

  // Unticking N reloads at once without it.
  const long reads = input_get_reads(in);
  click(find(ws, "N"));
  EXPECT_EQ(input_get_wanted_channels(in), (strings{"B", "DEX", "DEY", "G", "NF", "R", "T"}));
  EXPECT_EQ(input_get_reads(in) - reads, 3);
  EXPECT_EQ(size_on(TEXTURE_N0), (texture_size{1, 1, 16}));
  EXPECT_EQ(size_on(TEXTURE_NF), (texture_size{7, 3, 16}));

  // Reverse, Flip and Invert act on the record; only Reverse reloads.
  generation = input_get_generation(in);
  click(find(ws, "Reverse"));
  EXPECT_FALSE(input_get_reverse(in));
  EXPECT_NE(input_get_generation(in), generation);
  EXPECT_EQ(input_get_reads(in) - reads, 6);
  click(find(ws, "Flip"));
  click(find(ws, "Invert"));
  EXPECT_TRUE(input_get_flip(in));
  EXPECT_TRUE(input_get_invert(in));
  EXPECT_EQ(input_get_reads(in) - reads, 6);

  // The layer count's + button, the last widget.
  const std::vector<widget> now = widgets();
  click(now.back().at);
  EXPECT_EQ(input_get_layers(in), 17);
  EXPECT_EQ(size_on(TEXTURE_NF).layers, 17);

  // A failed read leaves no staging Frame: the boxes go.
  truncate_file(dir / "001.exr");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(input_set_input(in, dir));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(labels(widgets()), plain);
}

TEST_F(InputWindow, LayerCountTypedIntoTheField)
{
  const fs::path dir = strip_directory("layers", 30, {4, 2, 0, 0, {{"N", Imf::UINT}}});
  ASSERT_TRUE(input_set_input(in, dir));
  struct { const char *typed; int layers; int reads; int width; } cases[] = {
    { "25", 25, 25, 4 },
    { "25", 25, 0, 4 }, // the same count reloads nothing
    { "0", 25, 0, 4 },  // refused, with a message: the window stays as it was
    { "16", 16, 16, 4 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.typed);
    // The field comes before its buttons; it moves up while no channel
    // row is shown.
    click(find(widgets(), "Layers"));
    select_all();
    const long reads = input_get_reads(in);
    type(c.typed);
    EXPECT_EQ(input_get_layers(in), c.layers);
    EXPECT_EQ(input_get_reads(in) - reads, c.reads);
    EXPECT_EQ(input_get_width(in), c.width);
    if (c.layers > 0)
    {
      EXPECT_EQ(size_on(TEXTURE_N0).layers, c.layers);
    }
  }
}

TEST_F(InputWindow, TheDialogChoosesADirectoryAndLoadsItInTheSameFrame)
{
  const fs::path empty = strip_scratch_directory("dialog_empty");
  const fs::path dir = strip_directory("dialog", 3);
  struct { const fs::path &chosen; int count; bool red; std::string said; } cases[] = {
    // No keyframes: still red, and the apply step says why.
    { empty, 0, true, "pelmora: error: [input] key input: no .exr strips in '" + empty.string() + "'\n" },
    { dir, 3, false, "" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.chosen);
    click(find(widgets(), "Input"));
    frame();
    const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
    ASSERT_NE(dialog, nullptr);
    const std::string name = dialog->Name;
    EXPECT_EQ(name.substr(0, name.find("###")), "EXR Directory");
    // The typed path moves the dialog there; Select takes it.
    click(ImVec2(dialog->Pos.x + dialog->Size.x - 30, dialog->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2));
    select_all();
    type(c.chosen.string());
    dialog = ImGui::GetTopMostPopupModal();
    ASSERT_NE(dialog, nullptr);
    const ImGuiStyle &style = ImGui::GetStyle();
    testing::internal::CaptureStderr();
    click(ImVec2(dialog->DC.CursorStartPos.x + ImGui::CalcTextSize("Select").x / 2 + style.FramePadding.x,
                 dialog->Pos.y + dialog->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() / 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(ImGui::GetTopMostPopupModal(), nullptr);
    EXPECT_EQ(input_get_input(in), c.chosen);
    EXPECT_EQ(input_get_count(in), c.count);
    EXPECT_EQ(shows_red(), c.red);
  }
  EXPECT_EQ(input_get_width(in), 7);
  EXPECT_EQ(size_on(TEXTURE_N0), (texture_size{7, 3, 16}));
}

TEST_F(InputWindow, UnreadableStripsAndMissingNumbersAreShownUntilTheNextScan)
{
  const fs::path dir = strip_directory("unreadable", 6, {4, 2, 0, 0, {{"N", Imf::UINT}}});
  ASSERT_TRUE(input_set_input(in, dir));
  EXPECT_FALSE(shows_red(text_error));
  EXPECT_FALSE(shows_red(text_warning));

  // File 002 is keyframe 3 (Reverse is on); file 004 goes missing.
  truncate_file(dir / "002.exr");
  fs::remove(dir / "004.exr");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(input_set_input(in, dir));
  for (int i = 0; i < 10; ++i)
    input_set_phase(in, 0.5, 0); // every frame fails again
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err; // the gap, and the strip once
  const std::string shown = text();
  EXPECT_NE(shown.find("Warning: keyframe numbers in " + dir.string() + " skip 004.exr (between 003.exr and 005.exr)"),
            std::string::npos)
    << shown;
  const std::string unreadable = "cannot read " + (dir / "002.exr").string() + ": ";
  EXPECT_NE(shown.find("Error: " + unreadable), std::string::npos) << shown;
  EXPECT_EQ(shown.find(unreadable), shown.rfind(unreadable)) << "listed once, not again as a message: " << shown;
  EXPECT_TRUE(shows_red(text_error));
  EXPECT_TRUE(shows_red(text_warning));

  // Mended and scanned again: both lines go.
  write_strip(dir / "002.exr", {4, 2, 0, 0, {{"N", Imf::UINT}}}, 2);
  write_strip(dir / "004.exr", {4, 2, 0, 0, {{"N", Imf::UINT}}}, 4);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(input_set_input(in, dir));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(shows_red(text_error));
  EXPECT_FALSE(shows_red(text_warning));
  EXPECT_EQ(text().find("Error:"), std::string::npos);
}

// A refused layer count is told in the window as well as on standard error.
TEST_F(InputWindow, RefusedLayerCountReachesTheWindow)
{
  const fs::path dir = strip_directory("layer-count", 3, {4, 2, 0, 0, {{"N", Imf::UINT}}});
  ASSERT_TRUE(input_set_input(in, dir));
  const std::string before = text();
  EXPECT_EQ(before.find("refused"), std::string::npos) << before;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(input_set_layers(in, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string shown = text();
  const std::string line = "pelmora: error: 0 layers refused: the layer count must be from 1 to ";
  EXPECT_EQ(err.rfind(line, 0), 0u) << err;
  EXPECT_NE(shown.find(line), std::string::npos) << shown;
  EXPECT_NE(shown.find("Clear messages"), std::string::npos) << shown;
}

TEST_F(InputWindow, MissingRecordsDrawNothing)
{
  input_window_delete(nullptr);
  ImGui::NewFrame();
  session_settings::input_part edit;
  input_display_early(nullptr, in, edit);
  input_display_early(win, nullptr, edit);
  input_display_late(nullptr, edit);
  EXPECT_EQ(ImGui::FindWindowByName("Input"), nullptr);
  ImGui::Render();
}
