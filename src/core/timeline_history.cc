#include "timeline_history.h"

#include <algorithm>
#include <deque>
#include <new>

namespace
{

using state = std::vector<timestep>;

bool same(const state &a, const state &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].fraction != b[i].fraction || a[i].phase != b[i].phase || a[i].mode != b[i].mode)
      return false;
  return true;
}

} // namespace

struct timeline_history
{
  int limit = 200;
  std::deque<state> undo, redo;
  state settled;          // the waypoints at the last settled note
  bool known = false;     // whether settled was learnt
  long long generation = -1; // the timeline's edit count at that note
};

std::vector<timestep> timeline_waypoints(const timeline *tl)
{
  state s;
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
  const state before = timeline_waypoints(tl);
  timeline_clear(tl);
  for (const timestep &ts : waypoints)
    if (!timeline_insert_timestep(tl, ts))
    {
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

bool timeline_history_note(timeline_history *h, const timeline *tl, bool settled)
{
  if (!h || !tl || !settled)
    return false;
  const long long generation = timeline_get_generation(tl);
  if (h->known && generation == h->generation)
    return false;
  state now = timeline_waypoints(tl);
  h->generation = generation;
  if (!h->known)
  {
    h->settled = std::move(now);
    h->known = true;
    return false;
  }
  if (same(now, h->settled))
    return false;
  h->undo.push_back(std::move(h->settled));
  while (int(h->undo.size()) > h->limit)
    h->undo.pop_front();
  h->redo.clear();
  h->settled = std::move(now);
  return true;
}

namespace
{

bool step(timeline_history *h, const timeline *tl, std::deque<state> &from, std::deque<state> &to,
          state &waypoints)
{
  if (!h || !tl)
    return false;
  // An edit not yet noted is a step of its own first.
  timeline_history_note(h, tl, true);
  if (from.empty())
    return false;
  to.push_back(std::move(h->settled));
  h->settled = std::move(from.back());
  from.pop_back();
  waypoints = h->settled;
  return true;
}

} // namespace

bool timeline_history_undo(timeline_history *h, const timeline *tl, std::vector<timestep> &waypoints)
{
  return h && step(h, tl, h->undo, h->redo, waypoints);
}

bool timeline_history_redo(timeline_history *h, const timeline *tl, std::vector<timestep> &waypoints)
{
  return h && step(h, tl, h->redo, h->undo, waypoints);
}

void timeline_history_clear(timeline_history *h, const timeline *tl)
{
  if (!h)
    return;
  h->undo.clear();
  h->redo.clear();
  h->known = false;
  timeline_history_note(h, tl, true);
}

int timeline_history_get_undo_count(const timeline_history *h) { return h ? int(h->undo.size()) : 0; }
int timeline_history_get_redo_count(const timeline_history *h) { return h ? int(h->redo.size()) : 0; }
