// The Timeline window: a line that picks the curve shown, the depth or one
// component of a track, and adds and removes tracks; the curve's waypoints
// with their times, a play-head row at the current time (with the zoom
// speed there for the depth), and CSV import and export of the curve's
// timeline or track through file dialogs with an "Error" popup; above the
// list, the curve over the soundtrack's waveform (src/ui/timeline_curve.h),
// edited by dragging. It reads the live timeline and the soundtrack and
// makes every edit, of the waypoints, the tracks and the play head, on the
// caller's copy of the settings, which the caller hands to the apply step
// (app_apply_edit, for its "timeline", "tracks" and "audio" tables).
#pragma once

#include <cmath>
#include <filesystem>
#include <string>

#include "beats.h"
#include "curve.h"
#include "settings.h"
#include "timeline_curve.h"
#include "track_edit.h"

struct audio;
struct timeline;
struct timeline_window;

// The window's own state: the two CSV dialogs, their Headerless and
// Interpolated settings and the
// message of the last failed import or export. Null when it cannot be made.
timeline_window *timeline_window_new();
void timeline_window_delete(timeline_window *w);

// Draws the window of tl and may open a dialog; its edits go into edit, a
// copy of the settings tl shows (edit.waypoints, and edit.audio.time, the
// play head that the time buttons and the curve move). input_keyframe_count
// is the number of keyframes loaded, enter_presses how often Return or
// Enter was pressed since the last frame (each adds the play head as a
// waypoint, or says in the window that one already stands at its time),
// NUMBER_OF_LAYERS the keyframe layer count, au the soundtrack, and
// depth_limit the depth past which the centre of the picture runs out of
// keyframes (app_keyframe_depth_limit): a line warns while a waypoint goes
// deeper; density_warning (app_strip_density_warning), when not empty, is
// shown beside it. The CSV dialogs open in the folder of session_file.
// labels, when given, is the session's label file (app_get_beat_labels),
// whose beats the window shows in place of the soundtrack's. choices are
// the values that can have a track (track_choices): "Add track" offers
// those without one, and a track's range and the names of its curves come
// from its choice. The edits of a track's curve go into edit.tracks.
void timeline_display_early(timeline_window *w, const timeline *tl, session_settings &edit, int input_keyframe_count,
                            int enter_presses, int NUMBER_OF_LAYERS, const audio *au, double depth_limit = HUGE_VAL,
                            const std::string &density_warning = std::string(),
                            const std::filesystem::path &session_file = {},
                            const std::filesystem::path *labels = nullptr,
                            const std::vector<track_choice> &choices = {});
// The curve shown: the depth (key "") or component c of the track of key,
// as the lanes' line picks it; the window goes back to the depth when the
// track is gone.
bool timeline_window_select_lane(timeline_window *w, const std::string &key, int component);
std::string timeline_window_get_lane(const timeline_window *w, int &component);
// [SECTION] Beats and undo

// The soundtrack's beats are found on a worker thread once the window has
// seen the soundtrack; a line over the curve shows them with the label
// import, Beats -> waypoints and the snap. The beats as the window has
// them; false without a soundtrack or a label file, or while there are
// none.
bool timeline_window_get_beats(const timeline_window *w, beat_list &beats);
// The "Snap to beats" box: with it, Return adds the waypoint at the beat
// nearest to the play head.
bool timeline_window_set_snap_beats(timeline_window *w, bool snap);
// The user's beats from an Audacity label file in place of the detected
// ones (beat_tracker_import_labels; an empty path finds them again), as the
// Labels and Find beats buttons do, with a soundtrack or with silence.
bool timeline_window_import_labels(timeline_window *w, const std::filesystem::path &labels, std::string &error);
// The label file the user chose since the last call (empty: the beats are
// found again), for the session to keep (app_set_beat_labels); false when
// none was chosen.
bool timeline_window_take_labels(timeline_window *w, std::filesystem::path &labels);
// Beats -> waypoints with these choices (beats_to_waypoints) over the curve
// shown, tl's waypoints or a track's in edit, into edit; false, changing
// nothing, where it lays none.
bool timeline_window_beats_to_waypoints(timeline_window *w, const timeline *tl, const beats_waypoint_options &options,
                                        session_settings &edit);
// Every edit of the waypoints and tracks is an undo step once nothing in
// the interface is held (a drag, a value being typed): the late half notes
// it. Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y call these with now, the record in
// use: edit's waypoints and tracks become the state to go back (or
// forward) to, for the apply step (timeline_history_undo).
bool timeline_window_undo(timeline_window *w, const session_settings &now, session_settings &edit);
bool timeline_window_redo(timeline_window *w, const session_settings &now, session_settings &edit);
int timeline_window_get_undo_count(const timeline_window *w);
// Forgets the steps: a session was loaded, now in use.
void timeline_window_forget_history(timeline_window *w, const session_settings &now);

// Whether the curve view is shown (the "Curve" box; at first it is).
bool timeline_window_get_curve(const timeline_window *w);
bool timeline_window_set_curve(timeline_window *w, bool shown);
// The height the curve's splitter added (or took, below 0) since the last
// call: the window grows by as much, so that the list under the curve keeps
// its room.
float timeline_window_take_growth(timeline_window *w);
// The curve back at its default height.
void timeline_window_reset_curve(timeline_window *w);
// The curve view's mapping between the screen and the timeline as the last
// frame drew it; false while it has not been drawn.
bool timeline_window_get_curve_view(const timeline_window *w, curve_view &view);

// The curve's legend as the last frame drew it (timeline_curve_get_legend).
std::vector<curve_legend_entry> timeline_window_get_curve_legend(const timeline_window *w);

// Shows the dialogs, exports a chosen file (the interpolated export at the
// edit.output.fps frames a second), imports one into the curve shown, and
// shows a failure in the "Error" popup until it is acknowledged.
void timeline_display_late(timeline_window *w, const timeline *tl, session_settings &edit);
// The Import button's file read into the curve shown: edit.waypoints
// (waypoints_read_csv), or the whole track shown (track_read_csv, all its
// components); false with the reason, edit as it was.
bool timeline_window_import_csv(timeline_window *w, const std::filesystem::path &file, session_settings &edit,
                                std::string &error);
