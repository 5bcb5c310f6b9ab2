// The Session window driven through the real interface library: the mouse
// presses its buttons, and the modal version dialog lives across frames
// until its "Ok".
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "resource.h"
#include "session.h"

namespace
{

// A fresh interface context with the Session window in it.
struct session_ui
{
  session *ses = nullptr;

  session_ui()
  {
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1024, 576);
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ses = session_new();
    changed = false;
  }
  ~session_ui()
  {
    session_delete(ses);
    ImGui::DestroyContext();
  }
  session_ui(const session_ui &) = delete;
  session_ui &operator=(const session_ui &) = delete;

  // One interface frame with the mouse at `mouse`, its left button as given.
  void frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false)
  {
    ImGuiIO &io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(600, 200), ImGuiCond_Always);
    session_display_early(ses);
    // Nothing is chosen in the dialogs, so the late half needs no subsystem.
    EXPECT_FALSE(session_display_late(ses, nullptr, nullptr, nullptr, nullptr, nullptr));
    ImGui::Render();
  }

  // Hover, press and release at a point, as a user's click.
  void click(ImVec2 at)
  {
    frame(at, false);
    frame(at, true);
    frame(at, false);
  }

  static bool popup_open()
  {
    return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
  }

  // The title of the topmost open dialog, empty when there is none.
  static std::string top_dialog()
  {
    const ImGuiContext &g = *ImGui::GetCurrentContext();
    if (g.OpenPopupStack.empty() || !g.OpenPopupStack.back().Window)
      return "";
    const std::string name = g.OpenPopupStack.back().Window->Name;
    return name.substr(0, name.find("###"));
  }

  // The centre of the button labelled `label` on row `row` of a window whose
  // top left corner is `origin`, after the buttons named in `before` on the
  // same row; from the style's metrics.
  static ImVec2 button_centre(ImVec2 origin, int row, const char *label, float above = 0,
                              std::initializer_list<const char *> before = {})
  {
    const ImGuiStyle &style = ImGui::GetStyle();
    const float line = ImGui::GetFontSize() + 2 * style.FramePadding.y;
    float x = origin.x + style.WindowPadding.x + ImGui::CalcTextSize(label).x * 0.5f + style.FramePadding.x;
    for (const char *b : before)
      x += ImGui::CalcTextSize(b).x + 2 * style.FramePadding.x + style.ItemSpacing.x;
    const float y = origin.y + line + style.WindowPadding.y + above + row * (line + style.ItemSpacing.y) + line * 0.5f;
    return ImVec2(x, y);
  }
};

} // namespace

TEST(SessionWindow, VersionDialogStaysOpenUntilOk)
{
  session_ui ui;
  ui.frame();
  ASSERT_NE(ImGui::FindWindowByName("Session"), nullptr);
  EXPECT_FALSE(session_ui::popup_open());

  ui.click(session_ui::button_centre(ImVec2(0, 0), 1, "Version"));
  for (int i = 0; i < 5; ++i)
  {
    ui.frame();
    EXPECT_TRUE(session_ui::popup_open()) << "frame " << i;
  }
  EXPECT_EQ(session_ui::top_dialog(), "Version");
  const ImGuiWindow *dialog = ImGui::FindWindowByName("Version");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->Active);
  // Centred in the display.
  EXPECT_NEAR(dialog->Pos.x + dialog->Size.x * 0.5f, 512.0f, 2.0f);
  EXPECT_NEAR(dialog->Pos.y + dialog->Size.y * 0.5f, 288.0f, 2.0f);

  // A click beside the dialog does not close a modal one.
  ui.click(ImVec2(5, 570));
  ui.frame();
  EXPECT_TRUE(session_ui::popup_open());

  const float text = ImGui::CalcTextSize(pelmora_version().c_str()).y + ImGui::GetStyle().ItemSpacing.y;
  ui.click(session_ui::button_centre(dialog->Pos, 0, "Ok", text));
  ui.frame();
  EXPECT_FALSE(session_ui::popup_open());
  ui.frame();
  EXPECT_FALSE(session_ui::popup_open()) << "the dialog does not come back by itself";
  EXPECT_FALSE(changed) << "nothing in the window changes the picture";
}

// Each button opens its own dialog: Load beside Save on the first row,
// Source beside Version on the second.
TEST(SessionWindow, ButtonsOpenTheirDialogs)
{
  const struct
  {
    int row;
    const char *label;
    std::initializer_list<const char *> before;
    const char *dialog;
  } cases[] = {
    { 0, "Save", {}, "Save settings" },
    { 0, "Load", { "Save" }, "Load settings" },
    { 1, "Source", { "Version" }, "Export source code" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.label);
    session_ui ui;
    ui.frame();
    EXPECT_EQ(session_ui::top_dialog(), "");
    ui.click(session_ui::button_centre(ImVec2(0, 0), c.row, c.label, 0, c.before));
    ui.frame();
    ui.frame();
    EXPECT_EQ(session_ui::top_dialog(), c.dialog);
  }
}
