// The Input window.

#include "input_window.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <imgui.h>

#include "filebrowser.h"
#include "input.h"
#include "report.h"
#include "widgets.h"

// Keyframes that cannot be read are listed one a line up to this many.
constexpr std::size_t max_errors_shown = 4;

// Owned by the caller from input_window_new to input_window_delete. It holds only what the window
// needs between frames; the input settings themselves are read from the input record on every
// pass.
struct input_window
{
  // The keyframe directory dialog
  ImGui::FileBrowser keyframe_directory{ ImGuiFileBrowserFlags_SelectDirectory | ImGuiFileBrowserFlags_CloseOnEsc };
  // The input's latest messages; those the input record lists itself (read
  // errors, gaps in the numbering) are shown from there, until the next scan.
  report_recent *messages = nullptr;
  // Messages the window already draws from the input record, given to recent_messages along with
  // the message list.
  std::set<std::string> listed;
};

// Returns null when either the record or its message list cannot be made, so a window that is
// returned has both.
input_window *input_window_new()
{
  input_window *w = new (std::nothrow) input_window;
  if (!w)
    return nullptr;
  w->messages = recent_messages_new(report_bit(REPORT_INPUT));
  if (!w->messages)
  {
    input_window_delete(w);
    return nullptr;
  }
  w->keyframe_directory.SetTitle("EXR Directory");
  w->keyframe_directory.SetTypeFilters({ ".exr" });
  return w;
}

void input_window_delete(input_window *w)
{
  if (!w)
    return;
  report_recent_delete(w->messages);
  delete w;
}

void input_display_early(input_window *w, const input *in, session_settings::input_part &edit,
                         const std::filesystem::path &session_file)
{
  if (!w || !in)
    return;
  if (ImGui::Begin("Input", nullptr, tool_window_flags))
  {
    const bool have_files = input_get_count(in) != 0;

    if (button("Input", !have_files))
      file_browser_open_near(w->keyframe_directory, edit.folder, session_file);
    tooltip("Select directory containing exponential strip keyframes (*.exr).");
    ImGui::SameLine();
    ImGui::TextUnformatted(edit.folder.string().c_str());

    ImGui::Text("Found %d strips at %dx%d", input_get_count(in), input_get_width(in), input_get_height(in));
    // Shown until the directory is scanned again.
    const std::string scan_warning = input_get_scan_warning(in);
    if (!scan_warning.empty())
      ImGui::TextColored(text_warning, "Warning: %s", scan_warning.c_str());
    const std::vector<std::string> errors = input_get_read_errors(in);
    const std::size_t shown = std::min<std::size_t>(errors.size(), max_errors_shown);
    for (std::size_t i = 0; i < shown; ++i)
      ImGui::TextColored(text_error, "Error: %s", errors[i].c_str());
    if (errors.size() > shown)
      ImGui::TextColored(text_error, "Error: %d more keyframes cannot be read", int(errors.size() - shown));
    w->listed.insert(errors.begin(), errors.end());
    if (!scan_warning.empty())
      w->listed.insert(scan_warning);
    recent_messages(w->messages, w->listed);

    // The ticks, Override and Reverse edit the copy; the apply step reads
    // the strips once for all of a pass's changes.
    if (const std::optional<std::set<std::string>> file_channels = input_get_file_channels(in))
    {
      ImGui::TextUnformatted("Channels:");
      for (const char *name : input_known_channels)
      {
        if (!file_channels->count(name))
          continue;
        ImGui::SameLine();
        bool ticked = edit.channels.count(name) != 0;
        if (ImGui::Checkbox(name, &ticked))
        {
          if (ticked)
            edit.channels.insert(name);
          else
            edit.channels.erase(name);
        }
        tooltip(("Use " + std::string(name) + " channel for colouring").c_str());
      }
    }

    // A driver that reports no total gets no "/ 0".
    if (input_get_vram_total(in) > 0)
      ImGui::Text("GPU VRAM (video memory) usage: %d / %d MB", int(input_get_vram_used(in)),
                  int(input_get_vram_total(in)));
    else
      ImGui::Text("GPU VRAM (video memory) usage: %d MB", int(input_get_vram_used(in)));
    if (input_get_vram_total(in) > 0)
    {
      ImGui::SameLine();
      // Takes effect at the next reload, as the budget is checked only then.
      ImGui::Checkbox("Override", &edit.vram_override);
      tooltip("Force loading channels even if detected video memory limit would be exceeded.");
    }

    ImGui::Checkbox("Reverse", &edit.reverse);
    tooltip("Reverse order of keyframes (for zoom out sequence).");
    ImGui::SameLine();
    ImGui::Checkbox("Flip", &edit.flip);
    tooltip("Flip keyframes vertically.");
    ImGui::SameLine();
    ImGui::Checkbox("Invert", &edit.invert);
    tooltip("Invert zoom animation (1/r) (for special effects).");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(100);
    ImGui::InputInt("Layers", &edit.layers, 1, 100);
    tooltip("Number of keyframes to load into video memory\n(higher needs more but can reduce pole artifacts).");
  }
  ImGui::End();
}

void input_display_late(input_window *w, session_settings::input_part &edit)
{
  if (!w)
    return;
  w->keyframe_directory.Display();
  if (w->keyframe_directory.HasSelected())
  {
    edit.folder = w->keyframe_directory.GetSelected();
    w->keyframe_directory.ClearSelected();
  }
}
