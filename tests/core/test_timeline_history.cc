// Undo for the timeline: one step per settled edit, a drag one step, redo
// dropped by a new edit, the limit, and clearing on a session load; the
// tracks' edits are steps of the same history.

#include <gtest/gtest.h>

#include <sstream>

#include "beats.h"
#include "settings.h"
#include "timeline_history.h"
#include "track.h"

namespace
{

struct history_fixture : testing::Test
{
  timeline *tl = timeline_new();
  std::vector<track> tracks;  // the record's tracks beside tl's waypoints
  timeline_history *h = timeline_history_new();

  void SetUp() override
  {
    ASSERT_TRUE(tl && h);
    timeline_set_duration(tl, 10);
    timeline_reset(tl);
    note(true);
  }
  void TearDown() override
  {
    timeline_history_delete(h);
    timeline_delete(tl);
  }
  // The record in use: tl's waypoints and the tracks.
  session_settings record() const
  {
    session_settings s;
    s.waypoints = timeline_waypoints(tl);
    s.tracks = tracks;
    return s;
  }
  bool note(bool settled) { return timeline_history_note(h, record(), settled); }
  // A step as the program takes it: the history gives the state, the
  // apply step hands it to the timeline and the tracks, and the next frame
  // notes it.
  bool undo() { return take(timeline_history_undo); }
  bool redo() { return take(timeline_history_redo); }
  bool take(bool (*step)(timeline_history *, const session_settings &, session_settings &))
  {
    const session_settings now = record();
    session_settings edit = now;
    if (!step(h, now, edit))
      return false;
    EXPECT_TRUE(timeline_set_waypoints(tl, edit.waypoints));
    tracks = edit.tracks;
    const int undo_count = timeline_history_get_undo_count(h);
    EXPECT_FALSE(note(true)) << "the state taken is no new step";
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
  EXPECT_TRUE(note(true));
  timeline_set_mode(tl, 1, interpolation_step); // mode change
  EXPECT_TRUE(note(true));
  timeline_set_phase(tl, 1, 4); // typed value
  EXPECT_TRUE(note(true));
  timeline_remove_timestep(tl, 0.5); // remove
  EXPECT_TRUE(note(true));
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
  EXPECT_FALSE(note(true));

  ASSERT_TRUE(redo());
  ASSERT_TRUE(redo());
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 3, 0 }));
  EXPECT_EQ(timeline_get_timestep(tl, 1).mode, interpolation_step);

  // A new edit drops what was undone.
  timeline_set_phase(tl, 1, 9);
  EXPECT_TRUE(note(true));
  EXPECT_EQ(timeline_history_get_redo_count(h), 0);
  EXPECT_FALSE(redo());
}

TEST_F(history_fixture, ADragIsOneStep)
{
  timeline_insert_timestep(tl, { 0.5, 3, interpolation_linear });
  note(true);
  const int before = timeline_history_get_undo_count(h);
  for (int i = 1; i <= 30; ++i)
  {
    timeline_set_fraction(tl, 1, 0.5 + i * 0.01);
    timeline_set_phase(tl, 1, 3 + i);
    EXPECT_FALSE(note(false)); // the button is still held
  }
  EXPECT_TRUE(note(true));
  EXPECT_EQ(timeline_history_get_undo_count(h), before + 1);
  ASSERT_TRUE(undo());
  EXPECT_EQ(timeline_get_timestep(tl, 1).fraction, 0.5);
  EXPECT_EQ(timeline_get_timestep(tl, 1).phase, 3);
}

TEST_F(history_fixture, AnUndoMidDragTakesTheDragAsAStepFirst)
{
  timeline_set_phase(tl, 1, 5);
  note(false);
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
    note(true);
  }
  EXPECT_EQ(timeline_history_get_undo_count(h), 200);
  while (undo())
    ;
  EXPECT_EQ(timeline_get_timestep(tl, 1).phase, 50);

  timeline_set_phase(tl, 1, 7);
  timeline_history_clear(h, record());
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
  EXPECT_TRUE(note(true));
  EXPECT_EQ(timeline_get_count(tl), 11);

  std::istringstream csv("0,0,Cubic\n1,2,Cubic\n");
  std::string error;
  ASSERT_TRUE(timeline_import_csv(tl, csv, true, error)) << error;
  EXPECT_TRUE(note(true));

  ASSERT_TRUE(undo());
  EXPECT_EQ(timeline_get_count(tl), 11);
  ASSERT_TRUE(undo());
  EXPECT_EQ(timeline_get_count(tl), int(before.size()));
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 0 }));
}

// A track added, dragged, given a waypoint and removed, between edits of the
// depth: each is one step, and undo walks back through both in order.
TEST_F(history_fixture, TrackEditsAreStepsBesideTheDepths)
{
  using P = std::vector<track_point>;
  const P two = { { 0, { 0 }, interpolation_linear }, { 1, { 0 }, interpolation_linear } };
  tracks.push_back({ "angle", two });  // added
  EXPECT_TRUE(note(true));
  timeline_set_phase(tl, 1, 6);  // the depth
  EXPECT_TRUE(note(true));
  for (int i = 1; i <= 10; ++i)  // a drag of the track's end
  {
    tracks[0].points[1].value[0] = 18.0 * i;
    EXPECT_FALSE(note(false));
  }
  EXPECT_TRUE(note(true));
  track_insert(tracks[0], { 0.5, { 45 }, interpolation_cubic });
  EXPECT_TRUE(note(true));
  tracks.clear();  // removed
  EXPECT_TRUE(note(true));
  EXPECT_EQ(timeline_history_get_undo_count(h), 5);

  ASSERT_TRUE(undo());
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].points, (P{ { 0, { 0 }, interpolation_linear },
                                  { 0.5, { 45 }, interpolation_cubic },
                                  { 1, { 180 }, interpolation_linear } }));
  ASSERT_TRUE(undo());
  EXPECT_EQ(tracks[0].points, (P{ { 0, { 0 }, interpolation_linear }, { 1, { 180 }, interpolation_linear } }));
  ASSERT_TRUE(undo());
  EXPECT_EQ(tracks[0].points, two);
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 6 }));
  ASSERT_TRUE(undo());
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 0 }));
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_TRUE(undo());
  EXPECT_TRUE(tracks.empty());
  EXPECT_FALSE(undo());

  // Forward again to the removal.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(redo()) << i;
  EXPECT_TRUE(tracks.empty());
  EXPECT_EQ(depths(), (std::vector<double>{ 0, 6 }));
}
