// Beats: aubio's beats and tempo for click tracks of known beat times, the
// Audacity label files, snapping and Beats -> waypoints.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <sstream>

#include "beats.h"
#include "click_track.h"
#include "scratch_dir.h"
#include "sound_file.h"

namespace
{

// Writes one mono channel of 16-bit PCM into the scratch directory under the given name. A failed
// write is recorded with EXPECT, so the test is marked failed but goes on and still gets the path.
std::filesystem::path write_track(const std::string &name, const std::vector<float> &samples, int rate = 44100)
{
  const std::filesystem::path file = scratch_dir_of_process() / name;
  EXPECT_EQ(write_sound(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, rate, samples), "");
  return file;
}

// The share of the true beats with a found beat within tolerance seconds,
// and the share of the found beats with no true beat that near, both
// counted from the time from.
void score(const std::vector<double> &truth, const std::vector<double> &found, double &hit, double &extra,
           double tolerance = 0.030, double from = 0)
{
  // Distance is measured only to the single closest entry, and a beat exactly at the tolerance
  // counts as near.
  auto near = [&](const std::vector<double> &list, double t)
  { return std::fabs(beats_nearest(list, t) - t) <= tolerance; };
  // Hits are looked for from the true beats and extras from the found ones, so one found beat may
  // serve two true beats and neither count is derived from the other.
  int hits = 0, extras = 0, counted_truth = 0, counted_found = 0;
  for (double t : truth)
    if (t >= from)
    {
      counted_truth += 1;
      hits += near(found, t);
    }
  for (double t : found)
    if (t >= from)
    {
      counted_found += 1;
      extras += !near(truth, t);
    }
  // With no true beat to count the share is 1, which also avoids a division by zero. Otherwise 171
  // hits among 180 true beats give 0.95, just enough for a limit of 0.95.
  hit = counted_truth == 0 ? 1 : double(hits) / counted_truth;
  // The divisor is the number of found beats, not of true ones: 5 strays among 100 found give
  // 0.05. No found beat in the counted span gives 0.
  extra = counted_found == 0 ? 0 : double(extras) / counted_found;
}

// The true beats that no found beat lies near, with the nearest found one.
std::string misses_of(const std::vector<double> &truth, const std::vector<double> &found, double tolerance)
{
  // Text for failure messages only. The length is checked before an entry is added, so the list
  // ends with a whole entry and may run a little past 300 characters. There is no start time here,
  // so beats that score() leaves out as too early can be listed too.
  std::string misses;
  for (double t : truth)
    if (std::fabs(beats_nearest(found, t) - t) > tolerance && misses.size() < 300)
      misses += " " + std::to_string(t) + "~" + std::to_string(beats_nearest(found, t));
  return misses;
}

} // namespace

// [SECTION] Click tracks

struct click_case
{
  // Used both as the WAV file's name and as the suffix of the test's name, so it must be unique in
  // the suite and hold only letters, digits and underscores, as GoogleTest demands.
  const char *name;
  std::vector<double> times;
  double seconds;
  int accent_every;
  double noise;
  double tempo; // the tempo expected, 0 for none in particular
};

// Holds no state; it only ties the cases below to the test body, which runs once for each case
// with GetParam() giving the case.
class BeatsClickTrack : public testing::TestWithParam<click_case>
{
};

TEST_P(BeatsClickTrack, FindsTheBeatsWithin30ms)
{
  const click_case &c = GetParam();
  const std::filesystem::path file =
      write_track(std::string(c.name) + ".wav", click_track(c.times, 44100, c.seconds, 0.5, c.accent_every, c.noise));
  beat_list found;
  std::string error;
  ASSERT_TRUE(beats_analyse_file(file, found, error)) << error;
  double hit = 0, extra = 0;
  // Runs with the default tolerance of 30 ms and counts from time 0, so the tracker gets no time
  // to settle. The 0.030 given to misses_of below has to match that default, or the message would
  // list other beats than those that cost the score.
  score(c.times, found.beats, hit, extra);
  EXPECT_GE(hit, 0.95) << c.name << ": " << found.beats.size() << " beats found of " << c.times.size()
                       << "; missed:" << misses_of(c.times, found.beats, 0.030);
  EXPECT_LE(extra, 0.05) << c.name;
  if (c.tempo > 0)
  {
    EXPECT_NEAR(found.tempo, c.tempo, 1.5);
  }
  EXPECT_FALSE(found.onsets.empty());
  EXPECT_TRUE(std::is_sorted(found.beats.begin(), found.beats.end()));

  // The same file gives the same beats, bit for bit.
  beat_list again;
  ASSERT_TRUE(beats_analyse_file(file, again, error));
  EXPECT_EQ(again.beats, found.beats);
  EXPECT_EQ(again.onsets, found.onsets);
}

// Joins two steady runs without a gap or a doubled click. The second run starts one 93 bpm
// interval, 60 / 93 = 0.645 s, after the last click of the first; from there the clicks are 60 /
// 140 = 0.429 s apart.
std::vector<double> tempo_change()
{
  std::vector<double> times = click_times(0.5, 93, 90);
  const double next = times.back() + 60.0 / 93;
  for (double t : click_times(next, 140, 180))
    times.push_back(t);
  return times;
}

// The case with the change expects tempo 0, which skips the tempo check, since no single number
// describes a track at two tempos. The lambda names the tests after the cases instead of by index.
INSTANTIATE_TEST_SUITE_P(Tracks, BeatsClickTrack,
                         testing::Values(click_case{ "steady_120", click_times(0.5, 120, 90), 90, 0, 0, 120 },
                                         click_case{ "change_93_140", tempo_change(), 180, 0, 0, 0 },
                                         click_case{ "four_on_the_floor_noise", click_times(0.25, 128, 90), 90, 4,
                                                     0.02, 128 }),
                         [](const testing::TestParamInfo<click_case> &info) { return std::string(info.param.name); });

// [SECTION] Music whose tempo moves

struct moving_case
{
  const char *name;
  std::vector<double> times; // the true beats
  std::vector<float> samples;
  // Goes into the WAV header, so it must be the rate the samples were made at; otherwise the file
  // plays at another speed and the true beats no longer fit.
  int rate;
  // True and found beats before this time are both left out of the shares, so early strays cost
  // nothing either.
  double count_from;         // seconds the tracker may take to lock on
  double tolerance;          // seconds
  double hit, extra;         // at least, at most
  std::vector<tempo_stretch> stretches; // expected, within 1.5 bpm and a beat; none: not checked
};

class BeatsMovingTempo : public testing::TestWithParam<moving_case>
{
};

TEST_P(BeatsMovingTempo, FollowsTheBeat)
{
  const moving_case &c = GetParam();
  const std::filesystem::path file = write_track(std::string(c.name) + ".wav", c.samples, c.rate);
  beat_list found;
  std::string error;
  ASSERT_TRUE(beats_analyse_file(file, found, error)) << error;
  double hit = 0, extra = 0;
  score(c.times, found.beats, hit, extra, c.tolerance, c.count_from);
  EXPECT_GE(hit, c.hit) << c.name << ": missed:" << misses_of(c.times, found.beats, c.tolerance);
  // Picks the strays by the same start and tolerance as score(), so the message names just the
  // beats that were counted as extra.
  std::string extras;
  for (double t : found.beats)
    if (t >= c.count_from && std::fabs(beats_nearest(c.times, t) - t) > c.tolerance)
      extras += " " + std::to_string(t);
  EXPECT_LE(extra, c.extra) << c.name << ": " << found.beats.size() << " found; not beats:" << extras;
  if (!c.stretches.empty())
  {
    std::string said;
    for (const tempo_stretch &s : found.stretches)
      said += " " + std::to_string(s.bpm) + "@" + std::to_string(s.from);
    // Has to be an ASSERT: the loop below indexes the found stretches by the number of expected
    // ones.
    ASSERT_EQ(found.stretches.size(), c.stretches.size()) << said;
    for (size_t i = 0; i < c.stretches.size(); ++i)
    {
      EXPECT_NEAR(found.stretches[i].bpm, c.stretches[i].bpm, 1.5) << said;
      // The start may be off by one beat at the expected tempo: 60 / 120 = 0.5 s for the first
      // stretch at 120, 60 / 90 = 0.667 s for the one at 90.
      EXPECT_NEAR(found.stretches[i].from, c.stretches[i].from, 60 / c.stretches[i].bpm) << said;
    }
  }
}

std::vector<double> every_half_second(double end) { return click_times(0, 120, end); }

// The beat times of a case appear both as the truth and as the input its samples are made from, so
// a change to one copy needs the same change in the other. The loop that speeds up gives no
// stretches, which turns that check off.
INSTANTIATE_TEST_SUITE_P(
    Music, BeatsMovingTempo,
    testing::Values(
        // A loop that speeds up from 96 to 132 beats a minute between 8 and
        // 32 s, counted from 2 s.
        moving_case{ "loop_96_to_132", ramp_times(0.3, 96, 132, 8, 32, 45),
                     kick_and_hat(ramp_times(0.3, 96, 132, 8, 32, 45), 44100, 45), 44100, 2, 0.040, 0.90, 0.10, {} },
        // The same loop at a steady 124.
        moving_case{ "loop_steady_124", click_times(0.2, 124, 30), kick_and_hat(click_times(0.2, 124, 30), 44100, 30),
                     44100, 0, 0.030, 0.95, 0.05, { { 0.2, 124 } } },
        // Clicks that slow from 120 to 90 at once at 15 s: the beats follow
        // and the tempo is told in two stretches.
        moving_case{ "clicks_120_then_90", ramp_times(0.5, 120, 90, 15, 15, 40),
                     click_track(ramp_times(0.5, 120, 90, 15, 15, 40), 44100, 40), 44100, 0, 0.030, 0.95, 0.05,
                     { { 0.5, 120 }, { 15.0, 90 } } },
        // The demo's beat: on the kicks, not on the noise or the notes
        // between them.
        moving_case{ "demo_beat", every_half_second(10), demo_beat(48000, 10), 48000, 1, 0.030, 0.95, 0.05,
                     { { 0, 120 } } }),
    [](const testing::TestParamInfo<moving_case> &info) { return std::string(info.param.name); });

TEST(Beats, SilenceHasNoBeats)
{
  // The case of 0 seconds writes a WAV file without a single sample, which must be read as silence
  // and not as an error.
  for (double seconds : { 0.0, 30.0 })
  {
    const std::filesystem::path file = write_track("silence.wav", std::vector<float>(size_t(seconds * 44100), 0.0f));
    beat_list found;
    // A leftover beat from an earlier result: the analysis has to clear the list, not merely add
    // nothing to it.
    found.beats = { 1.0 };
    std::string error;
    ASSERT_TRUE(beats_analyse_file(file, found, error)) << error;
    EXPECT_TRUE(found.beats.empty()) << seconds << " s: " << found.beats.size() << " beats";
    EXPECT_TRUE(found.onsets.empty());
    EXPECT_EQ(found.tempo, 0);
  }
}

TEST(Beats, AnUnreadableFileIsNamed)
{
  const std::filesystem::path dir = scratch_dir_of_process();
  write_file(dir / "not-sound.wav", "RIFF but nothing after it");
  // Three ways to fail: no such file, a file that starts like a WAV but has no valid header, and a
  // directory. The message must hold the full path in each case.
  for (const std::filesystem::path &file : { dir / "missing.wav", dir / "not-sound.wav", dir })
  {
    beat_list found;
    std::string error;
    EXPECT_FALSE(beats_analyse_file(file, found, error));
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  }
}

// [SECTION] Label files

TEST(BeatsLabels, PointAndRegionLabelsGiveBeatsAtTheirStarts)
{
  // Covers what a reader has to accept: a CRLF ending, a region, a backslash line to skip, a blank
  // line, a line without a label and an empty label. The starts are out of order on purpose, as
  // the result must be sorted.
  std::istringstream in("1.500000\t1.500000\tbeat\r\n"
                        "0.250000\t0.750000\tverse\n"
                        "\\\t100.0\t2000.0\n" // a label's frequency range
                        "\n"
                        "3\t3\n"
                        "2.0\t2.5\t\n");
  beat_list read;
  std::string error;
  ASSERT_TRUE(beats_read_labels(in, "labels.txt", read, error)) << error;
  EXPECT_EQ(read.beats, (std::vector<double>{ 0.25, 1.5, 2.0, 3.0 }));
  EXPECT_TRUE(read.from_labels);
  EXPECT_TRUE(read.onsets.empty());
  // The sorted beats lie 1.25, 0.5 and 1.0 s apart. The median gap, 1.0 s, gives 60 bpm, while the
  // mean of 0.917 s would give about 65.5, so the check tells the two apart.
  EXPECT_NEAR(read.tempo, 60 / 1.0, 1e-9);
}

TEST(BeatsLabels, AMalformedLineIsNamedByItsNumber)
{
  struct
  {
    const char *text;
    int line;
  } cases[] = {
    { "1\t1\tok\n1.5 1.5 spaces\n", 2 },
    { "1\t1\tok\n\n2\tx\tbad end\n", 3 },
    { "abc\t1\tbad start\n", 1 },
    { "1\t1\n2\t1.5\tends before it starts\n", 2 },
    { "1\t1\n-1\t-1\tbefore the start\n", 2 },
    { "1\t1\n2\n", 2 },
    { "nan\tnan\n", 1 },
  };
  for (const auto &c : cases)
  {
    std::istringstream in(c.text);
    beat_list read;
    // A marker that must survive the failure. Several cases have a good first line, so this also
    // shows that beats read before the bad line do not leak into the caller's list.
    read.beats = { 7.0 };
    std::string error;
    EXPECT_FALSE(beats_read_labels(in, "labels.txt", read, error)) << c.text;
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(error.rfind("labels.txt:" + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_EQ(read.beats, std::vector<double>{ 7.0 });
  }
}

TEST(BeatsLabels, AFileThatIsNoneIsRefused)
{
  beat_list read;
  std::string error;
  // The device gives zero bytes without end and no newline, so the call must refuse it without
  // trying to read a whole file or even a whole line.
  EXPECT_FALSE(beats_read_labels(std::filesystem::path("/dev/zero"), read, error));
  EXPECT_NE(error.find("/dev/zero"), std::string::npos) << error;
}

// [SECTION] Snapping

TEST(BeatsNearest, TheNearestBeatOrTheTimeWithoutBeats)
{
  const std::vector<double> beats = { 1.0, 2.0, 4.0 };
  struct
  {
    // Times outside the beats snap to the first or the last one. At 1.5, halfway between 1 and 2,
    // the earlier beat wins; 3.1 goes to 4 because it is 0.9 s away and 2 is 1.1 s away.
    double t, snapped;
  } cases[] = { { -5, 1 }, { 1.4, 1 }, { 1.5, 1 }, { 1.6, 2 }, { 3.1, 4 }, { 9, 4 } };
  for (const auto &c : cases)
    EXPECT_EQ(beats_nearest(beats, c.t), c.snapped) << c.t;
  EXPECT_EQ(beats_nearest({}, 2.5), 2.5);
}

// [SECTION] Beats to waypoints

namespace
{

// A timeline from depth 0 at the start to end_depth at the end. Both points are cubic, so a mode
// changed by the conversion shows up in the comparison.
std::vector<timestep> two_points(double end_depth)
{
  return { { 0, 0, interpolation_cubic }, { 1, end_depth, interpolation_cubic } };
}

// The size check returns from this helper only; the calling test goes on after it. Positions and
// depths may differ by rounding, the mode may not.
void expect_waypoints(const std::vector<timestep> &got, const std::vector<timestep> &want)
{
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
  {
    EXPECT_NEAR(got[i].fraction, want[i].fraction, 1e-12) << i;
    EXPECT_NEAR(got[i].phase, want[i].phase, 1e-12) << i;
    EXPECT_EQ(got[i].mode, want[i].mode) << i;
  }
}

} // namespace

TEST(BeatsToWaypoints, TheWholeVideoOnEveryBeatRisingByAStep)
{
  const std::vector<double> beats = { 0.0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
  beats_waypoint_options o;
  // Depth grows from the 0 at the start by 2 a beat: beat 1 gets 2 and beat 9 gets 18. Fractions
  // are the beat's time over the 10 s duration, so beat 3 lies at 0.3. The first waypoint takes
  // the new linear mode, while the last keeps its own depth and mode.
  o.step = 2;
  std::vector<timestep> out;
  ASSERT_TRUE(beats_to_waypoints(two_points(20), 10, beats, o, out));
  std::vector<timestep> want = { { 0, 0, interpolation_linear } };
  for (int i = 1; i <= 9; ++i)
    want.push_back({ i / 10.0, 2.0 * i, interpolation_linear });
  want.push_back({ 1, 20, interpolation_cubic }); // the beats at the edges add nothing
  expect_waypoints(out, want);
}

TEST(BeatsToWaypoints, ARangeReplacesTheWaypointsInsideAndKeepsThoseOutside)
{
  // Depth 0 at 0 s, 10 at 5 s, 10 at 8 s, 40 at 10 s, linear.
  const std::vector<timestep> before = { { 0, 0, interpolation_linear },
                                         { 0.5, 10, interpolation_linear },
                                         { 0.8, 10, interpolation_step },
                                         { 1, 40, interpolation_linear } };
  // The beat at 2 s lies on the edge of the range and does not count, so taking every second beat
  // starts at 2.5 s and not at 2 s.
  const std::vector<double> beats = { 0.5, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 6.5, 9 };
  beats_waypoint_options o;
  o.from = 2;
  o.to = 6;
  o.every = 2;
  // Spreads the depth change evenly between the two ends of the range, instead of adding a fixed
  // step at each beat.
  o.depth = beats_depth_share;
  o.mode = interpolation_cubic;
  std::vector<timestep> out;
  ASSERT_TRUE(beats_to_waypoints(before, 10, beats, o, out));
  // Inside (2, 6): 2.5 3 3.5 4 4.5, every second from the first: 2.5 3.5
  // 4.5. Depth 4 at 2 s, 10.8 at 6 s (the line from 10 at 5 s to 10 at
  // 8 s is level: 10), shared in four steps.
  const double base = 4, end = 10, s = (end - base) / 4;
  // Three beats split the way from 4 to 10 into four steps of 1.5, giving 4, 5.5, 7, 8.5 and 10.
  // The old waypoint at 0.5 falls inside the range and is gone. The new one at 0.6 closes the
  // range with the linear mode that held there before, so what follows keeps its course.
  expect_waypoints(out, { { 0, 0, interpolation_linear },
                          { 0.2, base, interpolation_cubic },
                          { 0.25, base + s, interpolation_cubic },
                          { 0.35, base + 2 * s, interpolation_cubic },
                          { 0.45, base + 3 * s, interpolation_cubic },
                          { 0.6, end, interpolation_linear },
                          { 0.8, 10, interpolation_step },
                          { 1, 40, interpolation_linear } });
}

TEST(BeatsToWaypoints, NothingHappensWithoutABeatInside)
{
  const std::vector<timestep> before = two_points(5);
  // Starts as a copy of the input, so the comparison at the end proves that none of the refused
  // calls below touched it.
  std::vector<timestep> out = before;
  beats_waypoint_options o;
  o.from = 2;
  o.to = 4;
  EXPECT_FALSE(beats_to_waypoints(before, 10, { 1.0, 2.0, 4.0, 5.0 }, o, out)); // edges are not inside
  EXPECT_FALSE(beats_to_waypoints(before, 10, {}, beats_waypoint_options{}, out));
  // The beat at 3 s is well inside the range from 2 to 4, so only the zero can be the reason for
  // the refusal.
  o.every = 0;
  EXPECT_FALSE(beats_to_waypoints(before, 10, { 3.0 }, o, out));
  o.every = 1;
  o.from = 4, o.to = 4;
  EXPECT_FALSE(beats_to_waypoints(before, 10, { 3.0 }, o, out));
  // From depth 0 the first beat would reach the limit and the second twice the limit, so the whole
  // conversion is refused and no partial result is written.
  o.from = 0, o.to = -1, o.step = timeline_depth_limit;
  EXPECT_FALSE(beats_to_waypoints(before, 10, { 3.0, 4.0 }, o, out));
  expect_waypoints(out, before);
}

// [SECTION] The worker

TEST(BeatTracker, FindsTheBeatsOnItsThreadAndLabelsReplaceThem)
{
  beat_tracker *bt = beat_tracker_new();
  ASSERT_NE(bt, nullptr);
  const std::filesystem::path file =
      write_track("tracker.wav", click_track(click_times(0.5, 120, 20), 44100, 20));
  // The same analysis run on this thread, as the reference for what the worker must deliver.
  beat_list direct;
  std::string error;
  ASSERT_TRUE(beats_analyse_file(file, direct, error));

  beat_list got;
  EXPECT_FALSE(beat_tracker_get(bt, got)); // no file
  beat_tracker_set_file(bt, file);
  // The worker answers in its own time, so this polls for up to 1000 × 10 ms = 10 s and stops at
  // the first result. The ASSERT after it turns a timeout into a failure that shows the tracker's
  // error.
  for (int i = 0; i < 1000 && !beat_tracker_get(bt, got); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(beat_tracker_get(bt, got)) << beat_tracker_get_error(bt);
  EXPECT_EQ(got.beats, direct.beats);
  EXPECT_FALSE(got.from_labels);

  const std::filesystem::path labels = scratch_dir_of_process() / "labels.txt";
  write_file(labels, "1.000000\t1.000000\tone\n2.000000\t2.500000\ttwo\n");
  // Taken before the import so that the rise can be seen; a caller can compare this number to
  // notice new beats.
  const long long generation = beat_tracker_get_generation(bt);
  ASSERT_TRUE(beat_tracker_import_labels(bt, labels, error)) << error;
  EXPECT_GT(beat_tracker_get_generation(bt), generation);
  // No polling here: imported labels must be available as soon as the import returns.
  ASSERT_TRUE(beat_tracker_get(bt, got));
  EXPECT_EQ(got.beats, (std::vector<double>{ 1, 2 }));
  EXPECT_TRUE(got.from_labels);

  // The first line is good and the second is not, so the failed import must neither keep half of
  // the new file nor drop the labels already in use.
  write_file(labels, "1\t1\n2\tx\n");
  EXPECT_FALSE(beat_tracker_import_labels(bt, labels, error));
  EXPECT_EQ(error.rfind(labels.string() + ":2: ", 0), 0u) << error;
  ASSERT_TRUE(beat_tracker_get(bt, got));
  EXPECT_EQ(got.beats, (std::vector<double>{ 1, 2 })); // kept

  // The labels stand for another file, and for none, until they are put
  // away: then the file's beats are found again.
  EXPECT_EQ(beat_tracker_get_labels(bt), labels);
  for (const std::filesystem::path &other : { std::filesystem::path(), scratch_dir_of_process() / "missing.wav" })
  {
    beat_tracker_set_file(bt, other);
    ASSERT_TRUE(beat_tracker_get(bt, got)) << other;
    EXPECT_EQ(got.beats, (std::vector<double>{ 1, 2 })) << other;
  }
  // An empty path puts the labels away and counts as success.
  ASSERT_TRUE(beat_tracker_import_labels(bt, {}, error));
  EXPECT_EQ(beat_tracker_get_labels(bt), std::filesystem::path());
  // The last file set under the labels was missing.wav, so that is the one the tracker now turns
  // to. Its failure comes from the worker, hence the wait of up to 500 × 10 ms = 5 s for an error
  // text.
  for (int i = 0; i < 500 && beat_tracker_get_error(bt).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(beat_tracker_get(bt, got));
  EXPECT_NE(beat_tracker_get_error(bt).find("missing.wav"), std::string::npos);

  // Deleting it while it works stops the worker.
  beat_tracker_set_file(bt, file);
  beat_tracker_delete(bt);
}
