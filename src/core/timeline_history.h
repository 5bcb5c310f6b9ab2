// Undo for the timeline: the states of its waypoints (the timeline part of
// the settings record) before each edit, and those undone, to go back and
// forth through. One step per edit: a caller notes the timeline once a
// frame and says whether an edit may still be under way (a drag, a value
// being typed), so that a drag is one step however often it moved.
#pragma once

#include <vector>

#include "timeline.h"

struct timeline_history;

// Keeps the last limit steps (at least 100). Null when it cannot be made.
timeline_history *timeline_history_new(int limit = 200);
void timeline_history_delete(timeline_history *h);

// Once a frame. When settled and the waypoints differ from those of the
// last settled note, the state of that note becomes an undo step and the
// redo steps are dropped. True when a step was added. The first note only
// learns the state.
bool timeline_history_note(timeline_history *h, const timeline *tl, bool settled);
// Back to the state before the last step (forward again to the state
// undone): waypoints becomes that state, for the caller to hand to the
// apply step; false, changing nothing, when there is none. The next note
// of a timeline that took it adds no step.
bool timeline_history_undo(timeline_history *h, const timeline *tl, std::vector<timestep> &waypoints);
bool timeline_history_redo(timeline_history *h, const timeline *tl, std::vector<timestep> &waypoints);
// Forgets every step, the timeline's waypoints becoming the state from
// which the next edit counts (a session was loaded).
void timeline_history_clear(timeline_history *h, const timeline *tl);
int timeline_history_get_undo_count(const timeline_history *h);
int timeline_history_get_redo_count(const timeline_history *h);

// The waypoints of a timeline, in list order, and a timeline's waypoints
// replaced by a list (through its own setters).
std::vector<timestep> timeline_waypoints(const timeline *tl);
bool timeline_set_waypoints(timeline *tl, const std::vector<timestep> &waypoints);
