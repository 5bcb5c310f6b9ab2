/*
 * Checks the colour theme and the small calculations behind the main window and recording. The
 * Theme tests apply a hue and an alpha to the current ImGui style, then read single colours back
 * from it. The Shell tests need no ImGui context: they feed tables of inputs to functions and
 * compare the results exactly or within floating-point tolerance.
 */
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>

#include "shell.h"
#include "theme.h"

// The style lives in the ImGui context, so a new context for each test keeps one test's theme out
// of the next.
class Theme : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
  }
  void TearDown() override { ImGui::DestroyContext(); }
  // Returns a reference into the live style, so a value to be compared across a theme change must
  // be copied first.
  const ImVec4 &colour(ImGuiCol col) { return ImGui::GetStyle().Colors[col]; }
};

TEST_F(Theme, StartsOrangeAndTranslucent)
{
  imgui_theme_from_hue(hue_orange, alpha_blend);
  EXPECT_FLOAT_EQ(colour(ImGuiCol_WindowBg).w, 0.7f);
  // 0.49 is 0.7 * 0.7, fainter than the window background, while text stays opaque.
  EXPECT_FLOAT_EQ(colour(ImGuiCol_BorderShadow).w, 0.49f);
  EXPECT_FLOAT_EQ(colour(ImGuiCol_Text).w, 1.0f);
  // Title of the active window: hue 0.1 at full saturation and value is
  // (1, 0.6, 0).
  EXPECT_NEAR(colour(ImGuiCol_TitleBgActive).x, 1.0f, 1e-6);
  EXPECT_NEAR(colour(ImGuiCol_TitleBgActive).y, 0.6f, 1e-6);
  EXPECT_NEAR(colour(ImGuiCol_TitleBgActive).z, 0.0f, 1e-6);
}

TEST_F(Theme, OpaqueAfterToggle)
{
  imgui_theme_from_hue(hue_orange, theme_alpha_toggled(alpha_blend));
  EXPECT_FLOAT_EQ(colour(ImGuiCol_WindowBg).w, 1.0f);
  EXPECT_FLOAT_EQ(colour(ImGuiCol_TabUnfocused).w, 1.0f);
  EXPECT_FLOAT_EQ(theme_alpha_toggled(alpha_strong), alpha_blend);
  // A value that is neither of the two settings goes to alpha_strong.
  EXPECT_FLOAT_EQ(theme_alpha_toggled(0.3f), alpha_strong);
}

TEST_F(Theme, HueOffsetsWrap)
{
  // Selection background at hue 0.6 + 0.5 is hue 0.1: the same colour as
  // hue 0.1 directly, saturation 0.5, value 0.3.
  imgui_theme_from_hue(hue_blue, alpha_blend);
  const ImVec4 selected = colour(ImGuiCol_TextSelectedBg);
  float r, g, b;
  // Gives (0.3, 0.24, 0.15).
  ImGui::ColorConvertHSVtoRGB(0.1f, 0.5f, 0.3f, r, g, b);
  EXPECT_NEAR(selected.x, r, 1e-6);
  EXPECT_NEAR(selected.y, g, 1e-6);
  EXPECT_NEAR(selected.z, b, 1e-6);
  EXPECT_FLOAT_EQ(selected.w, 1.0f);
}

TEST_F(Theme, TableColoursLeftAlone)
{
  // A copy; a reference would compare the style with itself below.
  const ImVec4 header = colour(ImGuiCol_TableHeaderBg);
  imgui_theme_from_hue(hue_green, alpha_blend);
  EXPECT_EQ(colour(ImGuiCol_TableHeaderBg).x, header.x);
  EXPECT_EQ(colour(ImGuiCol_TableHeaderBg).w, header.w);
}

TEST(Shell, HueFollowsState)
{
  // Recording outranks playing, which outranks ready; ready only matters when both others are
  // false.
  struct { bool recording, playing, ready; float hue; } cases[] = {
    { true, true, true, hue_red },
    { false, true, true, hue_green },
    { false, true, false, hue_green },
    { false, false, true, hue_blue },
    { false, false, false, hue_orange },
  };
  for (const auto &c : cases)
    EXPECT_EQ(theme_hue(c.recording, c.playing, c.ready), c.hue);
}

TEST(Shell, Letterbox)
{
  // Third row: 1000 * 1080 / 1920 = 562.5 gives height 563, and (1000 - 563) / 2 = 218.5 truncates
  // to 218.
  struct { int w, h, dw, dh; rect r; } cases[] = {
    { 1000, 1000, 1920, 1080, { 420, 0, 1080, 1080 } },  // bars at the sides
    { 1920, 1080, 1024, 576, { 0, 0, 1024, 576 } },       // same aspect fills
    { 1920, 1080, 1000, 1000, { 0, 218, 1000, 563 } },    // 562.5 rounds away from zero
    { 640, 360, 800, 800, { 0, 175, 800, 450 } },
    { 360, 640, 801, 800, { 175, 0, 450, 800 } },         // (801 - 450) / 2 truncates
  };
  for (const auto &c : cases)
  {
    const rect r = letterbox(c.w, c.h, c.dw, c.dh);
    EXPECT_EQ(r.x, c.r.x) << c.w << "x" << c.h << " in " << c.dw << "x" << c.dh;
    EXPECT_EQ(r.y, c.r.y) << c.w << "x" << c.h << " in " << c.dw << "x" << c.dh;
    EXPECT_EQ(r.w, c.r.w) << c.w << "x" << c.h << " in " << c.dw << "x" << c.dh;
    EXPECT_EQ(r.h, c.r.h) << c.w << "x" << c.h << " in " << c.dw << "x" << c.dh;
  }
}

TEST(Shell, KeyLatchFiresOncePerPress)
{
  // One latch serves the whole sequence, since it must remember the previous state; a release
  // re-arms it.
  key_latch latch;
  const bool held[] = { false, true, true, true, false, true, false, false, true };
  const bool fires[] = { false, true, false, false, false, true, false, false, true };
  // sizeof counts bytes, which equals the number of elements because a bool takes one byte here.
  for (size_t i = 0; i < sizeof(held); ++i)
    EXPECT_EQ(latch.press(held[i]), fires[i]) << "iteration " << i;
}

TEST(Shell, FrameCount)
{
  // 29.97 * 10 = 299.7 gives 299; a NaN or negative duration gives 0.
  struct { double fps, duration; int frames; } cases[] = {
    { 25, 10, 250 },
    { 60, 1.0 / 120, 0 },   // below one frame
    { 30, 0, 0 },
    { 29.97, 10, 299 },     // truncated
    { 25, std::nan(""), 0 },
    { 25, -1, 0 },
  };
  for (const auto &c : cases)
    EXPECT_EQ(frame_count(c.fps, c.duration), c.frames) << c.fps << " " << c.duration;
}

TEST(Shell, RemainingTime)
{
  // The values fit so_far * (1 - p) / p, with p the share done over all passes. Fifth row: p = (1
  // + 0.5) / 2 = 0.75, so 30 * 0.25 / 0.75 = 10. At time 0 in the first pass p is 0, and the
  // result is 0 instead of a division by zero.
  struct { double so_far, time, duration; int pass; bool twopass; double remaining; } cases[] = {
    { 0, 0, 10, 1, false, 0 },      // nothing known yet at time 0
    { 5, 0, 10, 1, false, 0 },
    { 5, 5, 10, 1, false, 5 },      // half way, as long again
    { 10, 5, 10, 1, true, 30 },     // quarter of a two-pass recording
    { 30, 5, 10, 2, true, 10 },     // three quarters
    { 20, 10, 10, 1, false, 0 },
  };
  for (const auto &c : cases)
    EXPECT_DOUBLE_EQ(remaining_time(c.so_far, c.time, c.duration, c.pass, c.twopass), c.remaining)
      << c.so_far << " " << c.time << " " << c.pass;
}
