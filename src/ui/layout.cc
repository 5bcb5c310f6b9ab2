// Implemented: the boxes from the display's size and the windows' content,
// splitters as small undecorated windows, a TOML settings file written whole
// through a temporary file.
// Issues: a window's content is measured a frame late, so a window whose
// content grows is sized for it from the next frame on.
#include "layout.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <system_error>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>
#include <toml++/toml.h>

#include "file_replace.h"
#include "report.h"

namespace fs = std::filesystem;

// The returned text serves twice: as the key for ImGui's window lookup and as the name stored in
// the settings file's folded list. Changing one therefore loses the folds saved under the old
// name.
const char *layout_window_name(layout_window window)
{
  switch (window)
  {
  case layout_session: return "Session";
  case layout_audio: return "Audio";
  case layout_input: return "Input";
  case layout_colour: return "Colour";
  case layout_output: return "Output";
  case layout_timeline: return "Timeline";
  case layout_window_count: break;
  }
  return "";
}

// Sizes are compared exactly, and as stored: a column_width of 0 (the default) differs from a
// stored 640 even on a display where the default comes to 640.
bool operator==(const layout_settings &a, const layout_settings &b)
{
  if (a.window_width != b.window_width || a.window_height != b.window_height || a.column_width != b.column_width ||
      a.timeline_height != b.timeline_height)
    return false;
  for (int i = 0; i < layout_window_count; ++i)
    if (a.folded[i] != b.folded[i])
      return false;
  return true;
}

// [SECTION] The arithmetic

float layout_default_column_width(float display_w)
{
  // Wide enough for the Audio window's transport on one line where the
  // window allows; the viewer keeps the rest.
  return std::round(std::min(std::max(display_w * 0.36f, 360.0f), 640.0f));
}

// About a third of the height, with a floor of 200: a display 1080 high gives 367, one 500 high
// gives 200 instead of 170. layout_compute still applies its limits to the result.
float layout_default_timeline_height(float display_h)
{
  return std::round(std::max(display_h * 0.34f, 200.0f));
}

namespace
{

// When the range is empty (hi below lo) lo wins, because the max is taken last: clamp_between(200,
// 120, 114) is 120. layout_compute counts on this and follows up with a second call that has the
// hard limit.
float clamp_between(float value, float lo, float hi)
{
  return std::max(lo, std::min(value, hi));
}

// Heights for the column's windows in room units: folded ones their title,
// the others what they want while it fits; otherwise the tallest are cut to
// one common height. What is left goes to the lowest unfolded window.
void column_heights(const bool folded[], const float wanted_in[], float title_h, float room, float heights[])
{
  // Example: room 600, title 20, one window folded, the others wanting 100, 150, 300 and 400.
  // After the folded title 580 is left. The shares are 145 (100 fits), then 480 / 3 = 160 (150
  // fits), then 330 / 2 = 165, which 300 exceeds. So the cap is 165 and the heights are 100, 150,
  // 165 and 165.
  float left = room;
  int open = 0;
  float wanted[layout_column_count];
  for (int i = 0; i < layout_column_count; ++i)
  {
    if (folded[i])
    {
      heights[i] = title_h;
      left -= title_h;
    }
    else
      ++open;
    // Not measured yet: an equal share.
    wanted[i] = wanted_in[i] > 0 ? std::max(wanted_in[i], title_h) : room;
  }
  // Folded titles alone can be taller than the room; the open windows then share 0, not a negative
  // height.
  left = std::max(left, 0.0f);
  // With everything folded there is no window to take the rest, and last_open below would stay -1
  // and index outside the array.
  if (open == 0)
    return;
  // The common height c that the tallest windows are cut to: the open
  // windows sorted by what they want, each one shorter than c keeps its
  // height.
  std::vector<float> sorted;
  for (int i = 0; i < layout_column_count; ++i)
    if (!folded[i])
      sorted.push_back(wanted[i]);
  std::sort(sorted.begin(), sorted.end());
  const int n = int(sorted.size());
  // Stays infinite when all the open windows fit, so that the min below leaves their wanted
  // heights as they are.
  float cap = HUGE_VALF;
  float below = 0;
  for (int k = 0; k < n; ++k)
  {
    // What each of the n - k windows not yet settled could have if they divided the remaining room
    // equally. The ascending order matters: once one window exceeds its share, the taller ones
    // after it do too.
    const float share = (left - below) / float(n - k);
    if (sorted[size_t(k)] > share)
    {
      cap = std::floor(share);
      break;
    }
    below += sorted[size_t(k)];
  }
  float used = 0;
  int last_open = -1;
  for (int i = 0; i < layout_column_count; ++i)
    if (!folded[i])
    {
      heights[i] = std::floor(std::min(wanted[i], cap));
      used += heights[i];
      last_open = i;
    }
  // Takes both the spare room and the fractions lost to the floors, so the open windows fill the
  // column to its end.
  heights[last_open] += std::max(left - used, 0.0f);
}

} // namespace

void layout_order_use(layout_order &order, int window)
{
  int at = 0;
  while (at < layout_column_count && order.window[at] != window)
    ++at;
  if (at == layout_column_count)
    return;
  for (; at > 0; --at)
    order.window[at] = order.window[at - 1];
  order.window[0] = window;
}

namespace
{

// Folds the open column windows used least lately while the open ones
// cannot each have three rows of controls (or what they want when less).
void fold_for_room(bool folded[], const float wanted[], float title_h, float room, float row_h, float padding,
                   const layout_order &order)
{
  if (!(row_h > 0))
    return;
  const float comfortable = title_h + padding + 3 * row_h;
  for (;;)
  {
    float need = 0;
    int open = 0;
    for (int i = 0; i < layout_column_count; ++i)
      if (folded[i])
        need += title_h;
      else
      {
        ++open;
        need += wanted[i] > 0 ? std::min(std::max(wanted[i], title_h), comfortable) : comfortable;
      }
    if (need <= room || open <= 1)
      return;
    for (int k = layout_column_count - 1; k >= 0; --k)
      if (!folded[order.window[k]])
      {
        folded[order.window[k]] = true;
        break;
      }
  }
}

} // namespace

layout_frame layout_compute(const layout_settings &s, float W, float H, float menu_h, float title_h,
                            const float wanted[layout_column_count], float row_h, float padding,
                            const layout_order &order)
{
  layout_frame f;
  W = std::max(W, 0.0f);
  H = std::max(H, 0.0f);
  menu_h = std::min(std::max(menu_h, 0.0f), H);
  f.menu = { 0, 0, W, menu_h };

  const float below_menu = H - menu_h;
  const bool timeline_folded = s.folded[layout_timeline];
  float timeline_h = s.timeline_height > 0 ? s.timeline_height : layout_default_timeline_height(H);
  timeline_h = clamp_between(timeline_h, layout_min_timeline, below_menu - layout_splitter - layout_min_top);
  timeline_h = clamp_between(timeline_h, 0, below_menu - layout_splitter);
  f.timeline_height = timeline_h;
  const float timeline_shown = timeline_folded ? std::min(title_h, timeline_h) : timeline_h;
  const float top_h = std::max(below_menu - layout_splitter - timeline_shown, 0.0f);

  float column_w = s.column_width > 0 ? s.column_width : layout_default_column_width(W);
  column_w = clamp_between(column_w, layout_min_column, W - layout_splitter - layout_min_viewer);
  column_w = clamp_between(column_w, 0, W - layout_splitter);
  f.column_width = column_w;

  const float viewer_w = std::max(W - column_w - layout_splitter, 0.0f);
  f.viewer = { 0, menu_h, viewer_w, top_h };
  f.column_splitter = { viewer_w, menu_h, layout_splitter, top_h };
  f.timeline_splitter = { 0, menu_h + top_h, W, layout_splitter };
  f.windows[layout_timeline] = { 0, H - timeline_shown, W, timeline_shown };

  for (int i = 0; i < layout_window_count; ++i)
    f.folded[i] = s.folded[i];
  fold_for_room(f.folded, wanted, title_h, top_h, row_h, padding, order);
  float heights[layout_column_count];
  column_heights(f.folded, wanted, title_h, top_h, heights);
  float y = menu_h;
  for (int i = 0; i < layout_column_count; ++i)
  {
    const float h = std::min(heights[i], menu_h + top_h - y);
    f.windows[i] = { viewer_w + layout_splitter, y, column_w, std::max(h, 0.0f) };
    y += f.windows[i].h;
  }
  return f;
}

// [SECTION] The settings file

namespace
{

// The null test comes first because getenv returns null for an unset variable, and a path cannot
// be built from null.
bool absolute(const char *path) { return path && *path && fs::path(path).is_absolute(); }

// The file is small; a larger one is not ours.
constexpr std::uintmax_t largest_layout_file = 1 << 16;

} // namespace

fs::path layout_file(const char *xdg_config_home, const char *home)
{
  if (absolute(xdg_config_home))
    return fs::path(xdg_config_home) / "pelmora" / "layout.toml";
  if (absolute(home))
    return fs::path(home) / ".config" / "pelmora" / "layout.toml";
  return fs::path();
}

fs::path layout_file_from_environment()
{
  return layout_file(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

layout_settings layout_load(const fs::path &file)
{
  layout_settings s;
  std::error_code ec;
  // An error while looking for the file counts as a missing file, so it also gives the defaults
  // without a warning.
  if (file.empty() || !fs::exists(file, ec))
    return s;
  // The regular file test comes before the size is asked for. If the size cannot be read,
  // file_size returns the largest value and sets ec, so the file is refused as well.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > largest_layout_file || ec)
  {
    report(REPORT_WINDOW, REPORT_WARNING, "%s: not a layout file, the default layout is used", file.string().c_str());
    return s;
  }
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  toml::table doc;
  try
  {
    doc = toml::parse(text, file.string());
  }
  catch (const toml::parse_error &e)
  {
    report(REPORT_WINDOW, REPORT_WARNING, "%s:%d: %s; the default layout is used", file.string().c_str(),
           int(e.source().begin.line), std::string(e.description()).c_str());
    return s;
  }
  // A missing key, a wrong type, a non-finite number and a value outside lo to hi all end as 0,
  // the mark for the default. A width of 100 is below 200 and so becomes 0, without affecting the
  // other values.
  const auto number = [&](const char *table, const char *key, double lo, double hi) {
    const std::optional<double> v = doc[table][key].value<double>();
    return v && std::isfinite(*v) && *v >= lo && *v <= hi ? *v : 0.0;
  };
  s.window_width = int(number("window", "width", 200, 32768));
  s.window_height = int(number("window", "height", 150, 32768));
  s.column_width = float(number("layout", "column_width", 1, 32768));
  s.timeline_height = float(number("layout", "timeline_height", 1, 32768));
  // Entries that are not strings or match no window name are skipped, so one bad entry does not
  // cost the remaining folds.
  if (const toml::array *folded = doc["layout"]["folded"].as_array())
    for (const toml::node &n : *folded)
      if (const std::optional<std::string> name = n.value<std::string>())
        for (int i = 0; i < layout_window_count; ++i)
          if (*name == layout_window_name(layout_window(i)))
            s.folded[i] = true;
  return s;
}

bool layout_save(const fs::path &file, const layout_settings &s)
{
  // layout_file gives an empty path when no config folder is known; this ends without a warning.
  if (file.empty())
    return false;
  std::error_code ec;
  // The error is not looked at here: file_replace's result below decides whether the save
  // succeeded.
  fs::create_directories(file.parent_path(), ec);
  toml::table window;
  // Width and height are written as a pair or not at all.
  if (s.window_width > 0 && s.window_height > 0)
  {
    window.insert("width", s.window_width);
    window.insert("height", s.window_height);
  }
  toml::table columns;
  // A size of 0 is left out, not written, so the next run still follows the window with its
  // default.
  if (s.column_width > 0)
    columns.insert("column_width", double(s.column_width));
  if (s.timeline_height > 0)
    columns.insert("timeline_height", double(s.timeline_height));
  toml::array folded;
  for (int i = 0; i < layout_window_count; ++i)
    if (s.folded[i])
      folded.push_back(layout_window_name(layout_window(i)));
  columns.insert("folded", folded);
  toml::table doc;
  doc.insert("window", window);
  doc.insert("layout", columns);
  std::ostringstream text;
  text << "# pelmora's window layout, written when the program ends\n" << doc << "\n";
  std::string error;
  if (!file_replace(file, text.str(), error))
  {
    report(REPORT_WINDOW, REPORT_WARNING, "%s: the layout could not be kept: %s", file.string().c_str(), error.c_str());
    return false;
  }
  return true;
}

// [SECTION] In the interface's frames

struct layout
{
  layout_settings settings;
  layout_frame frame;
  layout_order order;
  // The fold last set on each window; unknown at its first frame and after
  // a reset, when it is set again
  bool fold_known[layout_window_count] = {};
  bool fold_set[layout_window_count] = {};
  bool reset_seen = false;
};

layout *layout_new(const layout_settings &s)
{
  layout *l = new (std::nothrow) layout;
  if (!l)
    return nullptr;
  l->settings = s;
  return l;
}

void layout_delete(layout *l) { delete l; }

layout_settings layout_get_settings(const layout *l) { return l ? l->settings : layout_settings(); }

void layout_reset(layout *l)
{
  if (!l)
    return;
  const int width = l->settings.window_width, height = l->settings.window_height;
  l->settings = layout_settings();
  l->settings.window_width = width;
  l->settings.window_height = height;
  for (bool &known : l->fold_known)
    known = false;
  l->order = layout_order();
  l->reset_seen = true;
}

// Reading clears the flag, so a second caller gets false: ask once and share the answer.
bool layout_take_reset(layout *l)
{
  if (!l || !l->reset_seen)
    return false;
  l->reset_seen = false;
  return true;
}

void layout_set_window_size(layout *l, int width, int height)
{
  if (!l || width <= 0 || height <= 0)
    return;
  l->settings.window_width = width;
  l->settings.window_height = height;
}

void layout_grow_timeline(layout *l, float height)
{
  if (!l || height == 0)
    return;
  // Starts from the height in use because the setting may be 0 for the default: 367 shown and 50
  // more stores 417. The floor of 1 keeps a shrink from landing on 0, which would bring the
  // default back.
  l->settings.timeline_height = std::max(l->frame.timeline_height + height, 1.0f);
}

namespace
{

// The height a column window needs for its whole content, with its title
// and padding, from what it drew last frame; 0 when it has not been drawn.
float wanted_height(layout_window window)
{
  const ImGuiWindow *w = ImGui::FindWindowByName(layout_window_name(window));
  if (!w || w->ContentSize.y <= 0)
    return 0;
  const ImGuiStyle &style = ImGui::GetStyle();
  float h = w->TitleBarHeight() + w->ContentSize.y + 2 * style.WindowPadding.y;
  if (w->ScrollbarX)
    h += style.ScrollbarSize;
  // Rounded up, so the floor in column_heights does not cut a fraction off the content and bring
  // up a scrollbar.
  return std::ceil(h);
}

// A strip the mouse drags, as a small undecorated window of its own; the
// drag's movement along the axis, 0 while not dragged.
float splitter(const char *id, const layout_box &box, bool across)
{
  // ImGui asserts that an invisible button has a size, so an empty strip is skipped before
  // anything is pushed.
  if (box.w <= 0 || box.h <= 0)
    return 0;
  ImGui::SetNextWindowPos(ImVec2(box.x, box.y), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(box.w, box.h), ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // ImGui's usual minimum window size is larger than the strip's 6 units and would make it cover
  // its neighbours.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  float moved = 0;
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                 ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus;
  if (ImGui::Begin(id, nullptr, flags))
  {
    ImGui::InvisibleButton("##drag", ImVec2(box.w, box.h));
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
    if (hot)
    {
      ImGui::SetMouseCursor(across ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
      ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(box.x, box.y), ImVec2(box.x + box.w, box.y + box.h),
                                                ImGui::GetColorU32(ImGuiCol_SeparatorHovered));
    }
    // The button stays active while the mouse is held, even when the pointer has left the thin
    // strip, so a fast drag is not lost.
    if (ImGui::IsItemActive())
      moved = across ? ImGui::GetIO().MouseDelta.x : ImGui::GetIO().MouseDelta.y;
  }
  // ImGui needs End whatever Begin returned, and the pop count must match the three pushes above.
  ImGui::End();
  ImGui::PopStyleVar(3);
  return moved;
}

} // namespace

const layout_frame &layout_arrange(layout *l, float menu_h)
{
  static const layout_frame none;
  if (!l)
    return none;
  float wanted[layout_column_count];
  for (int i = 0; i < layout_window_count; ++i)
  {
    if (i < layout_column_count)
      wanted[i] = wanted_height(layout_window(i));
    // A fold or an unfold made by the title bar's arrow or a double click
    // is kept; a column window unfolded is the one used last.
    const ImGuiWindow *w = ImGui::FindWindowByName(layout_window_name(layout_window(i)));
    if (!w || !l->fold_known[i] || !w->WasActive || w->Collapsed == l->fold_set[i])
      continue;
    l->settings.folded[i] = w->Collapsed;
    l->fold_set[i] = w->Collapsed;
    if (!w->Collapsed && i < layout_column_count)
      layout_order_use(l->order, i);
  }
  // A column window clicked into is the one used last too.
  if (const ImGuiWindow *focused = ImGui::GetCurrentContext()->NavWindow)
    for (int i = 0; i < layout_column_count; ++i)
      if (focused->RootWindow && std::string(focused->RootWindow->Name) == layout_window_name(layout_window(i)))
        layout_order_use(l->order, i);

  const ImGuiIO &io = ImGui::GetIO();
  const ImGuiStyle &style = ImGui::GetStyle();
  const float title_h = ImGui::GetFontSize() + 2 * style.FramePadding.y;
  l->frame = layout_compute(l->settings, io.DisplaySize.x, io.DisplaySize.y, menu_h, title_h, wanted,
                            ImGui::GetFrameHeightWithSpacing(), 2 * style.WindowPadding.y, l->order);

  // Dragged, the edge follows the mouse: the stored size is the one shown.
  const float dx = splitter("##column splitter", l->frame.column_splitter, true);
  if (dx != 0)
    l->settings.column_width = std::max(l->frame.column_width - dx, 1.0f);
  const float dy = splitter("##timeline splitter", l->frame.timeline_splitter, false);
  if (dy != 0)
    l->settings.timeline_height = std::max(l->frame.timeline_height - dy, 1.0f);
  return l->frame;
}

// Returns the boxes of the latest layout_arrange without computing anything; before the first call
// they are all zero.
const layout_frame &layout_get_frame(const layout *l)
{
  static const layout_frame none;
  return l ? l->frame : none;
}

void layout_place(layout *l, layout_window window)
{
  if (!l || window < 0 || window >= layout_window_count)
    return;
  const layout_box &b = l->frame.windows[window];
  ImGui::SetNextWindowPos(ImVec2(b.x, b.y), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(b.w, b.h), ImGuiCond_Always);
  const bool folded = l->frame.folded[window];
  if (!l->fold_known[window] || l->fold_set[window] != folded)
  {
    ImGui::SetNextWindowCollapsed(folded, ImGuiCond_Always);
    l->fold_known[window] = true;
    l->fold_set[window] = folded;
  }
}

std::string layout_shown(const layout *l)
{
  if (!l)
    return "";
  std::string text;
  char part[120];
  for (int i = 0; i < layout_window_count; ++i)
  {
    const ImGuiWindow *w = ImGui::FindWindowByName(layout_window_name(layout_window(i)));
    if (!w || !w->Active)
      return "";
    std::snprintf(part, sizeof part, "%s %.0f %.0f %.0f %.0f %s, ", w->Name, w->Pos.x, w->Pos.y, w->Size.x,
                  w->Collapsed ? w->TitleBarHeight() : w->Size.y, w->Collapsed ? "folded" : "open");
    text += part;
  }
  const layout_box &v = l->frame.viewer;
  std::snprintf(part, sizeof part, "viewer %.0f %.0f %.0f %.0f", v.x, v.y, v.w, v.h);
  return text + part;
}
