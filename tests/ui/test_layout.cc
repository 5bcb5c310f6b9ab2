// The editor's layout: its arithmetic, the file that keeps it between runs,
// and its splitters dragged in real interface frames at two display sizes,
// with the real Timeline window, whose curve has a splitter of its own. The
// real program's windows are checked for overlap, and its edges dragged, in
// the window program's test.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app.h"
#include "audio.h"
#include "gl_context.h"
#include "imgui_driver.h"
#include "input.h"
#include "layout.h"
#include "report.h"
#include "scratch_dir.h"
#include "timeline.h"
#include "timeline_window.h"

namespace fs = std::filesystem;

namespace
{

// The comparisons are strict, so boxes that only share an edge do not overlap: one ending at x =
// 100 and one starting there are neighbours. An empty box at the origin overlaps nothing that
// starts at or beyond zero.
bool overlap(const layout_box &a, const layout_box &b)
{
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The right and bottom edges get 0.01 of slack for float rounding in the sums; the left and top
// edges must not be negative at all.
bool inside(const layout_box &a, float w, float h)
{
  return a.x >= 0 && a.y >= 0 && a.x + a.w <= w + 0.01f && a.y + a.h <= h + 0.01f;
}

// The order fixes the indices printed by failing checks: 0 is the menu, 1 the viewer, 2 and 3 the
// splitters, and tool window i is box 4 + i.
std::vector<layout_box> boxes_of(const layout_frame &f)
{
  std::vector<layout_box> boxes = { f.menu, f.viewer, f.column_splitter, f.timeline_splitter };
  for (const layout_box &b : f.windows)
    boxes.push_back(b);
  return boxes;
}

} // namespace

TEST(LayoutArithmetic, BoxesTileTheDisplayWithoutOverlapping)
{
  const float unknown[layout_column_count] = {};
  const float measured[layout_column_count] = { 100, 125, 143, 190, 520 };
  const float small[layout_column_count] = { 60, 60, 60, 60, 60 };
  struct
  {
    float w, h;
    const float *wanted;
    // Sizes asked for by the user. 5000 exceeds the whole 1280 by 720 display, so the boxes can
    // stay inside it only if layout_compute cuts the request.
    float column, timeline;
  } cases[] = {
    { 1280, 720, unknown, 0, 0 },   { 1920, 1080, measured, 0, 0 }, { 600, 360, measured, 0, 0 },
    { 1280, 720, small, 0, 0 },     { 1280, 720, measured, 5000, 5000 },  // beyond the limits
    { 1600, 1000, measured, 1, 1 }, { 200, 100, measured, 0, 0 },         // below them
  };
  for (const auto &c : cases)
  {
    layout_settings s;
    s.column_width = c.column;
    s.timeline_height = c.timeline;
    const layout_frame f = layout_compute(s, c.w, c.h, 19, 19, c.wanted);
    const std::vector<layout_box> boxes = boxes_of(f);
    float area = 0;
    for (size_t i = 0; i < boxes.size(); ++i)
    {
      EXPECT_TRUE(inside(boxes[i], c.w, c.h)) << c.w << "x" << c.h << " box " << i;
      area += boxes[i].w * boxes[i].h;
      for (size_t j = i + 1; j < boxes.size(); ++j)
        EXPECT_FALSE(overlap(boxes[i], boxes[j])) << c.w << "x" << c.h << " boxes " << i << " and " << j;
    }
    // Boxes that lie inside the display and do not overlap cover it completely when their areas
    // add up to its area. The 200 by 100 display is excused from filling up, but its boxes must
    // still stay inside and apart.
    if (c.w >= 600)
    {
      EXPECT_NEAR(area, c.w * c.h, 1) << c.w << "x" << c.h << ": the boxes leave a gap";
    }
    // From 600 units of width the viewer keeps its minimum width, whatever the column asks for; on
    // the narrower display its width must merely not be negative.
    EXPECT_GE(f.viewer.w, c.w >= 600 ? layout_min_viewer : 0) << c.w << "x" << c.h;
  }
}

TEST(LayoutArithmetic, ColumnWindowsGetWhatTheyWantWhileItFits)
{
  layout_settings s;
  s.timeline_height = 300;
  // 1080 - 19 - 6 - 300 = 755 units of column.
  struct
  {
    float wanted[layout_column_count];
    bool folded_audio;
    // The heights of each case add up to 755. In the first, Output gets 755 - 520 = 235. In the
    // second, 755 - 360 = 395 is shared by two windows as 197 and 198, so heights stay whole. In
    // the third, 755 - 19 - 240 = 496 gives 248 each.
    float heights[layout_column_count];
  } cases[] = {
    // All fit: the rest goes to the Output window.
    { { 100, 120, 140, 160, 200 }, false, { 100, 120, 140, 160, 235 } },
    // Too tall: the two tallest are cut to one height.
    { { 100, 120, 140, 300, 500 }, false, { 100, 120, 140, 197, 198 } },
    // A folded window keeps its title only and leaves its room.
    { { 100, 120, 140, 300, 500 }, true, { 100, 19, 140, 248, 248 } },
  };
  for (const auto &c : cases)
  {
    // Set on every pass because the settings are shared by all the cases.
    s.folded[layout_audio] = c.folded_audio;
    const layout_frame f = layout_compute(s, 1920, 1080, 19, 19, c.wanted);
    float y = 19;
    for (int i = 0; i < layout_column_count; ++i)
    {
      EXPECT_EQ(f.windows[i].h, c.heights[i]) << layout_window_name(layout_window(i));
      // Each window must start exactly where the one above it ends, beginning under the 19 units
      // of menu.
      EXPECT_EQ(f.windows[i].y, y) << layout_window_name(layout_window(i));
      y += f.windows[i].h;
    }
    // The column ends at 774, which leaves the 6 units of splitter above the timeline's top at
    // 1080 - 300 = 780.
    EXPECT_EQ(y, 19 + 755);
  }
}

// Where the column is short, the windows used least lately fold until each
// open one has three rows of controls (a row is 23 units, a window's
// padding 16, a title 19); at 1024 x 576 and 1280 x 720 every open window
// has at least one full row, and unfolding one folds the next.
TEST(LayoutArithmetic, ShortColumnsFoldTheWindowsUsedLeastLately)
{
  // Session, Audio, Input, Colour, Output as the real windows measure.
  const float measured[layout_column_count] = { 100, 125, 143, 190, 520 };
  const float row = 23, padding = 16, title = 19;
  layout_order colour_used;
  layout_order_use(colour_used, layout_colour);
  const struct
  {
    float w, h;
    const layout_order order;
    const char *folded; // S, A, I, C, O where folded
  } cases[] = {
    { 1920, 1080, layout_order(), "" },   // 688 units: all open
    { 1280, 720, layout_order(), "C" },   // 450
    { 1024, 576, layout_order(), "IC" },  // 351
    { 819, 480, layout_order(), "SICO" }, // 255: one open window
    { 1024, 576, colour_used, "SI" },     // Colour unfolded: Session folds
  };
  const char letters[] = "SAICO";
  for (const auto &c : cases)
  {
    const layout_frame f = layout_compute(layout_settings(), c.w, c.h, 19, title, measured, row, padding, c.order);
    std::string folded;
    for (int i = 0; i < layout_column_count; ++i)
    {
      const std::string where = std::to_string(int(c.w)) + "x" + std::to_string(int(c.h)) + " " +
                                layout_window_name(layout_window(i));
      if (f.folded[i])
      {
        folded += letters[i];
        EXPECT_EQ(f.windows[i].h, title) << where;
      }
      else
        EXPECT_GE(f.windows[i].h, std::min(measured[i], title + padding + 3 * row)) << where;
    }
    EXPECT_EQ(folded, c.folded) << c.w << "x" << c.h;
    EXPECT_FALSE(f.folded[layout_timeline]);
  }
  // A fold of the user's own stays, and gives its room to the others.
  layout_settings s;
  s.folded[layout_output] = true;
  const layout_frame f = layout_compute(s, 1024, 576, 19, title, measured, row, padding);
  EXPECT_TRUE(f.folded[layout_output]);
  EXPECT_FALSE(f.folded[layout_input]);
  EXPECT_TRUE(f.folded[layout_colour]);
}

TEST(LayoutArithmetic, DefaultsFollowTheDisplay)
{
  const float unknown[layout_column_count] = {};
  struct
  {
    // The expected column is not one fixed share of the width: 461 of 1280 is about 36 percent,
    // 640 of 1920 a third and 360 of 800 is 45 percent. The timeline takes about 34 percent of the
    // two taller displays but 40 percent of the 500-unit one.
    float w, h, column, timeline;
  } cases[] = {
    { 1280, 720, 461, 245 },
    { 1920, 1080, 640, 367 },
    { 800, 500, 360, 200 },
  };
  for (const auto &c : cases)
  {
    const layout_frame f = layout_compute(layout_settings(), c.w, c.h, 19, 19, unknown);
    EXPECT_EQ(f.column_width, c.column) << c.w << "x" << c.h;
    EXPECT_EQ(f.timeline_height, c.timeline) << c.w << "x" << c.h;
    // The viewer takes what the column, timeline, menu and splitters leave. With splitters of 6
    // units, 1280 by 720 gives 1280 - 461 - 6 = 813 by 720 - 19 - 6 - 245 = 450.
    EXPECT_EQ(f.viewer.w, c.w - c.column - layout_splitter);
    EXPECT_EQ(f.viewer.h, c.h - 19 - layout_splitter - c.timeline);
    EXPECT_EQ(f.windows[layout_timeline].y, c.h - c.timeline);
    EXPECT_EQ(f.windows[layout_timeline].w, c.w);
  }
}

// Gives each test its own scratch folder and collects the warnings reported while it runs, so a
// test can check both what was loaded and whether the user was told of a problem.
class LayoutFile : public ::testing::Test
{
protected:
  fs::path dir;
  std::vector<std::string> warnings;
  int listener = 0;

  void SetUp() override
  {
    dir = scratch_dir_make("pelmora-layout");
    ASSERT_FALSE(dir.empty());
    listener = report_listen(
      [](void *user, const report_message &m) {
        // Levels up to and including REPORT_WARNING are kept; messages with a higher level value
        // are ignored.
        if (m.level <= REPORT_WARNING)
          static_cast<LayoutFile *>(user)->warnings.push_back(m.line);
      },
      this);
  }
  void TearDown() override
  {
    // The listener holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed.
    report_unlisten(listener);
    scratch_dir_remove(dir);
  }
};

TEST_F(LayoutFile, KeptAndRestored)
{
  layout_settings s;
  s.window_width = 1500;
  s.window_height = 900;
  // A half is exact in binary floating point, so this fraction can survive the text file and still
  // compare equal.
  s.column_width = 512.5f;
  s.timeline_height = 333;
  s.folded[layout_session] = true;
  s.folded[layout_timeline] = true;
  // Neither parent folder exists yet, so saving has to create both.
  const fs::path file = dir / "deeper" / "pelmora" / "layout.toml";
  ASSERT_TRUE(layout_save(file, s));
  EXPECT_TRUE(layout_load(file) == s);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(LayoutFile, MissingBrokenOrOutOfRangeGivesTheDefaults)
{
  EXPECT_TRUE(layout_load(dir / "none.toml") == layout_settings());
  EXPECT_TRUE(warnings.empty()) << "a missing file is the first run, not a fault";

  struct
  {
    const char *text;
    // Only text that cannot be parsed warns, here an unclosed table header. The other two texts
    // are valid TOML with unusable values (negative, huge, not a number, wrong type, unknown
    // window name), which are replaced by defaults silently.
    bool warned;
  } cases[] = {
    { "[window\nwidth = 3\n", true },
    { "[window]\nwidth = -5\nheight = 1e300\n[layout]\ncolumn_width = nan\ntimeline_height = 'tall'\n", false },
    { "[layout]\nfolded = [ 'Nothing', 3 ]\n", false },
  };
  for (const auto &c : cases)
  {
    warnings.clear();
    const fs::path file = dir / "layout.toml";
    write_file(file, c.text);
    EXPECT_TRUE(layout_load(file) == layout_settings()) << c.text;
    EXPECT_EQ(!warnings.empty(), c.warned) << c.text;
    // A failed EXPECT does not end the test, so the list is checked again before its first entry
    // is read.
    if (c.warned && !warnings.empty())
    {
      EXPECT_NE(warnings[0].find(file.string()), std::string::npos) << warnings[0];
    }
  }
  warnings.clear();
  // Unlike a missing file, a path that exists but cannot be read as a file gives exactly one
  // warning along with the defaults.
  EXPECT_TRUE(layout_load(dir) == layout_settings()) << "a folder";
  EXPECT_EQ(warnings.size(), 1u);
}

// An absolute config folder wins. A relative or null one is passed over for .config under the home
// folder, and with no usable folder at all the path is empty.
TEST(LayoutFileName, FollowsTheConfigFolder)
{
  EXPECT_EQ(layout_file("/x/config", "/home/u"), fs::path("/x/config/pelmora/layout.toml"));
  EXPECT_EQ(layout_file("relative", "/home/u"), fs::path("/home/u/.config/pelmora/layout.toml"));
  EXPECT_EQ(layout_file(nullptr, "/home/u"), fs::path("/home/u/.config/pelmora/layout.toml"));
  EXPECT_EQ(layout_file("", nullptr), fs::path());
}

// The layout in real interface frames: its splitters, and the Timeline
// window with the working session's records in the place the layout gives
// it, as the layout's frame protocol asks (arrange, then place each window,
// then take the Timeline's growth).
class LayoutWindows : public ::testing::TestWithParam<ImVec2>
{
protected:
  gl_context ctx;
  app *a = nullptr;
  layout *lay = nullptr;
  timeline_window *tl_win = nullptr;

  void SetUp() override
  {
    ASSERT_TRUE(gl_context_create(ctx));
    a = app_new(ctx.glsl_version);
    ASSERT_NE(a, nullptr);
    imgui_headless_create(GetParam());
    lay = layout_new(layout_settings());
    tl_win = timeline_window_new();
    ASSERT_TRUE(lay && tl_win);
    ASSERT_TRUE(audio_set_silence(app_get_audio(a), 10));
    timeline_set_duration(app_get_timeline(a), 10);
  }
  void TearDown() override
  {
    timeline_window_delete(tl_win);
    layout_delete(lay);
    imgui_headless_destroy();
    app_delete(a);
    gl_context_destroy(ctx);
  }

  void frame()
  {
    ImGui::NewFrame();
    layout_arrange(lay, 0);
    input *in = app_get_input(a);
    layout_place(lay, layout_timeline);
    session_settings timeline_edit = app_settings(a);
    timeline_display_early(tl_win, app_get_timeline(a), timeline_edit, input_get_count(in), false,
                           input_get_layers(in), app_get_audio(a));
    layout_grow_timeline(lay, timeline_window_take_growth(tl_win));
    ImGui::Render();
  }

  // Returns the box ImGui really gave the window, not the one the layout computed. ImGui sets
  // WasActive in NewFrame from the frame before, so a window must have been shown for at least two
  // frames; otherwise the box is empty.
  static layout_box drawn(layout_window window)
  {
    const ImGuiWindow *w = ImGui::FindWindowByName(layout_window_name(window));
    if (!w || !w->WasActive)
      return {};
    return { w->Pos.x, w->Pos.y, w->Size.x, w->Size.y };
  }
};

TEST_P(LayoutWindows, SplittersResizeAndResetBringsBackTheDefaults)
{
  for (int i = 0; i < 3; ++i)
    frame();
  const layout_frame before = layout_get_frame(lay);
  const layout_box column = before.column_splitter;
  const ImVec2 from(column.x + column.w / 2, column.y + column.h / 2);
  imgui_drag(from, ImVec2(from.x - 100, from.y), 0, 10, [&] { frame(); });
  const layout_box timeline = layout_get_frame(lay).timeline_splitter;
  const ImVec2 up(timeline.x + 200, timeline.y + timeline.h / 2);
  imgui_drag(up, ImVec2(up.x, up.y - 50), 0, 5, [&] { frame(); });
  frame();
  const layout_frame dragged = layout_get_frame(lay);
  EXPECT_NEAR(dragged.column_width, before.column_width + 100, 1);
  EXPECT_NEAR(dragged.timeline_height, before.timeline_height + 50, 1);
  EXPECT_NEAR(drawn(layout_timeline).h, before.timeline_height + 50, 1);
  EXPECT_NEAR(drawn(layout_timeline).y, GetParam().y - before.timeline_height - 50, 1);

  // The curve's own splitter grows the Timeline window with it.
  const layout_settings kept = layout_get_settings(lay);
  EXPECT_NEAR(kept.column_width, dragged.column_width, 0.01);
  curve_view view;
  ASSERT_TRUE(timeline_window_get_curve_view(tl_win, view));
  const float curve_bottom = float(view.top + view.height);
  const float splitter_y = curve_bottom + ImGui::GetTextLineHeight() + 2 + ImGui::GetStyle().ItemSpacing.y + 3;
  imgui_drag(ImVec2(300, splitter_y), ImVec2(300, splitter_y - 40), 0, 4, [&] { frame(); });
  frame();
  curve_view taller;
  ASSERT_TRUE(timeline_window_get_curve_view(tl_win, taller));
  EXPECT_NEAR(taller.height, view.height - 40, 2) << "the curve did not follow its splitter";
  EXPECT_NEAR(layout_get_frame(lay).timeline_height, dragged.timeline_height - 40, 2)
    << "the window did not follow its curve";

  layout_reset(lay);
  EXPECT_TRUE(layout_take_reset(lay)) << "the windows are told once";
  EXPECT_FALSE(layout_take_reset(lay));
  for (int i = 0; i < 3; ++i)
    frame();
  const layout_frame reset = layout_get_frame(lay);
  EXPECT_EQ(reset.column_width, before.column_width);
  EXPECT_EQ(reset.timeline_height, before.timeline_height);
  EXPECT_TRUE(layout_get_settings(lay) == layout_settings());
}

// Each of the two window tests runs once per display size, with a fresh fixture every time.
INSTANTIATE_TEST_SUITE_P(Displays, LayoutWindows, ::testing::Values(ImVec2(1280, 720), ImVec2(1920, 1080)));
