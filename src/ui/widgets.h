// Small widget patterns shared by the tool windows, one helper each.
#pragma once

#include <imgui.h>

#include <set>
#include <string>

struct report_recent;

// Colour of buttons and combos whose setting is still missing before a
// recording is possible.
inline const ImVec4 button_red(0.5f, 0.1f, 0.1f, 1.0f);

// Colours of lines that tell of a failure (a keyframe that cannot be read)
// and of a warning (a timeline deeper than its keyframes).
inline const ImVec4 text_error(1.0f, 0.35f, 0.3f, 1.0f);
inline const ImVec4 text_warning(1.0f, 0.8f, 0.3f, 1.0f);

// The latest errors and warnings a window's record of messages keeps, one
// line each in text_error or text_warning, oldest first, and a button that
// clears them. Texts in skip are left out: what the window shows from its
// own record already (a keyframe that cannot be read). Draws nothing while
// there is nothing to show.
void recent_messages(report_recent *recent, const std::set<std::string> &skip = {});
// A window's record of messages: the latest few errors and warnings of the
// modules in the set of report_bit(module); none when it cannot be made.
// report_recent_delete lets it go.
report_recent *recent_messages_new(unsigned modules);

// A line of text in a colour, wrapped at the window's edge so that a long
// message stays readable in a narrow window.
void wrapped_text(const ImVec4 &colour, const std::string &text);

// Every tool window: placed and sized by the layout each frame, so neither
// moved nor resized by hand; content wider than the window scrolls.
constexpr ImGuiWindowFlags tool_window_flags =
  ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize;

// The play head, in the curve and in the waypoint list.
inline const ImVec4 play_head_colour(1.0f, 0.24f, 0.24f, 0.9f);

// A tooltip for the widget just drawn, shown while it is hovered.
void tooltip(const char *text);
// Whether a tooltip may be shown from the window being drawn: not from
// behind an open modal dialog.
bool tooltip_allowed();

// A button drawn in button_red while the setting behind it is missing.
bool button(const char *label, bool red);

// Draws the next widgets (frames and buttons) in button_red while red is
// set; the scope's end restores the style.
class red_while
{
public:
  explicit red_while(bool red);
  ~red_while();
  red_while(const red_while &) = delete;
  red_while &operator=(const red_while &) = delete;

private:
  bool red_;
};
