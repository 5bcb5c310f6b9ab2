#include "widgets.h"

void tooltip(const char *text)
{
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", text);
}

bool button(const char *label, bool red)
{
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
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}
