// The interface theme: the style colours of Dear ImGui set from one hue.
#include "theme.h"

#include <imgui.h>

#include <cmath>

namespace
{

struct slot
{
  ImGuiCol col;
  float hue_offset, saturation, value;
  int alpha_power;  // 0: opaque, 1: alpha, 2: alpha squared, 3: a veil that leaves what is behind in sight
};

const slot theme_slots[] = {
  { ImGuiCol_Text,                  0.0f, 0.1f, 1.0f, 0 },
  { ImGuiCol_TextDisabled,          0.0f, 0.1f, 0.8f, 0 },
  { ImGuiCol_WindowBg,              0.0f, 0.1f, 0.2f, 1 },
  { ImGuiCol_ChildBg,               0.0f, 0.1f, 0.2f, 1 },
  { ImGuiCol_PopupBg,               0.0f, 0.2f, 0.3f, 1 },
  { ImGuiCol_Border,                0.0f, 0.5f, 0.5f, 0 },
  { ImGuiCol_BorderShadow,          0.0f, 0.4f, 0.3f, 2 },
  { ImGuiCol_FrameBg,               0.0f, 0.6f, 0.5f, 1 },
  { ImGuiCol_FrameBgHovered,        0.0f, 0.6f, 0.7f, 0 },
  { ImGuiCol_FrameBgActive,         0.0f, 0.8f, 0.7f, 1 },
  { ImGuiCol_TitleBg,               0.0f, 1.0f, 0.5f, 1 },
  { ImGuiCol_TitleBgActive,         0.0f, 1.0f, 1.0f, 1 },
  { ImGuiCol_TitleBgCollapsed,      0.0f, 0.5f, 1.0f, 1 },
  { ImGuiCol_MenuBarBg,             0.0f, 0.6f, 0.5f, 1 },
  { ImGuiCol_ScrollbarBg,           0.0f, 0.5f, 0.2f, 1 },
  { ImGuiCol_ScrollbarGrab,         0.0f, 0.5f, 0.5f, 1 },
  { ImGuiCol_ScrollbarGrabHovered,  0.0f, 0.5f, 0.7f, 0 },
  { ImGuiCol_ScrollbarGrabActive,   0.0f, 0.7f, 0.7f, 1 },
  { ImGuiCol_CheckMark,             0.0f, 1.0f, 1.0f, 0 },
  { ImGuiCol_SliderGrab,            0.0f, 0.8f, 1.0f, 0 },
  { ImGuiCol_SliderGrabActive,      0.0f, 1.0f, 1.0f, 0 },
  { ImGuiCol_Button,                0.0f, 0.5f, 0.5f, 1 },
  { ImGuiCol_ButtonHovered,         0.0f, 0.5f, 0.7f, 0 },
  { ImGuiCol_ButtonActive,          0.0f, 0.7f, 0.7f, 1 },
  { ImGuiCol_Header,                0.0f, 0.5f, 0.5f, 1 },
  { ImGuiCol_HeaderHovered,         0.0f, 0.5f, 0.7f, 0 },
  { ImGuiCol_HeaderActive,          0.0f, 0.7f, 0.7f, 1 },
  { ImGuiCol_Separator,             0.0f, 0.5f, 0.5f, 1 },
  { ImGuiCol_SeparatorHovered,      0.0f, 0.5f, 0.7f, 0 },
  { ImGuiCol_SeparatorActive,       0.0f, 0.7f, 0.7f, 1 },
  { ImGuiCol_ResizeGrip,            0.0f, 0.5f, 0.5f, 1 },
  { ImGuiCol_ResizeGripHovered,     0.0f, 0.5f, 0.7f, 0 },
  { ImGuiCol_ResizeGripActive,      0.0f, 0.7f, 0.7f, 0 },
  { ImGuiCol_Tab,                   0.0f, 0.5f, 0.5f, 1 },
  { ImGuiCol_TabHovered,            0.0f, 0.7f, 0.7f, 0 },
  { ImGuiCol_TabActive,             0.0f, 0.7f, 0.7f, 1 },
  { ImGuiCol_TabUnfocused,          0.0f, 0.5f, 0.5f, 2 },
  { ImGuiCol_TabUnfocusedActive,    0.0f, 0.7f, 0.7f, 2 },
  { ImGuiCol_PlotLines,             0.0f, 0.7f, 1.0f, 1 },
  { ImGuiCol_PlotLinesHovered,      0.0f, 0.7f, 1.0f, 0 },
  { ImGuiCol_PlotHistogram,         0.0f, 0.7f, 1.0f, 1 },
  { ImGuiCol_PlotHistogramHovered,  0.0f, 0.7f, 1.0f, 0 },
  { ImGuiCol_TextSelectedBg,        0.5f, 0.5f, 0.3f, 0 },
  { ImGuiCol_DragDropTarget,        0.1f, 0.5f, 0.5f, 0 },
  { ImGuiCol_NavHighlight,          0.1f, 0.5f, 0.5f, 0 },
  { ImGuiCol_NavWindowingHighlight, 0.1f, 0.5f, 0.5f, 0 },
  { ImGuiCol_NavWindowingDimBg,     0.1f, 0.2f, 0.2f, 3 },
  { ImGuiCol_ModalWindowDimBg,      0.1f, 0.2f, 0.2f, 3 },
};

} // namespace

void imgui_theme_from_hue(float hue, float alpha)
{
  ImVec4 *colours = ImGui::GetStyle().Colors;
  // A popup (a file dialog, an error) veils the window behind it, the
  // picture included, without hiding it.
  const float alphas[4] = { 1.0f, alpha, alpha * alpha, 0.35f };
  for (const slot &s : theme_slots)
  {
    // Hue is in turns; the library's conversion wraps it with fmod, and a
    // sum just below 0 would not wrap, so bring it into [0, 1) here.
    float h = hue + s.hue_offset;
    h -= std::floor(h);
    float r, g, b;
    ImGui::ColorConvertHSVtoRGB(h, s.saturation, s.value, r, g, b);
    colours[s.col] = ImVec4(r, g, b, alphas[s.alpha_power]);
  }
}

