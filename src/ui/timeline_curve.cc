// [SECTION] The view's record
// [SECTION] Drawing
// [SECTION] The legend
// [SECTION] Mouse
// [SECTION] The view

#include "timeline_curve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "audio.h"
#include "curve.h"
#include "envelope.h"
#include "timeline.h"
#include "timeline_history.h"
#include "widgets.h"

// [SECTION] The view's record

struct timeline_curve
{
  // The time axis: the fractions of the video at the left and right edges
  double fraction_start = 0;
  double fraction_end = 1;

  // A press of the left button under way
  int drag_index = -1;            // the waypoint whose handle is held, or -1
  bool scrubbing = false;         // held on the background: the play head follows
  timestep drag_start = {};       // the held waypoint as it was at the press
  ImVec2 press = { 0, 0 };        // where the press began
  curve_range frozen = { 0, 0 };  // the depth axis's bottom and top, held still while a handle moves

  // The soundtrack's waveform
  envelope *env = nullptr;

  // Storage kept from frame to frame
  std::vector<curve_column> columns;  // the columns in view
  std::vector<curve_column> whole;    // the whole video, for the speed scale
  std::vector<float> peaks;           // the waveform per column
  std::vector<ImVec2> line;           // points of a polyline
  curve_view drawn = { 0, 1, 0, 1, 0, 0, 0, 0 };  // the mapping of the last frame
  int header_rows = 1;                // rows of the legend line, as the last frame laid it out
  std::vector<curve_legend_entry> legend_drawn;  // and where its entries went
};

timeline_curve *timeline_curve_new()
{
  timeline_curve *c = new (std::nothrow) timeline_curve;
  if (!c)
    return nullptr;
  c->env = envelope_new();
  if (!c->env)
  {
    delete c;
    return nullptr;
  }
  return c;
}

void timeline_curve_delete(timeline_curve *c)
{
  if (!c)
    return;
  envelope_delete(c->env);
  delete c;
}

std::vector<curve_legend_entry> timeline_curve_get_legend(const timeline_curve *c)
{
  return c ? c->legend_drawn : std::vector<curve_legend_entry>();
}

bool timeline_curve_get_view(const timeline_curve *c, curve_view &view)
{
  view = c ? c->drawn : curve_view{ 0, 1, 0, 1, 0, 0, 0, 0 };
  return c && c->drawn.width > 0;
}

// [SECTION] Drawing

namespace
{

const ImU32 colour_background = IM_COL32(14, 14, 20, 210);
const ImU32 colour_waveform = IM_COL32(110, 125, 150, 120);
const ImU32 colour_beat = IM_COL32(235, 200, 90, 120);
const ImU32 colour_bar = IM_COL32(235, 200, 90, 170); // every fourth beat
const ImU32 colour_tempo = IM_COL32(235, 200, 90, 230);
const ImU32 colour_out_of_keyframes = IM_COL32(210, 40, 40, 55);
const ImU32 colour_out_of_keyframes_line = IM_COL32(230, 70, 70, 170);
const ImU32 colour_grid = IM_COL32(255, 255, 255, 28);
const ImU32 colour_speed = IM_COL32(255, 205, 90, 170);
const ImU32 colour_curve = IM_COL32(240, 242, 255, 255);
const ImU32 colour_label = IM_COL32(220, 220, 230, 200);
// Handles by interpolation: Step, Linear, Cubic.
const ImU32 colour_mode[3] = { IM_COL32(255, 150, 50, 255), IM_COL32(110, 225, 110, 255),
                               IM_COL32(80, 190, 255, 255) };

constexpr float handle_radius = 4.5f;
constexpr float hit_radius = 8.0f;
// Past this many handles in view they would hide the curve.
constexpr int most_handles_drawn = 2000;
// Room above and below the depths shown, as a part of their range.
constexpr double depth_margin = 0.08;

// The geometry of one frame's view.
struct plot
{
  ImDrawList *dl;
  ImVec2 p0, p1;      // the whole view
  float left;         // the plot, inset so that the handles at the ends show whole
  float header;       // the top of the legend line, above the plot
  float top, bottom;  // the plot, under the legend and above the time labels
  int columns;        // one per pixel of the plot
  double duration;    // seconds
  curve_view view;
  const std::vector<timestep> *steps;  // the curve's waypoints
};

// Keeps a point far outside the plot at a distance the drawing still
// handles.
float clamp_y(double y, float top, float bottom)
{
  if (std::isnan(y))
    return NAN;
  return float(std::min(std::max(y, double(top) - 1e4), double(bottom) + 1e4));
}

// A polyline through the points, broken where a point is not a number.
void draw_broken_line(ImDrawList *dl, const std::vector<ImVec2> &points, ImU32 colour, float thickness)
{
  size_t start = 0;
  for (size_t i = 0; i <= points.size(); ++i)
    if (i == points.size() || std::isnan(points[i].y))
    {
      if (i - start >= 2)
        dl->AddPolyline(points.data() + start, int(i - start), colour, ImDrawFlags_None, thickness);
      start = i + 1;
    }
}

int mode_index(interpolation_mode mode)
{
  return mode >= interpolation_step && mode <= interpolation_cubic ? int(mode) : 0;
}

// The waveform, centred, behind everything; nothing for silence, and the
// reason when the file cannot be read.
void draw_waveform(timeline_curve *c, const plot &p)
{
  if (envelope_peaks(c->env, c->fraction_start * p.duration, c->fraction_end * p.duration, p.columns, c->peaks))
  {
    const float middle = (p.top + p.bottom) / 2;
    const float half = (p.bottom - p.top) / 2;
    for (int i = 0; i < p.columns; ++i)
    {
      const float a = std::min(c->peaks[size_t(i)], 1.0f) * half;
      if (a >= 0.5f)
        p.dl->AddLine(ImVec2(p.left + i + 0.5f, middle - a), ImVec2(p.left + i + 0.5f, middle + a),
                      colour_waveform);
    }
  }
}

// A tick at every beat over the waveform, every fourth one stronger and
// longer, and the tempo in the top right corner.
void draw_beats(const plot &p, const beat_list *beats)
{
  if (!beats || beats->beats.empty() || !(p.duration > 0))
    return;
  const float middle = (p.top + p.bottom) / 2;
  const float half = (p.bottom - p.top) / 2;
  for (size_t i = 0; i < beats->beats.size(); ++i)
  {
    const double x = curve_x(p.view, beats->beats[i] / p.duration);
    if (x < p.left - 1 || x > p.left + p.columns + 1)
      continue;
    const bool bar = i % 4 == 0;
    const float reach = bar ? half : half * 0.55f;
    p.dl->AddLine(ImVec2(float(x), middle - reach), ImVec2(float(x), middle + reach), bar ? colour_bar : colour_beat,
                  bar ? 2.0f : 1.0f);
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f bpm%s", beats->tempo, beats->from_labels ? " (labels)" : "");
  const ImVec2 size = ImGui::CalcTextSize(text);
  p.dl->AddText(ImVec2(p.left + float(p.columns) - size.x - 4, p.top + 2), colour_tempo, text);
}

// Past the limit the centre of the picture shows streaks.
void draw_keyframe_limit(const plot &p, double limit)
{
  if (!std::isfinite(limit) || !(limit < p.view.phase_top))
    return;
  const float y = clamp_y(curve_y(p.view, limit), p.top, p.bottom);
  p.dl->AddRectFilled(ImVec2(p.p0.x, p.top), ImVec2(p.p1.x, std::max(y, p.top)), colour_out_of_keyframes);
  p.dl->AddLine(ImVec2(p.p0.x, y), ImVec2(p.p1.x, y), colour_out_of_keyframes_line);
}

// Time labels along the bottom, depth labels down the left, each with its
// grid line.
void draw_axes(const plot &p)
{
  const curve_view &v = p.view;
  if (p.duration > 0)
  {
    const double tick = curve_tick_seconds((v.fraction_end - v.fraction_start) * p.duration, v.width, 90);
    for (double t = std::ceil(v.fraction_start * p.duration / tick) * tick; t <= v.fraction_end * p.duration + 1e-9;
         t += tick)
    {
      const float x = float(curve_x(v, t / p.duration));
      const std::string label = curve_time_label(t, tick);
      // The last label moves in rather than leaving the view.
      const float label_x = std::min(x + 2, p.p1.x - ImGui::CalcTextSize(label.c_str()).x - 2);
      p.dl->AddLine(ImVec2(x, p.top), ImVec2(x, p.bottom), colour_grid);
      p.dl->AddText(ImVec2(label_x, p.bottom + 1), colour_label, label.c_str());
    }
  }
  const double tick = curve_tick_step(v.phase_top - v.phase_bottom, p.bottom - p.top, 28);
  for (double z = std::ceil(v.phase_bottom / tick) * tick; z <= v.phase_top; z += tick)
  {
    const float y = float(curve_y(v, z));
    char text[32];
    std::snprintf(text, sizeof(text), "%g", std::abs(z) < tick * 1e-6 ? 0.0 : z);
    p.dl->AddLine(ImVec2(p.p0.x, y), ImVec2(p.p1.x, y), colour_grid);
    // A label that would reach into the legend line is left out.
    if (y - ImGui::GetTextLineHeight() >= p.top)
      // Clear of the first handle and of the play head at the start.
      p.dl->AddText(ImVec2(p.left + hit_radius + 2, y - ImGui::GetTextLineHeight()), colour_label, text);
  }
}

// The zoom speed, lighter, on a scale of its own that covers the whole
// video and the columns in view; then the depth over it.
// The speeds of the whole video and of the columns in view.
struct speed_scale
{
  double lo = 0, hi = 0;  // the lowest and highest speed, 0 included
  bool constant = false;  // one speed all along
  double speed = 0;       // that speed
};

speed_scale measure_speed(const timeline_curve *c)
{
  speed_scale s;
  double first = NAN, least = HUGE_VAL, most = -HUGE_VAL;
  for (const std::vector<curve_column> *cols : { &c->columns, &c->whole })
    for (const curve_column &col : *cols)
      if (std::isfinite(col.speed))
      {
        if (std::isnan(first))
          first = col.speed;
        least = std::min(least, col.speed);
        most = std::max(most, col.speed);
      }
  if (std::isnan(first))
    return s;
  s.lo = std::min(0.0, least);
  s.hi = std::max(0.0, most);
  s.constant = most - least <= 1e-9 * std::max(1.0, std::abs(most));
  s.speed = most;
  return s;
}

std::string speed_label(const speed_scale &s)
{
  char text[80];
  if (s.constant)
    std::snprintf(text, sizeof(text), "speed %.3f 2x zooms/s throughout", s.speed);
  else
    std::snprintf(text, sizeof(text), "speed up to %.3f 2x zooms/s", s.hi);
  return text;
}

void draw_speed(timeline_curve *c, const plot &p, const speed_scale &s)
{
  // A speed that never changes is drawn along the middle, where neither
  // edge nor legend hides it; otherwise the scale spans 0 and the speeds.
  double lo = s.lo, hi = s.hi;
  if (s.constant)
  {
    const double half = std::max(std::abs(s.speed), 1.0);
    lo = s.speed - half;
    hi = s.speed + half;
  }
  else if (!(hi - lo > 1e-9))
    hi = lo + 1;
  const double top = hi + (hi - lo) * depth_margin;
  const double bottom = lo - (hi - lo) * depth_margin;
  auto speed_y = [&](double v) { return p.top + (top - v) / (top - bottom) * (p.bottom - p.top); };

  for (size_t i = 0; i < c->columns.size(); ++i)
    c->line[i] = ImVec2(p.left + float(i) + 0.5f, clamp_y(speed_y(c->columns[i].speed), p.top, p.bottom));
  draw_broken_line(p.dl, c->line, colour_speed, 1.5f);
  if (lo < 0 && !s.constant)
    p.dl->AddLine(ImVec2(p.p0.x, float(speed_y(0))), ImVec2(p.p1.x, float(speed_y(0))), colour_speed);
}

void draw_curves(timeline_curve *c, const plot &p, const speed_scale &s, bool depth)
{
  c->line.resize(c->columns.size());
  if (depth)
    draw_speed(c, p, s);

  for (size_t i = 0; i < c->columns.size(); ++i)
    c->line[i] = ImVec2(p.left + float(i) + 0.5f, clamp_y(curve_y(p.view, c->columns[i].phase), p.top, p.bottom));
  draw_broken_line(p.dl, c->line, colour_curve, 2.0f);
}

// Handles coloured by interpolation, the held or hovered one larger; then
// the play head.
void draw_handles(const timeline_curve *c, const timeline *tl, const plot &p, int hovered_handle)
{
  const curve_view &v = p.view;
  const std::vector<timestep> &steps = *p.steps;
  const double reach = hit_radius / v.width * (v.fraction_end - v.fraction_start);
  const int first = curve_waypoint_from(steps, v.fraction_start - reach);
  const int last = curve_waypoint_from(steps, std::nextafter(v.fraction_end + reach, HUGE_VAL));
  const bool all = last - first <= most_handles_drawn;
  for (int i = first; i < last; ++i)
  {
    const bool marked = i == c->drag_index || i == hovered_handle;
    if (!all && !marked)
      continue;
    const timestep &ts = steps[size_t(i)];
    const ImVec2 at(float(curve_x(v, ts.fraction)), clamp_y(curve_y(v, ts.phase), p.top, p.bottom));
    if (std::isnan(at.y))
      continue;
    p.dl->AddCircleFilled(at, marked ? handle_radius + 2 : handle_radius, colour_mode[mode_index(ts.mode)]);
    if (marked)
      p.dl->AddCircle(at, handle_radius + 3, colour_curve, 0, 1.5f);
  }

  if (p.duration > 0)
  {
    const float x = float(curve_x(v, timeline_get_time(tl) / p.duration));
    p.dl->AddLine(ImVec2(x, p.top), ImVec2(x, p.bottom), ImGui::GetColorU32(play_head_colour), 1.5f);
  }
}

// [SECTION] The legend

// One entry of the legend line: a mark and its text.
enum legend_mark
{
  mark_handle,  // a handle's dot, in the colour
  mark_line,    // a short line, in the colour
};
struct legend_entry
{
  legend_mark mark;
  ImU32 colour;
  std::string text;
};

constexpr float legend_mark_width = 16;
constexpr float legend_gap = 14;

float entry_width(const legend_entry &e) { return legend_mark_width + ImGui::CalcTextSize(e.text.c_str()).x; }

// Entries left to right, on as many rows as the width needs: no entry is
// cut or drawn over another. The rows used.
int lay_out_legend(const std::vector<legend_entry> &entries, float width, std::vector<ImVec2> *at)
{
  float x = 0;
  int row = 0;
  for (const legend_entry &e : entries)
  {
    const float w = entry_width(e);
    if (x > 0 && x + w > width)
    {
      x = 0;
      ++row;
    }
    if (at)
      at->push_back(ImVec2(x, float(row) * ImGui::GetTextLineHeight()));
    x += w + legend_gap;
  }
  return row + 1;
}

std::vector<legend_entry> legend(const timeline_curve *c, const speed_scale &speed, double limit,
                                 const timeline_curve_input &in)
{
  std::vector<legend_entry> entries;
  for (int m = 0; m < 3; ++m)
    entries.push_back({ mark_handle, colour_mode[m], interpolation_mode_string[m] });
  if (in.depth)
    entries.push_back({ mark_line, colour_speed, speed_label(speed) });
  else
    entries.push_back({ mark_line, colour_curve, in.value_name });
  if (std::isfinite(limit))
  {
    char text[96];
    std::snprintf(text, sizeof(text), "keyframes run out past Z = %.2f", limit);
    entries.push_back({ mark_line, colour_out_of_keyframes_line, text });
  }
  if (envelope_get_state(c->env) == envelope_failed)
    entries.push_back({ mark_line, colour_out_of_keyframes_line, envelope_get_error(c->env) });
  return entries;
}

void draw_legend(timeline_curve *c, const plot &p, const std::vector<legend_entry> &entries)
{
  std::vector<ImVec2> at;
  lay_out_legend(entries, p.p1.x - p.p0.x - 8, &at);
  const float h = ImGui::GetTextLineHeight();
  c->legend_drawn.clear();
  for (size_t i = 0; i < entries.size(); ++i)
  {
    const legend_entry &e = entries[i];
    const ImVec2 o(p.p0.x + 4 + at[i].x, p.header + at[i].y);
    c->legend_drawn.push_back({ e.text, o.x, o.y, o.x + entry_width(e), o.y + h });
    if (e.mark == mark_handle)
      p.dl->AddCircleFilled(ImVec2(o.x + 5, o.y + h / 2), handle_radius, e.colour);
    else
      p.dl->AddLine(ImVec2(o.x, o.y + h / 2), ImVec2(o.x + legend_mark_width - 4, o.y + h / 2), e.colour, 2.0f);
    p.dl->AddText(ImVec2(o.x + legend_mark_width, o.y), e.mark == mark_handle ? colour_label : e.colour,
                  e.text.c_str());
  }
}

// The values of the held handle, or of the one under the mouse.
void handle_tooltip(const timeline_curve *c, const std::vector<timestep> &steps, int shown, double duration,
                    const timeline_curve_input &in)
{
  const int count = int(steps.size());
  if (shown < 0 || shown >= count || !tooltip_allowed())
    return;
  const timestep &ts = steps[size_t(shown)];
  ImGui::BeginTooltip();
  ImGui::Text("%s  %s %.3f  %s", format_time(ts.fraction * duration).c_str(), in.value_name.c_str(), ts.phase,
              interpolation_mode_string[mode_index(ts.mode)]);
  if (c->drag_index < 0)
    ImGui::TextUnformatted(shown == 0 || shown == count - 1 ? (in.depth ? "Drag to change its depth."
                                                                        : "Drag to change its value.")
                                                            : "Drag to move it; hold Ctrl to snap it to frames, "
                                                              "Shift to the nearest beat.");
  ImGui::EndTooltip();
}

} // namespace

// [SECTION] Mouse

namespace
{

// What the press, the drag and the wheel do, with the mapping of the view
// as drawn in this frame: the handle under the mouse is the one seen.
void mouse(timeline_curve *c, const plot &p, const timeline_curve_input &in, std::vector<timestep> &edited,
           session_settings &edit, bool hovered, bool active, bool activated)
{
  const ImGuiIO &io = ImGui::GetIO();
  const curve_view &v = p.view;
  const std::vector<timestep> &steps = *p.steps;
  const ImVec2 at = io.MousePos;
  if (c->drag_index >= int(steps.size()))
    c->drag_index = -1;
  if (activated && ImGui::IsMouseClicked(ImGuiMouseButton_Left))
  {
    const int hit = curve_hit_handle(steps, v, at.x, at.y, hit_radius);
    c->press = at;
    if (hit >= 0)
    {
      c->drag_index = hit;
      c->drag_start = steps[size_t(hit)];
      c->frozen = { v.phase_bottom, v.phase_top };
    }
    else
      c->scrubbing = true;
  }
  if (!active || !ImGui::IsMouseDown(ImGuiMouseButton_Left))
  {
    c->drag_index = -1;
    c->scrubbing = false;
  }

  if (c->drag_index >= 0)
  {
    // Measured from the press, so that a press without a move changes
    // nothing.
    const double dx = at.x - c->press.x;
    const double dy = at.y - c->press.y;
    const bool to_beat = io.KeyShift && in.beats && !in.beats->beats.empty() && p.duration > 0;
    if (dx != 0 || dy != 0 || io.KeyCtrl || to_beat)
    {
      double wanted = c->drag_start.fraction + dx / v.width * (v.fraction_end - v.fraction_start);
      if (to_beat)
        wanted = beats_nearest(in.beats->beats, wanted * p.duration) / p.duration;
      waypoints_change_fraction(edited, c->drag_index,
                                curve_drag_fraction(steps, c->drag_index, wanted, p.duration,
                                                    io.KeyCtrl && !to_beat ? edit.output.fps : 0));
      // A value of a declared range stays in it.
      const double value = c->drag_start.phase - dy / v.height * (v.phase_top - v.phase_bottom);
      waypoints_change_phase(edited, c->drag_index, std::min(std::max(value, in.lowest), in.highest));
    }
    return;
  }
  if (c->scrubbing && (activated || io.MouseDelta.x != 0))
  {
    edit.audio.time = std::min(std::max(curve_fraction_at(v, at.x), 0.0), 1.0) * p.duration;
  }
  if (active && ImGui::IsMouseDown(ImGuiMouseButton_Middle))
    curve_pan(c->fraction_start, c->fraction_end, -io.MouseDelta.x / v.width * (c->fraction_end - c->fraction_start));
  // Down to a tenth of a second across the view, so that frames lie far
  // apart.
  if (hovered && io.MouseWheel != 0)
    curve_zoom(c->fraction_start, c->fraction_end, curve_fraction_at(v, at.x), std::pow(0.8, io.MouseWheel),
               p.duration > 0 ? 0.1 / p.duration : 1e-6);
}

} // namespace

// [SECTION] The view

void timeline_curve_draw(timeline_curve *c, const timeline *tl, float height, const timeline_curve_input &in,
                         session_settings &edit)
{
  if (!c || !tl)
    return;

  // The soundtrack's waveform is read once per file, on its own thread.
  std::filesystem::path soundtrack;
  if (in.au && audio_get_type(in.au) == audio_type_soundtrack)
    soundtrack = audio_get_soundtrack(in.au);
  if (soundtrack != envelope_get_file(c->env))
    envelope_read(c->env, soundtrack);

  plot p;
  p.dl = ImGui::GetWindowDrawList();
  p.p0 = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 50.0f);
  height = std::max(height, 60.0f);
  p.p1 = ImVec2(p.p0.x + width, p.p0.y + height);
  p.left = p.p0.x + hit_radius;
  // The legend's rows as the last frame laid them out: the view's mapping
  // is needed for the mouse before this frame's texts are known.
  p.header = p.p0.y + 2;
  p.top = std::min(p.header + float(c->header_rows) * ImGui::GetTextLineHeight() + 4, p.p1.y - 30);
  p.bottom = p.p1.y - ImGui::GetTextLineHeight() - 2;
  p.columns = std::max(1, int(width - 2 * hit_radius));
  p.duration = timeline_get_duration(tl);

  ImGui::PushID("curve");
  ImGui::InvisibleButton("##view", ImVec2(width, height),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonMiddle);
  // The wheel zooms the view instead of scrolling the window.
  ImGui::SetItemUsingMouseWheel();
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  const bool activated = ImGui::IsItemActivated();
  ImGui::PopID();

  // The depth axis covers the whole curve and the depth past which the
  // keyframes run out; it holds still while a handle moves, so that the
  // handle stays under the mouse.
  const std::vector<timestep> depth_steps = in.shown ? std::vector<timestep>() : timeline_waypoints(tl);
  p.steps = in.shown ? in.shown : &depth_steps;
  std::vector<timestep> &edited = in.edited ? *in.edited : edit.waypoints;
  const double limit = in.depth ? in.depth_limit : HUGE_VAL;
  curve_range range = curve_phase_range(*p.steps, p.columns);
  if (std::isfinite(limit))
    range = { std::min(range.lo, limit), std::max(range.hi, limit) };
  const double margin = std::max(range.hi - range.lo, 1.0) * depth_margin;
  p.view = { c->fraction_start, c->fraction_end, range.lo - margin, range.hi + margin,
             p.left, p.top, double(p.columns), double(p.bottom - p.top) };
  if (c->drag_index >= 0)
  {
    p.view.phase_bottom = c->frozen.lo;
    p.view.phase_top = c->frozen.hi;
  }

  const ImVec2 at = ImGui::GetIO().MousePos;
  const int hovered_handle = hovered && !active ? curve_hit_handle(*p.steps, p.view, at.x, at.y, hit_radius) : -1;
  mouse(c, p, in, edited, edit, hovered, active, activated);
  p.view.fraction_start = c->fraction_start;
  p.view.fraction_end = c->fraction_end;

  curve_sample(*p.steps, c->fraction_start, c->fraction_end, p.columns, p.duration, c->columns);
  // The speed's scale covers the whole video.
  if (in.depth)
    curve_sample(*p.steps, 0, 1, p.columns, p.duration, c->whole);
  else
    c->whole.clear();
  const speed_scale speed = measure_speed(c);
  const std::vector<legend_entry> entries = legend(c, speed, limit, in);
  c->header_rows = lay_out_legend(entries, width - 8, nullptr);

  p.dl->AddRectFilled(p.p0, p.p1, colour_background);
  p.dl->PushClipRect(p.p0, p.p1, true);
  draw_waveform(c, p);
  if (!soundtrack.empty())
    draw_beats(p, in.beats);
  draw_keyframe_limit(p, limit);
  draw_axes(p);
  draw_curves(c, p, speed, in.depth);
  draw_handles(c, tl, p, hovered_handle);
  draw_legend(c, p, entries);
  p.dl->PopClipRect();
  c->drawn = p.view;
  handle_tooltip(c, *p.steps, c->drag_index >= 0 ? c->drag_index : hovered_handle, p.duration, in);
}
