#include "output_window.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <cassert>
#include <new>
#include <string>

#include "ffmpeg.h"
#include "ffmpeg_window.h"
#include "filebrowser.h"
#include "output.h"
#include "report.h"
#include "resource.h"
#include "utility.h"
#include "widgets.h"

namespace
{

struct size_preset
{
  const char *label;
  int width, height;
};
// Entry 0 must differ from all the presets: choosing Custom applies its size, and if that matched
// a preset the next pass would select the preset and hide the edit fields.
const size_preset size_preset_table[] = {
  { "Custom", 1600, 900 },     { "640x360", 640, 360 },     { "1024x576", 1024, 576 },
  { "1280x720", 1280, 720 },   { "1920x1080", 1920, 1080 }, { "2560x1440", 2560, 1440 },
  { "3840x2160", 3840, 2160 }, { "1024x512", 1024, 512 },   { "2048x1024", 2048, 1024 },
  { "4096x2048", 4096, 2048 }, { "8192x4096", 8192, 4096 },
};
constexpr int size_count = int(sizeof(size_preset_table) / sizeof(size_preset_table[0]));

struct value_preset
{
  const char *label;
  double value;
};
// The 10 of the custom entry matches no other rate, for the same reason as in the size table.
const value_preset fps_preset_table[] = {
  { "Custom", 10 }, { "24", 24 }, { "25", 25 },   { "29.97", 29.97 }, { "30", 30 },
  { "50", 50 },     { "60", 60 }, { "100", 100 }, { "120", 120 },     { "144", 144 },
};
constexpr int fps_count = int(sizeof(fps_preset_table) / sizeof(fps_preset_table[0]));
// Copy is carried as the value -1, so it is looked up and set like any other bitrate.
const value_preset audio_bitrate_preset_table[] = {
  { "Custom", 320 }, { "64", 64 },   { "96", 96 },   { "128", 128 },  { "192", 192 },
  { "256", 256 },    { "384", 384 }, { "512", 512 }, { "Copy", -1 },
};
constexpr int audio_bitrate_count = int(sizeof(audio_bitrate_preset_table) / sizeof(audio_bitrate_preset_table[0]));

// Text of what keeps a recording from being made: bright enough to read on
// the dark theme, unlike the button colour.
const ImVec4 problem_red(1.0f, 0.45f, 0.4f, 1.0f);

// Collects the values into a plain array for output_preset_index. The result is used directly as
// an index into the same table, with 0 standing for the custom entry.
template <typename Preset, int count> int value_index(const Preset (&presets)[count], double value)
{
  double values[count];
  for (int k = 0; k < count; ++k)
    values[k] = presets[k].value;
  return output_preset_index(values, count, value);
}

// Changes the selection alone; applying the chosen value is left to the caller. True when the user
// picked an entry in this pass.
template <typename Preset, int count> bool preset_combo(const char *label, int &selected, const Preset (&presets)[count])
{
  const char *labels[count];
  for (int k = 0; k < count; ++k)
    labels[k] = presets[k].label;
  return ImGui::Combo(label, &selected, labels, count);
}

// Arrays cannot be assigned whole. The window needs its own copies because entry 0 is edited while
// the tables above are constant.
template <typename Preset, int count> void copy_table(Preset (&to)[count], const Preset (&from)[count])
{
  for (int k = 0; k < count; ++k)
    to[k] = from[k];
}

} // namespace

struct output_window
{
  // File dialogs
  ImGui::FileBrowser program_dialog{ ImGuiFileBrowserFlags_CloseOnEsc };
  // The user may type the name of a file that does not exist yet and make a folder for it.
  ImGui::FileBrowser output_dialog{ ImGuiFileBrowserFlags_EnterNewFilename | ImGuiFileBrowserFlags_CreateNewDir };

  // Preset tables; entry 0 of each is the custom entry, which the user
  // edits and which takes any value that matches no preset
  size_preset size_presets[size_count];
  value_preset fps_presets[fps_count];
  value_preset audio_bitrate_presets[audio_bitrate_count];

  // Selected entries, found again from the record on every pass
  int size_preset_selected = 1;
  // Index 2 is 25 fps, and 6 below is 384 kbps. Both are looked up from the encoder before they
  // are used, unlike the size's index, which is read first as the previous choice.
  int fps_preset_selected = 2;
  int audio_bitrate_preset_selected = 6;

  // Why the size chosen last was refused, and that size; empty when it was taken
  std::string size_problem;
  int refused_width = 0, refused_height = 0;

  // Edit buffers of the advanced-mode arguments
  std::string pass_1;
  // Both buffers are refilled from the encoder before their fields are drawn, so they hold nothing
  // of their own between passes.
  std::string pass_2;

  // Why the last program the user confirmed was not taken; empty when it was
  std::string program_problem;
  // The user's word on the session's program, until the caller takes it
  bool word_given = false;
  bool word_run = false;                // Run it; else Keep
  std::filesystem::path word_program;   // the program Run it was for, until its outcome shows

  // The latest messages of the readback and the encoder (a refused size);
  // a failed recording says why in the record problem instead.
  report_recent *messages = nullptr;
};

output_window *output_window_new()
{
  output_window *win = new (std::nothrow) output_window;
  if (!win)
    return nullptr;
  win->program_dialog.SetTitle("FFmpeg Program Binary");
#ifdef _WIN32
  win->program_dialog.SetTypeFilters({ ".exe" });
#endif
  win->output_dialog.SetTitle("Output Video File");
  win->output_dialog.SetTypeFilters({ ".mp4", ".m4v", ".mkv", ".mov", ".webm", ".ppm", ".png", ".exr" });
  copy_table(win->size_presets, size_preset_table);
  copy_table(win->fps_presets, fps_preset_table);
  copy_table(win->audio_bitrate_presets, audio_bitrate_preset_table);
  // The program's own lines tell the settings it refused, this window's among them.
  win->messages = recent_messages_new(report_bit(REPORT_OUTPUT) | report_bit(REPORT_ENCODER) | report_bit(REPORT_PROGRAM));
  if (!win->messages)
  {
    output_window_delete(win);
    return nullptr;
  }
  return win;
}

// Accepts null. The message list is released first, as the pointer to it lives in the window.
void output_window_delete(output_window *win)
{
  if (!win)
    return;
  report_recent_delete(win->messages);
  delete win;
}

namespace
{

// The Preview choice and the rate over the last second; while playing, the
// level the picture is drawn at.
void playback_row(output_playback &playback)
{
  const char *names[preview_mode_count];
  for (int i = 0; i < preview_mode_count; ++i)
    names[i] = preview_mode_name(i);
  ImGui::SetNextItemWidth(ImGui::CalcTextSize("Quarter").x + ImGui::GetFrameHeight() * 2);
  ImGui::Combo("Preview", &playback.preview_mode, names, preview_mode_count);
  tooltip("What the picture is drawn with while playing: Full takes the session's samples and size, Half and\n"
          "Quarter a half or a quarter of the width and height, Auto lowers the samples and then the size\n"
          "as far as playback needs to keep the video's frame rate. Stopped, and in a recording, the picture\n"
          "is always drawn in full.");
  ImGui::SameLine();
  char level[80] = "";
  if (playback.playing && !(playback.level.samples >= playback.samples && playback.level.divisor == 1))
    std::snprintf(level, sizeof level, ": %s%d sample%s", playback.level.divisor == 1 ? "full size, "
                                                         : playback.level.divisor == 2 ? "half size, "
                                                                                       : "quarter size, ",
                  std::min(playback.level.samples, playback.samples),
                  std::min(playback.level.samples, playback.samples) == 1 ? "" : "s");
  else if (playback.playing)
    std::snprintf(level, sizeof level, ": in full");
  ImGui::Text("%.1f fps%s", playback.rate, level);
  tooltip("Frames shown a second, over the last second.");
  if (!playback.stop_reason.empty())
    wrapped_text(text_error, playback.stop_reason);
}

} // namespace

bool output_display_early(output_window *win, ffmpeg *enc, session_settings::output_part &edit, int keyframe_width,
                          bool can_record, int projection, const std::string &record_problem, output_playback &playback,
                          const std::filesystem::path &session_file)
{
  assert(win && enc);
  bool record = false;
  ImGui::Begin("Output", nullptr, tool_window_flags);

  // A program named by a loaded session runs, even for its version probe,
  // only once the user says so here; recording waits until then.
  const std::string pending = ffmpeg_get_pending_ffmpeg(enc).string();
  if (!pending.empty())
  {
    const bool use = button("Run it", true);
    tooltip("Probe this program and record with it. It runs with your rights.");
    ImGui::SameLine();
    const bool keep = ImGui::Button("Keep");
    tooltip("Keep the encoder program in use and forget the session's.");
    ImGui::SameLine();
    ImGui::Text("The session names the encoder program %s", pending.c_str());
    ImGui::TextUnformatted("It has not been run. Run it only if you trust the session; until then nothing records.");
    if (use || keep)
    {
      win->word_given = true;
      win->word_run = use;
      win->word_program = use ? std::filesystem::path(pending) : std::filesystem::path();
      win->program_problem.clear();
    }
  }
  // A program Run it was for that is not the one in use once the word was
  // taken did not answer.
  else if (!win->word_program.empty() && !win->word_given)
  {
    if (ffmpeg_get_ffmpeg(enc) != win->word_program)
      win->program_problem =
        "'" + win->word_program.string() + "' does not answer as FFmpeg does; the program in use stays.";
    win->word_program.clear();
  }
  if (pending.empty() && !win->program_problem.empty())
    ImGui::TextUnformatted(win->program_problem.c_str());

  if (can_record)
  {
    // In the interface's own colour: blue while ready, as the whole
    // interface turns red only while recording.
    record = ImGui::Button("Record");
    tooltip("Start rendering and encoding output video file.");
    ImGui::SameLine();
  }
  playback_row(playback);
  if (!record_problem.empty())
  {
    ImGui::PushStyleColor(ImGuiCol_Text, problem_red);
    ImGui::TextUnformatted(record_problem.c_str());
    ImGui::PopStyleColor();
  }
  recent_messages(win->messages);

  const std::string output_name = edit.output.string();
  const bool sequence = ffmpeg_is_image_sequence(edit.output);
  if (button("FFmpeg", !starts_with(ffmpeg_get_version(enc), "ffmpeg version ") && !sequence))
    file_browser_open_near(win->program_dialog, ffmpeg_get_ffmpeg(enc), session_file);
  tooltip("Select FFmpeg program binary.");
  ImGui::SameLine();
  ImGui::TextUnformatted(ffmpeg_get_ffmpeg(enc).string().c_str());
  ImGui::TextUnformatted(ffmpeg_get_version(enc).c_str());

  const bool advanced = edit.advanced;
  ImGui::Checkbox("Advanced", &edit.advanced);
  tooltip("Advanced FFmpeg settings.");
  if (advanced)
  {
    ImGui::Checkbox("Two Pass", &edit.twopass);
    tooltip("Use two-pass FFmpeg encoding.");
  }
  else
  {
    if (button("Output", output_name.empty()))
      file_browser_open_near(win->output_dialog, edit.output, session_file);
    tooltip("Select output video file.");
    ImGui::SameLine();
    {
      red_while red(!edit.overwrite && ffmpeg_get_output_exists(enc));
      ImGui::Checkbox("Overwrite", &edit.overwrite);
    }
    tooltip("Force overwrite of any existing file without warning.");
    ImGui::SameLine();
    ImGui::TextUnformatted(output_name.c_str());
  }

  // Resolution.
  {
    int widths[size_count], heights[size_count];
    for (int k = 0; k < size_count; ++k)
    {
      widths[k] = win->size_presets[k].width;
      heights[k] = win->size_presets[k].height;
    }
    win->size_preset_selected = output_size_preset_index(widths, heights, size_count, edit.width, edit.height);
    if (win->size_preset_selected == 0)
    {
      win->size_presets[0].width = edit.width;
      win->size_presets[0].height = edit.height;
    }
    ImGui::PushItemWidth(100);
    bool chosen_here = preset_combo("Resolution", win->size_preset_selected, win->size_presets);
    tooltip("Set output video frame size preset.");
    if (win->size_preset_selected == 0)
    {
      ImGui::SameLine();
      int dim[2] = { win->size_presets[0].width, win->size_presets[0].height };
      if (ImGui::InputInt2("##dim", dim))
      {
        win->size_presets[0].width = dim[0];
        win->size_presets[0].height = dim[1];
        chosen_here = true;
      }
      tooltip("Set custom output video frame size.");
    }
    ImGui::PopItemWidth();
    const size_preset &chosen = win->size_presets[win->size_preset_selected];
    if (chosen_here && (chosen.width != edit.width || chosen.height != edit.height))
    {
      // A size the movie's codec cannot take is refused here, before it
      // reaches the record, and said until another is taken; one the GL
      // cannot draw is refused by the apply step, whose lines this window
      // shows.
      win->size_problem = !advanced ? ffmpeg_size_problem(edit.codec, edit.video_crf, chosen.width, chosen.height,
                                                          edit.output)
                                    : std::string();
      if (!win->size_problem.empty())
      {
        win->refused_width = chosen.width;
        win->refused_height = chosen.height;
      }
      else
      {
        edit.width = chosen.width;
        edit.height = chosen.height;
      }
    }
    // A codec or output chosen since may take the size refused.
    if (!win->size_problem.empty() &&
        ffmpeg_size_problem(edit.codec, edit.video_crf, win->refused_width, win->refused_height, edit.output).empty())
      win->size_problem.clear();
    if (!win->size_problem.empty())
    {
      ImGui::PushStyleColor(ImGuiCol_Text, problem_red);
      ImGui::TextUnformatted(win->size_problem.c_str());
      ImGui::PopStyleColor();
    }
  }

  // Antialiasing estimates.
  {
    const output_antialiasing aa =
      output_estimate_antialiasing(edit.width, edit.height, keyframe_width, projection);
    ImGui::Text("Antialiasing: %.3g texels per pixel", aa.texels_per_pixel);
    ImGui::Text("Keyframe resolution for AA=1: %dx%d", aa.keyframe_width, aa.keyframe_height);
    ImGui::Text("Output resolution for AA=1: %dx%d", aa.output_width, aa.output_height);
  }

  // Frame rate.
  {
    ImGui::PushItemWidth(100);
    const double fps = edit.fps;
    win->fps_preset_selected = value_index(win->fps_presets, fps);
    if (win->fps_preset_selected == 0)
      win->fps_presets[0].value = fps;
    preset_combo("FPS", win->fps_preset_selected, win->fps_presets);
    tooltip("Set output video frame rate preset.");
    if (win->fps_preset_selected == 0)
    {
      ImGui::SameLine();
      ImGui::InputDouble("fps", &win->fps_presets[0].value, 0, 0, "%.8f");
      tooltip("Set custom output video frame rate.");
    }
    ImGui::PopItemWidth();
    if (win->fps_presets[win->fps_preset_selected].value != fps)
      edit.fps = win->fps_presets[win->fps_preset_selected].value;
  }

  if (advanced)
  {
    win->pass_1 = edit.pass1;
    if (ImGui::InputText("Pass 1", &win->pass_1))
      edit.pass1 = win->pass_1;
    tooltip("FFmpeg first pass encoder command line arguments.");
    if (edit.twopass)
    {
      win->pass_2 = edit.pass2;
      if (ImGui::InputText("Pass 2", &win->pass_2))
        edit.pass2 = win->pass_2;
      tooltip("FFmpeg second pass encoder command line arguments.");
    }
  }
  else
  {
    ImGui::PushItemWidth(100);
    // The codec; the apply step gives a depth it takes (ProRes 10 bits).
    int chosen = int(edit.codec);
    const char *codec_labels[ffmpeg_codec_count];
    for (int k = 0; k < ffmpeg_codec_count; ++k)
      codec_labels[k] = ffmpeg_codec_name(ffmpeg_codec(k));
    if (ImGui::Combo("Codec", &chosen, codec_labels, ffmpeg_codec_count))
      edit.codec = ffmpeg_codec(chosen);
    tooltip("Set the video codec:\nh264 plays everywhere\nh265, av1, vp9 smaller files, 10 bits\nprores for "
            "video editors\nffv1 lossless RGB for archives\n(image sequences take none)");
    ImGui::SameLine();
    static const int depths[] = { 8, 10, 16 };
    static const char *const depth_labels[] = { "8", "10", "16" };
    int depth_index = 0;
    for (int k = 0; k < 3; ++k)
      if (depths[k] == edit.bit_depth)
        depth_index = k;
    if (ImGui::Combo("Bits", &depth_index, depth_labels, 3))
      edit.bit_depth = depths[depth_index];
    tooltip("Set the bits a channel of the frames given to the encoder or written:\n8 everywhere\n10 for h265, av1, "
            "vp9, prores\n16 for ffv1 and image sequences");
    if (ffmpeg_codec_has_quality(edit.codec))
    {
      int crf = edit.video_crf;
      // Kept within the quality's range, which the apply step refuses outside.
      if (ImGui::InputInt("Video CRF", &crf, 1, 10))
        edit.video_crf = crf < 0 ? 0 : crf > 51 ? 51 : crf;
      tooltip("Set video quality/size:\n0 lossless/incompatible\n1 best/largest\n20 good/large\n51 worst/smallest");
      ImGui::SameLine();
    }
    const double kbps = edit.audio_kbps;
    win->audio_bitrate_preset_selected = value_index(win->audio_bitrate_presets, kbps);
    if (win->audio_bitrate_preset_selected == 0)
      win->audio_bitrate_presets[0].value = kbps;
    if (preset_combo("Audio Bitrate", win->audio_bitrate_preset_selected, win->audio_bitrate_presets))
      edit.audio_kbps = win->audio_bitrate_presets[win->audio_bitrate_preset_selected].value;
    tooltip("Set output video audio bitrate preset.");
    if (win->audio_bitrate_preset_selected == 0)
    {
      ImGui::SameLine();
      if (ImGui::InputDouble("kbps", &win->audio_bitrate_presets[0].value, 0, 0, "%.3f"))
        edit.audio_kbps = win->audio_bitrate_presets[0].value;
      tooltip("Set custom output video audio bitrate.");
    }
    ImGui::PopItemWidth();
  }

  ImGui::TextUnformatted("Encoder log:");
  ffmpeg_display(enc, true);

  ImGui::End();
  return record;
}

void output_display_late(output_window *win, session_settings::output_part &edit)
{
  assert(win);
  win->program_dialog.Display();
  if (win->program_dialog.HasSelected())
  {
    win->program_problem.clear();
    edit.ffmpeg = win->program_dialog.GetSelected();
    win->program_dialog.ClearSelected();
  }
  win->output_dialog.Display();
  if (win->output_dialog.HasSelected())
  {
    edit.output = win->output_dialog.GetSelected();
    win->output_dialog.ClearSelected();
  }
}

bool output_window_take_program_word(output_window *win, bool &run)
{
  if (!win || !win->word_given)
    return false;
  run = win->word_run;
  win->word_given = false;
  return true;
}
