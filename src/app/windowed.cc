// The program with its window: the interface library over a GLFW window, and
// the frame loop that shows the output image letterboxed in the layout's
// viewer beside the tool windows (or under them, see-through, or alone),
// records through the recorder with a modal progress dialog, and colours the
// interface from the program's state.
//
// [SECTION] The loop's state
// [SECTION] Steps of one frame
// [SECTION] The tool windows
// [SECTION] Start-up, loop and teardown

#include <epoxy/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app.h"
#include "audio.h"
#include "audio_window.h"
#include "colour.h"
#include "colour_window.h"
#include "ffmpeg.h"
#include "ffmpeg_window.h"
#include "gl_debug.h"
#include "gl_window.h"
#include "input.h"
#include "input_window.h"
#include "interrupt.h"
#include "layout.h"
#include "output.h"
#include "output_window.h"
#include "program.h"
#include "recorder.h"
#include "report.h"
#include "session.h"
#include "session_window.h"
#include "shell.h"
#include "theme.h"
#include "timeline.h"
#include "timeline_window.h"
#include "unattended.h"
#include "utility.h"
#include "widgets.h"

namespace
{

// [SECTION] The loop's state

struct windowed
{
  // Start-up settings
  bool show_gui = true;
  bool start_fullscreen = false;
  bool do_record = false;

  // Window, GL and the working session
  GLFWwindow *window = nullptr;
  layout *lay = nullptr;
  std::filesystem::path layout_path; // where the layout is kept between runs
  gl_debug *debug = nullptr;
  app *a = nullptr;

  // Tool windows
  audio_window *au_win = nullptr;
  input_window *in_win = nullptr;
  colour_window *clr_win = nullptr;
  output_window *out_win = nullptr;
  session_window *ses_win = nullptr;
  timeline_window *tl_win = nullptr;

  // Frame loop state
  bool do_record_started = false;
  // The automatic recording waits until every tool window has been drawn
  // once: the interface library cannot place a window that first appears
  // while the modal recording dialog is open, and stops the program.
  bool tool_windows_drawn = false;
  bool fullscreen = false;
  bool fullscreen_startup = false;
  bool fullscreen_asked = false; // by the menu, for the next frame
  int window_x = 10, window_y = 10, window_w = 1024, window_h = 576;
  key_queue keys; // filled by the key callback, drained once a shown frame
  double then = 0; // timer seconds of the last swap while recording
  float theme_hue_new = hue_orange, theme_hue_old = hue_orange;
  float theme_alpha_new = alpha_strong, theme_alpha_old = alpha_strong;
  unattended report;
  int status = 0; // exit status once the loop ends

  // Playback
  int preview_mode = preview_auto;
  preview_controller preview;
  frame_rate rate;          // of the frames shown
  double playing_since = -1; // timer seconds when playback last started; -1 while stopped
  double rate_told = 0;      // timer seconds the rate was last told with --verbose
  std::string stop_reason;  // why playback had to stop, until it starts again

  // This frame
  bool shown = true; // drawn to the window and swapped
  int display_w = 0, display_h = 0;
  double frame_start = 0;
  std::vector<key_event> presses; // the program's key events of this frame
  int enter_presses = 0;
  bool started_recording = false;
  std::string shown_layout; // as last told with --verbose
};

// [SECTION] Steps of one frame

// The window's background and the viewer's bars: darker than any picture's
// grey, so the picture's edges show.
void clear_window(int display_w, int display_h)
{
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glViewport(0, 0, display_w, display_h);
  GLfloat previous[4];
  glGetFloatv(GL_COLOR_CLEAR_VALUE, previous);
  glClearColor(0.07f, 0.07f, 0.08f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glClearColor(previous[0], previous[1], previous[2], previous[3]);
}

bool see_through(const windowed &w) { return w.theme_alpha_new != alpha_strong; }

// The modal progress dialog of a recording; false when Stop was pressed.
bool recording_progress(ffmpeg *enc, const recorder *rec, bool recording, double time, double duration)
{
  if (recording)
    ImGui::OpenPopup("Recording");
  const ImVec2 centre(ImGui::GetIO().DisplaySize.x * 0.5f, ImGui::GetIO().DisplaySize.y * 0.5f);
  ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  bool result = recording;
  if (ImGui::BeginPopupModal("Recording", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
  {
    const recorder_progress p = recorder_get_progress(rec, clock_seconds());
    char overlay[100];
    std::snprintf(overlay, sizeof(overlay), "%.3fs / %.3fs", time, duration);
    ImGui::ProgressBar(duration > 0 ? float(time / duration) : 0.0f, ImVec2(-1, 0), overlay);
    // The recording's own rate: the window shows only some of its frames.
    if (p.judged)
      ImGui::Text("Speed: %.1f mspf, %.1f fps", p.fps > 0 ? 1000.0 / p.fps : 0.0, p.fps);
    else
      ImGui::TextUnformatted("Speed: measuring");
    ImGui::Text("Pass: %d", p.pass);
    ImGui::Text("Elapsed: %s", format_time(p.elapsed).c_str());
    ImGui::Text("Remaining: %s", p.judged ? format_time(p.remaining).c_str() : "measuring");
    ffmpeg_display(enc, true);
    const bool stop = ImGui::Button("Stop");
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("Stop recording (output file will be truncated).");
    if (stop || !recording)
    {
      ImGui::CloseCurrentPopup();
      result = false;
    }
    ImGui::EndPopup();
  }
  return result;
}

// Every key event goes into the queue; the interface library gets its own
// from there, a frame apart where a press and its release came together.
void key_callback(GLFWwindow *window, int key, int scancode, int action, int mods)
{
  if (windowed *w = static_cast<windowed *>(glfwGetWindowUserPointer(window)))
    key_queue_push(w->keys, { key, scancode, action, mods });
}
static_assert(key_pressed == GLFW_PRESS && key_released == GLFW_RELEASE && key_repeated == GLFW_REPEAT,
              "the key queue keeps the window system's actions");

// The program's keys. A held key acts once, at its press.
enum class command
{
  play,
  reverse,
  waypoint,
  undo,
  redo,
  see_through,
  hide,
  fullscreen
};

struct binding
{
  int key;
  int mods_needed, mods_refused;
  command what;
  const char *name;
  bool edits; // ignored while recording or while a field has the keyboard
};

const binding bindings[] = {
  { GLFW_KEY_SPACE, 0, 0, command::play, "Space", true },
  { GLFW_KEY_BACKSPACE, 0, 0, command::reverse, "Backspace", true },
  { GLFW_KEY_ENTER, 0, 0, command::waypoint, "Return", true },
  { GLFW_KEY_KP_ENTER, 0, 0, command::waypoint, "keypad Enter", true },
  { GLFW_KEY_Z, GLFW_MOD_CONTROL, GLFW_MOD_SHIFT | GLFW_MOD_ALT, command::undo, "Ctrl+Z", true },
  { GLFW_KEY_Z, GLFW_MOD_CONTROL | GLFW_MOD_SHIFT, GLFW_MOD_ALT, command::redo, "Ctrl+Shift+Z", true },
  { GLFW_KEY_Y, GLFW_MOD_CONTROL, GLFW_MOD_ALT, command::redo, "Ctrl+Y", true },
  { GLFW_KEY_F9, 0, 0, command::see_through, "F9", false },
  { GLFW_KEY_F10, 0, 0, command::hide, "F10", false },
  { GLFW_KEY_F11, 0, 0, command::fullscreen, "F11", false },
};

const binding *binding_of(const key_event &e)
{
  if (e.action != key_pressed)
    return nullptr;
  for (const binding &b : bindings)
    if (e.key == b.key && (e.mods & b.mods_needed) == b.mods_needed && !(e.mods & b.mods_refused))
      return &b;
  return nullptr;
}

void events(windowed &w)
{
  glfwPollEvents();
  // A request to end closes the program as its window's close button does;
  // an unattended recording answers it itself.
  if (interrupt_get_signal() && !w.do_record)
    glfwSetWindowShouldClose(w.window, GLFW_TRUE);
  // While recording, only the frames that reach the screen (at most
  // recording_target_fps a second) draw the interface and the window.
  w.shown = true;
  if (recorder_get_running(app_get_recorder(w.a)))
  {
    const double now = glfwGetTime();
    w.shown = now - w.then >= 1.0 / recording_target_fps;
    if (w.shown)
      w.then = now;
  }
}

void fullscreen_key(windowed &w)
{
  bool toggle = w.fullscreen_asked;
  for (const key_event &e : w.presses)
    if (const binding *b = binding_of(e))
      if (b->what == command::fullscreen)
      {
        toggle = !toggle;
        report(REPORT_WINDOW, REPORT_DEBUG, "key %s: fullscreen %s", b->name, w.fullscreen == toggle ? "off" : "on");
      }
  w.fullscreen_asked = false;
  if (w.start_fullscreen && !w.fullscreen_startup && !w.fullscreen)
  {
    w.fullscreen_startup = true;
    toggle = true;
  }
  if (!toggle)
    return;
  w.fullscreen = !w.fullscreen;
  if (w.fullscreen)
  {
    glfwGetWindowSize(w.window, &w.window_w, &w.window_h);
    glfwGetWindowPos(w.window, &w.window_x, &w.window_y);
    GLFWmonitor *monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode *mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (mode)
      glfwSetWindowMonitor(w.window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
    else
      w.fullscreen = false;
  }
  else
    glfwSetWindowMonitor(w.window, nullptr, w.window_x, w.window_y, w.window_w, w.window_h, GLFW_DONT_CARE);
}

void ui_begin(windowed &w)
{
  glfwGetFramebufferSize(w.window, &w.display_w, &w.display_h);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  clear_window(w.display_w, w.display_h);
  // The interface library keeps only whether a key is down: a press and
  // its release in one frame reach it a frame apart.
  for (const key_event &e : key_queue_take_interface(w.keys))
    ImGui_ImplGlfw_KeyCallback(w.window, e.key, e.scancode, e.action, e.mods);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
}

// Ctrl+Z or Ctrl+Y: the Timeline window's undo or redo, handed to the
// apply step; false when there was no step. what says what it gave back,
// for the key's line.
bool waypoints_step(windowed &w, bool (*step)(timeline_window *, const session_settings &, session_settings &),
                    std::string &what)
{
  const session_settings shown = app_settings(w.a);
  session_settings edit = shown;
  if (!step(w.tl_win, shown, edit))
    return false;
  // The undo step is the record's timeline and tracks: both are taken.
  app_apply_edit(w.a, shown, edit, "timeline");
  app_apply_edit(w.a, shown, edit, "tracks");
  const bool waypoints = !(edit.waypoints == shown.waypoints), tracks = !(edit.tracks == shown.tracks);
  what = waypoints && tracks ? " (the waypoints and the tracks)"
         : tracks             ? " (the tracks)"
         : waypoints          ? " (the waypoints)"
                              : "";
  return true;
}

// Space plays and pauses; at the end of a video that does not loop it
// plays again from the start (from the end when playing backwards).
void play_or_pause(windowed &w, const char *name)
{
  const audio *au = app_get_audio(w.a);
  const session_settings shown = app_settings(w.a);
  session_settings edit = shown;
  if (shown.audio.playing)
  {
    edit.audio.playing = false;
    app_apply_edit(w.a, shown, edit, "audio");
    report(REPORT_WINDOW, REPORT_DEBUG, "key %s: paused at %.3f s", name, audio_get_time(au));
    return;
  }
  const bool again = audio_get_at_end(au);
  // The player takes a seek a block later; the time asked for is the one.
  if (again)
    edit.audio.time = audio_get_speed(au) < 0 ? audio_get_duration(au) : 0.0;
  edit.audio.playing = true;
  app_apply_edit(w.a, shown, edit, "audio");
  report(REPORT_WINDOW, REPORT_DEBUG, "key %s: playing from %s%.3f s", name, again ? "the start, " : "",
         edit.audio.time);
}

// Backspace: the playback speed the other way.
void reverse(windowed &w)
{
  const session_settings shown = app_settings(w.a);
  session_settings edit = shown;
  edit.audio.speed = -shown.audio.speed;
  app_apply_edit(w.a, shown, edit, "audio");
}

// The program's keys of this frame, in the order pressed. The edits belong
// to the interface only while a text field or another widget holds the
// keyboard. The library's own capture flag is also set whenever keyboard
// navigation merely has a window focused, which is always the case once a
// tool window is shown, and would swallow them.
void program_keys(windowed &w)
{
  w.enter_presses = 0;
  const bool recording = recorder_get_running(app_get_recorder(w.a));
  const bool typing = ImGui::GetIO().WantTextInput || ImGui::IsAnyItemActive();
  audio *au = app_get_audio(w.a);
  for (const key_event &e : w.presses)
  {
    const binding *b = binding_of(e);
    if (!b || b->what == command::fullscreen)
      continue;
    if (b->edits && (recording || typing))
    {
      report(REPORT_WINDOW, REPORT_DEBUG, "key %s: ignored %s", b->name,
             recording ? "while recording" : "while a field has the keyboard");
      continue;
    }
    switch (b->what)
    {
    case command::play: play_or_pause(w, b->name); break;
    case command::reverse:
      reverse(w);
      report(REPORT_WINDOW, REPORT_DEBUG, "key %s: speed %g", b->name, audio_get_speed(au));
      break;
    case command::waypoint:
      ++w.enter_presses;
      report(REPORT_WINDOW, REPORT_DEBUG, "key %s: a waypoint at the play head", b->name);
      break;
    case command::undo:
    {
      std::string what;
      const bool stepped = waypoints_step(w, timeline_window_undo, what);
      report(REPORT_WINDOW, REPORT_DEBUG, "key %s: %s", b->name, stepped ? ("undone" + what).c_str() : "nothing to undo");
      break;
    }
    case command::redo:
    {
      std::string what;
      const bool stepped = waypoints_step(w, timeline_window_redo, what);
      report(REPORT_WINDOW, REPORT_DEBUG, "key %s: %s", b->name, stepped ? ("redone" + what).c_str() : "nothing to redo");
      break;
    }
    case command::see_through:
      w.theme_alpha_new = theme_alpha_toggled(w.theme_alpha_new);
      report(REPORT_WINDOW, REPORT_DEBUG, "key %s: see-through %s", b->name, see_through(w) ? "on" : "off");
      break;
    case command::hide:
      w.show_gui = !w.show_gui;
      report(REPORT_WINDOW, REPORT_DEBUG, "key %s: interface %s", b->name, w.show_gui ? "shown" : "hidden");
      break;
    case command::fullscreen: break;
    }
  }
}

// What the Output window says in red: why the last recording failed, as
// the recorder reported it, and why none can start now.
std::string record_problem(const app *a, bool can_record)
{
  const recorder *rec = app_get_recorder(a);
  std::string text;
  if (recorder_get_status(rec) == recorder_failed)
    text = recorder_get_reason(rec) + recorder_get_error(rec) + "\n";
  if (!can_record && !recorder_get_running(rec))
    text += app_record_problem(a) + "\n";
  return text;
}

// Starts a recording; the frame of this iteration is then the first one.
void start_recording(windowed &w)
{
  if (app_record(w.a, clock_seconds()))
    w.started_recording = true;
  else if (w.do_record)
    w.status = 1;
  // An unattended recording that cannot start ends the program.
  if (w.do_record && !w.started_recording)
    glfwSetWindowShouldClose(w.window, GLFW_TRUE);
}

// [SECTION] The tool windows

// The menu bar along the top: the interface keys' actions by name, and
// the layout's reset. Its height.
float menu_bar(windowed &w)
{
  if (!ImGui::BeginMainMenuBar())
    return 0;
  if (ImGui::BeginMenu("View"))
  {
    if (ImGui::MenuItem("See-through interface", "F9", see_through(w)))
      w.theme_alpha_new = theme_alpha_toggled(w.theme_alpha_new);
    if (ImGui::MenuItem("Hide interface", "F10"))
      w.show_gui = false;
    if (ImGui::MenuItem("Fullscreen", "F11", w.fullscreen))
      w.fullscreen_asked = true;
    ImGui::Separator();
    if (ImGui::MenuItem("Reset layout"))
      layout_reset(w.lay);
    tooltip("The column's width, the timeline's height and the curve's height as they were at first, "
            "every window unfolded.");
    ImGui::EndMenu();
  }
  const float height = ImGui::GetWindowSize().y;
  ImGui::EndMainMenuBar();
  return height;
}

// Every tool window, both halves, in their order. Only shown frames draw
// them.
void ui_draw(windowed &w)
{
  w.started_recording = false;
  if (!w.show_gui)
    return;
  const float menu_h = menu_bar(w);
  session *ses = app_get_session(w.a);
  input *in = app_get_input(w.a);
  colour *clr = app_get_colour(w.a);
  ffmpeg *enc = app_get_ffmpeg(w.a);
  timeline *tl = app_get_timeline(w.a);
  audio *au = app_get_audio(w.a);
  recorder *rec = app_get_recorder(w.a);
  // Hidden from the menu: nothing more in this frame.
  if (!w.show_gui)
    return;
  layout_arrange(w.lay, menu_h);
  if (layout_take_reset(w.lay))
    timeline_window_reset_curve(w.tl_win);

  layout_place(w.lay, layout_audio);
  const std::filesystem::path session_file = session_get_path(ses);
  // Each window edits its own copy of the settings shown, which the apply
  // step takes below, after the dialogs.
  const session_settings settings = app_settings(w.a);
  session_settings audio_edit = settings;
  audio_display_early(w.au_win, au, audio_edit.audio, session_file);
  layout_place(w.lay, layout_input);
  session_settings input_edit = settings;
  input_display_early(w.in_win, in, input_edit.input, session_file);
  layout_place(w.lay, layout_colour);
  session_settings colour_edit = settings;
  colour_display_early(w.clr_win, clr, colour_edit.colour, settings.tracks, app_channel_warning(w.a), session_file);
  const bool can_record = app_ready_to_record(w.a);
  layout_place(w.lay, layout_output);
  session_settings output_edit = settings;
  output_playback playback;
  playback.rate = frame_rate_get(w.rate);
  playback.playing = w.playing_since >= 0;
  playback.level = app_get_preview(w.a);
  playback.samples = colour_get_samples(clr);
  playback.preview_mode = w.preview_mode;
  playback.stop_reason = w.stop_reason;
  const bool record_pressed =
    output_display_early(w.out_win, enc, output_edit.output, input_get_width(in), can_record, colour_get_projection(clr),
                         record_problem(w.a, can_record), playback, session_file);
  w.preview_mode = playback.preview_mode;
  if (can_record && record_pressed && !recorder_get_running(rec))
    start_recording(w);
  const bool recording = recorder_get_running(rec);
  const double time = recording ? recorder_get_time(rec) : app_get_frame_times(w.a).time;
  if (!recording_progress(enc, rec, recording, time, audio_get_duration(au)) && recording)
    recorder_stop(rec);
  layout_place(w.lay, layout_session);
  session_display_early(w.ses_win, ses, au, in, clr, enc);
  layout_place(w.lay, layout_timeline);
  const std::filesystem::path labels = app_get_beat_labels(w.a);
  session_settings timeline_edit = settings;
  timeline_display_early(w.tl_win, tl, timeline_edit, input_get_count(in), w.enter_presses, input_get_layers(in), au,
                         app_keyframe_depth_limit(w.a), app_strip_density_warning(w.a), session_file, &labels,
                         track_choices(settings, track_param_choices(colour_get_params(clr))));
  layout_grow_timeline(w.lay, timeline_window_take_growth(w.tl_win));
  // A new soundtrack gives the timeline its length at the next frame
  // (app_frame_time keeps the rules between subsystems).
  audio_display_late(w.au_win, audio_edit.audio);
  app_apply_edit(w.a, settings, audio_edit, "audio");
  input_display_late(w.in_win, input_edit.input);
  app_apply_edit(w.a, settings, input_edit, "input");
  colour_display_late(w.clr_win, colour_edit.colour);
  app_apply_edit(w.a, settings, colour_edit, "colour");
  output_display_late(w.out_win, output_edit.output);
  bool run_program = false;
  if (output_window_take_program_word(w.out_win, run_program))
    app_decide_program(w.a, run_program);
  // A program chosen in the window is the user's own, and is run.
  app_apply_edit(w.a, settings, output_edit, "output", session_programs_run);
  timeline_display_late(w.tl_win, tl, timeline_edit);
  // The waypoints, the tracks and the play head the Timeline window moved.
  app_apply_edit(w.a, settings, timeline_edit, "timeline");
  app_apply_edit(w.a, settings, timeline_edit, "tracks");
  app_apply_edit(w.a, settings, timeline_edit, "audio");
  // The label file chosen in the window becomes the session's.
  std::filesystem::path chosen;
  if (timeline_window_take_labels(w.tl_win, chosen))
  {
    std::string error;
    if (!app_set_beat_labels(w.a, chosen, error))
      report(REPORT_TIMELINE, REPORT_ERROR, "%s", error.c_str());
  }
  if (session_display_late(w.ses_win, w.a))
    timeline_window_forget_history(w.tl_win, app_settings(w.a));
  w.tool_windows_drawn = true;
  // The windows as drawn, told when they move.
  const std::string shown = layout_shown(w.lay);
  if (shown != w.shown_layout && !shown.empty())
    report(REPORT_WINDOW, REPORT_DEBUG, "windows: %s", shown.c_str());
  w.shown_layout = shown;
}

// The recording of --record starts once the tool windows have been drawn
// (or at once while they are hidden); without everything it needs the
// program ends with "record error".
void automatic_record(windowed &w)
{
  if (!w.do_record || w.do_record_started || (w.show_gui && !w.tool_windows_drawn))
    return;
  w.do_record_started = true;
  if (!app_ready_to_record(w.a))
  {
    w.status = unattended_refused(w.a);
    glfwSetWindowShouldClose(w.window, GLFW_TRUE);
    return;
  }
  unattended_warnings(w.a);
  start_recording(w);
}

// One readback step of a recording that ran when the frame began (drawing
// the frame may have failed it); an unattended recording reports and, at
// its end, ends the program.
void record_step(windowed &w, bool was_recording)
{
  recorder *rec = app_get_recorder(w.a);
  if (!was_recording)
    return;
  // A frame a request to end cut short is not recorded.
  if (recorder_get_running(rec) && !interrupt_get_signal())
    recorder_step(rec);
  if (!w.do_record)
    return;
  const double now = clock_seconds();
  unattended_progress(w.report, rec, now);
  if (!recorder_get_running(rec))
  {
    w.status = unattended_end(w.report, w.a, now);
    glfwSetWindowShouldClose(w.window, GLFW_TRUE);
  }
}

// Where the picture goes, in framebuffer pixels from the bottom left: the
// layout's viewer, or the whole window while the interface is hidden or
// see-through.
rect viewer_area(const windowed &w)
{
  const rect whole = { 0, 0, w.display_w, w.display_h };
  if (!w.show_gui || see_through(w))
    return whole;
  const layout_box &v = layout_get_frame(w.lay).viewer;
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  if (size.x <= 0 || size.y <= 0)
    return whole;
  const double sx = w.display_w / double(size.x), sy = w.display_h / double(size.y);
  const int x0 = int(std::lround(v.x * sx)), x1 = int(std::lround((v.x + v.w) * sx));
  const int y0 = int(std::lround(v.y * sy)), y1 = int(std::lround((v.y + v.h) * sy));
  return { x0, w.display_h - y1, std::max(x1 - x0, 0), std::max(y1 - y0, 0) };
}

// The output image letterboxed into the viewer; its size is the output's,
// whatever the window's. The output framebuffer stays bound for reading,
// which the readback relies on.
void blit(windowed &w)
{
  const ffmpeg_video video = app_get_video(w.a);
  const int width = video.width, height = video.height;
  clear_window(w.display_w, w.display_h);
  const rect area = viewer_area(w);
  if (area.w <= 0 || area.h <= 0)
    return;
  const rect view = letterbox(width, height, area.w, area.h);
  glViewport(area.x + view.x, area.y + view.y, view.w, view.h);
  colour_blit(app_get_colour(w.a));
}

void ui_render(windowed &w)
{
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glViewport(0, 0, w.display_w, w.display_h);
  gl_debug_pause(w.debug, true);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  gl_debug_pause(w.debug, false);
}

void theme(windowed &w)
{
  const bool recording = recorder_get_running(app_get_recorder(w.a));
  w.theme_hue_new = theme_hue(recording, audio_get_playing(app_get_audio(w.a)), app_ready_to_record(w.a));
  if ((w.theme_hue_new != w.theme_hue_old || w.theme_alpha_new != w.theme_alpha_old) && w.show_gui)
  {
    w.theme_hue_old = w.theme_hue_new;
    w.theme_alpha_old = w.theme_alpha_new;
    imgui_theme_from_hue(w.theme_hue_new, w.theme_alpha_new);
  }
}

// An unattended recording asked to end finishes its file and ends the
// program with the signal's status.
void interrupted_record(windowed &w)
{
  const int signal = interrupt_get_signal();
  if (!w.do_record || !signal)
    return;
  w.status = unattended_interrupt(w.report, w.a, signal);
  glfwSetWindowShouldClose(w.window, GLFW_TRUE);
}

// While playing, the preview's level for this frame; when playback cannot
// keep even two frames a second at the cheapest level, it stops and says
// why, in the window and on standard error.
void playback_level(windowed &w)
{
  const audio *au = app_get_audio(w.a);
  const bool playing = audio_get_playing(au) && !recorder_get_running(app_get_recorder(w.a));
  const double now = glfwGetTime();
  if (playing && w.playing_since < 0)
  {
    w.playing_since = now;
    w.stop_reason.clear();
  }
  if (!playing)
    w.playing_since = -1;
  const int samples = colour_get_samples(app_get_colour(w.a));
  const bool cheapest =
    w.preview_mode != preview_auto || w.preview.step >= preview_auto_last_step(samples);
  const double rate = frame_rate_get(w.rate);
  // A second of frames at the level that stays, so that a slow first frame
  // (the strips read at the play head) does not stop it.
  if (playing && cheapest && now - w.playing_since > 2 && rate > 0 && rate < 2)
  {
    const session_settings shown = app_settings(w.a);
    session_settings stopped = shown;
    stopped.audio.playing = false;
    app_apply_edit(w.a, shown, stopped, "audio");
    w.playing_since = -1;
    char text[300];
    if (w.preview_mode == preview_auto)
      std::snprintf(text, sizeof text,
                    "Playback stopped: %.1f frames a second even at the smallest preview. Lower the samples or "
                    "the output's size, or use a simpler colouring.",
                    rate);
    else
      std::snprintf(text, sizeof text,
                    "Playback stopped: %.1f frames a second is too slow to play. Set Preview to Auto, or lower "
                    "the samples or the output's size.",
                    rate);
    w.stop_reason = text;
    report(REPORT_WINDOW, REPORT_WARNING, "%s", text);
  }
  const preview_level level = preview_choose(w.preview_mode, w.playing_since >= 0, samples, w.preview);
  app_set_preview(w.a, level);
  // The readout's figures once a second while playing, for --verbose.
  if (w.playing_since >= 0 && now - w.rate_told >= 1)
  {
    w.rate_told = now;
    report(REPORT_WINDOW, REPORT_DEBUG, "playback: %.1f fps over the last second, %s size, %d sample%s", rate,
           level.divisor == 1 ? "full" : level.divisor == 2 ? "half" : "quarter", std::min(level.samples, samples),
           std::min(level.samples, samples) == 1 ? "" : "s");
  }
}

// Auto's judgement of a frame of playback, from the time its work took.
void judge_frame(windowed &w, bool drawn)
{
  if (w.preview_mode != preview_auto || w.playing_since < 0 || !drawn)
    return;
  // The work is done once the GL is; the swap then waits for the screen,
  // which is not the frame's cost.
  glFinish();
  const double fps = app_get_video(w.a).fps;
  if (preview_auto_judge(w.preview, colour_get_samples(app_get_colour(w.a)), glfwGetTime() - w.frame_start,
                         fps > 0 ? 1 / fps : 0))
  {
    const preview_level l = preview_auto_level(colour_get_samples(app_get_colour(w.a)), w.preview.step);
    report(REPORT_WINDOW, REPORT_DEBUG, "preview: %d samples, 1/%d of the size", l.samples, l.divisor);
  }
}

void frame(windowed &w)
{
  w.frame_start = glfwGetTime();
  events(w);
  interrupted_record(w);
  if (glfwWindowShouldClose(w.window))
    return;
  if (w.shown)
  {
    w.presses = key_queue_take_program(w.keys);
    fullscreen_key(w);
    ui_begin(w);
    program_keys(w);
  }
  app_frame_time(w.a);
  if (w.shown)
  {
    ui_draw(w);
    automatic_record(w);
    // A recording started in this frame draws its first frame at time 0.
    if (w.started_recording)
      app_frame_time(w.a);
    ImGui::Render();
  }
  const bool recording = recorder_get_running(app_get_recorder(w.a));
  playback_level(w);
  const bool drawn = app_frame_draw(w.a);
  record_step(w, recording);
  if (!w.shown)
    return;
  if (drawn)
    blit(w);
  ui_render(w);
  judge_frame(w, drawn);
  glfwSwapBuffers(w.window);
  frame_rate_add(w.rate, glfwGetTime());
  theme(w);
  gl_debug_poll(w.debug);
}

// [SECTION] Start-up, loop and teardown

// The layout and the window's size as the run leaves them, written only
// when they differ from those it started with.
void keep_layout(windowed &w, const layout_settings &start)
{
  int width = w.window_w, height = w.window_h;
  if (!w.fullscreen)
    glfwGetWindowSize(w.window, &width, &height);
  layout_set_window_size(w.lay, width, height);
  const layout_settings now = layout_get_settings(w.lay);
  if (!(now == start))
    layout_save(w.layout_path, now);
}

// The tool windows, the session of the command line and the recording's
// settings; false, told, when the program cannot go on.
bool start(windowed &w, const start_settings &settings)
{
  if (!w.lay || !w.in_win || !w.clr_win || !w.out_win || !w.au_win || !w.ses_win || !w.tl_win)
  {
    program_error(settings.program, "could not create the tool windows");
    return false;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glClear(GL_COLOR_BUFFER_BIT);

  if (settings.do_load_settings)
  {
    // Only a recording asked for on the command line runs the session's
    // encoder program at once; otherwise the Output window asks first.
    if (!app_load_session(w.a, settings.load_settings, settings.do_record))
    {
      report_line(REPORT_SESSION, REPORT_ERROR, "load settings error");
      return false;
    }
  }
  if (settings.do_record && !unattended_apply(w.a, settings))
    return false;
  unattended_begin(w.report);
  w.report.keep_partial = settings.keep_partial;
  return true;
}

} // namespace

int windowed_run(const start_settings &settings)
{
  const std::filesystem::path layout_path = layout_file_from_environment();
  const layout_settings layout_start = layout_load(layout_path);
  gl_window *win = gl_window_new(layout_start.window_width, layout_start.window_height);
  if (!win)
    return status_no_window;
  const std::string glsl_version = gl_window_get_glsl_version(win);

  windowed w;
  w.show_gui = settings.show_gui;
  w.start_fullscreen = settings.start_fullscreen;
  w.do_record = settings.do_record;
  w.window = gl_window_get_glfw(win);
  w.debug = gl_debug_new();
  w.layout_path = layout_path;
  w.lay = layout_new(layout_start);
  glfwGetWindowSize(w.window, &w.window_w, &w.window_h);
  glfwGetWindowPos(w.window, &w.window_x, &w.window_y);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO &io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.IniFilename = nullptr;
  ImGui::StyleColorsDark();
  imgui_theme_from_hue(hue_orange, alpha_strong);
  ImGui_ImplGlfw_InitForOpenGL(w.window, true);
  // The keys go through the queue (the library's callback is called from
  // it); the library's other callbacks stay.
  glfwSetWindowUserPointer(w.window, &w);
  glfwSetKeyCallback(w.window, key_callback);
  ImGui_ImplOpenGL3_Init(glsl_version.c_str());

  // A start-up that fails ends the program through the same teardown.
  w.status = 1;
  if (settings.do_record && !unattended_open_progress(w.report, settings))
    w.a = nullptr;
  else
    w.a = app_new(glsl_version);
  if (w.a)
  {
    apply_time_limits(app_get_ffmpeg(w.a), settings);
    w.in_win = input_window_new();
    w.clr_win = colour_window_new();
    w.out_win = output_window_new();
    w.au_win = audio_window_new();
    w.ses_win = session_window_new();
    w.tl_win = timeline_window_new();
  }
  if (w.a && start(w, settings))
  {
    w.status = 0;
    while (!glfwWindowShouldClose(w.window))
      frame(w);
    keep_layout(w, layout_start);
  }

  timeline_window_delete(w.tl_win);
  session_window_delete(w.ses_win);
  audio_window_delete(w.au_win);
  output_window_delete(w.out_win);
  colour_window_delete(w.clr_win);
  input_window_delete(w.in_win);
  app_delete(w.a);
  layout_delete(w.lay);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  gl_debug_delete(w.debug);
  gl_window_delete(win);
  return w.status;
}
