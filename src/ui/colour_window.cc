#include "colour_window.h"

#include <algorithm>

#include <imgui.h>

#include <cassert>
#include <cstdio>
#include <new>
#include <vector>

#include "colour.h"
#include "colour_params.h"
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
  // The allocation does not throw, so the caller sees a null here and must check for it: both
  // display functions assert a non-null window.
  if (!win)
    return nullptr;
  win->shader_browser.SetTitle("Colouring Shader");
  win->shader_browser.SetTypeFilters({ ".glsl", ".qwp", ".qwr" });
  return win;
}

void colour_window_delete(colour_window *win) { delete win; }

namespace
{

// A number of the annotation as the tooltip shows it.
std::string shown(double v)
{
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string param_tooltip(const colour_param &p, bool driven)
{
  std::string text = driven ? "Driven by its track in the Timeline: the track sets it frame by frame.\n" : "";
  text += "Default:";
  for (double v : p.fallback)
    text += " " + (p.kind == colour_param_bool ? std::string(v != 0 ? "true" : "false") : shown(v));
  if (p.ranged)
    text += "; from " + shown(p.min) + " to " + shown(p.max);
  text += p.line > 0 ? "\nDeclared on line " + std::to_string(p.line) + " of the colouring."
                     : "\nThe palette's colour offset: shifts its colours along the iterations.";
  text += "\nRight-click for its default.";
  return text;
}

// One control for one parameter over its value (one a component): a
// checkbox, a colour picker, or sliders over the range (a drag without
// one). True when the value changed.
bool param_control(const colour_param &p, std::vector<double> &value)
{
  const char *label = p.name.c_str();
  const int n = int(value.size());
  if (p.kind == colour_param_bool)
  {
    bool on = value[0] != 0;
    if (!ImGui::Checkbox(label, &on))
      return false;
    value[0] = on;
    return true;
  }
  if (p.is_colour)
  {
    float rgb[3] = { float(value[0]), float(value[1]), float(value[2]) };
    if (!ImGui::ColorEdit3(label, rgb, ImGuiColorEditFlags_Float))
      return false;
    for (int k = 0; k < 3; ++k)
      value[size_t(k)] = rgb[k];
    return true;
  }
  if (p.kind == colour_param_int)
  {
    int whole[1] = { int(value[0]) };
    const int lo = int(p.min), hi = int(p.max);
    const bool changed = p.ranged ? ImGui::SliderInt(label, whole, lo, hi) : ImGui::DragInt(label, whole);
    value[0] = whole[0];
    return changed;
  }
  double lo = p.min, hi = p.max;
  const bool changed = p.ranged ? ImGui::SliderScalarN(label, ImGuiDataType_Double, value.data(), n, &lo, &hi, "%.4g")
                                : ImGui::DragScalarN(label, ImGuiDataType_Double, value.data(), n, 0.01f, nullptr,
                                                     nullptr, "%.4g");
  return changed;
}

// The colouring's parameters over the values by name: a value changed is
// kept under its name, made to fit; a right-click forgets it (its default
// again). A parameter a track drives shows its value without taking edits.
void param_controls(const colour *clr, std::map<std::string, std::vector<double>> &values,
                    const std::vector<track> &tracks)
{
  const std::vector<colour_param> params = colour_get_params(clr);
  const std::vector<std::string> problems = colour_get_param_problems(clr);
  if (params.empty() && problems.empty())
    return;
  // What a driven one shows: its value in the frame drawn.
  const std::vector<double> drawn = colour_get_param_channels_drawn(clr);
  size_t channel = 0;
  ImGui::Separator();
  ImGui::TextUnformatted("Parameters");
  for (const std::string &problem : problems)
    wrapped_text(text_warning, problem);
  // A parameter may be named as a control above ("Angle").
  ImGui::PushID("params");
  // Narrower than the rotation's, so that a long name and "(driven)" fit.
  ImGui::PushItemWidth(240);
  for (const colour_param &p : params)
  {
    const bool driven = track_find(tracks, track_param_prefix + p.name) != nullptr;
    std::vector<double> value = colour_param_value(p, values, nullptr);
    if (driven)
      for (size_t k = 0; k < value.size() && channel + k < drawn.size(); ++k)
        value[k] = drawn[channel + k];
    channel += value.size();
    ImGui::BeginDisabled(driven);
    if (param_control(p, value))
    {
      for (size_t k = 0; k < value.size(); ++k)
        value[k] = colour_param_fit(p, int(k), value[k]);
      values[p.name] = value;
    }
    ImGui::EndDisabled();
    if (!driven && ImGui::IsItemClicked(ImGuiMouseButton_Right))
      values.erase(p.name);
    if (driven)
    {
      ImGui::SameLine();
      ImGui::TextColored(text_warning, "(driven)");
    }
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && tooltip_allowed())
      ImGui::SetTooltip("%s", param_tooltip(p, driven).c_str());
  }
  ImGui::PopItemWidth();
  ImGui::PopID();
}

} // namespace

void colour_display_early(colour_window *win, const colour *clr, session_settings::colour_part &edit,
                          const std::vector<track> &tracks, const std::string &channel_warning,
                          const std::filesystem::path &session_file)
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

  param_controls(clr, edit.params, tracks);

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
