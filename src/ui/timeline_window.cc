// The Timeline window.

#include "timeline_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>

#include <imgui.h>

#include "audio.h"
#include "beats.h"
#include "filebrowser.h"
#include "report.h"
#include "resource.h"
#include "timeline.h"
#include "timeline_curve.h"
#include "timeline_history.h"
#include "track.h"
#include "track_edit.h"
#include "widgets.h"

struct timeline_window
{
  // CSV exchange
  ImGui::FileBrowser export_csv{ ImGuiFileBrowserFlags_CloseOnEsc | ImGuiFileBrowserFlags_EnterNewFilename |
                                 ImGuiFileBrowserFlags_CreateNewDir };
  // Unlike the export browser it has no flags for typing a new name or making a folder, since an
  // import needs a file that exists.
  ImGui::FileBrowser import_csv{ ImGuiFileBrowserFlags_CloseOnEsc };
  bool export_interpolated = false;  // one row per video frame instead of the waypoints
  bool headerless = false;           // CSV files are written and read without a header line

  // Window state
  std::string error_string;           // last failed import or export, until acknowledged
  std::string return_note;            // why the last Return added nothing; "" when it did
  double return_note_at = -1;         // the play head's fraction it was said at

  // Curve view
  timeline_curve *curve = nullptr;
  bool show_curve = true;
  float curve_height = 0;  // interface units; 0 until the splitter is dragged
  float growth = 0;        // what the splitter added since it was last asked

  // Beats of the soundtrack
  beat_tracker *tracker = nullptr;
  beat_list beats;               // as the tracker last gave them
  long long beats_generation = -1;
  bool has_beats = false;        // in this frame: a soundtrack's or a label file's
  bool labels_chosen = false;    // the user chose label_file (empty: find them again) since it was taken
  std::filesystem::path label_file;
  bool snap_beats = false;       // Return adds the waypoint at the nearest beat
  ImGui::FileBrowser import_labels{ ImGuiFileBrowserFlags_CloseOnEsc };
  beats_waypoint_options to_waypoints; // the Beats -> waypoints dialog's choices
  int every_index = 0;                 // 1, 2, 4, 8 or 16 beats
  bool open_to_waypoints = false;

  // The curve shown and edited: the depth ("") or a track's key, and which
  // of its components
  std::string lane_key;
  int lane_component = 0;
  std::string add_track_key;  // chosen from "Add track" in this frame
  bool remove_track = false;  // "Remove track" pressed in this frame

  // Undo, and the waypoints and tracks in use when this frame began
  timeline_history *history = nullptr;
  session_settings shown;

  // The timeline's latest messages (a refused depth)
  report_recent *messages = nullptr;
};

timeline_window *timeline_window_new()
{
  timeline_window *w = new (std::nothrow) timeline_window;
  if (!w)
    return nullptr;
  w->export_csv.SetTitle("Export timeline");
  w->export_csv.SetTypeFilters({ ".csv", ".txt", ".*" });
  w->import_csv.SetTitle("Import timeline");
  w->import_csv.SetTypeFilters({ ".csv", ".txt", ".*" });
  w->import_labels.SetTitle("Import beats from labels");
  // Audacity writes its labels as .txt; other programs as they like.
  w->import_labels.SetTypeFilters({ ".txt", ".*" });
  w->curve = timeline_curve_new();
  w->tracker = beat_tracker_new();
  w->history = timeline_history_new();
  w->messages = recent_messages_new(report_bit(REPORT_TIMELINE));
  if (!w->curve || !w->tracker || !w->history || !w->messages)
  {
    timeline_window_delete(w);
    return nullptr;
  }
  return w;
}

void timeline_window_delete(timeline_window *w)
{
  if (!w)
    return;
  timeline_curve_delete(w->curve);
  beat_tracker_delete(w->tracker);
  timeline_history_delete(w->history);
  report_recent_delete(w->messages);
  delete w;
}

bool timeline_window_undo(timeline_window *w, const session_settings &now, session_settings &edit)
{
  return w && timeline_history_undo(w->history, now, edit);
}

bool timeline_window_redo(timeline_window *w, const session_settings &now, session_settings &edit)
{
  return w && timeline_history_redo(w->history, now, edit);
}

void timeline_window_forget_history(timeline_window *w, const session_settings &now)
{
  if (w)
    timeline_history_clear(w->history, now);
}

bool timeline_window_select_lane(timeline_window *w, const std::string &key, int component)
{
  if (!w || component < 0)
    return false;
  w->lane_key = key;
  w->lane_component = key.empty() ? 0 : component;
  return true;
}

std::string timeline_window_get_lane(const timeline_window *w, int &component)
{
  component = w ? w->lane_component : 0;
  return w ? w->lane_key : std::string();
}

int timeline_window_get_undo_count(const timeline_window *w)
{
  return w ? timeline_history_get_undo_count(w->history) : 0;
}

bool timeline_window_get_beats(const timeline_window *w, beat_list &beats)
{
  if (!w)
    return false;
  beats = w->beats;
  return w->has_beats && !w->beats.beats.empty();
}

bool timeline_window_set_snap_beats(timeline_window *w, bool snap)
{
  if (!w)
    return false;
  w->snap_beats = snap;
  return true;
}

bool timeline_window_import_labels(timeline_window *w, const std::filesystem::path &labels, std::string &error)
{
  if (!w || !beat_tracker_import_labels(w->tracker, labels, error))
    return false;
  w->labels_chosen = true;
  w->label_file = labels;
  return true;
}

bool timeline_window_take_labels(timeline_window *w, std::filesystem::path &labels)
{
  if (!w || !w->labels_chosen)
    return false;
  labels = w->label_file;
  w->labels_chosen = false;
  return true;
}

namespace
{

// The curve of the lane shown, as the record in use has it: the depth's
// waypoints, or one component of a track. Empty for a track not there.
std::vector<timestep> lane_curve(const timeline_window *w, const timeline *tl, const session_settings &s)
{
  if (w->lane_key.empty())
    return timeline_waypoints(tl);
  const track *tr = track_find(s.tracks, w->lane_key);
  return tr ? track_curve(*tr, w->lane_component) : std::vector<timestep>();
}

// The lane's curve in edit set to curve: the depth's waypoints, or the
// track's component (its other components follow, track_set_curve).
void set_lane_curve(const timeline_window *w, session_settings &edit, const std::vector<timestep> &curve)
{
  if (w->lane_key.empty())
  {
    edit.waypoints = curve;
    return;
  }
  if (track *tr = track_find(edit.tracks, w->lane_key))
    track_set_curve(*tr, w->lane_component, curve);
}

} // namespace

bool timeline_window_beats_to_waypoints(timeline_window *w, const timeline *tl, const beats_waypoint_options &options,
                                        session_settings &edit)
{
  if (!w || !tl || !w->has_beats)
    return false;
  const std::vector<timestep> curve = lane_curve(w, tl, edit);
  std::vector<timestep> laid;
  if (curve.empty() || !beats_to_waypoints(curve, timeline_get_duration(tl), w->beats.beats, options, laid))
    return false;
  set_lane_curve(w, edit, laid);
  return true;
}

bool timeline_window_get_curve(const timeline_window *w)
{
  return w && w->show_curve;
}

bool timeline_window_set_curve(timeline_window *w, bool shown)
{
  if (!w)
    return false;
  w->show_curve = shown;
  return true;
}

// Reading takes the value: a second call before the next drag gives 0, so there should be one
// consumer that adds the result to the window's size.
float timeline_window_take_growth(timeline_window *w)
{
  if (!w)
    return 0;
  const float growth = w->growth;
  w->growth = 0;
  return growth;
}

// A height of 0 sends curve_section back to its automatic height, which follows the room in the
// window.
void timeline_window_reset_curve(timeline_window *w)
{
  if (w)
    w->curve_height = 0;
}

std::vector<curve_legend_entry> timeline_window_get_curve_legend(const timeline_window *w)
{
  return timeline_curve_get_legend(w ? w->curve : nullptr);
}

// False also while the curve is switched off. The view may be filled in even then, from the last
// frame that drew it, so only the result tells whether it is on screen.
bool timeline_window_get_curve_view(const timeline_window *w, curve_view &view)
{
  return timeline_curve_get_view(w ? w->curve : nullptr, view) && w->show_curve;
}

namespace
{

// The curve the window shows and edits in this frame: the depth or one
// component of a track.
struct lane
{
  const track_choice *choice = nullptr; // a track's value, when the colouring or the view declares it
  std::string name = "Z";               // the value's name in the rows, the tooltip and the legend
  std::vector<timestep> shown;          // the curve in use, sorted by fraction
  std::vector<timestep> edited;         // this frame's edits of it, by the places in shown
  bool depth = true;
  // The rows' slider, and for a track of a declared range the range that
  // its waypoints keep to
  bool ranged = true;
  double lowest = 0, highest = 0;
};

const track_choice *choice_of(const std::vector<track_choice> &choices, const std::string &key)
{
  for (const track_choice &c : choices)
    if (c.key == key)
      return &c;
  return nullptr;
}

// The lane the window shows, back on the depth when its track is gone (a
// removal, an undo, a session loaded).
void pick_lane(timeline_window *w, const timeline *tl, const session_settings &edit,
               const std::vector<track_choice> &choices, int input_keyframe_count, int layers, lane &ln)
{
  const track *tr = w->lane_key.empty() ? nullptr : track_find(edit.tracks, w->lane_key);
  if (!tr || w->lane_component >= track_components(*tr))
  {
    w->lane_key.clear();
    w->lane_component = 0;
  }
  ln.shown = lane_curve(w, tl, edit);
  ln.edited = ln.shown;
  if (!tr || w->lane_key.empty())
  {
    // In doubles, so that no count can overflow the bounds.
    ln.lowest = 1.0 - double(layers);
    ln.highest = double(input_keyframe_count) - 1 + (double(layers) - 1);
    return;
  }
  ln.depth = false;
  ln.choice = choice_of(choices, tr->key);
  ln.name = track_curve_name(tr->key, w->lane_component, track_components(*tr), ln.choice && ln.choice->is_colour);
  ln.ranged = ln.choice && ln.choice->ranged;
  ln.lowest = ln.ranged ? ln.choice->min : -HUGE_VAL;
  ln.highest = ln.ranged ? ln.choice->max : HUGE_VAL;
}

// One doubling is log10(2), about 0.301, tenfold zooms, so a speed of 2 doublings per second shows
// as 0.602 on the second line.
void speed_lines(const timeline *tl)
{
  const double speed = timeline_get_speed(tl);
  ImGui::Text("Speed: %.3f 2x zooms per second", speed);
  ImGui::Text("Speed: %.3f 10x zooms per second", speed * std::log10(2.0));
}

// The play head between two waypoints. Not a row of widgets as a
// waypoint's is: a marker and a line across the list in the curve's
// play-head colour, the time, value and interpolation there as text, and
// "+" to make a waypoint of it.
void play_head_row(const timeline *tl, const timestep &cursor, lane &ln)
{
  ImGui::PushID("cursor");
  const ImU32 colour = ImGui::GetColorU32(play_head_colour);
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  const float middle = at.y + h / 2;
  dl->AddTriangleFilled(ImVec2(at.x, at.y + 2), ImVec2(at.x, at.y + h - 2), ImVec2(at.x + h / 2, middle), colour);
  ImGui::Dummy(ImVec2(h / 2, h));
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, play_head_colour);
  ImGui::Text("%9.3fs  %s %.3f  %s", timeline_get_duration(tl) * cursor.fraction, ln.name.c_str(), cursor.phase,
              interpolation_mode_string[cursor.mode >= interpolation_step && cursor.mode <= interpolation_cubic
                                          ? cursor.mode
                                          : interpolation_step]);
  ImGui::PopStyleColor();
  tooltip(ln.depth ? "The play head: the zoom depth (keyframe index) at the current time, and the interpolation of\n"
                     "the segment it is in."
                   : "The play head: the curve's value at the current time, and the interpolation of the segment\n"
                     "it is in.");
  ImGui::SameLine();
  const bool add = ImGui::Button("+");
  tooltip("Add a new waypoint here.");
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const float from = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
  if (right > from)
    dl->AddLine(ImVec2(from, middle), ImVec2(right, middle), colour, 1.5f);
  if (add)
    waypoints_insert(ln.edited, cursor);
  ImGui::PopID();
}

// The row of waypoint ix of the lane.
void row(const timeline *tl, int ix, bool is_endpoint, const audio *au, lane &ln, session_settings &edit)
{
  const timestep ts = ln.shown[size_t(ix)];
  ImGui::PushID(ix);

  const double time = timeline_get_duration(tl) * ts.fraction;
  char label[64];
  std::snprintf(label, sizeof(label), "%9.3fs", time);
  if (ImGui::Button(label, ImVec2(100, 0)) && au)
    edit.audio.time = time;
  ImGui::SameLine();

  float value = float(ts.phase);
  ImGui::SetNextItemWidth(250);
  const bool new_value = ln.ranged
                           ? ImGui::SliderFloat(ln.depth ? "Z" : "##value", &value, float(ln.lowest),
                                                float(ln.highest), "%.3f")
                           : ImGui::DragFloat("##value", &value, 0.1f, 0, 0, "%.3f");
  tooltip(ln.depth ? "Set zoom depth (keyframe index) for this waypoint." : "Set the value at this waypoint.");
  if (new_value)
    waypoints_change_phase(ln.edited, ix, std::min(std::max(double(value), ln.lowest), ln.highest));
  if (!ln.depth)
  {
    ImGui::SameLine();
    ImGui::TextUnformatted(ln.name.c_str());
  }

  ImGui::SameLine();
  int mode = ts.mode;
  ImGui::SetNextItemWidth(100);
  const bool new_mode = ImGui::Combo("##Interpolation", &mode, interpolation_mode_string, 3);
  tooltip("Set interpolation type starting at this waypoint.");
  if (new_mode)
    waypoints_change_mode(ln.edited, ix, interpolation_mode(mode));

  if (!is_endpoint)
  {
    ImGui::SameLine();
    const bool remove = ImGui::Button("-");
    tooltip("Delete this waypoint (Ctrl+Z brings it back).");
    if (remove)
      waypoints_remove(ln.edited, ts.fraction);
  }
  ImGui::PopID();
}

// The curve view and, under it, a bar that resizes it.
void curve_section(timeline_window *w, const timeline *tl, double depth_limit, const audio *au, lane &ln,
                   session_settings &edit)
{
  const float room = ImGui::GetContentRegionAvail().y;
  // By default half the room, and up to 120 units while three rows of the
  // list stay in sight below it; never under 60.
  const float rows = 3 * ImGui::GetFrameHeightWithSpacing();
  const float height = w->curve_height > 0
                         ? w->curve_height
                         : std::floor(std::max({ 60.0f, room * 0.5f, std::min(120.0f, room - rows) }));
  timeline_curve_input in;
  in.depth_limit = depth_limit;
  in.au = au;
  in.beats = w->has_beats ? &w->beats : nullptr;
  in.shown = &ln.shown;
  in.edited = &ln.edited;
  in.value_name = ln.name;
  in.depth = ln.depth;
  if (!ln.depth)
  {
    in.lowest = ln.lowest;
    in.highest = ln.highest;
  }
  timeline_curve_draw(w->curve, tl, height, in, edit);

  ImGui::InvisibleButton("##curve_splitter", ImVec2(std::max(ImGui::GetContentRegionAvail().x, 1.0f), 6));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive())
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.y != 0)
  {
    w->curve_height = std::max(60.0f, height + ImGui::GetIO().MouseDelta.y);
    w->growth += w->curve_height - height;
  }
}

// The next widget on this line while width more fits, else on the next.
void same_line_if_fits(float width)
{
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine();
  if (ImGui::GetCursorScreenPos().x + width > right)
    ImGui::NewLine();
}

// The lanes' line: the depth and a button per curve of every track, the
// one shown marked, then "Add track" and "Remove track". The buttons wrap
// onto more lines where the window is narrow. None while there is neither
// a track nor a value that can have one.
void lanes_row(timeline_window *w, const session_settings &edit, const std::vector<track_choice> &choices)
{
  if (edit.tracks.empty() && choices.empty())
    return;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Curve:");
  ImGui::SameLine();
  if (ImGui::RadioButton("Depth", w->lane_key.empty()))
    timeline_window_select_lane(w, "", 0);
  tooltip("The zoom depth over the video.");
  for (const track &tr : edit.tracks)
  {
    const track_choice *choice = choice_of(choices, tr.key);
    const int components = track_components(tr);
    for (int c = 0; c < components; ++c)
    {
      const std::string name = track_curve_name(tr.key, c, components, choice && choice->is_colour);
      same_line_if_fits(ImGui::GetFrameHeight() + ImGui::CalcTextSize(name.c_str()).x + 12);
      ImGui::PushID(name.c_str());
      if (ImGui::RadioButton(name.c_str(), w->lane_key == tr.key && w->lane_component == c))
        timeline_window_select_lane(w, tr.key, c);
      ImGui::PopID();
      if (!choice)
        tooltip("Neither the view nor the colouring in use has this value: the track is kept as it is.");
    }
  }
  same_line_if_fits(ImGui::CalcTextSize("Add track").x + 2 * ImGui::GetStyle().FramePadding.x);
  if (ImGui::Button("Add track"))
    ImGui::OpenPopup("Add track");
  tooltip("Give a value a track of waypoints: the view's angle (the 360 view's yaw, pitch and roll) or a\n"
          "parameter of the colouring. Without a track a value stays as it is set all along.");
  if (ImGui::BeginPopup("Add track"))
  {
    bool none = true;
    for (const track_choice &c : choices)
      if (!track_find(edit.tracks, c.key))
      {
        none = false;
        if (ImGui::MenuItem(c.key.c_str()))
          w->add_track_key = c.key;
      }
    if (none)
      ImGui::TextDisabled("Every value has a track.");
    ImGui::EndPopup();
  }
  if (!w->lane_key.empty())
  {
    same_line_if_fits(ImGui::CalcTextSize("Remove track").x + 2 * ImGui::GetStyle().FramePadding.x);
    if (ImGui::Button("Remove track"))
      w->remove_track = true;
    tooltip("Remove this value's track: it takes its constant value again (Ctrl+Z brings the track back).");
  }
}

// The track asked for in the lanes' line added, or the one shown removed.
void add_or_remove_track(timeline_window *w, const std::vector<track_choice> &choices, session_settings &edit)
{
  if (!w->add_track_key.empty())
  {
    const track_choice *choice = choice_of(choices, w->add_track_key);
    if (choice && !track_find(edit.tracks, choice->key))
    {
      edit.tracks.push_back(track_new(*choice));
      timeline_window_select_lane(w, choice->key, 0);
    }
    w->add_track_key.clear();
  }
  if (w->remove_track)
  {
    w->remove_track = false;
    const std::string key = w->lane_key;
    edit.tracks.erase(std::remove_if(edit.tracks.begin(), edit.tracks.end(),
                                     [&](const track &tr) { return tr.key == key; }),
                      edit.tracks.end());
    timeline_window_select_lane(w, "", 0);
  }
}

// The beats' line: the tempo, the label import, Beats -> waypoints and the
// snap.
void beats_row(timeline_window *w)
{
  ImGui::AlignTextToFramePadding();
  const std::string error = beat_tracker_get_error(w->tracker);
  if (!error.empty())
    ImGui::TextColored(text_warning, "Beats: %s", error.c_str());
  else if (!beat_tracker_is_ready(w->tracker))
    ImGui::TextUnformatted("Beats: finding them...");
  else if (w->beats.beats.empty())
    ImGui::TextUnformatted("Beats: none");
  else
    ImGui::Text("Beats: %zu, %.1f bpm%s", w->beats.beats.size(), w->beats.tempo,
                w->beats.from_labels ? " (labels)" : "");
  ImGui::SameLine();
  if (ImGui::Button("Labels"))
    w->import_labels.Open();
  tooltip("Use your own beats: an Audacity label file (File > Export > Export Labels), a beat at the start of\n"
          "every label. The session keeps the file; it works with silence too.");
  if (!beat_tracker_get_labels(w->tracker).empty())
  {
    ImGui::SameLine();
    if (ImGui::Button("Find beats"))
    {
      std::string error;
      timeline_window_import_labels(w, {}, error);
    }
    tooltip("Put the label file away and find the beats from the soundtrack again.");
  }
  ImGui::SameLine();
  if (ImGui::Button("Beats -> waypoints"))
    w->open_to_waypoints = true;
  tooltip("Put a waypoint on every Nth beat over a time range of the curve shown, replacing the waypoints in\n"
          "it.");
  ImGui::SameLine();
  ImGui::Checkbox("Snap to beats", &w->snap_beats);
  tooltip("Return adds the waypoint at the beat nearest to the play head.  Shift while dragging a waypoint\n"
          "snaps it to the nearest beat whether this is on or not.");
}

// The Beats -> waypoints dialog.
void to_waypoints_dialog(timeline_window *w, const timeline *tl, session_settings &edit)
{
  if (w->open_to_waypoints)
  {
    ImGui::OpenPopup("Beats -> waypoints");
    w->open_to_waypoints = false;
    if (w->to_waypoints.to < 0)
      w->to_waypoints.to = timeline_get_duration(tl);
  }
  if (!ImGui::BeginPopupModal("Beats -> waypoints", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
    return;
  beats_waypoint_options &o = w->to_waypoints;
  const double duration = timeline_get_duration(tl);
  ImGui::SetNextItemWidth(120);
  ImGui::InputDouble("From (s)", &o.from, 0, 0, "%.3f");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(120);
  ImGui::InputDouble("To (s)", &o.to, 0, 0, "%.3f");
  ImGui::SameLine();
  if (ImGui::Button("Whole video"))
    o.from = 0, o.to = duration;
  static const char *const every_text[] = { "every beat", "every 2nd", "every 4th", "every 8th", "every 16th" };
  ImGui::SetNextItemWidth(150);
  ImGui::Combo("Beats", &w->every_index, every_text, 5);
  o.every = 1 << std::min(std::max(w->every_index, 0), 4);
  int depth = o.depth;
  ImGui::RadioButton("Rise by a step", &depth, beats_depth_step);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(100);
  ImGui::InputDouble(w->lane_key.empty() ? "keyframes per waypoint" : "per waypoint", &o.step, 0, 0, "%.3f");
  ImGui::RadioButton(w->lane_key.empty() ? "Share the range's depth change evenly"
                                         : "Share the range's change evenly",
                     &depth, beats_depth_share);
  o.depth = beats_depth_mode(depth);
  int mode = o.mode;
  ImGui::SetNextItemWidth(120);
  ImGui::Combo("Interpolation", &mode, interpolation_mode_string, 3);
  o.mode = interpolation_mode(mode);
  if (ImGui::Button("Apply"))
  {
    if (!timeline_window_beats_to_waypoints(w, tl, o, edit))
      w->error_string = "Beats -> waypoints: no beat lies inside the range, or a depth would go too deep.";
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button("Cancel"))
    ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

// Return's waypoint, at the play head or its beat: added to the curve shown
// where no waypoint stands at that time, and otherwise said so in the
// window. Folded, the window still takes it.
void return_waypoint(timeline_window *w, const timeline *tl, const timestep &at, lane &ln)
{
  const double time = timeline_get_duration(tl) * at.fraction;
  for (const timestep &ts : ln.edited)
    if (ts.fraction == at.fraction)
    {
      char text[120];
      std::snprintf(text, sizeof text, "Return: a waypoint already stands at %.3f s.", time);
      w->return_note = text;
      w->return_note_at = timeline_get_time(tl) / timeline_get_duration(tl);
      report(REPORT_TIMELINE, REPORT_DEBUG, "%s", text);
      return;
    }
  if (waypoints_insert(ln.edited, at))
  {
    w->return_note.clear();
    report(REPORT_TIMELINE, REPORT_DEBUG, "Return: a waypoint added at %.3f s", time);
  }
}

constexpr int rows_laid_out_whole = 200;

// The rows of the lane's waypoints, with the play head's row before the
// first waypoint after it. Only the rows in sight are laid out, so that a
// track of thousands of waypoints costs no more than a few dozen rows.
void waypoint_list(const timeline *tl, double fraction, const timestep &cursor, const audio *au, lane &ln,
                   session_settings &edit)
{
  const int count = int(ln.shown.size());
  const int cursor_at = int(std::lower_bound(ln.shown.begin(), ln.shown.end(), fraction,
                                             [](const timestep &ts, double f) { return ts.fraction < f; }) -
                            ln.shown.begin());
  // No play head's row for a time that sits on a waypoint.
  const bool on_waypoint = cursor_at < count && ln.shown[size_t(cursor_at)].fraction == fraction;
  auto draw = [&](int i) {
    if (i == cursor_at)
    {
      if (!on_waypoint)
        play_head_row(tl, cursor, ln);
      if (ln.depth)
        speed_lines(tl);
    }
    row(tl, i, i == 0 || i == count - 1, au, ln, edit);
  };
  // A short list is laid out whole, so that a window that fits its content
  // sees all of it.
  if (count <= rows_laid_out_whole)
  {
    for (int i = 0; i < count; ++i)
      draw(i);
    return;
  }
  ImGuiListClipper clipper;
  clipper.Begin(count, ImGui::GetFrameHeightWithSpacing());
  if (cursor_at < count)
    clipper.ForceDisplayRangeByIndices(cursor_at, cursor_at + 1);
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
      draw(i);
}

// The window's widgets, from the tool bar to the list.
void window_body(timeline_window *w, const timeline *tl, session_settings &edit, double fraction,
                 const timestep &cursor, lane &ln, const std::vector<track_choice> &choices, const audio *au,
                 double depth_limit, const std::string &density_warning, const std::filesystem::path &session_file)
{
  if (ImGui::Button("Import"))
  {
    w->import_csv.SetTitle(ln.depth ? "Import timeline" : "Import track " + w->lane_key);
    file_browser_open_near(w->import_csv, {}, session_file);
  }
  tooltip("Import the curve shown (the timeline, or the whole track) from a CSV text file.");
  ImGui::SameLine();
  if (ImGui::Button("Export"))
  {
    w->export_csv.SetTitle(ln.depth ? "Export timeline" : "Export track " + w->lane_key);
    file_browser_open_near(w->export_csv, {}, session_file);
  }
  tooltip("Export the curve shown (the timeline, or the whole track) to a CSV text file.");
  ImGui::SameLine();
  ImGui::Checkbox("Headerless", &w->headerless);
  tooltip("Set this if CSV files do/should not have a header line.");
  ImGui::SameLine();
  ImGui::Checkbox("Interpolated", &w->export_interpolated);
  tooltip("Export interpolated timeline (uses Output/FPS, cannot be imported).");
  ImGui::SameLine();
  ImGui::Checkbox("Curve", &w->show_curve);
  tooltip("Show the curve over the soundtrack.  Drag a waypoint to move it (Ctrl snaps to frames, Shift to "
          "beats), click to move the play head, wheel to zoom, middle button to pan.");
  lanes_row(w, edit, choices);
  // With silence too, so that its beats can come from labels.
  if (w->has_beats || (au && audio_is_open(au)))
    beats_row(w);
  if (w->show_curve)
    curve_section(w, tl, depth_limit, au, ln, edit);
  const std::string depth_warning = timeline_depth_warning(tl, depth_limit);
  if (!depth_warning.empty())
  {
    wrapped_text(text_warning, "Warning: " + depth_warning);
    tooltip("The centre of the picture at depth Z shows keyframes down to about Z + log2(half the output's\n"
            "diagonal in pixels); past the last keyframe it shows streaks. Render more keyframes, or end\n"
            "the zoom sooner.");
  }
  if (!density_warning.empty())
  {
    wrapped_text(text_warning, "Warning: " + density_warning);
    tooltip("One texel per pixel needs strips pi times as wide as the video's diagonal (the 360 view: as wide\n"
            "as the video). Render wider strips, or record a smaller video.");
  }
  // The warnings above are the ones an unattended recording tells.
  recent_messages(w->messages, { depth_warning, density_warning });
  // Said until the play head moves.
  if (!w->return_note.empty() && w->return_note_at == timeline_get_time(tl) / timeline_get_duration(tl))
    wrapped_text(text_warning, w->return_note);
  waypoint_list(tl, fraction, cursor, au, ln, edit);
}

} // namespace

void timeline_display_early(timeline_window *w, const timeline *tl, session_settings &edit, int input_keyframe_count,
                            int enter_presses, int NUMBER_OF_LAYERS, const audio *au, double depth_limit,
                            const std::string &density_warning, const std::filesystem::path &session_file,
                            const std::filesystem::path *labels, const std::vector<track_choice> &choices)
{
  if (!w || !tl)
    return;
  // What is in use as this frame begins, for the undo step the late half
  // notes.
  w->shown.waypoints = edit.waypoints;
  w->shown.tracks = edit.tracks;
  lane ln;
  pick_lane(w, tl, edit, choices, input_keyframe_count, NUMBER_OF_LAYERS, ln);
  const double fraction = std::min(std::max(timeline_get_time(tl) / timeline_get_duration(tl), 0.0), 1.0);
  // Recomputed every frame: edits, imports and session loads change the
  // curve under a cursor that stands still.
  const timestep cursor = ln.depth ? timeline_interpolate(tl, fraction) : waypoints_interpolate(ln.shown, fraction);

  // The beats follow the soundtrack, found on the tracker's thread, or the
  // session's label file, with a soundtrack or with silence.
  std::filesystem::path soundtrack;
  if (au && audio_get_type(au) == audio_type_soundtrack)
    soundtrack = audio_get_soundtrack(au);
  beat_tracker_set_file(w->tracker, soundtrack);
  if (labels && !w->labels_chosen && *labels != beat_tracker_get_labels(w->tracker))
  {
    std::string error;
    if (!beat_tracker_import_labels(w->tracker, *labels, error))
      w->error_string = error;
  }
  w->has_beats = !soundtrack.empty() || !beat_tracker_get_labels(w->tracker).empty();
  if (beat_tracker_get_generation(w->tracker) != w->beats_generation)
  {
    w->beats_generation = beat_tracker_get_generation(w->tracker);
    beat_tracker_get(w->tracker, w->beats);
  }
  // Return adds the waypoint at the play head, or with the snap on at the
  // beat nearest to it, when it lies on a new time; the "+" always at the
  // play head.
  timestep at_beat = cursor;
  const double duration = timeline_get_duration(tl);
  if (w->snap_beats && w->has_beats && !w->beats.beats.empty() && duration > 0)
  {
    const double beat = std::min(std::max(beats_nearest(w->beats.beats, fraction * duration) / duration, 0.0), 1.0);
    at_beat = ln.depth ? timeline_interpolate(tl, beat) : waypoints_interpolate(ln.shown, beat);
    at_beat.fraction = beat;
  }
  if (ImGui::Begin("Timeline", nullptr, tool_window_flags))
    window_body(w, tl, edit, fraction, cursor, ln, choices, au, depth_limit, density_warning, session_file);
  ImGui::End();
  // After the list, whose rows edit the waypoints by their places in the
  // curve shown.
  for (int i = 0; i < enter_presses; ++i)
    return_waypoint(w, tl, at_beat, ln);
  if (!(ln.edited == ln.shown))
    set_lane_curve(w, edit, ln.edited);
  add_or_remove_track(w, choices, edit);
}

void timeline_display_late(timeline_window *w, const timeline *tl, session_settings &edit)
{
  if (!w || !tl)
    return;
  const double fps = edit.output.fps;
  const track *shown_track = w->lane_key.empty() ? nullptr : track_find(edit.tracks, w->lane_key);
  w->export_csv.Display();
  if (w->export_csv.HasSelected())
  {
    const std::filesystem::path file = w->export_csv.GetSelected();
    w->export_csv.ClearSelected();
    std::string error;
    const int frames = int(std::min(std::max(fps * timeline_get_duration(tl), 0.0), 1e9));
    if (shown_track ? !track_export_csv(*shown_track, file, w->export_interpolated, w->headerless, frames, error)
                    : !timeline_export_csv(tl, file, w->export_interpolated, w->headerless, fps, error))
      w->error_string = error;
  }

  to_waypoints_dialog(w, tl, edit);
  w->import_labels.Display();
  if (w->import_labels.HasSelected())
  {
    const std::filesystem::path file = w->import_labels.GetSelected();
    w->import_labels.ClearSelected();
    std::string error;
    if (!timeline_window_import_labels(w, file, error))
      w->error_string = error;
  }

  w->import_csv.Display();
  if (w->import_csv.HasSelected())
  {
    const std::filesystem::path file = w->import_csv.GetSelected();
    w->import_csv.ClearSelected();
    std::string error;
    if (!timeline_window_import_csv(w, file, edit, error))
      w->error_string = error;
  }

  // Every edit of this frame, the window's and the keys', is one step once
  // nothing is held: a drag or a value being typed counts when it ends.
  timeline_history_note(w->history, w->shown, !ImGui::IsAnyItemActive());

  if (!w->error_string.empty())
  {
    ImGui::OpenPopup("Error");
    const ImGuiIO &io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
  }
  if (ImGui::BeginPopupModal("Error", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
  {
    ImGui::TextUnformatted(w->error_string.c_str());
    if (ImGui::Button("Ok"))
    {
      w->error_string.clear();
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

bool timeline_window_import_csv(timeline_window *w, const std::filesystem::path &file, session_settings &edit,
                                std::string &error)
{
  if (!w)
    return false;
  track *tr = w->lane_key.empty() ? nullptr : track_find(edit.tracks, w->lane_key);
  if (!tr)
    return waypoints_read_csv(file, w->headerless, edit.waypoints, error);
  return track_read_csv(file, w->headerless, track_components(*tr), tr->points, error);
}
