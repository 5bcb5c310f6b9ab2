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

// A tap inside one frame: the program sees the press at once; the
// interface library gets the press this frame and the release the next, so
// that a text field sees every key it is typed.
TEST(KeyQueue, TapInsideAFrameReachesTheInterfaceAFrameApart)
{
  key_queue q;
  const int ctrl = 341, a = 65, b = 66;
  for (const key_event &e : { key_event{ ctrl, 0, key_pressed, 0 }, key_event{ a, 0, key_pressed, 2 },
                              key_event{ a, 0, key_released, 2 }, key_event{ ctrl, 0, key_released, 0 },
                              key_event{ b, 0, key_pressed, 0 }, key_event{ b, 0, key_released, 0 } })
    key_queue_push(q, e);
  const std::vector<key_event> program = key_queue_take_program(q);
  ASSERT_EQ(program.size(), 6u);
  EXPECT_EQ(program[1].key, a);
  EXPECT_EQ(program[1].mods, 2);
  EXPECT_TRUE(key_queue_take_program(q).empty());

  struct
  {
    size_t count;
    int first_key, first_action;
  } frames[] = { { 2, ctrl, key_pressed },   // Ctrl and A down
                 { 3, a, key_released },      // A and Ctrl up, B down
                 { 1, b, key_released },      // B up
                 { 0, 0, 0 } };
  for (const auto &f : frames)
  {
    const std::vector<key_event> taken = key_queue_take_interface(q);
    ASSERT_EQ(taken.size(), f.count);
    if (f.count)
    {
      EXPECT_EQ(taken[0].key, f.first_key);
      EXPECT_EQ(taken[0].action, f.first_action);
    }
  }
}

// Auto halves the samples, then the size, by as many steps as a frame is
// too slow; climbs back one step after a second of frames with room; and
// full whenever playback stops.
TEST(Preview, AutoLowersAndRestores)
{
  const struct
  {
    int step;
    int samples, divisor;
  } levels[] = { { 0, 128, 1 }, { 1, 64, 1 }, { 7, 1, 1 }, { 8, 1, 2 }, { 9, 1, 4 }, { 12, 1, 4 } };
  for (const auto &l : levels)
  {
    EXPECT_EQ(preview_auto_level(128, l.step).samples, l.samples) << l.step;
    EXPECT_EQ(preview_auto_level(128, l.step).divisor, l.divisor) << l.step;
  }
  EXPECT_EQ(preview_auto_last_step(128), 9);
  EXPECT_EQ(preview_auto_last_step(1), 2);
  EXPECT_EQ(preview_auto_level(3, 1).samples, 2);

  preview_controller c;
  const double target = 0.04;
  // 1.3 s a frame is 32.5 times too slow: six halvings.
  EXPECT_TRUE(preview_auto_judge(c, 128, 1.3, target));
  EXPECT_EQ(c.step, 6);
  // The next two frames still show the old cost and are not judged.
  EXPECT_FALSE(preview_auto_judge(c, 128, 1.3, target));
  EXPECT_FALSE(preview_auto_judge(c, 128, 1.3, target));
  // Just in time: stays.
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(preview_auto_judge(c, 128, 0.03, target));
  EXPECT_EQ(c.step, 6);
  // Room for twice the work for a second (25 frames): one step up.
  for (int i = 0; i < 24; ++i)
    EXPECT_FALSE(preview_auto_judge(c, 128, 0.01, target)) << i;
  EXPECT_TRUE(preview_auto_judge(c, 128, 0.01, target));
  EXPECT_EQ(c.step, 5);
  // Never past the cheapest.
  c.settle = 0;
  preview_auto_judge(c, 128, 1000, target);
  EXPECT_EQ(c.step, 9);

  EXPECT_EQ(preview_choose(preview_auto, true, 128, c).divisor, 4);
  EXPECT_EQ(preview_choose(preview_auto, true, 128, c).samples, 1);
  const struct
  {
    int mode;
    bool playing;
    int samples, divisor;
  } chosen[] = { { preview_auto, false, 128, 1 }, { preview_full, true, 128, 1 }, { preview_half, true, 128, 2 },
                 { preview_quarter, true, 128, 4 }, { preview_quarter, false, 128, 1 } };
  for (const auto &k : chosen)
  {
    const preview_level l = preview_choose(k.mode, k.playing, 128, c);
    EXPECT_EQ(l.samples, k.samples) << preview_mode_name(k.mode) << k.playing;
    EXPECT_EQ(l.divisor, k.divisor) << preview_mode_name(k.mode) << k.playing;
  }
}

TEST(FrameRate, OverTheLastSecond)
{
  frame_rate r;
  EXPECT_EQ(frame_rate_get(r), 0);
  // 10 frames a second for two seconds, then 25 a second for one.
  for (int i = 0; i <= 20; ++i)
    frame_rate_add(r, i * 0.1);
  EXPECT_NEAR(frame_rate_get(r), 10, 1e-9);
  for (int i = 1; i <= 25; ++i)
    frame_rate_add(r, 2 + i * 0.04);
  EXPECT_NEAR(frame_rate_get(r), 25, 1e-9);
  // Slower than one a second: the gap between the two latest.
  frame_rate_add(r, 4.5);
  EXPECT_NEAR(frame_rate_get(r), 1 / 1.5, 1e-9);
}
