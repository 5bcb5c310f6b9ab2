/*
 * Steps a session's waypoints and tracks back and forth through two stacks with one current state,
 * settled, between them. A note that finds a difference moves the old settled state onto the undo
 * stack and drops the redo stack. Undo and redo share one routine, which moves settled onto the
 * opposite stack and takes the top of its own. Two further functions turn a timeline into a list
 * of waypoints and back, restoring the old list if an insertion is refused.
 */
#include "timeline_history.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <new>

namespace
{

// What one undo step holds.
struct state
{
  std::vector<timestep> waypoints;
  std::vector<track> tracks;
};

state state_of(const session_settings &s) { return { s.waypoints, s.tracks }; }

// Exact: NaN equals NaN here, so that a state compares equal to itself.
bool same_waypoints(const std::vector<timestep> &a, const std::vector<timestep> &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i].fraction == b[i].fraction || (std::isnan(a[i].fraction) && std::isnan(b[i].fraction))) ||
        !(a[i].phase == b[i].phase || (std::isnan(a[i].phase) && std::isnan(b[i].phase))) || a[i].mode != b[i].mode)
      return false;
  return true;
}

bool same(const session_settings &now, const state &s)
{
  // Tracks are compared in list order, so the same tracks in another order count as an edit.
  return same_waypoints(now.waypoints, s.waypoints) && now.tracks == s.tracks;
}

} // namespace

struct timeline_history
{
  int limit = 200;
  std::deque<state> undo, redo;
  state settled;          // the waypoints and tracks at the last settled note
  // While false, settled holds nothing meaningful and the next settled note fills it without
  // adding a step.
  bool known = false;     // whether settled was learnt
};

std::vector<timestep> timeline_waypoints(const timeline *tl)
{
  std::vector<timestep> s;
  // A null timeline gives an empty list. The clamp below keeps a negative count from becoming a
  // huge size_t in reserve.
  const int count = tl ? timeline_get_count(tl) : 0;
  s.reserve(size_t(std::max(count, 0)));
  for (int i = 0; i < count; ++i)
    s.push_back(timeline_get_timestep(tl, i));
  return s;
}

bool timeline_set_waypoints(timeline *tl, const std::vector<timestep> &waypoints)
{
  if (!tl)
    return false;
  // Copied before the clear, since it is what a refused insertion is rolled back to.
  const std::vector<timestep> before = timeline_waypoints(tl);
  timeline_clear(tl);
  for (const timestep &ts : waypoints)
    if (!timeline_insert_timestep(tl, ts))
    {
      // Removes the new waypoints already inserted before the old ones go back in.
      timeline_clear(tl);
      for (const timestep &old : before)
        timeline_insert_timestep(tl, old);
      return false;
    }
  return true;
}

timeline_history *timeline_history_new(int limit)
{
  timeline_history *h = new (std::nothrow) timeline_history;
  if (h)
    h->limit = std::max(limit, 100);
  return h;
}

void timeline_history_delete(timeline_history *h) { delete h; }

bool timeline_history_note(timeline_history *h, const session_settings &now, bool settled)
{
  if (!h || !settled)
    return false;
  if (!h->known)
  {
    h->settled = state_of(now);
    h->known = true;
    return false;
  }
  // Compared, not counted: a record has no edit count, and a frame's
  // comparison of even 10 000 waypoints costs microseconds.
  if (same(now, h->settled))
    return false;
  // The step is the state before the change, not now. The move leaves settled unspecified until it
  // is assigned again below.
  h->undo.push_back(std::move(h->settled));
  // The oldest steps sit at the front, so with a limit of 100 the 101st push drops the first.
  while (int(h->undo.size()) > h->limit)
    h->undo.pop_front();
  h->redo.clear();
  h->settled = state_of(now);
  return true;
}

namespace
{

// With undo [A], settled B and an unnoted C in now, the note gives undo [A, B] and settled C.
// Undoing then hands out B and leaves undo [A], settled B, redo [C].
bool step(timeline_history *h, const session_settings &now, std::deque<state> &from, std::deque<state> &to,
          session_settings &edit)
{
  // An edit not yet noted is a step of its own first.
  timeline_history_note(h, now, true);
  // Tested after the note, which can change both stacks: an unnoted edit clears redo, so a redo
  // then returns false.
  if (from.empty())
    return false;
  to.push_back(std::move(h->settled));
  // The restored state becomes settled, so noting a record that took it finds no difference.
  h->settled = std::move(from.back());
  from.pop_back();
  edit.waypoints = h->settled.waypoints;
  edit.tracks = h->settled.tracks;
  return true;
}

} // namespace

bool timeline_history_undo(timeline_history *h, const session_settings &now, session_settings &edit)
{
  return h && step(h, now, h->undo, h->redo, edit);
}

bool timeline_history_redo(timeline_history *h, const session_settings &now, session_settings &edit)
{
  return h && step(h, now, h->redo, h->undo, edit);
}

void timeline_history_clear(timeline_history *h, const session_settings &now)
{
  if (!h)
    return;
  h->undo.clear();
  h->redo.clear();
  // Sends the note below into its learning branch, so now is stored without a step.
  h->known = false;
  timeline_history_note(h, now, true);
}

int timeline_history_get_undo_count(const timeline_history *h) { return h ? int(h->undo.size()) : 0; }
int timeline_history_get_redo_count(const timeline_history *h) { return h ? int(h->redo.size()) : 0; }
