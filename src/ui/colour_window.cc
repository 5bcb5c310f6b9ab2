#include "colour_window.h"

#include <algorithm>

#include <imgui.h>

#include <cassert>
#include <new>

#include "colour.h"
#include "filebrowser.h"
#include "program_files.h"
#include "resource.h"
#include "widgets.h"

struct colour_window
{
  // File dialog
  ImGui::FileBrowser shader_browser{ ImGuiFileBrowserFlags_CloseOnEsc };
};

colour_window *colour_window_new()
{
  colour_window *win = new (std::nothrow) colour_window;
  if (!win)
    return nullptr;
  win->shader_browser.SetTitle("Colouring Shader");
  win->shader_browser.SetTypeFilters({ ".glsl", ".qwp", ".qwr" });
  return win;
}

void colour_window_delete(colour_window *win) { delete win; }

void colour_display_early(colour_window *win, const colour *clr, session_settings::colour_part &edit,
                          const std::string &channel_warning, const std::filesystem::path &session_file)
{
  assert(win && clr);
  ImGui::Begin("Colour", nullptr, tool_window_flags);

  const bool compiled = colour_get_compiled(clr);
  if (button("Colour", !compiled))
    file_browser_open_near(win->shader_browser, edit.file, session_file, program_data_folder("presets"));
  tooltip("Select GLSL shader fragment for colouring raw data.");
  ImGui::SameLine();
  ImGui::Checkbox("Watch", &edit.watch);
  tooltip("Watch file for changes and automatically reload.");
  ImGui::SameLine();
  const std::string filename = colour_get_colour(clr).string();
  ImGui::TextUnformatted(filename.c_str());

  if (filename.empty())
    ImGui::TextUnformatted("No shader selected");
  else if (colour_get_build_failed(clr))
  {
    // The status is the last build's: a program from before may still be
    // drawn, but the file as it is now does not compile.
    ImGui::TextColored(text_error, "Shader does NOT compile%s",
                       compiled ? " (the last one that did is still drawn)" : "");
    const std::string errors = colour_get_errors(clr);
    const std::string text = errors.empty() ? colour_get_shader_log(clr) : errors;
    wrapped_text(text_error, text);
  }
  else
  {
    ImGui::TextUnformatted(compiled ? "Shader is compiled" : "Shader is NOT compiled");
    const std::string log = colour_get_shader_log(clr);
    if (!log.empty())
      ImGui::TextUnformatted(log.data(), log.data() + log.size());
  }
  if (!channel_warning.empty())
    wrapped_text(text_warning, "Warning: " + channel_warning);

  // Typed values are clamped here, after the edit, to what the keys take;
  // the apply step changes only what differs.
  ImGui::PushItemWidth(100);
  int samples = edit.samples;
  if (ImGui::InputInt("Samples per pixel", &samples, 1, 100))
    edit.samples = std::clamp(samples, 1, colour_samples_limit);
  tooltip("Higher values increase quality but are harder on the GPU.");

  float shutter_percent = float(edit.shutter * 100);
  if (ImGui::InputFloat("Shutter speed (percent)", &shutter_percent, 0, 0, "%.1f%%"))
    edit.shutter = double(shutter_percent) / 100;
  tooltip("Percentage of frame time that the camera shutter is open for, for motion blur.");

  const char *projections[] = { "2D", "360" };
  ImGui::Combo("Projection", &edit.projection, projections, 2);
  tooltip("Choose projection for mapping keyframes to images.");
  ImGui::PopItemWidth();

  ImGui::PushItemWidth(300);
  float angle = float(edit.angle);
  if (ImGui::SliderFloat("Angle", &angle, -360, 360, "%.3f"))
    edit.angle = angle;
  tooltip("Rotation angle.");
  if (edit.projection == projection_equirectangular360)
  {
    float axis[3] = { float(edit.axis[0]), float(edit.axis[1]), float(edit.axis[2]) };
    if (ImGui::SliderFloat3("Axis", axis, -1, 1, "%.6f"))
      for (int k = 0; k < 3; ++k)
        edit.axis[k] = axis[k];
    tooltip("Rotation axis.");
  }
  ImGui::PopItemWidth();

  ImGui::End();
}

bool colour_display_late(colour_window *win, session_settings::colour_part &edit)
{
  assert(win);
  win->shader_browser.Display();
  if (!win->shader_browser.HasSelected())
    return false;
  edit.file = win->shader_browser.GetSelected();
  win->shader_browser.ClearSelected();
  return true;
}
