/*
 * Turns waypoint lists into timelines and back, and imitates the program's hand-over of settings.
 * The conversion, the comparison and timeline_shown all read through waypoints(). A test takes a
 * snapshot from timeline_shown, edits a copy of it and gives both to timeline_take, which writes
 * back only what differs.
 */
#include "timeline_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

#include "audio.h"
#include "settings.h"
#include "timeline_history.h"

Timeline::Timeline(const std::vector<timestep> &steps, double duration)
{
  timeline_clear(tl);
  for (const timestep &ts : steps)
    timeline_insert_timestep(tl, ts);
  if (duration > 0)
    timeline_set_duration(tl, duration);
}

Timeline::operator std::vector<timestep>() const { return waypoints(tl); }

std::vector<timestep> waypoints(const timeline *tl)
{
  std::vector<timestep> steps;
  for (int i = 0; i < timeline_get_count(tl); ++i)
    steps.push_back(timeline_get_timestep(tl, i));
  return steps;
}

std::string describe(const std::vector<timestep> &steps)
{
  std::ostringstream out;
  // Seventeen digits tell any two doubles apart; the default six would print 0.1 and 0.1000000001
  // alike in a failure.
  out.precision(17);
  for (const timestep &ts : steps)
    out << "{" << ts.fraction << ", " << ts.phase << ", " << interpolation_mode_string[ts.mode] << "} ";
  return out.str();
}

void expect_waypoints(const timeline *tl, const std::vector<timestep> &expected, const std::string &context)
{
  const std::vector<timestep> actual = waypoints(tl);
  bool same = actual.size() == expected.size();
  // Lists of different length skip the loop, so expected is not indexed past its end.
  for (size_t i = 0; same && i < actual.size(); ++i)
    same = actual[i].fraction == expected[i].fraction && actual[i].phase == expected[i].phase &&
           actual[i].mode == expected[i].mode;
  EXPECT_TRUE(same) << context << "\n  actual:   " << describe(actual) << "\n  expected: " << describe(expected);
}

session_settings timeline_shown(const timeline *tl, const audio *au, double fps)
{
  session_settings s;
  s.waypoints = waypoints(tl);
  s.audio.time = au ? audio_get_time(au) : timeline_get_time(tl);
  s.output.fps = fps;
  return s;
}

void timeline_take(timeline *tl, audio *au, const session_settings &shown, const session_settings &edited)
{
  if (!(edited.waypoints == shown.waypoints))
  {
    EXPECT_TRUE(timeline_set_waypoints(tl, edited.waypoints)) << describe(edited.waypoints);
  }
  // Compared with the snapshot, not the present time, so a play head that has run on since is not
  // pulled back.
  if (edited.audio.time == shown.audio.time)
    return;
  if (au)
    audio_set_time(au, edited.audio.time);
  else
    timeline_set_time(tl, edited.audio.time);
}
