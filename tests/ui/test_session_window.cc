// The Session window driven through the real interface library: the mouse
// presses its buttons and the keyboard types into its dialogs; the modal
// version dialog lives across frames until its "Ok"; the window shows the
// session last saved or loaded through it. Also the whole version report,
// which the window and -v show.
#include <gtest/gtest.h>

#include <algorithm>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "input.h"
#include "resource.h"
#include "run.h"
#include "scratch_dir.h"
#include "session.h"
#include "session_window.h"
#include "timeline.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

// A fresh interface context with the Session window in it.
struct session_ui
{
  static constexpr int enter_key = 257;
  session_window *win = nullptr;
  session *ses = nullptr;
  // The working session a save or load works on, and its subsystems; none
  // unless a test makes it (make_app).
  app *a = nullptr;
  audio *au = nullptr;
  input *in = nullptr;
  colour *clr = nullptr;
  timeline *tl = nullptr;
  ffmpeg *enc = nullptr;
  // Frames in which the late half reported a loaded session.
  int loads = 0;

  session_ui()
  {
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1024, 576);
    io.KeyMap[ImGuiKey_Enter] = enter_key;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ses = session_new();
    win = session_window_new();
  }
  ~session_ui()
  {
    app_delete(a);
    session_window_delete(win);
    session_delete(ses);
    ImGui::DestroyContext();
  }
  void make_app(const std::string &glsl_version)
  {
    // The app's own session record is then the one shown.
    session_delete(ses);
    ses = nullptr;
    a = app_new(glsl_version);
    au = app_get_audio(a);
    in = app_get_input(a);
    clr = app_get_colour(a);
    tl = app_get_timeline(a);
    enc = app_get_ffmpeg(a);
  }
  session *current() const { return a ? app_get_session(a) : ses; }
  session_ui(const session_ui &) = delete;
  session_ui &operator=(const session_ui &) = delete;

  // One interface frame with the mouse at `mouse`, its left button as given.
  void frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false, float dt = 1.0f / 60.0f)
  {
    ImGuiIO &io = ImGui::GetIO();
    io.DeltaTime = dt;
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(600, 200), ImGuiCond_Always);
    session_display_early(win, current(), au, in, clr, enc);
    loads += session_display_late(win, a);
    ImGui::Render();
  }

  // The text of one frame, with every tree node open, as the interface
  // library's log hands it to the clipboard when the window ends.
  std::string frame_text()
  {
    static std::string logged;
    logged.clear();
    ImGuiIO &io = ImGui::GetIO();
    io.SetClipboardTextFn = [](void *, const char *text) { logged = text; };
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::LogToClipboard(4);
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(600, 400), ImGuiCond_Always);
    session_display_early(win, current(), au, in, clr, enc);
    ImGui::Render();
    io.SetClipboardTextFn = nullptr;
    return logged;
  }

  // Hover, press and release at a point, as a user's click; long enough
  // after the last one not to make a double click.
  void click(ImVec2 at)
  {
    frame(at, false, 1.0f);
    frame(at, true);
    frame(at, false);
  }
  void double_click(ImVec2 at)
  {
    frame(at, false, 1.0f);
    for (int i = 0; i < 2; ++i)
    {
      frame(at, true);
      frame(at, false);
    }
  }
  // Types into the field with the keyboard focus, then Enter.
  void type(const std::string &text)
  {
    ImGuiIO &io = ImGui::GetIO();
    io.AddInputCharactersUTF8(text.c_str());
    frame();
    io.KeysDown[enter_key] = true;
    frame();
    io.KeysDown[enter_key] = false;
    frame();
  }
  // Types a whole path into the open file dialog's path field.
  void choose(const fs::path &path)
  {
    const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
    ASSERT_NE(dialog, nullptr);
    double_click(ImVec2(dialog->Pos.x + dialog->Size.x - 30, dialog->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2));
    type(path.string());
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

// The width of the Session window's first row with `path` shown after the
// Save and Load buttons.
float first_row_width(const std::string &path)
{
  const ImGuiStyle &style = ImGui::GetStyle();
  float width = 0;
  for (const char *label : { "Save", "Load" })
    width += ImGui::CalcTextSize(label).x + 2 * style.FramePadding.x + style.ItemSpacing.x;
  return width + ImGui::CalcTextSize(path.c_str()).x;
}

float session_content_width()
{
  return ImGui::FindWindowByName("Session")->ContentSize.x;
}

TEST(SessionWindow, ShowsTheSessionLastSavedOrLoaded)
{
  gl_context ctx;
  ASSERT_TRUE(gl_context_create(ctx));
  const scratch made("session-window-path");
  const fs::path &dir = made.dir;
  const fs::path saved = dir / "a-session-with-a-long-name-that-shows.toml";
  const fs::path broken = dir / "broken.toml";
  std::ofstream(broken) << "[audio\n";
  {
    session_ui ui;
    ui.make_app(ctx.glsl_version);
    // A session that can be loaded again: keyframes, a colouring file, a
    // length of silence.
    const run_result strips = run_program({ fs::path(PELMORA_BINARY_DIR) / "tools" / "pelmora-strips", "--keyframes",
                                            "3", "--width", "64", "--quiet", "--output", (dir / "strips").string() });
    ASSERT_EQ(strips.status, 0) << strips.err;
    std::ofstream(dir / "colour.glsl") << "vec3 colour(void) { return vec3(0.5); }\n";
    ASSERT_TRUE(input_set_input(ui.in, dir / "strips"));
    ASSERT_TRUE(colour_set_colour(ui.clr, dir / "colour.glsl"));
    ASSERT_TRUE(audio_set_silence(ui.au, 3.0));
    ui.frame();
    ui.frame();
    const float empty = session_content_width();
    EXPECT_LT(empty, first_row_width(saved.string()) - 50);

    // Saved through the dialog: the file is written and its path shown.
    ui.click(session_ui::button_centre(ImVec2(0, 0), 0, "Save"));
    ui.frame();
    EXPECT_EQ(session_ui::top_dialog(), "Save settings");
    ui.choose(saved);
    ui.frame();
    ui.frame();
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_EQ(session_ui::top_dialog(), "");
    EXPECT_NEAR(session_content_width(), first_row_width(saved.string()), 1.0f);
    EXPECT_EQ(session_get_path(ui.current()), saved);
    EXPECT_EQ(ui.loads, 0);

    // A load that fails empties the path; the late half reports no load.
    ui.click(session_ui::button_centre(ImVec2(0, 0), 0, "Load", 0, { "Save" }));
    ui.frame();
    EXPECT_EQ(session_ui::top_dialog(), "Load settings");
    testing::internal::CaptureStderr();
    ui.choose(broken);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(broken.string() + ":1:7: parse error: ", 0), 0u) << err;
    ui.frame();
    ui.frame();
    EXPECT_NEAR(session_content_width(), empty, 1.0f);
    EXPECT_EQ(session_get_path(ui.current()), fs::path());
    EXPECT_EQ(ui.loads, 0);

    // A load that works shows its path and is reported once.
    ui.click(session_ui::button_centre(ImVec2(0, 0), 0, "Load", 0, { "Save" }));
    ui.frame();
    ui.choose(saved);
    ui.frame();
    ui.frame();
    EXPECT_EQ(ui.loads, 1);
    EXPECT_NEAR(session_content_width(), first_row_width(saved.string()), 1.0f);
    EXPECT_EQ(session_get_path(ui.current()), saved);
    EXPECT_DOUBLE_EQ(timeline_get_duration(ui.tl), 3.0);

    // A session whose channels leave its colouring nothing to read fails,
    // as on the command line, by name.
    std::string text = read_file(saved);
    text = std::regex_replace(text, std::regex("channels = [^\n]*"), "channels = [ 'R' ]");
    text = std::regex_replace(text, std::regex("colour = 'colour.glsl'"), "colour = 'reads-n.glsl'");
    const fs::path flat = dir / "flat.toml";
    std::ofstream(flat) << text;
    std::ofstream(dir / "reads-n.glsl") << "vec3 colour(void) { return vec3(to_float(getN()) / 100.0); }\n";
    ui.click(session_ui::button_centre(ImVec2(0, 0), 0, "Load", 0, { "Save" }));
    ui.frame();
    testing::internal::CaptureStderr();
    ui.choose(flat);
    const std::string flat_err = testing::internal::GetCapturedStderr();
    // At the line of the channels.
    const std::string channels_line =
      std::to_string(1 + std::count(text.begin(), text.begin() + long(text.find("channels = ")), '\n'));
    EXPECT_NE(flat_err.find(flat.string() + ":" + channels_line + ": [input] key channels: none of the channels that the colouring '" +
                            (dir / "reads-n.glsl").string() + "' reads (N and NF) is loaded; the channels loaded: R\n"),
              std::string::npos)
      << flat_err;
    ui.frame();
    ui.frame();
    EXPECT_EQ(ui.loads, 1);
    EXPECT_EQ(session_get_path(ui.current()), fs::path());
  }
  gl_context_destroy(ctx);
}

// Under "Paths" the window shows each path as a save to the current session
// file writes it: relative inside its folder, absolute elsewhere or without
// a session file.
TEST(SessionWindow, ShowsThePathsAsASaveWritesThem)
{
  gl_context ctx;
  ASSERT_TRUE(gl_context_create(ctx));
  const scratch made("session-window-paths");
  const fs::path &dir = made.dir;
  fs::create_directories(dir / "media");
  {
    session_ui ui;
    ui.make_app(ctx.glsl_version);
    const run_result strips = run_program({ fs::path(PELMORA_BINARY_DIR) / "tools" / "pelmora-strips", "--keyframes",
                                            "2", "--width", "64", "--quiet", "--output", (dir / "strips").string() });
    ASSERT_EQ(strips.status, 0) << strips.err;
    std::ofstream(dir / "colour.glsl") << "vec3 colour(void) { return vec3(0.5); }\n";
    ASSERT_TRUE(input_set_input(ui.in, dir / "strips"));
    ASSERT_TRUE(colour_set_colour(ui.clr, dir / "colour.glsl"));
    ASSERT_TRUE(configure_change(ui.enc, [&](session_settings::output_part &o) { o.output = dir / "renders" / "zoom.mp4"; }));
    ASSERT_TRUE(audio_set_silence(ui.au, 2.0));
    ui.frame();

    std::string text = ui.frame_text();
    EXPECT_NE(text.find("Keyframes: " + (dir / "strips").string()), std::string::npos) << text;
    EXPECT_NE(text.find("Output: " + (dir / "renders" / "zoom.mp4").string()), std::string::npos) << text;
    EXPECT_EQ(text.find("Soundtrack:"), std::string::npos) << "silence has no path";

    ASSERT_TRUE(session_set_path(ui.current(), dir / "session.toml"));
    text = ui.frame_text();
    for (const char *line : { "Keyframes: strips", "Colouring: colour.glsl", "Output: renders/zoom.mp4",
                              "Encoder: ffmpeg" })
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    // A session file elsewhere keeps them absolute.
    ASSERT_TRUE(session_set_path(ui.current(), dir / "media" / "session.toml"));
    text = ui.frame_text();
    EXPECT_NE(text.find("Colouring: " + (dir / "colour.glsl").string()), std::string::npos) << text;
  }
  gl_context_destroy(ctx);
}

// The source archive goes into the chosen directory under its own name;
// a second export there is refused and leaves the first archive alone.
TEST(SessionWindow, SourceExportWritesOnceIntoTheChosenDirectory)
{
  const scratch made("session-window-source");
  const fs::path &dir = made.dir;
  const fs::path archive = dir / pelmora_source_7z;
  session_ui ui;
  ui.frame();
  std::string bytes;
  const std::string named = "'" + archive.string() + "'";
  for (const std::string &expected :
       { "wrote the source archive " + named + "\n", "pelmora: error: cannot write the source archive " + named +
                                                        ": File exists\n" })
  {
    SCOPED_TRACE(expected);
    ui.click(session_ui::button_centre(ImVec2(0, 0), 1, "Source", 0, { "Version" }));
    ui.frame();
    ASSERT_EQ(session_ui::top_dialog(), "Export source code");
    // The typed directory is shown; "Select" at the dialog's foot takes it.
    ui.choose(dir);
    const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
    ASSERT_NE(dialog, nullptr);
    const ImGuiStyle &style = ImGui::GetStyle();
    testing::internal::CaptureStderr();
    ui.click(ImVec2(dialog->Pos.x + style.WindowPadding.x + 10,
                    dialog->Pos.y + dialog->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() / 2));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_EQ(session_ui::top_dialog(), "");
    ASSERT_TRUE(fs::exists(archive));
    if (bytes.empty())
      bytes = read_file(archive);
    EXPECT_EQ(read_file(archive), bytes);
  }
  EXPECT_EQ(bytes, read_file(fs::path(PELMORA_BINARY_DIR) / pelmora_source_7z));
}

// [SECTION] Version report

namespace
{

std::vector<std::string> lines(const std::string &text)
{
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

} // namespace

// The whole report is the core's, with the versions that GLFW and Dear
// ImGui give at run time in their two lines.
TEST(VersionReport, InterfaceLinesFromTheLinkedLibraries)
{
  const std::vector<std::string> report = lines(pelmora_version());
  const std::vector<std::string> core = lines(pelmora_version("", ""));
  ASSERT_EQ(report.size(), 12u);
  ASSERT_EQ(core.size(), 12u);
  EXPECT_EQ(pelmora_version().back(), '\n');
  EXPECT_EQ(report[5], std::string("glfw version ") + glfwGetVersionString());
  const std::string imgui = std::string("imgui version ") + ImGui::GetVersion() + " (";
  EXPECT_EQ(report[7].rfind(imgui, 0), 0u) << report[7];
  EXPECT_GT(report[7].size(), imgui.size() + 1) << "a revision in the parentheses";
  EXPECT_EQ(report[7].back(), ')') << report[7];
  for (size_t i = 0; i < 12; ++i)
  {
    if (i != 5 && i != 7)
    {
      EXPECT_EQ(report[i], core[i]) << i;
    }
  }
}

TEST(VersionReport, OptionPrintsTheReportUnchanged)
{
  for (const char *option : { "-v", "-V", "--version" })
  {
    const run_result r = run_program({ PELMORA_BINARY, option }, { "DISPLAY=" });
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, pelmora_version()) << option;
  }
}
