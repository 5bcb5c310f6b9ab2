// The Audio window in real interface frames (no renderer), driven with the
// mouse and keys, over real sources on the SDL dummy driver.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app.h"
#include "audio.h"
#include "audio_rt.h"
#include "audio_window.h"
#include "gl_context.h"
#include "imgui_driver.h"
#include "window_edit.h"
#include "resource.h"
#include "widgets.h"
#include "scratch_dir.h"
#include "sound_file.h"

namespace fs = std::filesystem;

namespace
{

class AudioWindow : public testing::Test
{
protected:
  gl_context ctx;
  app *a = nullptr;
  audio *au = nullptr;
  audio_window *win = nullptr;
  fs::path dir;
  int opened = 0; // frames that said a new source was opened

  void SetUp() override
  {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    dir = scratch_dir_make("pelmora-test-audio-window");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(gl_context_create(ctx)) << "no OpenGL context";
    a = app_new(ctx.glsl_version);
    ASSERT_NE(a, nullptr);
    au = app_get_audio(a);
    win = audio_window_new();
    ASSERT_NE(win, nullptr);
    imgui_headless_create(ImVec2(1280, 720));
    frame();
  }
  void TearDown() override
  {
    imgui_headless_destroy();
    audio_window_delete(win);
    app_delete(a);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  void frame()
  {
    ImGui::NewFrame();
    // Wide enough for every widget on one line.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 300));
    // The window over a copy of the settings, applied as the windowed loop
    // applies it; a chosen file counts once it is open.
    bool early = false, late = false;
    window_edit(
      a, "audio", [&](session_settings &edit) { early = audio_display_early(win, au, edit.audio); },
      [&](session_settings &edit) { late = audio_display_late(win, edit.audio); });
    opened += early || (late && audio_is_open(au));
    ImGui::Render();
    audio_nrt(au);
  }

  void click(ImVec2 at)
  {
    imgui_click(at, [this] { frame(); });
  }
  // Types text in one frame and presses Enter; true when a frame reported a
  // new source.
  bool type(const std::string &text)
  {
    const int before = opened;
    imgui_type_enter(text, [this] { frame(); });
    return opened > before;
  }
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

  // Item n of the source combo.
  void pick(int n)
  {
    click(combo());
    frame(); // the list finds its place
    ASSERT_FALSE(ImGui::GetCurrentContext()->OpenPopupStack.empty());
    const ImGuiWindow *list = ImGui::GetCurrentContext()->OpenPopupStack.back().Window;
    ASSERT_NE(list, nullptr);
    click(ImVec2(list->DC.CursorStartPos.x + 20,
                 list->DC.CursorStartPos.y + n * ImGui::GetTextLineHeightWithSpacing() + ImGui::GetTextLineHeight() / 2));
  }

  static const ImGuiWindow *window() { return ImGui::FindWindowByName("Audio"); }
  static float row_y(int row) // rows of frame-high widgets
  {
    return window()->DC.CursorStartPos.y + row * ImGui::GetFrameHeightWithSpacing() + ImGui::GetFrameHeight() / 2;
  }
  static float button_width(const char *label)
  {
    return ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
  }
  // The centre of button n of the transport row (Rewind, Stop, Play).
  static ImVec2 transport(int n)
  {
    const char *labels[] = { "Rewind", "Stop", "Play" };
    float x = window()->DC.CursorStartPos.x;
    for (int i = 0; i < n; ++i)
      x += button_width(labels[i]) + ImGui::GetStyle().ItemSpacing.x;
    return ImVec2(x + button_width(labels[n]) / 2, row_y(2));
  }
  static ImVec2 combo() { return ImVec2(window()->DC.CursorStartPos.x + 50, row_y(0)); }
  static ImVec2 duration_field() { return ImVec2(combo().x + 50 + ImGui::GetStyle().ItemSpacing.x + 60, row_y(0)); }

  // Vertices drawn in the missing-setting red.
  static int red_vertices()
  {
    const ImU32 red = ImGui::ColorConvertFloat4ToU32(button_red);
    int n = 0;
    for (const ImDrawVert &v : window()->DrawList->VtxBuffer)
      n += v.col == red;
    return n;
  }

  fs::path write_flac(const std::string &name, int channels, int rate, sf_count_t frames)
  {
    const fs::path path = dir / name;
    const std::vector<float> data(std::size_t(frames) * channels, 0.25f);
    EXPECT_EQ(write_sound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, channels, rate, data), "");
    return path;
  }
};

} // namespace

TEST_F(AudioWindow, ChoosesSilenceThenASoundtrack)
{
  // No source: the red combo and the duration field at 0.
  frame();
  EXPECT_GT(red_vertices(), 0);
  EXPECT_EQ(audio_get_rt(au), nullptr);

  // A duration of 0 opens nothing.
  click(duration_field());
  select_all();
  EXPECT_FALSE(type("0"));
  EXPECT_EQ(audio_get_rt(au), nullptr);

  click(duration_field());
  select_all();
  EXPECT_TRUE(type("12.5"));
  EXPECT_DOUBLE_EQ(audio_get_duration(au), 12.5);
  EXPECT_EQ(audio_get_type(au), audio_type_silence);
  frame();
  EXPECT_EQ(red_vertices(), 0);

  // Play and Stop.
  click(transport(2));
  EXPECT_TRUE(audio_get_playing(au));
  click(transport(1));
  EXPECT_FALSE(audio_get_playing(au));

  // Picking "Silence" again keeps its duration and time.
  audio_set_time(au, 4);
  for (int i = 0; i < 100 && audio_get_time(au) != 4; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    frame();
  }
  int before = opened;
  pick(0);
  EXPECT_EQ(opened, before + 1) << "the pick is told";
  EXPECT_DOUBLE_EQ(audio_get_duration(au), 12.5);
  for (int i = 0; i < 100 && audio_get_time(au) != 4; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    frame();
  }
  EXPECT_EQ(audio_get_time(au), 4);

  // The combo's second item opens the dialog; a chosen file becomes the
  // soundtrack.
  const fs::path flac = write_flac("tune.flac", 2, 44100, 44100 * 3);
  before = opened;
  pick(1);
  frame();
  EXPECT_EQ(opened, before);
  const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(std::string(dialog->Name).substr(0, std::string(dialog->Name).find("###")), "Soundtrack Audio File");
  // Still silence until a file is chosen.
  EXPECT_EQ(audio_get_type(au), audio_type_silence);
  click(ImVec2(dialog->Pos.x + dialog->Size.x - 30, dialog->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2));
  EXPECT_TRUE(type("/" + fs::relative(flac).string()));
  EXPECT_EQ(audio_get_type(au), audio_type_soundtrack);
  EXPECT_EQ(fs::canonical(audio_get_soundtrack(au)), fs::canonical(flac));
  EXPECT_DOUBLE_EQ(audio_get_duration(au), 3);
}

TEST_F(AudioWindow, ResetClearsTheErrorCounters)
{
  ASSERT_TRUE(audio_set_silence(au, 5));
  frame();
  audio_rt *art = audio_get_rt(au);
  art->errs_read_underrun = 100; // shows as 0 blocks, but shows
  frame();
  // The counts on a row of their own under Free Buffers, each named.
  const float reset_x = window()->DC.CursorStartPos.x +
                        ImGui::CalcTextSize("Lost: 0 requests, 0 settings, 0 blocks played as silence").x +
                        ImGui::GetStyle().ItemSpacing.x + button_width("Reset") / 2;
  const float reset_y = row_y(4);
  click(ImVec2(reset_x, reset_y));
  EXPECT_EQ(art->errs_read_underrun.load(), 0u);
  EXPECT_EQ(audio_get_errors(au).read_underruns, 0u);
  // The line and its button are gone again.
  ImGui::GetIO().MousePos = ImVec2(reset_x, reset_y);
  frame();
  frame();
  EXPECT_EQ(ImGui::GetCurrentContext()->HoveredId, 0u);
}

TEST_F(AudioWindow, FreeBuffersSaysWhatItCounts)
{
  ASSERT_TRUE(audio_set_silence(au, 5));
  frame();
  ImGui::GetIO().MousePos = ImVec2(window()->DC.CursorStartPos.x + 20, row_y(3));
  // The tooltip waits for the mouse to rest on the text a while.
  for (int i = 0; i < 60; ++i)
    frame();
  const ImGuiWindow *tip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_NE(tip, nullptr) << "no tooltip";
  EXPECT_TRUE(tip->WasActive) << "no tooltip on the Free Buffers line";
  // Its text, the spaces left out, with the pool's size in it.
  std::string words = "Buffers of the player's pool (256 of 4096 frames each) free to take decoded soundtrack."
                      "Silence decodes nothing and shows 0; while a soundtrack plays, a count near 0"
                      "means the decoding falls behind and the sound may drop out.";
  words.erase(std::remove(words.begin(), words.end(), ' '), words.end());
  EXPECT_EQ(imgui_drawn_text(tip->DrawList), words);
}

TEST_F(AudioWindow, VolumeInDecibels)
{
  // The slider shows 10 log10 of the gain; a stored gain of 0 is minus
  // infinity and a drag sets a finite gain and clears mute.
  ASSERT_TRUE(audio_set_silence(au, 5));
  audio_set_volume(au, 0);
  audio_set_mute(au, true);
  frame();
  // Ctrl+click turns the slider into a text field.
  float x = window()->DC.CursorStartPos.x;
  for (const char *label : { "Rewind", "Stop", "Play" })
    x += button_width(label) + ImGui::GetStyle().ItemSpacing.x;
  x += ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize("Loop").x +
       ImGui::GetStyle().ItemSpacing.x;
  x += button_width("1x") + ImGui::GetStyle().ItemSpacing.x + 100 + ImGui::GetStyle().ItemSpacing.x;
  x += ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.x + 50;
  struct { const char *db; double gain; } cases[] = {
    { "0", 1.0 }, { "-10", 0.1 }, { "10", 10 }, { "-60", 1e-6 },
  };
  for (const auto &c : cases)
  {
    ImGuiIO &io = ImGui::GetIO();
    io.KeyCtrl = true;
    click(ImVec2(x, row_y(2)));
    io.KeyCtrl = false;
    select_all();
    type(c.db);
    EXPECT_FLOAT_EQ(float(audio_get_volume(au)), float(c.gain)) << c.db;
    EXPECT_FALSE(audio_get_mute(au));
  }
}

TEST_F(AudioWindow, AFileThatCannotBeOpenedLeavesNoSource)
{
  // The previous source is closed first, so the window falls back to the
  // red combo and the late half says no source is open.
  ASSERT_TRUE(audio_set_silence(au, 5));
  const fs::path text = dir / "notes.wav";
  write_file(text, "this is not a sound file\n");
  pick(1);
  frame();
  const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
  ASSERT_NE(dialog, nullptr);
  click(ImVec2(dialog->Pos.x + dialog->Size.x - 30, dialog->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2));
  EXPECT_FALSE(type("/" + fs::relative(text).string()));
  EXPECT_EQ(ImGui::GetTopMostPopupModal(), nullptr);
  EXPECT_FALSE(audio_is_open(au));
  EXPECT_EQ(audio_get_duration(au), 0);
  frame();
  EXPECT_GT(red_vertices(), 0);
}

TEST_F(AudioWindow, MissingRecordsDrawNothing)
{
  audio_window_delete(nullptr);
  ImGui::NewFrame();
  session_settings::audio_part edit;
  EXPECT_FALSE(audio_display_early(nullptr, au, edit));
  EXPECT_FALSE(audio_display_early(win, nullptr, edit));
  EXPECT_FALSE(audio_display_late(nullptr, edit));
  ImGui::Render();
}
