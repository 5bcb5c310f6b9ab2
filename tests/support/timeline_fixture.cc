/*
 * Fills a timeline from a list of waypoints and reads them back through the index-based getters
 * into a plain vector. The comparison works on that vector, and both lists are printed when they
 * differ.
 */
#include "timeline_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

Timeline::Timeline(const std::vector<timestep> &steps, double duration)
{
  timeline_clear(tl);
  for (const timestep &ts : steps)
    timeline_insert_timestep(tl, ts);
  if (duration > 0)
    timeline_set_duration(tl, duration);
}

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
  // 17 significant digits tell any two doubles apart, so a tiny mismatch shows in the message.
  out.precision(17);
  for (const timestep &ts : steps)
    out << "{" << ts.fraction << ", " << ts.phase << ", " << interpolation_mode_string[ts.mode] << "} ";
  return out.str();
}

void expect_waypoints(const timeline *tl, const std::vector<timestep> &expected, const std::string &context)
{
  const std::vector<timestep> actual = waypoints(tl);
  // Sizes are compared first; when they differ the loop never runs, so expected is not read past
  // its end.
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i)
    same = actual[i].fraction == expected[i].fraction && actual[i].phase == expected[i].phase &&
           actual[i].mode == expected[i].mode;
  EXPECT_TRUE(same) << context << "\n  actual:   " << describe(actual) << "\n  expected: " << describe(expected);
}
