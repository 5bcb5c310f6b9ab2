/*
 * Compares, looks up, samples and edits tracks, whose waypoints are kept sorted by time. One
 * component at a time is turned into a curve of timesteps, so that sampling can use
 * waypoints_interpolate. An edited curve goes back through track_set_curve, which rebuilds the
 * waypoints and works out what the other components hold at each of them. No state is kept here
 * beyond the constant list of view keys.
 */
#include "track.h"

#include <algorithm>
#include <cmath>
#include <cstring>

const char *const track_view_keys[4] = { "angle", "yaw", "pitch", "roll" };

namespace
{

// Zero and negative zero also count as equal.
bool same(double a, double b)
{
  return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

bool operator==(const track_point &a, const track_point &b)
{
  // The sizes are compared before std::equal, which reads as many values from b as a has.
  return same(a.t, b.t) && a.mode == b.mode && a.value.size() == b.value.size() &&
         std::equal(a.value.begin(), a.value.end(), b.value.begin(), same);
}

bool operator!=(const track_point &a, const track_point &b) { return !(a == b); }

bool operator==(const track &a, const track &b)
{
  return a.key == b.key && a.points == b.points;
}

bool operator!=(const track &a, const track &b) { return !(a == b); }

bool track_lists_equal(const std::vector<track> &a, const std::vector<track> &b)
{
  if (a.size() != b.size())
    return false;
  // Sorts copies, leaving the callers' lists as they are. The sort is stable, so tracks sharing a
  // key are still compared in their original order.
  auto by_key = [](std::vector<track> t)
  {
    std::stable_sort(t.begin(), t.end(), [](const track &x, const track &y) { return x.key < y.key; });
    return t;
  };
  return by_key(a) == by_key(b);
}

bool track_is_view_key(const std::string &key)
{
  return std::any_of(std::begin(track_view_keys), std::end(track_view_keys),
                     [&](const char *k) { return key == k; });
}

bool track_is_param_key(const std::string &key)
{
  const size_t n = std::strlen(track_param_prefix);
  // The key must be longer than the prefix: "param." alone, 6 characters, is no parameter key,
  // while "param.hue" is.
  return key.size() > n && key.compare(0, n, track_param_prefix) == 0;
}

std::string track_param_name(const std::string &key)
{
  return track_is_param_key(key) ? key.substr(std::strlen(track_param_prefix)) : std::string();
}

int track_components(const track &tr)
{
  return tr.points.empty() || tr.points.front().value.empty() ? 1 : int(tr.points.front().value.size());
}

std::vector<timestep> track_curve(const track &tr, int component)
{
  std::vector<timestep> curve;
  curve.reserve(tr.points.size());
  for (const track_point &p : tr.points)
  {
    // A component the waypoint lacks gives 0 instead of being skipped, so entry i of the curve
    // stays waypoint i. track_set_curve indexes by that.
    const double v = component >= 0 && size_t(component) < p.value.size() ? p.value[size_t(component)] : 0.0;
    curve.push_back({ p.t, v, p.mode });
  }
  return curve;
}

double track_value(const track &tr, int component, double fraction)
{
  if (tr.points.empty())
    return 0;
  // Builds the whole curve on each call. For many samples of one track, take track_curve once and
  // interpolate that.
  return waypoints_interpolate(track_curve(tr, component), fraction).phase;
}

void track_set_curve(track &tr, int component, const std::vector<timestep> &curve)
{
  // Setting a component beyond the present ones widens the track: component 2 on a one-component
  // track makes three, with component 1 filled with zeros.
  const int components = std::max(track_components(tr), component + 1);
  // The same count: waypoint i stays waypoint i (a drag, a change of mode),
  // and its other components keep their values exactly.
  const bool same_points = curve.size() == tr.points.size();
  // Taken from the old waypoints before they are replaced. The slot of the component being set
  // stays empty.
  std::vector<std::vector<timestep>> others(static_cast<size_t>(components));
  for (int c = 0; c < components; ++c)
    if (c != component)
      others[size_t(c)] = track_curve(tr, c);
  std::vector<track_point> points;
  points.reserve(curve.size());
  // Otherwise a waypoint still at the time of one that was there (the
  // first not yet taken, in order) keeps that one's other components
  // exactly: the curve at its own time may differ, a Step segment giving
  // the value before it. Only a new time takes the curve's value.
  size_t old = 0;
  for (size_t i = 0; i < curve.size(); ++i)
  {
    const timestep &ts = curve[i];
    // Walks both lists together, so the curve must be sorted by fraction too. With old times 0,
    // 0.5, 1 and new ones 0, 0.25, 0.5, 1, old waits at index 1 for 0.25, which is interpolated,
    // and 0.5 then keeps the values of index 1.
    while (!same_points && old < tr.points.size() && tr.points[old].t < ts.fraction)
      ++old;
    const bool kept = !same_points && old < tr.points.size() && tr.points[old].t == ts.fraction;
    // Values start at 0, which is what the other components keep if the track had no waypoints.
    track_point p{ ts.fraction, std::vector<double>(size_t(components)), ts.mode };
    for (int c = 0; c < components; ++c)
    {
      const std::vector<timestep> &other = others[size_t(c)];
      if (c == component)
        p.value[size_t(c)] = ts.phase;
      else if (same_points)
        p.value[size_t(c)] = other[i].phase;
      else if (kept)
        p.value[size_t(c)] = other[old].phase;
      else if (!other.empty())
        p.value[size_t(c)] = waypoints_interpolate(other, ts.fraction).phase;
    }
    // Each old waypoint is used once, so two at the same time pair up in order with two new ones
    // there.
    if (kept)
      ++old;
    points.push_back(std::move(p));
  }
  tr.points = std::move(points);
}

void track_insert(track &tr, const track_point &point)
{
  // upper_bound relies on the points being sorted, and keeps them so.
  tr.points.insert(std::upper_bound(tr.points.begin(), tr.points.end(), point,
                                    [](const track_point &a, const track_point &b) { return a.t < b.t; }),
                   point);
}

const track *track_find(const std::vector<track> &tracks, const std::string &key)
{
  // The first match wins if a key occurs twice. The pointer refers into the vector, so adding or
  // removing tracks can invalidate it.
  for (const track &tr : tracks)
    if (tr.key == key)
      return &tr;
  return nullptr;
}

track *track_find(std::vector<track> &tracks, const std::string &key)
{
  for (track &tr : tracks)
    if (tr.key == key)
      return &tr;
  return nullptr;
}
