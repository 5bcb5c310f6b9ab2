// pelmora -- zoom video assembler: process entry, command line, the window
// and its OpenGL context, and the frame loop that drives every subsystem.

#include <epoxy/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio.h"
#include "audio_window.h"
#include "colour.h"
#include "colour_window.h"
#include "ffmpeg.h"
#include "ffmpeg_window.h"
#include "input.h"
#include "input_window.h"
#include "output.h"
#include "output_window.h"
#include "resource.h"
#include "session.h"
#include "session_window.h"
#include "shell.h"
#include "theme.h"
#include "timeline.h"
#include "timeline_window.h"

namespace
{

const char usage_text[] =
  "pelmora -- zoom video assembler\n"
  "\n"
  "Usage:\n"
  "    %s [options...] [session.toml]\n"
  "\n"
  "Options:\n"
  "    -?,-h,-H,--help\n"
  "        this message\n"
  "    -v,-V,--version\n"
  "        output version string\n"
  "    -S,--source\n"
  "        output %s's source code to the current working directory\n"
  "        files written: %s\n"
  "    -f,--fullscreen\n"
  "        start in fullscreen mode (on primary monitor)\n"
  "    -F,--no-fullscreen\n"
  "        start in windowed mode (default)\n"
  "    -g,--gui\n"
  "        start with GUI display visible (default)\n"
  "    -G,--no-gui\n"
  "        start with GUI display hidden\n"
  "    -r,--record\n"
  "        start recording and exit when done\n"
  "    -R,--no-record\n"
  "        start in normal interactive mode (default)\n"
  "\n"
  "Keys:\n"
  "    Space          toggle playback\n"
  "    Backspace      reverse playback\n"
  "    Return, Enter  add timeline waypoint\n"
  "    F9             toggle GUI transparency\n"
  "    F10            toggle GUI display\n"
  "    F11            toggle fullscreen\n";

void print_usage(const char *program)
{
  std::printf(usage_text, program, program, pelmora_source_7z);
}

// Leaves the process at once, without the teardown of a normal exit.
[[noreturn]] void quit(int status)
{
  std::fflush(nullptr);
  std::_Exit(status);
}

void glfw_error_callback(int error, const char *description)
{
  std::fprintf(stderr, "glfw error %d: %s\n", error, description);
}

void GLAPIENTRY opengl_debug_callback(GLenum, GLenum, GLuint, GLenum, GLsizei, const GLchar *, const void *)
{
}

GLFWwindow *create_window(int major, int minor)
{
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, major);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, minor);
  if (major > 3 || (major == 3 && minor >= 2))
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  return glfwCreateWindow(1024, 576, "pelmora", nullptr, nullptr);
}

// Places a tool window for its first use in this run.
void layout_window(tool_window window, int display_w, int display_h)
{
  const rect r = window_layout(window, display_w, display_h);
  ImGui::SetNextWindowPos(ImVec2(float(r.x), float(r.y)), ImGuiCond_FirstUseEver, ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(float(r.w), float(r.h)), ImGuiCond_FirstUseEver);
}

// The modal progress dialog of a recording; false when Stop was pressed.
bool recording_progress(ffmpeg *enc, bool recording, double time, double duration, double start_time, int record_pass)
{
  if (recording)
    ImGui::OpenPopup("Recording");
  const ImVec2 centre(ImGui::GetIO().DisplaySize.x * 0.5f, ImGui::GetIO().DisplaySize.y * 0.5f);
  ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  bool result = recording;
  if (ImGui::BeginPopupModal("Recording", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
  {
    char overlay[100];
    std::snprintf(overlay, sizeof(overlay), "%.3fs / %.3fs", time, duration);
    ImGui::ProgressBar(duration > 0 ? float(time / duration) : 0.0f, ImVec2(-1, 0), overlay);
    const float fps = ImGui::GetIO().Framerate;
    ImGui::Text("Speed: %.1f mspf, %.1f fps", 1000.0 / fps, double(fps));
    ImGui::Text("Pass: %d", record_pass);
    const double so_far = glfwGetTime() - start_time;
    const bool twopass = ffmpeg_get_advanced(enc) && ffmpeg_get_twopass(enc);
    ImGui::Text("Elapsed: %s", format_time(so_far).c_str());
    ImGui::Text("Remaining: %s", format_time(remaining_time(so_far, time, duration, record_pass, twopass)).c_str());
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

} // namespace

int main(int argc, char **argv)
{
  // Start-up settings.
  bool start_fullscreen = false;
  bool show_gui = true;
  bool do_record = false;
  bool do_load_settings = false;
  std::string load_settings;
  std::string glsl_version = "#version 400 core";

  static const option long_options[] = {
    { "help",          no_argument, nullptr, 'h' },
    { "version",       no_argument, nullptr, 'v' },
    { "source",        no_argument, nullptr, 'S' },
    { "fullscreen",    no_argument, nullptr, 'f' },
    { "no-fullscreen", no_argument, nullptr, 'F' },
    { "gui",           no_argument, nullptr, 'g' },
    { "no-gui",        no_argument, nullptr, 'G' },
    { "record",        no_argument, nullptr, 'r' },
    { "no-record",     no_argument, nullptr, 'R' },
    { nullptr, 0, nullptr, 0 },
  };
  int opt;
  while ((opt = getopt_long(argc, argv, "hH?vVSfFgGrR", long_options, nullptr)) != -1)
  {
    switch (opt)
    {
    case 'v':
    case 'V':
      std::printf("%s", pelmora_version().c_str());
      return 0;
    case 'S':
      return pelmora_source(pelmora_source_7z) ? 0 : 1;
    case 'f': start_fullscreen = true; break;
    case 'F': start_fullscreen = false; break;
    case 'g': show_gui = true; break;
    case 'G': show_gui = false; break;
    case 'r': do_record = true; break;
    case 'R': do_record = false; break;
    default: // -h, -H, -?, --help and unknown options
      print_usage(argv[0]);
      return 0;
    }
  }
  if (argc - optind > 1)
  {
    std::fprintf(stderr, "%s: error: too many arguments\n", argv[0]);
    return 1;
  }
  if (argc - optind == 1)
  {
    load_settings = argv[optind];
    do_load_settings = true;
  }

  // A write to an encoder that has exited must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);

  glfwSetErrorCallback(glfw_error_callback);
  if (!glfwInit())
    return 1;
  GLFWwindow *window = create_window(4, 0);
  if (!window)
  {
    window = create_window(3, 3);
    glsl_version = "#version 330 core";
  }
  if (!window)
    return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  glGetError();
  const bool have_debug = epoxy_gl_version() >= 43 || epoxy_has_gl_extension("GL_KHR_debug");
  if (have_debug)
  {
    glDebugMessageCallback(opengl_debug_callback, nullptr);
    glEnable(GL_DEBUG_OUTPUT);
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO &io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.IniFilename = nullptr;
  ImGui::StyleColorsDark();
  imgui_theme_from_hue(hue_orange, alpha_blend);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init(glsl_version.c_str());

  session *ses = session_new();
  input *in = input_new();
  colour *clr = colour_new(glsl_version);
  output *out = output_new();
  ffmpeg *enc = ffmpeg_new();
  timeline *tl = timeline_new();
  audio *au = audio_new();
  input_window *in_win = input_window_new();
  colour_window *clr_win = colour_window_new();
  output_window *out_win = output_window_new();
  audio_window *au_win = audio_window_new();
  if (!ses || !in || !clr || !out || !enc || !tl || !au || !in_win || !au_win || !clr_win || !out_win)
  {
    std::fprintf(stderr, "%s: error: could not create the subsystems\n", argv[0]);
    quit(1);
  }
  session_window *ses_window = session_window_new();
  timeline_window *tl_window = timeline_window_new();
  if (!ses_window || !tl_window)
  {
    std::fprintf(stderr, "%s: error: could not create the tool windows\n", argv[0]);
    quit(1);
  }

  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);

  // Frame loop state.
  int output_frame_count = 0;
  int output_frame_index = 0;
  int record_pass = 0;
  double recording_start_time = 0;
  bool session_loaded = false;
  bool do_record_started = false;
  // The automatic recording waits until every tool window has been drawn
  // once: the interface library cannot place a window that first appears
  // while the modal recording dialog is open, and stops the program.
  bool tool_windows_drawn = false;
  bool fullscreen = false;
  bool fullscreen_startup = false;
  int window_x = 10, window_y = 10, window_w = 1024, window_h = 576;
  key_latch space, backspace, enter, retrn, f9, f10, f11;
  double then = 0;
  float theme_hue_new = hue_orange, theme_hue_old = hue_orange;
  float theme_alpha_new = alpha_blend, theme_alpha_old = alpha_blend;

  if (do_load_settings)
  {
    if (!session_load(load_settings, au, in, clr, tl, enc))
    {
      std::fprintf(stderr, "load settings error\n");
      quit(1);
    }
    session_loaded = true;
  }

  // Starts a pass from time 0; the encoder's own state tells whether it ran.
  auto start_pass = [&](int pass)
  {
    record_pass = pass;
    audio_set_playing(au, false);
    audio_set_time(au, 0);
    timeline_set_time(tl, 0);
    ffmpeg_record(enc, audio_get_soundtrack(au), pass);
    output_frame_index = 0;
    // An encoder that did not start leaves the loop idle; unattended, that
    // would wait for ever, so it is a failed recording instead.
    if (!ffmpeg_recording(enc))
    {
      record_pass = 0;
      if (do_record)
      {
        std::fprintf(stderr, "record error\n");
        quit(1);
      }
    }
    // Counted now, so that the iteration that starts the pass does not
    // take a pass of no frames for a finished one.
    output_frame_count = frame_count(ffmpeg_get_fps(enc), audio_get_duration(au));
  };

  // Every frame of the pass has gone through the readback ring.
  auto end_pass = [&]()
  {
    // An encoder that failed at the end has not made a whole file.
    if (ffmpeg_stop(enc) != 0)
    {
      std::fprintf(stderr, "FFMPEG ERROR: encoder failed\n");
      record_pass = 0;
      if (do_record)
        quit(1);
      return;
    }
    if (ffmpeg_get_advanced(enc) && ffmpeg_get_twopass(enc) && record_pass == 1)
      start_pass(2);
    else
    {
      record_pass = 0;
      if (do_record)
        quit(0);
    }
  };

  while (!glfwWindowShouldClose(window))
  {
    glfwPollEvents();
    audio_nrt(au);

    // Fullscreen.
    bool toggle_fullscreen = f11.press(ImGui::IsKeyDown(GLFW_KEY_F11));
    if (start_fullscreen && !fullscreen_startup && !fullscreen)
    {
      fullscreen_startup = true;
      toggle_fullscreen = true;
    }
    if (toggle_fullscreen)
    {
      fullscreen = !fullscreen;
      if (fullscreen)
      {
        glfwGetWindowSize(window, &window_w, &window_h);
        glfwGetWindowPos(window, &window_x, &window_y);
        GLFWmonitor *monitor = glfwGetPrimaryMonitor();
        const GLFWvidmode *mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
        if (mode)
          glfwSetWindowMonitor(window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
        else
          fullscreen = false;
      }
      else
        glfwSetWindowMonitor(window, nullptr, window_x, window_y, window_w, window_h, GLFW_DONT_CARE);
    }

    int display_w = 0, display_h = 0;
    glfwGetFramebufferSize(window, &display_w, &display_h);
    glViewport(0, 0, display_w, display_h);
    glClear(GL_COLOR_BUFFER_BIT);

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    // Transport keys.
    // The keys belong to the interface only while a text field or another
    // widget holds the keyboard. The library's own capture flag is also set
    // whenever keyboard navigation merely has a window focused, which is
    // always the case once a tool window is shown, and would swallow them.
    const bool keys_free = !ffmpeg_recording(enc) && !io.WantTextInput && !ImGui::IsAnyItemActive();
    if (space.press(ImGui::IsKeyDown(GLFW_KEY_SPACE)) && keys_free)
      audio_set_playing(au, !audio_get_playing(au));
    if (backspace.press(ImGui::IsKeyDown(GLFW_KEY_BACKSPACE)) && keys_free)
      audio_set_speed(au, -audio_get_speed(au));

    // Time: the play head, or the frame counter while recording.
    const double output_duration = audio_get_duration(au);
    const double fps = ffmpeg_get_fps(enc);
    double output_time;
    if (ffmpeg_recording(enc))
    {
      output_frame_count = frame_count(fps, output_duration);
      output_time = output_frame_index / fps;
      timeline_set_time(tl, output_time);
      audio_set_time(au, output_time);
    }
    else
    {
      output_time = audio_get_time(au);
      timeline_set_time(tl, output_time);
    }

    // Shutter interval.
    const double dt = colour_get_shutter(clr) / fps;
    const double time_start = output_time;
    const double time_end = time_start + dt;
    const double phase_start = timeline_interpolate(tl, output_time / output_duration).phase;
    const double phase_end = timeline_interpolate(tl, (output_time + dt) / output_duration).phase;

    if (f9.press(ImGui::IsKeyDown(GLFW_KEY_F9)))
      theme_alpha_new = theme_alpha_toggled(theme_alpha_new);
    if (f10.press(ImGui::IsKeyDown(GLFW_KEY_F10)))
      show_gui = !show_gui;
    const bool enter_pressed = enter.press(ImGui::IsKeyDown(GLFW_KEY_KP_ENTER));
    const bool retrn_pressed = retrn.press(ImGui::IsKeyDown(GLFW_KEY_ENTER));
    const bool enter_key_pressed = (enter_pressed || retrn_pressed) && keys_free;

    bool reload_shader = false;
    if (show_gui)
    {
      layout_window(window_audio, display_w, display_h);
      bool new_soundtrack = audio_display_early(au_win, au);
      layout_window(window_input, display_w, display_h);
      input_display_early(in_win, in);
      layout_window(window_colour, display_w, display_h);
      colour_display_early(clr_win, clr);
      const bool can_record = audio_get_duration(au) > 0 && input_get_count(in) != 0 &&
                              colour_get_compiled(clr) && ffmpeg_ready(enc);
      bool emergency_stop = false;
      layout_window(window_output, display_w, display_h);
      bool start_recording = output_display_early(out_win, out, enc, input_get_width(in), can_record,
                                                  colour_get_projection(clr), emergency_stop);
      if (do_record && !do_record_started && tool_windows_drawn)
      {
        if (can_record)
        {
          start_recording = true;
          do_record_started = true;
        }
        else
        {
          std::fprintf(stderr, "record error\n");
          quit(1);
        }
      }
      if (can_record && start_recording)
      {
        start_pass(1);
        recording_start_time = glfwGetTime();
      }
      const bool still = recording_progress(enc, ffmpeg_recording(enc), output_time, output_duration,
                                            recording_start_time, record_pass);
      if (ffmpeg_recording(enc) && !still)
        ffmpeg_stop(enc);
      if (emergency_stop && !ffmpeg_recording(enc))
        audio_set_playing(au, false);
      layout_window(window_session, display_w, display_h);
      session_display_early(ses_window, ses);
      layout_window(window_timeline, display_w, display_h);
      timeline_window_set_output_size(tl_window, ffmpeg_get_width(enc), ffmpeg_get_height(enc));
      timeline_display_early(tl_window, tl, input_get_count(in), enter_key_pressed, session_loaded,
                             input_get_layers(in), au);
      new_soundtrack |= audio_display_late(au_win, au);
      if (new_soundtrack)
        timeline_set_duration(tl, audio_get_duration(au));
      input_display_late(in_win, in);
      reload_shader = colour_display_late(clr_win, clr);
      output_display_late(out_win, enc);
      timeline_display_late(tl_window, tl, ffmpeg_get_fps(enc));
      session_loaded = session_display_late(ses_window, ses, au, in, clr, tl, enc);
      tool_windows_drawn = true;
    }

    if (!ffmpeg_recording(enc))
      colour_compile_shader(clr, reload_shader);

    ImGui::Render();

    input_set_phase(in, std::min(phase_start, phase_end), (phase_end - phase_start) * audio_get_speed(au));

    // Output image.
    if (input_get_count(in) != 0 && colour_get_compiled(clr))
    {
      const int w = ffmpeg_get_width(enc);
      const int h = ffmpeg_get_height(enc);
      // The Output window sizes the buffers; while it is hidden (--no-gui)
      // a size set by a session must still reach them.
      if (!output_buffers_fit(out, w, h))
        output_resize(out, enc, w, h);
      output_bind_framebuffer(out);
      glViewport(0, 0, w, h);
      const double diag = std::hypot(double(w), double(h));
      if (changed)
      {
        glClear(GL_COLOR_BUFFER_BIT);
        colour_draw(clr, phase_start, phase_end, time_start, time_end, input_get_flip(in),
                    input_get_invert(in) ? input_get_invert_radius(in) : 0.0, w / diag, h / diag,
                    input_get_count(in), input_get_layers(in), w, h);
        changed = false;
      }
      // The output framebuffer stays bound for reading; the readback uses it.
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
      glViewport(0, 0, display_w, display_h);
      glClear(GL_COLOR_BUFFER_BIT);
      const rect view = letterbox(w, h, display_w, display_h);
      glViewport(view.x, view.y, view.w, view.h);
      colour_blit(clr);

      if (ffmpeg_recording(enc) && output_frame_count != 0)
      {
        const int pipeline = output_get_pipeline();
        bool failed = false;
        if (output_record(out, enc, output_frame_index, output_frame_count <= output_frame_index) != 0)
        {
          std::fprintf(stderr, "FFMPEG ERROR: could not record frame\n");
          ffmpeg_stop(enc);
          if (do_record)
            quit(1);
          failed = true;
        }
        output_frame_index += 1;
        // A failed frame ends the recording: no second pass follows it.
        if (failed)
          record_pass = 0;
        else if (output_frame_index >= output_frame_count + pipeline)
          end_pass();
      }
    }
    // A pass with no frames would never reach its end: end it at once.
    if (ffmpeg_recording(enc) && output_frame_count == 0 && record_pass != 0)
      end_pass();

    glViewport(0, 0, display_w, display_h);
    if (have_debug)
      glDisable(GL_DEBUG_OUTPUT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (have_debug)
      glEnable(GL_DEBUG_OUTPUT);

    if (ffmpeg_recording(enc))
    {
      const double now = glfwGetTime();
      if (now - then >= 1.0 / recording_target_fps)
      {
        glfwSwapBuffers(window);
        then = now;
      }
    }
    else
      glfwSwapBuffers(window);

    const bool ready = input_get_count(in) != 0 && colour_get_compiled(clr) &&
                       audio_get_duration(au) > 0 && ffmpeg_ready(enc);
    theme_hue_new = theme_hue(ffmpeg_recording(enc), audio_get_playing(au), ready);
    if ((theme_hue_new != theme_hue_old || theme_alpha_new != theme_alpha_old) && show_gui)
    {
      theme_hue_old = theme_hue_new;
      theme_alpha_old = theme_alpha_new;
      imgui_theme_from_hue(theme_hue_new, theme_alpha_new);
    }

    if (!have_debug)
      for (GLenum e; (e = glGetError()) != GL_NO_ERROR;)
        std::fprintf(stderr, "OpenGL error %d\n", int(e));
  }

  timeline_window_delete(tl_window);
  session_window_delete(ses_window);
  audio_window_delete(au_win);
  output_window_delete(out_win);
  colour_window_delete(clr_win);
  input_window_delete(in_win);
  audio_delete(au);
  timeline_delete(tl);
  ffmpeg_delete(enc);
  output_delete(out);
  colour_delete(clr);
  input_delete(in);
  session_delete(ses);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
