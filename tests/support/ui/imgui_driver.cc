/*
 * Plays a user by writing Dear ImGui's input fields and calling frame after each change. The
 * callback must run one whole interface frame, or a press and its release would merge unseen. The
 * context must exist first, and the mouse stays where the last call left it.
 */
#include "imgui_driver.h"

void imgui_headless_create(ImVec2 display_size)
{
  ImGui::CreateContext();
  ImGuiIO &io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = display_size;
  io.DeltaTime = 1.0f / 60;
  // KeysDown is indexed by these numbers; without the mapping, imgui_type_enter's Enter would go
  // unnoticed.
  io.KeyMap[ImGuiKey_Escape] = imgui_escape_key;
  io.KeyMap[ImGuiKey_Enter] = imgui_enter_key;
  unsigned char *pixels;
  int w, h;
  // Asking for the pixels is what builds the atlas; the pixels themselves are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}

void imgui_headless_destroy()
{
  // A fixture whose set-up stopped early may not have made one.
  if (ImGui::GetCurrentContext())
    ImGui::DestroyContext();
}

namespace
{

void presses(ImVec2 at, int count, const std::function<void()> &frame)
{
  ImGuiIO &io = ImGui::GetIO();
  io.MousePos = at;
  // One second exceeds the default double-click time of 0.3 s. The presses below start 1/30 s
  // apart, so two of them count as a double click.
  io.DeltaTime = 1;
  frame();
  io.DeltaTime = 1.0f / 60;
  for (int i = 0; i < count; ++i)
  {
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }
}

} // namespace

void imgui_click(ImVec2 at, const std::function<void()> &frame) { presses(at, 1, frame); }

void imgui_double_click(ImVec2 at, const std::function<void()> &frame) { presses(at, 2, frame); }

void imgui_type_enter(const std::string &text, const std::function<void()> &frame)
{
  ImGuiIO &io = ImGui::GetIO();
  io.AddInputCharactersUTF8(text.c_str());
  frame();
  io.KeysDown[imgui_enter_key] = true;
  frame();
  io.KeysDown[imgui_enter_key] = false;
  frame();
}

void imgui_drag(ImVec2 from, ImVec2 to, int button, int steps, const std::function<void()> &frame)
{
  ImGuiIO &io = ImGui::GetIO();
  io.MousePos = from;
  io.DeltaTime = 1;
  frame();
  io.DeltaTime = 1.0f / 60;
  io.MouseDown[button] = true;
  frame();
  for (int i = 1; i <= steps; ++i)
  {
    // From x 0 to 100 in 4 steps gives 25, 50, 75 and 100, so the target is reached before the
    // release.
    io.MousePos = ImVec2(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
    frame();
  }
  io.MouseDown[button] = false;
  frame();
}

void imgui_wheel(ImVec2 at, float notches, const std::function<void()> &frame)
{
  ImGuiIO &io = ImGui::GetIO();
  io.MousePos = at;
  frame();
  io.MouseWheel = notches;
  frame();
  io.MouseWheel = 0;
  frame();
}

std::string imgui_drawn_text(const ImDrawList *list)
{
  // A glyph is a quad whose first corner is the glyph's top left corner in
  // the atlas, which no two glyphs share.
  const ImFont *font = ImGui::GetFont();
  std::string text;
  if (!list || !font)
    return text;
  // Codepoints from 0x80 up are left out, so those kept fit a char.
  for (const ImDrawVert &v : list->VtxBuffer)
    for (const ImFontGlyph &g : font->Glyphs)
      if (g.Visible && g.U0 == v.uv.x && g.V0 == v.uv.y && g.Codepoint < 0x80)
      {
        text += char(g.Codepoint);
        break;
      }
  return text;
}
