// Undo for the timeline: the states of its waypoints and of the tracks (the
// timeline and tracks parts of the settings record) before each edit, and
// those undone, to go back and forth through. One step per edit: a caller
// notes the record once a frame and says whether an edit may still be under
// way (a drag, a value being typed), so that a drag is one step however
// often it moved.
#pragma once

#include <vector>

#include "settings.h"
#include "timeline.h"

struct timeline_history;

// Keeps the last limit steps (at least 100). Null when it cannot be made.
timeline_history *timeline_history_new(int limit = 200);
void timeline_history_delete(timeline_history *h);

// Once a frame, with the record in use. When settled and its waypoints or
// tracks differ from those of the last settled note, the state of that
// note becomes an undo step and the redo steps are dropped. True when a
// step was added. The first note only learns the state.
bool timeline_history_note(timeline_history *h, const session_settings &now, bool settled);
// Back to the state before the last step (forward again to the state
// undone): edit's waypoints and tracks become that state, for the caller
// to hand to the apply step; false, changing nothing, when there is none.
// now is the record in use, noted first. The next note of a record that
// took it adds no step.
bool timeline_history_undo(timeline_history *h, const session_settings &now, session_settings &edit);
bool timeline_history_redo(timeline_history *h, const session_settings &now, session_settings &edit);
// Forgets every step, now's waypoints and tracks becoming the state from
// which the next edit counts (a session was loaded).
void timeline_history_clear(timeline_history *h, const session_settings &now);
int timeline_history_get_undo_count(const timeline_history *h);
int timeline_history_get_redo_count(const timeline_history *h);

// The waypoints of a timeline, in list order, and a timeline's waypoints
// replaced by a list (through its own setters).
std::vector<timestep> timeline_waypoints(const timeline *tl);
bool timeline_set_waypoints(timeline *tl, const std::vector<timestep> &waypoints);
