// The Output window in real interface frames (no renderer) over a real
// program on a headless GL context: the window edits a copy of the
// settings, which goes to the apply step as in the windowed loop; the
// output's size following the encoder, the Record button, the advanced-mode
// argument fields and the encoder log's scrolling.

#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "app.h"
#include "audio.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "imgui_driver.h"
#include "window_edit.h"
#include "output.h"
#include "output_window.h"
#include "session.h"
#include "widgets.h"
#include "resource.h"
#include "scratch_dir.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);

class OutputWindow : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(sigpipe_ignored);
    ASSERT_TRUE(gl_context_create(ctx)) << "no OpenGL context";
    dir = scratch_dir_make("pelmora-output-window");
    ASSERT_FALSE(dir.empty());
    a = app_new(ctx.glsl_version);
    ASSERT_NE(a, nullptr);
    out = app_get_output(a);
    enc = app_get_ffmpeg(a);
    imgui_headless_create(ImVec2(1280, 720));
    win = output_window_new();
    ASSERT_NE(win, nullptr);
  }
  void TearDown() override
  {
    output_window_delete(win);
    imgui_headless_destroy();
    app_delete(a);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  // One interface frame of dt seconds with the window focused; counts the
  // frames whose Record button was pressed.
  void frame(float dt = 1.0f / 60)
  {
    ImGuiIO &io = ImGui::GetIO();
    io.DeltaTime = dt;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 700));
    ImGui::SetNextWindowFocus();
    draw();
    ImGui::Render();
  }
  // The window over a copy of the settings, which then goes to the apply
  // step, and the frame after it, as the windowed loop has them; the text
  // of the window when logged.
  std::string draw(bool logged = false)
  {
    const std::string text = window_edit(
      a, "output",
      [this](session_settings &edit) {
        records +=
          output_display_early(win, enc, edit.output, keyframe_width, can_record, projection, problem, playback);
      },
      [this](session_settings &edit) { output_display_late(win, edit.output); }, logged);
    bool run = false;
    if (output_window_take_program_word(win, run))
      app_decide_program(a, run);
    app_frame(a);
    return text;
  }
  // A key held for one frame, then released.
  void press(int key)
  {
    ImGuiIO &io = ImGui::GetIO();
    io.KeysDown[key] = true;
    frame();
    io.KeysDown[key] = false;
    frame();
  }
  void click(ImVec2 at)
  {
    imgui_click(at, [this] { frame(); });
  }
  // One frame, and the window's text as Dear ImGui logs it.
  std::string text()
  {
    ImGui::NewFrame();
    const std::string logged = draw(true);
    ImGui::Render();
    return logged;
  }

  static const ImGuiWindow *window() { return ImGui::FindWindowByName("Output"); }
  // The encoder log's region inside the window.
  static ImGuiWindow *log_region()
  {
    for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows)
      if (std::string(w->Name).rfind("Output/Encoder_", 0) == 0)
        return w;
    return nullptr;
  }

  static GLint texture_size(GLenum which)
  {
    glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
    GLint size = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, which, &size);
    return size;
  }

  gl_context ctx;
  fs::path dir;
  app *a = nullptr;
  output *out = nullptr;
  ffmpeg *enc = nullptr;
  output_window *win = nullptr;
  int keyframe_width = 0;
  bool can_record = false;
  int projection = projection_rectangular2d;
  output_playback playback;
  std::string problem;
  int records = 0;
};

constexpr int tab_key = 9;

} // namespace

TEST_F(OutputWindow, SizesTheOutputAndFollowsTheEncoder)
{
  EXPECT_EQ(texture_size(GL_TEXTURE_WIDTH), 1);
  frame();
  EXPECT_EQ(records, 0);
  // The first pass makes buffers for the encoder's 640 × 360.
  EXPECT_EQ(texture_size(GL_TEXTURE_WIDTH), 640);
  EXPECT_EQ(texture_size(GL_TEXTURE_HEIGHT), 360);
  EXPECT_TRUE(output_buffers_fit(out, 640, 360));
  EXPECT_EQ(app_get_video(a).fps, 25) << "the preset 25 leaves the rate alone";
  EXPECT_EQ(ffmpeg_get_audio_kbps(enc), 384);

  // A size set elsewhere (a session) is followed on the next pass.
  apply_video(a, 1000, 500, 12.5);
  can_record = true;
  projection = projection_equirectangular360;
  frame();
  EXPECT_EQ(texture_size(GL_TEXTURE_WIDTH), 1000);
  EXPECT_EQ(texture_size(GL_TEXTURE_HEIGHT), 500);
  EXPECT_TRUE(output_buffers_fit(out, 1000, 500));
  EXPECT_EQ(app_get_video(a).fps, 12.5) << "a custom rate is kept";

  // Record, the first widget while a recording is possible.
  click(ImVec2(window()->DC.CursorStartPos.x + 10, window()->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2));
  EXPECT_EQ(records, 1);
}

// Record takes the interface's own colour, which is blue while ready: the
// red of a missing setting would say the opposite.
TEST_F(OutputWindow, RecordIsNotDrawnInTheRedOfAMissingSetting)
{
  auto red_vertices = [&] {
    frame();
    const ImU32 red = ImGui::ColorConvertFloat4ToU32(button_red);
    int count = 0;
    for (const ImDrawVert &v : window()->DrawList->VtxBuffer)
      count += v.col == red;
    return count;
  };
  can_record = false;
  const int without = red_vertices();
  can_record = true;
  EXPECT_EQ(red_vertices(), without);
}

// The argument fields edit the record's copies of the encoder's strings,
// and each edit reaches the encoder through the apply step; Pass 2 appears
// with two-pass encoding.
TEST_F(OutputWindow, AdvancedArgumentsReachTheEncoder)
{
  ImGui::GetIO().KeyMap[ImGuiKey_Tab] = tab_key;
  configure_change(enc, [&](session_settings::output_part &o) { o.advanced = true; });
  configure_change(enc, [&](session_settings::output_part &o) { o.pass1 = "old"; });
  frame();
  frame();
  // The preset size and rate leave Pass 1 the only field to tab to; its
  // text is selected, so typing replaces it.
  press(tab_key);
  imgui_type_enter("-i - -f null -", [this] { frame(); });
  // What the encoder runs for each pass.
  using words = std::vector<std::string>;
  const std::string program = ffmpeg_get_ffmpeg(enc).string();
  EXPECT_EQ(ffmpeg_command_line(enc, app_get_video(a), "", 1), words({ program, "-i", "-", "-f", "null", "-" }));
  EXPECT_EQ(ffmpeg_command_line(enc, app_get_video(a), "", 2), words({ program }));

  // A string set elsewhere (a session) is what the field edits next.
  configure_change(enc, [&](session_settings::output_part &o) { o.twopass = true; });
  configure_change(enc, [&](session_settings::output_part &o) { o.pass1 = "from a session"; });
  frame();
  press(tab_key);
  press(tab_key);
  imgui_type_enter("-i - second.mkv", [this] { frame(); });
  EXPECT_EQ(ffmpeg_command_line(enc, app_get_video(a), "", 2), words({ program, "-i", "-", "second.mkv" }));
  EXPECT_EQ(ffmpeg_command_line(enc, app_get_video(a), "", 1), words({ program, "from", "a", "session" }));
}

// The quality field is there for the codecs that have a constant quality
// and gone for ProRes and FFV1: with the preset size, rate and bitrate it
// is the only field to tab to.
TEST_F(OutputWindow, QualityIsShownOnlyForCodecsThatHaveOne)
{
  ImGui::GetIO().KeyMap[ImGuiKey_Tab] = tab_key;
  for (ffmpeg_codec codec : { ffmpeg_codec_h265, ffmpeg_codec_prores, ffmpeg_codec_ffv1, ffmpeg_codec_vp9 })
  {
    ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.codec = codec; }));
    ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.video_crf = 20; }));
    frame();
    frame();
    press(tab_key);
    imgui_type_enter("7", [this] { frame(); });
    EXPECT_EQ(ffmpeg_get_video_crf(enc), ffmpeg_codec_has_quality(codec) ? 7 : 20) << ffmpeg_codec_name(codec);
    // Focus leaves the field before the next codec.
    ImGui::ClearActiveID();
    frame();
  }
}

// The log scrolls to its end when a line arrives, and otherwise stays where
// the user left it.
TEST_F(OutputWindow, EncoderLogScrollsToANewLine)
{
  std::filesystem::create_directories(dir / "kept");
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "kept" / "z.ppm"; }));
  ASSERT_EQ(ffmpeg_record(enc, { 8, 8, 25 }, "", 1), 0);
  // Every frame fails: the hidden folder its frames wait in is gone.
  std::filesystem::remove_all(dir / "kept" / ".z.ppm.partial-0-end");
  const std::string frame_data(4 * 8 * 8, '\0'); // RGBA, as read back
  for (int k = 0; k < 30; ++k)
    EXPECT_EQ(ffmpeg_write_rgba(enc, frame_data.data(), frame_data.size()), 1); // three lines each
  for (int k = 0; k < 3; ++k)
    frame();
  ImGuiWindow *log = log_region();
  ASSERT_NE(log, nullptr);
  EXPECT_GT(log->ScrollMax.y, 0) << "the log is taller than its region";
  EXPECT_EQ(log->Scroll.y, log->ScrollMax.y);

  ImGui::SetScrollY(log, 0);
  for (int k = 0; k < 3; ++k)
    frame();
  EXPECT_EQ(log->Scroll.y, 0) << "no new line, no scrolling";

  EXPECT_EQ(ffmpeg_write_rgba(enc, frame_data.data(), frame_data.size()), 1);
  for (int k = 0; k < 3; ++k)
    frame();
  EXPECT_GT(log->Scroll.y, 0);
  EXPECT_EQ(log->Scroll.y, log->ScrollMax.y);
  ffmpeg_stop(enc);
}

// Why no recording can be made, or why the last one failed, is drawn in
// red at the top of the window, every line of it.
TEST_F(OutputWindow, ShowsWhatKeepsARecordingFromBeingMade)
{
  const ImU32 red = ImGui::ColorConvertFloat4ToU32(ImVec4(1.0f, 0.45f, 0.4f, 1.0f));
  auto red_vertices = [&]
  {
    frame();
    int count = 0;
    for (const ImDrawVert &v : window()->DrawList->VtxBuffer)
      count += v.col == red;
    return count;
  };
  EXPECT_EQ(red_vertices(), 0) << "nothing to say";
  problem = "nothing to record: the video is 0 s long\n";
  const int one_line = red_vertices();
  EXPECT_GT(one_line, 4 * 30) << "a quad a letter";
  problem = "fake: refusing to work\nERROR: encoder failed (exit status 3)\nFFMPEG ERROR: could not record frame\n";
  EXPECT_GT(red_vertices(), one_line * 2) << "three lines";
  problem.clear();
  EXPECT_EQ(red_vertices(), 0);
}

// A size the encoder refuses is told in the window as well as on standard
// error.
TEST_F(OutputWindow, RefusedSizeReachesTheWindow)
{
  ASSERT_TRUE(ffmpeg_set_size_limit(enc, output_get_size_limit(out)));
  frame();
  EXPECT_EQ(text().find("refused"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(apply_output(a, [](session_settings::output_part &o) { o.width = 1 << 28; }));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "pelmora: error: width 268435456 refused: ";
  EXPECT_EQ(err.rfind(line, 0), 0u) << err;
  const std::string shown = text();
  EXPECT_NE(shown.find(line), std::string::npos) << shown;
}

// A size typed in the window that the codec cannot take is refused there:
// the encoder keeps its size and the window says why in one line, naming
// the sizes that work; FFV1 takes the same size.
TEST_F(OutputWindow, OddSizeTypedInTheWindowIsRefusedNamingTheEvenOnes)
{
  ImGui::GetIO().KeyMap[ImGuiKey_Tab] = tab_key;
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "zoom.mp4"; }));
  // A size of no preset: Custom, whose width is the first field to tab to.
  apply_video(a, 1000, 500);
  ASSERT_EQ(app_get_video(a).width, 1000);
  frame();
  frame();
  press(tab_key);
  imgui_type_enter("641", [this] { frame(); });
  EXPECT_EQ(app_get_video(a).width, 1000) << "refused";
  EXPECT_EQ(app_get_video(a).height, 500);
  const std::string shown = text();
  EXPECT_NE(shown.find("641x500: h264 needs an even width (640 or 642)"), std::string::npos) << shown;
  ImGui::ClearActiveID();
  frame();

  // A codec that takes the size takes the refusal away, and the size.
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.codec = ffmpeg_codec_ffv1; }));
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.output = dir / "zoom.mkv"; }));
  EXPECT_EQ(text().find("needs an even"), std::string::npos);
  press(tab_key);
  imgui_type_enter("641", [this] { frame(); });
  EXPECT_EQ(app_get_video(a).width, 641) << "taken";
  EXPECT_EQ(text().find("needs an even"), std::string::npos);
}

// A program named by a session is shown first, and runs only when Run it
// is clicked; Keep forgets it. Drawing the window never runs it.
TEST_F(OutputWindow, ProgramOfASessionRunsOnlyWhenTheUserSaysSo)
{
  const fs::path runs = dir / "runs";
  const fs::path counting = write_fake_encoder(dir / "their-ffmpeg", "cat >/dev/null\n");
  const fs::path noting = write_script(dir / "noting-ffmpeg", "echo run >> '" + runs.string() + "'\nexec '" +
                                                                  counting.string() + "' \"$@\"\n");
  const fs::path in_use = ffmpeg_get_ffmpeg(enc);
  frame();
  const ImGuiStyle &style = ImGui::GetStyle();
  const float y = window()->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2;
  const float run_x = window()->DC.CursorStartPos.x + 10;
  const float keep_x = window()->DC.CursorStartPos.x + ImGui::CalcTextSize("Run it").x + 2 * style.FramePadding.x +
                       style.ItemSpacing.x + 10;

  ASSERT_TRUE(ffmpeg_hold_ffmpeg(enc, noting));
  for (int k = 0; k < 5; ++k)
    frame();
  EXPECT_FALSE(fs::exists(runs)) << "shown, not run";
  click(ImVec2(keep_x, y));
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(enc), fs::path());
  EXPECT_EQ(ffmpeg_get_ffmpeg(enc), in_use);
  EXPECT_FALSE(fs::exists(runs));

  ASSERT_TRUE(ffmpeg_hold_ffmpeg(enc, noting));
  frame();
  click(ImVec2(run_x, y));
  EXPECT_EQ(read_file(runs), "run\n") << "probed once";
  EXPECT_EQ(ffmpeg_get_ffmpeg(enc), noting);
  EXPECT_EQ(ffmpeg_get_version(enc), "ffmpeg version fake");
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(enc), fs::path());
  for (int k = 0; k < 3; ++k)
    frame();
  EXPECT_EQ(read_file(runs), "run\n");

  // One that does not answer as FFmpeg does is said so, and the program
  // in use stays.
  const fs::path silent = write_script(dir / "silent-ffmpeg", "exit 0\n");
  ASSERT_TRUE(ffmpeg_hold_ffmpeg(enc, silent));
  frame();
  click(ImVec2(run_x, y));
  frame();
  EXPECT_EQ(ffmpeg_get_ffmpeg(enc), noting);
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(enc), fs::path());
  EXPECT_NE(text().find("'" + silent.string() + "' does not answer as FFmpeg does; the program in use stays."),
            std::string::npos)
    << text();
}

// An edit in the window and the same key in a session file give the same
// settings: a quality typed in the field, and a codec chosen without a
// depth, which takes the codec's own in both.
TEST_F(OutputWindow, AnEditAndTheSameKeyInASessionGiveTheSameSettings)
{
  const std::string needed = "[input]\ninput = 'strips'\n[colour]\ncolour = 'c.glsl'\n[audio]\nduration = 1\n";
  auto from_session = [&](const std::string &output) {
    session_settings s;
    EXPECT_EQ(session_parse(needed + "[output]\n" + output, dir / "s.toml", s), session_parsed);
    return s;
  };
  ImGui::GetIO().KeyMap[ImGuiKey_Tab] = tab_key;
  ASSERT_TRUE(audio_set_silence(app_get_audio(a), 1));
  ASSERT_TRUE(configure_change(enc, [&](session_settings::output_part &o) { o.codec = ffmpeg_codec_h265; }));
  frame();
  frame();
  // The quality is the only field to tab to with the preset size, rate and bitrate.
  press(tab_key);
  imgui_type_enter("7", [this] { frame(); });
  ImGui::ClearActiveID();
  frame();
  const session_settings typed = app_settings(a), written = from_session("codec = 'h265'\nvideo_crf = 7\n");
  for (const settings_key &key : settings_keys())
  {
    if (std::string(key.table) == "output")
    {
      EXPECT_TRUE(settings_key_equal(key, typed, written)) << key.name;
    }
  }

  // The Codec box changes the codec alone in the window's copy.
  const session_settings shown = app_settings(a);
  session_settings edit = shown;
  edit.output.codec = ffmpeg_codec_prores;
  EXPECT_TRUE(app_apply_edit(a, shown, edit, "output"));
  EXPECT_EQ(ffmpeg_get_bit_depth(enc), 10);
  EXPECT_TRUE(settings_equal(app_settings(a), from_session("codec = 'prores'\nvideo_crf = 7\n"), "output"));
}
