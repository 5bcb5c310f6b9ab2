/*
 * Draws small pieces the tool windows share, in ImGui's immediate mode. Colours pushed on ImGui's
 * style stack come off before a helper returns, except with red_while, whose lifetime holds them.
 * Tooltips first pass a check for an open modal.
 */
#include "widgets.h"

#include <vector>

#include <imgui_internal.h>

#include "report.h"

report_recent *recent_messages_new(unsigned modules)
{
  report_recent *recent = report_recent_new(4);
  if (recent && !report_recent_set_modules(recent, modules))
  {
    report_recent_delete(recent);
    return nullptr;
  }
  return recent;
}

void recent_messages(report_recent *recent, const std::set<std::string> &skip)
{
  bool shown = false;
  for (const report_message &m : report_recent_messages(recent))
  {
    // Matches the whole m.text, though m.line is what gets drawn.
    if (skip.count(m.text))
      continue;
    wrapped_text(m.level == REPORT_ERROR ? text_error : text_warning, m.line);
    shown = true;
  }
  if (!shown)
    return;
  if (ImGui::SmallButton("Clear messages"))
    report_recent_clear(recent);
  tooltip("Forget the messages shown above.");
}

bool tooltip_allowed()
{
  // A tooltip is a window of its own; the interface library cannot place
  // one that first appears behind an open modal dialog (the recording's
  // progress, a file dialog) and stops the program.
  const ImGuiWindow *modal = ImGui::GetTopMostPopupModal();
  const ImGuiWindow *here = ImGui::GetCurrentWindowRead();
  // Comparing root windows lets child windows inside the modal show tooltips too.
  return !modal || (here && here->RootWindow == modal);
}

void tooltip(const char *text)
{
  if (ImGui::IsItemHovered() && tooltip_allowed())
    ImGui::SetTooltip("%s", text);
}

bool button(const char *label, bool red)
{
  // Destroyed only after the return value is computed, so the button is drawn while the colours
  // are pushed.
  red_while colour(red);
  return ImGui::Button(label);
}

red_while::red_while(bool red) : red_(red)
{
  if (red_)
  {
    ImGui::PushStyleColor(ImGuiCol_FrameBg, button_red);
    ImGui::PushStyleColor(ImGuiCol_Button, button_red);
  }
}

red_while::~red_while()
{
  if (red_)
    ImGui::PopStyleColor(2);
}

void wrapped_text(const ImVec4 &colour, const std::string &text)
{
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::PushTextWrapPos(0.0f);
  // Takes no format string, so a % in a message is drawn as it is.
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}
