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
#include "widgets.h"

struct timeline_window
{
  // CSV exchange
  ImGui::FileBrowser export_csv{ ImGuiFileBrowserFlags_CloseOnEsc | ImGuiFileBrowserFlags_EnterNewFilename |
                                 ImGuiFileBrowserFlags_CreateNewDir };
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

  // Undo
  timeline_history *history = nullptr;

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

bool timeline_window_undo(timeline_window *w, const timeline *tl, std::vector<timestep> &waypoints)
{
  return w && timeline_history_undo(w->history, tl, waypoints);
}

bool timeline_window_redo(timeline_window *w, const timeline *tl, std::vector<timestep> &waypoints)
{
  return w && timeline_history_redo(w->history, tl, waypoints);
}

void timeline_window_forget_history(timeline_window *w, const timeline *tl)
{
  if (w)
    timeline_history_clear(w->history, tl);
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

bool timeline_window_beats_to_waypoints(timeline_window *w, const timeline *tl, const beats_waypoint_options &options,
                                        std::vector<timestep> &waypoints)
{
  if (!w || !tl || !w->has_beats)
    return false;
  std::vector<timestep> laid;
  if (!beats_to_waypoints(timeline_waypoints(tl), timeline_get_duration(tl), w->beats.beats, options, laid))
    return false;
  waypoints.swap(laid);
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

float timeline_window_take_growth(timeline_window *w)
{
  if (!w)
    return 0;
  const float growth = w->growth;
  w->growth = 0;
  return growth;
}

void timeline_window_reset_curve(timeline_window *w)
{
  if (w)
    w->curve_height = 0;
}

std::vector<curve_legend_entry> timeline_window_get_curve_legend(const timeline_window *w)
{
  return timeline_curve_get_legend(w ? w->curve : nullptr);
}

bool timeline_window_get_curve_view(const timeline_window *w, curve_view &view)
{
  return timeline_curve_get_view(w ? w->curve : nullptr, view) && w->show_curve;
}

namespace
{

void speed_lines(const timeline *tl)
{
  const double speed = timeline_get_speed(tl);
  ImGui::Text("Speed: %.3f 2x zooms per second", speed);
  ImGui::Text("Speed: %.3f 10x zooms per second", speed * std::log10(2.0));
}

// The play head between two waypoints. Not a row of widgets as a
// waypoint's is: a marker and a line across the list in the curve's
// play-head colour, the time, depth and interpolation there as text, and
// "+" to make a waypoint of it.
void play_head_row(const timeline *tl, const timestep &cursor, session_settings &edit)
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
  ImGui::Text("%9.3fs  Z %.3f  %s", timeline_get_duration(tl) * cursor.fraction, cursor.phase,
              interpolation_mode_string[cursor.mode >= interpolation_step && cursor.mode <= interpolation_cubic
                                          ? cursor.mode
                                          : interpolation_step]);
  ImGui::PopStyleColor();
  tooltip("The play head: the zoom depth (keyframe index) at the current time, and the interpolation of the\n"
          "segment it is in.");
  ImGui::SameLine();
  const bool add = ImGui::Button("+");
  tooltip("Add a new waypoint here.");
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const float from = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
  if (right > from)
    dl->AddLine(ImVec2(from, middle), ImVec2(right, middle), colour, 1.5f);
  if (add)
    waypoints_insert(edit.waypoints, cursor);
  ImGui::PopID();
}

// The row of waypoint ix.
void row(const timeline *tl, int ix, bool is_endpoint, int input_keyframe_count, int layers, const audio *au,
         session_settings &edit)
{
  const timestep ts = timeline_get_timestep(tl, ix);
  ImGui::PushID(ix);

  const double time = timeline_get_duration(tl) * ts.fraction;
  char label[64];
  std::snprintf(label, sizeof(label), "%9.3fs", time);
  if (ImGui::Button(label, ImVec2(100, 0)) && au)
    edit.audio.time = time;
  ImGui::SameLine();

  float phase = float(ts.phase);
  ImGui::SetNextItemWidth(250);
  // In doubles, so that no count can overflow the bounds.
  const float lowest = float(1.0 - double(layers));
  const float highest = float(double(input_keyframe_count) - 1 + (double(layers) - 1));
  const bool new_phase = ImGui::SliderFloat("Z", &phase, lowest, highest, "%.3f");
  tooltip("Set zoom depth (keyframe index) for this waypoint.");
  if (new_phase)
    waypoints_change_phase(edit.waypoints, ix, phase);

  ImGui::SameLine();
  int mode = ts.mode;
  ImGui::SetNextItemWidth(100);
  const bool new_mode = ImGui::Combo("##Interpolation", &mode, interpolation_mode_string, 3);
  tooltip("Set interpolation type starting at this waypoint.");
  if (new_mode)
    waypoints_change_mode(edit.waypoints, ix, interpolation_mode(mode));

  if (!is_endpoint)
  {
    ImGui::SameLine();
    const bool remove = ImGui::Button("-");
    tooltip("Delete this waypoint (Ctrl+Z brings it back).");
    if (remove)
      waypoints_remove(edit.waypoints, ts.fraction);
  }
  ImGui::PopID();
}

// The curve view and, under it, a bar that resizes it.
void curve_section(timeline_window *w, const timeline *tl, double depth_limit, const audio *au,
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
  tooltip("Put a waypoint on every Nth beat over a time range, replacing the waypoints in it.");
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
  ImGui::InputDouble("keyframes per waypoint", &o.step, 0, 0, "%.3f");
  ImGui::RadioButton("Share the range's depth change evenly", &depth, beats_depth_share);
  o.depth = beats_depth_mode(depth);
  int mode = o.mode;
  ImGui::SetNextItemWidth(120);
  ImGui::Combo("Interpolation", &mode, interpolation_mode_string, 3);
  o.mode = interpolation_mode(mode);
  if (ImGui::Button("Apply"))
  {
    if (!timeline_window_beats_to_waypoints(w, tl, o, edit.waypoints))
      w->error_string = "Beats -> waypoints: no beat lies inside the range, or a depth would go too deep.";
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button("Cancel"))
    ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

} // namespace

// Return's waypoint, at the play head or its beat: added where no waypoint
// stands at that time, and otherwise said so in the window. Folded, the
// window still takes it.
void return_waypoint(timeline_window *w, const timeline *tl, const timestep &at, session_settings &edit)
{
  const double time = timeline_get_duration(tl) * at.fraction;
  for (const timestep &ts : edit.waypoints)
    if (ts.fraction == at.fraction)
    {
      char text[120];
      std::snprintf(text, sizeof text, "Return: a waypoint already stands at %.3f s.", time);
      w->return_note = text;
      w->return_note_at = timeline_get_time(tl) / timeline_get_duration(tl);
      report(REPORT_TIMELINE, REPORT_DEBUG, "%s", text);
      return;
    }
  if (waypoints_insert(edit.waypoints, at))
  {
    w->return_note.clear();
    report(REPORT_TIMELINE, REPORT_DEBUG, "Return: a waypoint added at %.3f s", time);
  }
}

namespace
{

// The window's widgets, from the tool bar to the list.
void window_body(timeline_window *w, const timeline *tl, session_settings &edit, double fraction,
                 const timestep &cursor, int input_keyframe_count, int NUMBER_OF_LAYERS, const audio *au,
                 double depth_limit, const std::string &density_warning, const std::filesystem::path &session_file)
{
  if (ImGui::Button("Import"))
    file_browser_open_near(w->import_csv, {}, session_file);
  tooltip("Import timeline from CSV text file.");
  ImGui::SameLine();
  if (ImGui::Button("Export"))
    file_browser_open_near(w->export_csv, {}, session_file);
  tooltip("Export timeline to CSV text file.");
  ImGui::SameLine();
  ImGui::Checkbox("Headerless", &w->headerless);
  tooltip("Set this if CSV files do/should not have a header line.");
  ImGui::SameLine();
  ImGui::Checkbox("Interpolated", &w->export_interpolated);
  tooltip("Export interpolated timeline (uses Output/FPS, cannot be imported).");
  ImGui::SameLine();
  ImGui::Checkbox("Curve", &w->show_curve);
  tooltip("Show the zoom depth over the soundtrack.  Drag a waypoint to move it (Ctrl snaps to frames), "
          "click to move the play head, wheel to zoom, middle button to pan.");
  // With silence too, so that its beats can come from labels.
  if (w->has_beats || (au && audio_is_open(au)))
    beats_row(w);
  if (w->show_curve)
    curve_section(w, tl, depth_limit, au, edit);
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

  // The list is measured again at every row: the rows' buttons change it.
  bool cursor_shown = false;
  for (int i = 0; i < timeline_get_count(tl); ++i)
  {
    const bool is_endpoint = i == 0 || i == timeline_get_count(tl) - 1;
    const double waypoint_fraction = timeline_get_timestep(tl, i).fraction;
    bool show_speed = false;
    if (fraction == waypoint_fraction)
    {
      // No cursor row for a time that sits on a waypoint.
      cursor_shown = true;
      show_speed = true;
    }
    if (fraction < waypoint_fraction && !cursor_shown)
    {
      play_head_row(tl, cursor, edit);
      cursor_shown = true;
      show_speed = true;
    }
    if (show_speed)
      speed_lines(tl);
    row(tl, i, is_endpoint, input_keyframe_count, NUMBER_OF_LAYERS, au, edit);
  }
}

} // namespace

void timeline_display_early(timeline_window *w, const timeline *tl, session_settings &edit, int input_keyframe_count,
                            int enter_presses, int NUMBER_OF_LAYERS, const audio *au, double depth_limit,
                            const std::string &density_warning, const std::filesystem::path &session_file,
                            const std::filesystem::path *labels)
{
  if (!w || !tl)
    return;
  const double fraction = std::min(std::max(timeline_get_time(tl) / timeline_get_duration(tl), 0.0), 1.0);
  // Recomputed every frame: edits, imports and session loads change the
  // curve under a cursor that stands still.
  const timestep cursor = timeline_interpolate(tl, fraction);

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
    at_beat = timeline_interpolate(tl, beat);
    at_beat.fraction = beat;
  }
  if (ImGui::Begin("Timeline", nullptr, tool_window_flags))
    window_body(w, tl, edit, fraction, cursor, input_keyframe_count, NUMBER_OF_LAYERS, au, depth_limit,
                density_warning, session_file);
  ImGui::End();
  // After the list, whose rows edit the waypoints by their places in tl.
  for (int i = 0; i < enter_presses; ++i)
    return_waypoint(w, tl, at_beat, edit);
}

void timeline_display_late(timeline_window *w, const timeline *tl, session_settings &edit)
{
  if (!w || !tl)
    return;
  const double fps = edit.output.fps;
  w->export_csv.Display();
  if (w->export_csv.HasSelected())
  {
    const std::filesystem::path file = w->export_csv.GetSelected();
    w->export_csv.ClearSelected();
    std::string error;
    if (!timeline_export_csv(tl, file, w->export_interpolated, w->headerless, fps, error))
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
    if (!waypoints_read_csv(file, w->headerless, edit.waypoints, error))
      w->error_string = error;
  }

  // Every edit of this frame, the window's and the keys', is one step once
  // nothing is held: a drag or a value being typed counts when it ends.
  timeline_history_note(w->history, tl, !ImGui::IsAnyItemActive());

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
