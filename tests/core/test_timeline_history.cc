// Undo for the timeline: one step per settled edit, a drag one step, redo
// dropped by a new edit, the limit, and clearing on a session load.

#include <gtest/gtest.h>

#include <sstream>

#include "beats.h"
#include "timeline_history.h"

namespace
{

struct history_fixture : testing::Test
{
  timeline *tl = timeline_new();
  timeline_history *h = timeline_history_new();

  void SetUp() override
  {
    ASSERT_TRUE(tl && h);
    timeline_set_duration(tl, 10);
    timeline_reset(tl);
    timeline_history_note(h, tl, true);
  }
  void TearDown() override
  {
    timeline_history_delete(h);
    timeline_delete(tl);
  }
  // A step as the program takes it: the history gives the state, the
  // apply step hands it to the timeline, and the next frame notes it.
  bool undo() { return take(timeline_history_undo); }
  bool redo() { return take(timeline_history_redo); }
  bool take(bool (*step)(timeline_history *, const timeline *, std::vector<timestep> &))
  {
    std::vector<timestep> state;
    if (!step(h, tl, state))
      return false;
    EXPECT_TRUE(timeline_set_waypoints(tl, state));
    const int undo_count = timeline_history_get_undo_count(h);
    EXPECT_FALSE(timeline_history_note(h, tl, true)) << "the state taken is no new step";
    EXPECT_EQ(timeline_history_get_undo_count(h), undo_count);
    return true;
  }
  std::vector<double> depths() const
  {
    std::vector<double> d;
    for (const timestep &ts : timeline_waypoints(tl))
      d.push_back(ts.phase);
    return d;
  }
};

} // namespace

TEST_F(history_fixture, EveryKindOfEditIsOneStepBackAndForth)
{
  const std::vector<timestep> start = timeline_waypoints(tl);
  timeline_insert_timestep(tl, { 0.5, 3, interpolation_linear }); // add
  EXPECT_TRUE(timeline_history_note(h, tl, true));
  timeline_set_mode(tl, 1, interpolation_step); // mode change
  EXPECT_TRUE(timeline_history_note(h, tl, true));
  timeline_set_phase(tl, 1, 4); // typed value
  EXPECT_TRUE(timeline_history_note(h, tl, true));
  timeline_remove_timestep(tl, 0.5); // remove
  EXPECT_TRUE(timeline_history_note(h, tl, true));
  EXPECT_EQ(timeline_history_get_undo_count(h), 4);

  ASSERT_TRUE(undo());
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 4, 0 }));
  ASSERT_TRUE(undo());
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 3, 0 }));
  EXPECT_EQ(timeline_get_timestep(tl, 1).mode, interpolation_step);
  ASSERT_TRUE(undo());
  EXPECT_EQ(timeline_get_timestep(tl, 1).mode, interpolation_linear);
  ASSERT_TRUE(undo());
  EXPECT_EQ(timeline_waypoints(tl).size(), start.size());
  EXPECT_FALSE(undo());
  // Noting the undone state adds no step.
  EXPECT_FALSE(timeline_history_note(h, tl, true));

  ASSERT_TRUE(redo());
  ASSERT_TRUE(redo());
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 3, 0 }));
  EXPECT_EQ(timeline_get_timestep(tl, 1).mode, interpolation_step);

  // A new edit drops what was undone.
  timeline_set_phase(tl, 1, 9);
  EXPECT_TRUE(timeline_history_note(h, tl, true));
  EXPECT_EQ(timeline_history_get_redo_count(h), 0);
  EXPECT_FALSE(redo());
}

TEST_F(history_fixture, ADragIsOneStep)
{
  timeline_insert_timestep(tl, { 0.5, 3, interpolation_linear });
  timeline_history_note(h, tl, true);
  const int before = timeline_history_get_undo_count(h);
  for (int i = 1; i <= 30; ++i)
  {
    timeline_set_fraction(tl, 1, 0.5 + i * 0.01);
    timeline_set_phase(tl, 1, 3 + i);
    EXPECT_FALSE(timeline_history_note(h, tl, false)); // the button is still held
  }
  EXPECT_TRUE(timeline_history_note(h, tl, true));
  EXPECT_EQ(timeline_history_get_undo_count(h), before + 1);
  ASSERT_TRUE(undo());
  EXPECT_EQ(timeline_get_timestep(tl, 1).fraction, 0.5);
  EXPECT_EQ(timeline_get_timestep(tl, 1).phase, 3);
}

TEST_F(history_fixture, AnUndoMidDragTakesTheDragAsAStepFirst)
{
  timeline_set_phase(tl, 1, 5);
  timeline_history_note(h, tl, false);
  ASSERT_TRUE(undo());
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 0 }));
  ASSERT_TRUE(redo());
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 5 }));
}

TEST_F(history_fixture, KeepsTheLastTwoHundredStepsAndClearsOnALoad)
{
  for (int i = 1; i <= 250; ++i)
  {
    timeline_set_phase(tl, 1, i);
    timeline_history_note(h, tl, true);
  }
  EXPECT_EQ(timeline_history_get_undo_count(h), 200);
  while (undo())
    ;
  EXPECT_EQ(timeline_get_timestep(tl, 1).phase, 50);

  timeline_set_phase(tl, 1, 7);
  timeline_history_clear(h, tl);
  EXPECT_EQ(timeline_history_get_undo_count(h), 0);
  EXPECT_EQ(timeline_history_get_redo_count(h), 0);
  EXPECT_FALSE(undo());
  EXPECT_EQ(timeline_get_timestep(tl, 1).phase, 7);
}

TEST_F(history_fixture, BeatsToWaypointsAndAnImportAreUndoneInOneStep)
{
  const std::vector<timestep> before = timeline_waypoints(tl);
  std::vector<timestep> laid;
  ASSERT_TRUE(beats_to_waypoints(before, 10, { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, beats_waypoint_options{}, laid));
  ASSERT_TRUE(timeline_set_waypoints(tl, laid));
  EXPECT_TRUE(timeline_history_note(h, tl, true));
  EXPECT_EQ(timeline_get_count(tl), 11);

  std::istringstream csv("0,0,Cubic\n1,2,Cubic\n");
  std::string error;
  ASSERT_TRUE(timeline_import_csv(tl, csv, true, error)) << error;
  EXPECT_TRUE(timeline_history_note(h, tl, true));

  ASSERT_TRUE(undo());
  EXPECT_EQ(timeline_get_count(tl), 11);
  ASSERT_TRUE(undo());
  EXPECT_EQ(timeline_get_count(tl), int(before.size()));
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 0 }));
}
