/*
 * Holds the arithmetic behind the user interface: theme colours, window rectangles, picture
 * placement, frame counts and the time left in a recording. Only imgui_theme_from_hue has a side
 * effect, as it writes into the style of the current ImGui context, which must therefore exist
 * first. The other functions depend on their arguments alone, so they can be called in any order.
 * Sizes are whole pixels with the origin at the top left.
 */
#include "shell.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace
{

struct slot
{
  ImGuiCol col;
  float hue_offset, saturation, value;
  int alpha_power;  // 0: opaque, 1: alpha, 2: alpha squared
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
  { ImGuiCol_NavWindowingDimBg,     0.1f, 0.2f, 0.2f, 1 },
  { ImGuiCol_ModalWindowDimBg,      0.1f, 0.2f, 0.2f, 1 },
};

} // namespace

void imgui_theme_from_hue(float hue, float alpha)
{
  ImVec4 *colours = ImGui::GetStyle().Colors;
  // Indexed by alpha_power, so a row may hold only 0, 1 or 2. An alpha of 0.5 gives 1, 0.5 and
  // 0.25.
  const float alphas[3] = { 1.0f, alpha, alpha * alpha };
  for (const slot &s : theme_slots)
  {
    // Hue is in turns; the library's conversion wraps it with fmod, and a
    // sum just below 0 would not wrap, so bring it into [0, 1) here.
    float h = hue + s.hue_offset;
    // A sum of 1.05 becomes 0.05, and -0.1 becomes 0.9.
    h -= std::floor(h);
    float r, g, b;
    ImGui::ColorConvertHSVtoRGB(h, s.saturation, s.value, r, g, b);
    colours[s.col] = ImVec4(r, g, b, alphas[s.alpha_power]);
  }
}

// The order of the tests is the priority: recording hides playing, and playing hides ready. Orange
// remains when none of them holds.
float theme_hue(bool recording, bool playing, bool ready)
{
  if (recording)
    return hue_red;
  if (playing)
    return hue_green;
  if (ready)
    return hue_blue;
  return hue_orange;
}

float theme_alpha_toggled(float alpha)
{
  // The comparison is exact, so a value that merely comes close to alpha_strong goes to
  // alpha_strong first and reaches alpha_blend on the next toggle.
  return alpha == alpha_strong ? alpha_blend : alpha_strong;
}

rect window_layout(tool_window window, int W, int H)
{
  // Four rows share the height left by five gaps of 10 pixels. For H = 1080, R is 1030 / 4 = 257;
  // the division drops the remainder, which widens the bottom margin a little.
  const int R = (H - 50) / 4;
  // Two rows and three gaps: H = 1080 gives 525, so the second window starts at 545 and ends at
  // 1070.
  const int S = (H - 30) / 2;
  // For W = 1920 this is 945: the left column spans 10 to 955 and the right one 965 to 1910, which
  // leaves 10 pixels between them and at both edges.
  const int half = W / 2 - 15;
  switch (window)
  {
  case window_session:  return { 10, 10, half, R };
  case window_audio:    return { 10, 10 + (R + 10), half, R };
  case window_input:    return { 10, 10 + 2 * (R + 10), half, R };
  case window_colour:   return { 10, 10 + 3 * (R + 10), half, R };
  case window_timeline: return { W / 2 + 5, 10, half, S };
  case window_output:   return { W / 2 + 5, 10 + (S + 10), half, S };
  }
  // Reached only by a value that matches no case; it gets an empty rectangle.
  return { 0, 0, 0, 0 };
}

// Finds the largest centred rectangle with the proportions of w by h that fits the display.
rect letterbox(int w, int h, int display_w, int display_h)
{
  // Without a usable size there is no ratio to divide by, so the whole display is returned, with
  // negative sizes raised to 0.
  if (w <= 0 || h <= 0 || display_w <= 0 || display_h <= 0)
    return { 0, 0, std::max(display_w, 0), std::max(display_h, 0) };
  if (double(w) / double(h) >= double(display_w) / double(display_h))
  {
    // The picture is relatively wider, so it fills the width: 1920 by 1080 on 1280 by 1024 becomes
    // 720 high, 152 down. Multiplying as double keeps large sizes from overflowing int.
    const int centre_h = int(std::round(double(display_w) * h / w));
    return { 0, (display_h - centre_h) / 2, display_w, centre_h };
  }
  // Otherwise it fills the height: 1024 by 768 on 1920 by 1080 becomes 1440 wide, 240 in from the
  // left.
  const int centre_w = int(std::round(double(display_h) * w / h));
  return { (display_w - centre_w) / 2, 0, centre_w, display_h };
}

int frame_count(double fps, double duration)
{
  const double frames = fps * duration;
  // NaN and negative durations give no frames; the cap keeps the cast defined.
  if (!(frames >= 1))
    return 0;
  if (frames >= 2147483647.0)
    return 2147483647;
  // The cast drops a partial frame: 25 fps over 10.5 seconds is 262.5, hence 262 frames.
  return int(frames);
}

double remaining_time(double so_far, double time, double duration, int record_pass, bool twopass)
{
  double progress;
  // In pass 2 a whole duration is already done. With a duration of 10 and time at 5, progress is
  // 15 / 20 = 0.75; the same time in pass 1 of two is 0.25, and in a single pass 0.5.
  if (record_pass == 2)
    progress = (time + duration) / (2 * duration);
  else
    progress = time / (twopass ? 2 * duration : duration);
  // At time 0 of pass 1 nothing is known about the rate yet.
  if (!(progress > 0) || !std::isfinite(progress))
    return 0;
  // Assumes that the rate so far holds: 30 seconds spent at progress 0.75 make a total of 40, so
  // 10 remain. A time beyond the duration would turn the difference negative, hence the clamp at
  // 0.
  const double total = so_far / progress;
  return std::max(0.0, total - so_far);
}
