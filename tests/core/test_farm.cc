// Frame ranges and the farm's pieces: how --frames reads, how a video splits
// into segments, where they live, what GNU parallel and the join are given,
// and what parallel's job log says.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "farm.h"
#include "frame_range.h"
#include "run.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace
{

// Runs each text through frame_range_parse and, for the accepted ones, back through
// frame_range_text. A valid range is digits, one dash, digits, with nothing around them, and both
// numbers must fit an int: 2147483647 passes while 2147483648 gets the same message as malformed
// text. A well-formed but reversed range such as 9-3 has a message of its own.
TEST(FrameRange, ParsesFirstDashLastAndRefusesTheRest)
{
  struct
  {
    const char *text;
    bool ok;
    // Compared only in the accepted rows; in the refused rows the zeros are fillers.
    int first, last;
    const char *error; // the start of the message
  } cases[] = {
    { "0-9", true, 0, 9, "" },
    { "5-5", true, 5, 5, "" },
    { "000120-000249", true, 120, 249, "" },
    { "2147483646-2147483647", true, 2147483646, 2147483647, "" },
    { "9-3", false, 0, 0, "frames '9-3': the range is empty" },
    { "", false, 0, 0, "frames '': expected FIRST-LAST" },
    { "-", false, 0, 0, "frames '-': expected FIRST-LAST" },
    { "7", false, 0, 0, "frames '7': expected FIRST-LAST" },
    { "3-", false, 0, 0, "frames '3-': expected FIRST-LAST" },
    { "-3", false, 0, 0, "frames '-3': expected FIRST-LAST" },
    { "-1-5", false, 0, 0, "frames '-1-5': expected FIRST-LAST" },
    { "1--5", false, 0, 0, "frames '1--5': expected FIRST-LAST" },
    { "1-2-3", false, 0, 0, "frames '1-2-3': expected FIRST-LAST" },
    { "+1-2", false, 0, 0, "frames '+1-2': expected FIRST-LAST" },
    { " 1-2", false, 0, 0, "frames ' 1-2': expected FIRST-LAST" },
    { "1-2 ", false, 0, 0, "frames '1-2 ': expected FIRST-LAST" },
    { "0x1-0x2", false, 0, 0, "frames '0x1-0x2': expected FIRST-LAST" },
    { "1.5-3", false, 0, 0, "frames '1.5-3': expected FIRST-LAST" },
    { "a-b", false, 0, 0, "frames 'a-b': expected FIRST-LAST" },
    { "0-2147483648", false, 0, 0, "frames '0-2147483648': expected FIRST-LAST" },
    { "99999999999999999999-1", false, 0, 0, "frames '99999999999999999999-1': expected" },
  };
  for (const auto &c : cases)
  {
    // The range starts at 42-43, which no row expects, so a refused text that still wrote to its
    // output would show up below. It is made anew for each row so that one result cannot leak into
    // the next.
    frame_range r { 42, 43 };
    std::string error;
    EXPECT_EQ(frame_range_parse(c.text, r, error), c.ok) << c.text;
    if (c.ok)
    {
      EXPECT_EQ(r.first, c.first) << c.text;
      EXPECT_EQ(r.last, c.last) << c.text;
      // Writing a range back gives its plain numbers, without the zeros it may have been read
      // with: 000120-000249 becomes 120-249.
      EXPECT_EQ(frame_range_text(r), std::to_string(c.first) + "-" + std::to_string(c.last));
    }
    else
    {
      EXPECT_EQ(r.first, 42) << c.text << ": left as it was";
      EXPECT_EQ(r.last, 43) << c.text;
      // A search with rfind from position 0 can match only at the start, so this is a prefix test.
      // It lets a row give just the beginning of a message, as the row with the twenty-digit
      // number does.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << ": " << error;
    }
  }
}

// Clipping cuts the last frame down to the video's final one but never moves the first: 200-300 of
// 250 frames becomes 200-249. A range that begins at or past the end is refused instead of being
// clipped to nothing, and a video without frames has its own message.
TEST(FrameRange, ClippedToTheVideo)
{
  struct
  {
    frame_range range;
    int frames;
    bool ok;
    frame_range clipped;
    const char *error;
  } cases[] = {
    { { 0, 9 }, 250, true, { 0, 9 }, "" },
    { { 200, 300 }, 250, true, { 200, 249 }, "" },
    { { 249, 249 }, 250, true, { 249, 249 }, "" },
    { { 0, 2147483647 }, 1, true, { 0, 0 }, "" },
    { { 250, 260 }, 250, false, {}, "frames 250-260: the video has 250 frames (0-249)" },
    { { 0, 5 }, 0, false, {}, "frames 0-5: the video has no frames" },
  };
  for (const auto &c : cases)
  {
    // frame_range_clip changes its argument in place, so it works on a copy and the row's own
    // range stays available for the failure text.
    frame_range r = c.range;
    std::string error;
    EXPECT_EQ(frame_range_clip(r, c.frames, error), c.ok) << frame_range_text(c.range);
    if (c.ok)
    {
      EXPECT_EQ(r.first, c.clipped.first);
      EXPECT_EQ(r.last, c.clipped.last);
      // Both ends belong to the range, hence the plus one: 200-249 is 50 frames.
      EXPECT_EQ(frame_range_count(r), c.clipped.last - c.clipped.first + 1);
    }
    else
      EXPECT_EQ(error, c.error);
  }
}

// The remainder of the division goes to the earliest ranges, one frame each: 10 frames in 3
// segments are 4, 3 and 3. Fewer frames than segments give one range per frame, a segment count of
// 0 acts as 1, and no frames give no ranges.
TEST(Farm, SplitsEveryFrameOnceInNearlyEqualRanges)
{
  struct
  {
    int frames, segments;
    std::vector<frame_range> ranges;
  } cases[] = {
    { 100, 4, { { 0, 24 }, { 25, 49 }, { 50, 74 }, { 75, 99 } } },
    { 10, 3, { { 0, 3 }, { 4, 6 }, { 7, 9 } } },
    { 3, 5, { { 0, 0 }, { 1, 1 }, { 2, 2 } } }, // never an empty segment
    { 7, 1, { { 0, 6 } } },
    { 7, 0, { { 0, 6 } } },
    { 0, 4, {} },
  };
  for (const auto &c : cases)
  {
    const std::vector<frame_range> ranges = farm_split(c.frames, c.segments);
    // The sizes must agree before the loop, which indexes both lists by the same k; a mismatch
    // ends the test here instead of reading past the shorter one.
    ASSERT_EQ(ranges.size(), c.ranges.size()) << c.frames << " in " << c.segments;
    for (size_t k = 0; k < ranges.size(); ++k)
    {
      EXPECT_EQ(ranges[k].first, c.ranges[k].first) << c.frames << " in " << c.segments << ", segment " << k;
      EXPECT_EQ(ranges[k].last, c.ranges[k].last) << c.frames << " in " << c.segments << ", segment " << k;
    }
  }
}

// Cuts are placed by the running sum of the costs, at the frame boundary nearest to each equal
// share, and then held so that no range is empty. With one frame of 1000 and four of 1 in three
// segments, the shares end at 334.67 and 669.33, both inside frame 0; the ranges are still 0-0,
// 1-1 and 2-4.
TEST(Farm, CostSplitCutsWhereTheSummedWorkReachesEachShare)
{
  // Builds a cost list from runs of equal frames: { 50, 1.0 }, { 50, 3.0 } becomes 100 entries
  // that sum to 200.
  auto costs = [](std::initializer_list<std::pair<int, double>> runs) {
    std::vector<double> c;
    for (const auto &[n, cost] : runs)
      c.insert(c.end(), size_t(n), cost);
    return c;
  };
  struct
  {
    const char *what;
    // One entry per frame. Negative, zero and NaN entries are legal input and weigh 1, so the four
    // entries of the nonsense row sum to 4 and are cut after two.
    std::vector<double> costs;
    int segments;
    std::vector<frame_range> ranges;
  } cases[] = {
    // Even work: the frame-count split.
    { "even", costs({ { 100, 1.0 } }), 4, { { 0, 24 }, { 25, 49 }, { 50, 74 }, { 75, 99 } } },
    // The deep half costs three times as much: half the work (100 of 200)
    // is reached after 50 + 17 frames (50 + 51 = 101 is nearer than 98).
    { "deep half dearer", costs({ { 50, 1.0 }, { 50, 3.0 } }), 2, { { 0, 66 }, { 67, 99 } } },
    // One frame holds nearly all the work: every range keeps a frame.
    { "one heavy frame", costs({ { 1, 1000.0 }, { 4, 1.0 } }), 3, { { 0, 0 }, { 1, 1 }, { 2, 4 } } },
    // Nonsense costs count as 1.
    { "nonsense", { -1.0, 0.0, std::nan(""), 1.0 }, 2, { { 0, 1 }, { 2, 3 } } },
    { "more segments than frames", costs({ { 3, 1.0 } }), 5, { { 0, 0 }, { 1, 1 }, { 2, 2 } } },
    { "none", {}, 3, {} },
  };
  for (const auto &c : cases)
  {
    const std::vector<frame_range> ranges = farm_split_by_cost(c.costs, c.segments);
    ASSERT_EQ(ranges.size(), c.ranges.size()) << c.what;
    for (size_t k = 0; k < ranges.size(); ++k)
    {
      EXPECT_EQ(ranges[k].first, c.ranges[k].first) << c.what << ", segment " << k;
      EXPECT_EQ(ranges[k].last, c.ranges[k].last) << c.what << ", segment " << k;
    }
  }
}

// A frame's cost is 1, plus half its own strip's bytes over the mean strip, plus the full share of
// each strip that has just entered the window. The rest of the test feeds these costs to
// farm_split_by_cost and farm_range_costs, so that the estimate and the split are checked as they
// are used together.
TEST(Farm, FrameCostsGrowWithTheStripsTheZoomReadsAndLooksAt)
{
  // A constructed zoom: 8 keyframes, the deep four twice the bytes of the
  // shallow four; 80 frames at one keyframe per 10 frames, a window of 2.
  const std::vector<double> bytes = { 100, 100, 100, 100, 200, 200, 200, 200 };
  // The whole part of a phase is the keyframe a frame stands on. Dividing by 10.0 gives exact
  // whole numbers at frames 10, 20 and so on, so the crossings fall on those frames and not one
  // later through rounding.
  std::vector<double> phases;
  for (int i = 0; i < 80; ++i)
    phases.push_back(i / 10.0);
  const std::vector<double> cost = farm_frame_costs(phases, bytes, 2);
  // Everything below indexes up to frame 79, so a shorter result has to stop the test here.
  ASSERT_EQ(cost.size(), 80u);
  // Mean strip 150: a shallow frame 1 + 0.5 * 100/150, a deep one 1 + 0.5 * 200/150.
  EXPECT_NEAR(cost[5], 1 + 0.5 * 100 / 150.0, 1e-9);
  EXPECT_NEAR(cost[55], 1 + 0.5 * 200 / 150.0, 1e-9);
  // Frame 10 crosses into keyframe 1: keyframe 2 enters the window's deep end.
  EXPECT_NEAR(cost[10], 1 + 0.5 * 100 / 150.0 + 100 / 150.0, 1e-9);
  // Frame 30 reads keyframe 4, the first deep one.
  EXPECT_NEAR(cost[30], 1 + 0.5 * 100 / 150.0 + 200 / 150.0, 1e-9);
  // Past the last keyframe nothing is read.
  EXPECT_NEAR(cost[70], 1 + 0.5 * 200 / 150.0, 1e-9);
  // The same costs worked out by hand, frame by frame: 4/3 a shallow frame,
  // 5/3 a deep one, and the strip entering the window at each crossing, 2/3
  // of a shallow strip's and 4/3 of a deep one's (none past the last).
  const struct
  {
    int frame;
    double cost;
  } by_hand[] = { { 0, 1.333333 }, { 9, 1.333333 }, { 10, 2.0 },      { 20, 2.0 },      { 30, 2.666667 },
                  { 39, 1.333333 }, { 40, 3.0 },     { 60, 3.0 },      { 70, 1.666667 }, { 79, 1.666667 } };
  // Frame 0 costs 1.333333 like frame 9: the strips that fill the window at the start are not
  // charged to the first frame.
  for (const auto &c : by_hand)
    EXPECT_NEAR(cost[size_t(c.frame)], c.cost, 1e-6) << "frame " << c.frame;
  // All of them: 40 * 4/3 + 40 * 5/3 + 2/3 + 2/3 + 4 * 4/3 = 126.666667.
  EXPECT_NEAR(farm_range_costs(cost, { { 0, 79 } })[0], 126.666667, 1e-6);
  // So the boundary of two equal halves of the work lies past the middle.
  const std::vector<frame_range> halves = farm_split_by_cost(cost, 2);
  // Half of 126.67 is 63.33. Frames 0-39 sum to 56, frame 40 brings that to 59 and each later one
  // adds 5/3, so the sum is 62.33 after frame 42 and 64 after frame 43. The bounds below leave a
  // few frames of room around that.
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_GT(halves[0].last, 40);
  EXPECT_LT(halves[0].last, 46);
  const std::vector<double> sums = farm_range_costs(cost, halves);
  // A cut can fall only between two frames, so the halves are not exactly equal; the tolerance is
  // the cost of two deep frames, 3.33.
  EXPECT_NEAR(sums[0], sums[1], cost[79] * 2);
  // Backward the strips enter at the shallow end, and a big jump reads no
  // more than the window.
  const std::vector<double> back = farm_frame_costs({ 5.0, 4.0, -100.0, 1e300 }, bytes, 2);
  // Going from keyframe 5 back to 4 moves the window from strips 5 and 6 to 4 and 5, so strip 4 is
  // the one that is read.
  EXPECT_NEAR(back[1], 1 + 0.5 * 200 / 150.0 + 200 / 150.0, 1e-9);
  // At phase -100 the window covers no strip: nothing is looked at and nothing is read, which
  // leaves the bare 1 of the frame itself.
  EXPECT_NEAR(back[2], 1.0, 1e-9);
  // A phase of 1e300 is far outside the range of an integer, and must still give a usable number
  // because the costs are summed later.
  EXPECT_TRUE(std::isfinite(back[3]));
}

// Two segments per slot only where the start-up (a window of strips) stays
// within 5 % of a segment's work; one slot is never cut further.
TEST(Farm, DefaultSegmentsPerSlotWeighTheStartUpAgainstTheWork)
{
  // Two segments per slot are kept when each would hold at least 20 times the layers in work. For
  // 1919 frames on 3 slots that is 319.83 against 320, one frame short of the doubling. In the
  // last row 0 layers count as 1, so 125 frames a segment easily pass 20.
  const struct
  {
    int frames;  // of cost 1 each
    int layers, slots, segments;
  } cases[] = {
    { 500, 16, 3, 3 },     // 83 frames a segment against 16 strips: one per slot
    { 15000, 16, 3, 6 },   // ten minutes: 2500 a segment, two per slot
    { 1919, 16, 3, 3 },    // just under 20 x 16 a segment: one per slot
    { 1920, 16, 3, 6 },    // 320 a segment, exactly 20 x 16: two
    { 15000, 16, 1, 1 },   // one slot gains nothing from a queue
    { 500, 0, 2, 4 },      // no layers still costs a strip
  };
  for (const auto &c : cases)
  {
    // With a cost of 1 per frame the summed work equals the frame count, which is what lets the
    // rows be reckoned in frames.
    const std::vector<double> costs(size_t(c.frames), 1.0);
    EXPECT_EQ(farm_default_segments(costs, c.layers, c.slots), c.segments)
      << c.frames << " frames, " << c.layers << " layers, " << c.slots << " slots";
  }
}

// The folder is the output's full name with .segments added, so zoom.mp4 and zoom.mkv in one place
// do not share segments. Inside it a movie segment is named by its first and last frame, padded to
// eight digits so that names sort in frame order, and keeps the output's ending.
TEST(Farm, SegmentsLiveBesideTheOutputUnderTheirRanges)
{
  struct
  {
    const char *output;
    frame_range range;
    const char *segment;
  } cases[] = {
    { "/v/zoom.mp4", { 150, 199 }, "/v/zoom.mp4.segments/frames-00000150-00000199.mp4" },
    { "/v/zoom.mkv", { 0, 9 }, "/v/zoom.mkv.segments/frames-00000000-00000009.mkv" },
    // A sequence keeps its pattern, so the frames keep their own numbers.
    { "/v/seq/zoom.ppm", { 150, 199 }, "/v/seq/zoom.ppm.segments/zoom.ppm" },
  };
  for (const auto &c : cases)
    EXPECT_EQ(farm_segment_output(c.output, c.range), fs::path(c.segment)) << c.output;
  // Whether an output is a sequence is told from its ending: .ppm means one picture per frame,
  // .mp4 a single movie.
  EXPECT_TRUE(farm_is_sequence("/v/zoom.ppm"));
  EXPECT_FALSE(farm_is_sequence("/v/zoom.mp4"));
}

// Each duration is the segment's frame count over the frame rate, to nine decimals: 30 / 29.97 =
// 1.001001001 and 40 / 29.97 = 1.334668001. FFmpeg's concat input places the next file by this
// figure, so a rounder value would shift the later segments.
TEST(Farm, ConcatListGivesEachSegmentItsExactLength)
{
  // A quote inside a path has to close the quoted text, stand escaped, and open it again, which is
  // how it's turns into it'\''s in the list.
  EXPECT_EQ(farm_concat_list({ "/v/a.mp4", "/v/it's.mp4" }, { 30, 40 }, 29.97),
            "ffconcat version 1.0\n"
            "file '/v/a.mp4'\nduration 1.001001001\n"
            "file '/v/it'\\''s.mp4'\nduration 1.334668001\n");
}

TEST(Farm, JoinOnlyCopiesTheSegmentsAndTheEncodedSoundtrack)
{
  // The words shared by every join, up to the concat input. FFmpeg's concat refuses absolute paths
  // unless -safe is 0, and -progress pipe:1 sends the progress blocks to standard output, in the
  // form that farm_joined_frames reads.
  const std::vector<std::string> list = { "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-progress",
                                          "pipe:1", "-f", "concat", "-safe", "0", "-i", "/v/list.ffconcat" };
  struct
  {
    const char *soundtrack, *output;
    // Input 0 is the list and input 1 the soundtrack. With an empty soundtrack there is no second
    // input, so its -map has to go as well, or FFmpeg would refuse the command.
    std::vector<std::string> rest; // after the concat input
  } cases[] = {
    { "/v/zoom.mp4.segments/soundtrack.mp4", "/v/zoom.mp4.segments/joined.mp4",
      { "-i", "/v/zoom.mp4.segments/soundtrack.mp4", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-movflags",
        "+faststart", "-y", "/v/zoom.mp4.segments/joined.mp4" } },
    { "", "/v/zoom.mp4.segments/joined.mp4",
      { "-map", "0:v:0", "-c", "copy", "-movflags", "+faststart", "-y", "/v/zoom.mp4.segments/joined.mp4" } },
    // Matroska needs no rewrite for fast start; QuickTime does.
    { "/v/z.mkv.segments/soundtrack.mkv", "/v/z.mkv.segments/joined.mkv",
      { "-i", "/v/z.mkv.segments/soundtrack.mkv", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-y",
        "/v/z.mkv.segments/joined.mkv" } },
    { "", "/v/z.mov.segments/joined.mov",
      { "-map", "0:v:0", "-c", "copy", "-movflags", "+faststart", "-y", "/v/z.mov.segments/joined.mov" } },
  };
  for (const auto &c : cases)
  {
    farm_join j;
    j.ffmpeg = "ffmpeg";
    j.list = "/v/list.ffconcat";
    j.soundtrack = c.soundtrack;
    j.output = c.output;
    std::vector<std::string> expected = list;
    expected.insert(expected.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(farm_join_command(j), expected) << c.output << " " << c.soundtrack;
  }
}

// The soundtrack job is the whole recording's command with the frames
// replaced: its audio arguments for the codec, -shortest, and a video of
// the same frame count at the rate the recording gives the encoder.
TEST(Farm, SoundtrackJobEncodesAsTheWholeRecordingAgainstATinyVideo)
{
  // The frame count and rate together set the length of the black video, 500 frames at 25 being 20
  // s, and -shortest ends the output with the shorter stream. The audio words depend on codec and
  // bitrate: ProRes and FFV1 take uncompressed and lossless sound and ignore the 192 given, while
  // a bitrate of 0 copies the sound as it is.
  struct
  {
    ffmpeg_codec codec;
    const char *output;
    double kbps, fps;
    int frames;
    // The video list holds one word, the lavfi source that follows the first -i; the audio list
    // holds the words between the encoder preset and -shortest.
    std::vector<std::string> video, audio;
  } cases[] = {
    { ffmpeg_codec_h264, "/v/z.mp4.segments/.soundtrack-7.mp4", 192, 25, 500,
      { "color=c=black:s=16x16:r=25,trim=end_frame=500" }, { "-b:a", "192k" } },
    { ffmpeg_codec_h265, "/v/z.mp4.segments/.soundtrack-7.mp4", 96, 29.97, 71,
      { "color=c=black:s=16x16:r=29.97,trim=end_frame=71" }, { "-b:a", "96k" } },
    { ffmpeg_codec_vp9, "/v/z.mkv.segments/.soundtrack-7.mkv", 128, 23.976, 24,
      { "color=c=black:s=16x16:r=23.976,trim=end_frame=24" }, { "-codec:a", "libopus", "-b:a", "128k" } },
    { ffmpeg_codec_prores, "/v/z.mov.segments/.soundtrack-7.mov", 192, 60, 1,
      { "color=c=black:s=16x16:r=60,trim=end_frame=1" }, { "-codec:a", "pcm_s24le" } },
    { ffmpeg_codec_ffv1, "/v/z.mkv.segments/.soundtrack-7.mkv", 192, 25, 50,
      { "color=c=black:s=16x16:r=25,trim=end_frame=50" }, { "-codec:a", "flac" } },
    { ffmpeg_codec_h264, "/v/z.mp4.segments/.soundtrack-7.mp4", 0, 25, 50,
      { "color=c=black:s=16x16:r=25,trim=end_frame=50" }, { "-codec:a", "copy" } },
  };
  for (const auto &c : cases)
  {
    farm_soundtrack s;
    s.ffmpeg = "/usr/bin/ffmpeg";
    s.sound = "/s/tone.wav";
    s.audio_kbps = c.kbps;
    s.codec = c.codec;
    s.frames = c.frames;
    s.fps = c.fps;
    s.output = c.output;
    // The picture is encoded with libx264 at its fastest preset whatever the recording's codec is,
    // since the join maps only the audio stream of this file.
    std::vector<std::string> expected = { "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                          "-f", "lavfi", "-i", c.video[0], "-i", "/s/tone.wav",
                                          "-map", "0:v:0", "-map", "1:a:0", "-c:v", "libx264", "-preset",
                                          "ultrafast" };
    expected.insert(expected.end(), c.audio.begin(), c.audio.end());
    // The file: prefix makes FFmpeg take the rest as a plain path, even if it holds a colon that
    // could read as a protocol name.
    expected.insert(expected.end(), { "-shortest", "-y", std::string("file:") + c.output });
    EXPECT_EQ(farm_soundtrack_command(s), expected) << ffmpeg_codec_name(c.codec) << " " << c.fps;
  }
  // The soundtrack sits in the same folder as the segments and takes its ending from the output,
  // so its container matches the one it is joined into.
  EXPECT_EQ(farm_soundtrack_file("/v/zoom.mkv"), fs::path("/v/zoom.mkv.segments/soundtrack.mkv"));
}

// The quoting is judged by a real shell instead of by its spelling: the word goes through /bin/sh
// and has to come back byte for byte, including quotes, variables, backquotes, backslashes and
// operators.
TEST(Farm, ShellReadsQuotedWordsBackExactly)
{
  for (const std::string word : { "plain", "two words", "it's", "'", "$HOME `id` \"x\" \\ ; & | *", "" })
  {
    // printf with '%s' adds no newline and leaves backslashes in its argument alone, so the output
    // can be compared with the word directly.
    const run_result r = run_program({ "/bin/sh", "-c", "printf '%s' " + farm_shell_quote(word) });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, word);
  }
}

// Follows a job from its line in the jobs file to the command GNU parallel runs for it. A line
// holds the segment's name and its index, split at the tab into {1}, which tags the output, and
// {2}, which becomes the --segment argument.
TEST(Farm, ParallelRunsOneSegmentOfThisProgramForEveryJobLine)
{
  const std::vector<frame_range> ranges = { { 0, 49 }, { 50, 99 }, { 100, 149 } };
  // The second argument picks which ranges get a line. The index keeps its place in the full list,
  // so leaving out segment 1 still gives the last range the number 2.
  EXPECT_EQ(farm_job_lines(ranges, { 0, 2 }), "frames-00000000-00000049\t0\nframes-00000100-00000149\t2\n");

  farm_parallel p;
  p.parallel = "/usr/bin/parallel";
  p.jobs = "2";
  p.sshlogin = "2/alpha,:";
  p.joblog = "/v/zoom.mp4.segments/jobs.log";
  p.jobs_file = "/v/zoom.mp4.segments/jobs.txt";
  p.farm = "/opt/pelmora/bin/pelmora-farm";
  p.segments = 3;
  p.pelmora = "/opt/pelmora/bin/pelmora";
  p.session = "/v/my zoom.mp4.segments/session.toml";
  // The job's command is a single word because parallel hands it to a shell, so the paths within
  // it are quoted, as the space in the session's path requires. The paths outside it, such as the
  // job log's, are arguments of their own and stay unquoted.
  const std::vector<std::string> expected = {
    "/usr/bin/parallel", "-j", "2", "--sshlogin", "2/alpha,:", "--colsep", "\t", "--line-buffer", "--tagstring",
    "{1}", "--joblog", "/v/zoom.mp4.segments/jobs.log",
    "'/opt/pelmora/bin/pelmora-farm' --in-run --segment {2} --segments 3 --pelmora '/opt/pelmora/bin/pelmora' "
    "'/v/my zoom.mp4.segments/session.toml'",
    "::::", "/v/zoom.mp4.segments/jobs.txt",
  };
  EXPECT_EQ(farm_parallel_command(p), expected);
  p.jobs.clear();
  p.sshlogin.clear();
  const std::vector<std::string> local = farm_parallel_command(p);
  // Word 1 comes directly after the program's name, so finding --colsep there shows that both
  // optional pairs are gone, not merely emptied.
  EXPECT_EQ(local[1], "--colsep") << "no -j and no --sshlogin: parallel's own choice, this machine";
  // --progress goes through to every job, quoted for its shell.
  p.progress = "/logs/it's-";
  // Counted from the end, the job's command is the third word, before :::: and the jobs file.
  // Counting this way keeps the check independent of the optional words at the front.
  EXPECT_EQ(farm_parallel_command(p).rbegin()[2],
            "'/opt/pelmora/bin/pelmora-farm' --in-run --segment {2} --segments 3 --pelmora '/opt/pelmora/bin/pelmora' "
            "--progress '/logs/it'\\''s-' '/v/my zoom.mp4.segments/session.toml'");
  // The progress value is a prefix, not a folder: the segment's name is added straight onto it, so
  // /logs/it's- gives /logs/it's-frames-00000050-00000099.progress.
  EXPECT_EQ(farm_progress_file("/logs/it's-", { 50, 99 }), "/logs/it's-frames-00000050-00000099.progress");
}

// The segment each job records: its frames, into the segment's own file,
// with the farm's loudness and progress given on.
TEST(Farm, SegmentCommandRecordsItsFramesIntoItsOwnFile)
{
  farm_segment_job job;
  job.pelmora = "/opt/p/pelmora";
  job.output = "/v/zoom.mp4";
  job.session = "/v/zoom.mp4.segments/session.toml";
  const frame_range r{ 13, 24 };
  // Loudness and progress are still empty here and must leave no words behind, since an empty word
  // would reach the program as an argument.
  EXPECT_EQ(farm_segment_command(job, r),
            (std::vector<std::string>{ "/opt/p/pelmora", "-G", "--record", "--frames", "13-24", "--output",
                                       "/v/zoom.mp4.segments/frames-00000013-00000024.mp4",
                                       "/v/zoom.mp4.segments/session.toml" }));
  job.loudness = "--quiet";
  job.progress = "/logs/z-";
  EXPECT_EQ(farm_segment_command(job, r),
            (std::vector<std::string>{ "/opt/p/pelmora", "--quiet", "-G", "--record", "--frames", "13-24", "--output",
                                       "/v/zoom.mp4.segments/frames-00000013-00000024.mp4", "--progress",
                                       "/logs/z-frames-00000013-00000024.progress",
                                       "/v/zoom.mp4.segments/session.toml" }));
  // A sequence's frames keep their names inside the folder.
  job.output = "/v/zoom.png";
  // Word 7 is the value of --output while the loudness word is present: the program, --quiet, -G,
  // --record, --frames, 13-24 and --output come before it.
  EXPECT_EQ(farm_segment_command(job, r)[7], "/v/zoom.png.segments/zoom.png");
}

// The slots are the jobs per machine times the entries of the comma-separated machine list: 2 jobs
// on a,b,: make 6. An empty or zero job count weighs 1, an empty list is one machine, and the
// number in an entry such as 4/host is not multiplied in.
TEST(Farm, JobSlotsAreJobsTimesMachines)
{
  const struct
  {
    const char *jobs, *sshlogin;
    int slots;
  } cases[] = { { "", "", 1 }, { "3", "", 3 }, { "2", "a,b,:", 6 }, { "", "4/host", 1 }, { "0", "", 1 } };
  for (const auto &c : cases)
    EXPECT_EQ(farm_job_slots(c.jobs, c.sshlogin), c.slots) << "-j '" << c.jobs << "' --sshlogin '" << c.sshlogin << "'";
}

// How the segments' estimated work compared with their measured times:
// only the segments timed now count.
TEST(Farm, BalanceComparesTheTimedSegmentsOnly)
{
  // A time of -1 marks a segment that was not timed, and its estimate is dropped with it. That
  // leaves estimates 1 and 2 with mean 1.5, so 0.67 to 1.33, and times 2 and 6 with mean 4, so
  // 0.50 to 1.50.
  EXPECT_EQ(farm_balance_text({ 1, 1, 2 }, { 2, -1, 6 }),
            "; segments estimated at 0.67-1.33 of their mean work, measured 0.50-1.50 of their mean time (4.0 s)");
  // Without a single timed segment there is no mean to compare with, and the text is empty, so it
  // can be appended to a message as it is.
  EXPECT_EQ(farm_balance_text({ 1, 2 }, { -1, -1 }), "");
  EXPECT_EQ(farm_balance_text({}, {}), "");
}

// The ends of the farm's programs in words, and what an encoder's end
// says of its work.
TEST(FarmEndings, EveryEndIsToldInWords)
{
  const struct
  {
    // In order: whether the program started, its exit status or -1, the signal that killed it or
    // 0, whether it was ended for taking too long, and how many seconds it had been silent.
    // Running out of time takes precedence over the signal, so the row with both speaks of the
    // 12.5 s and not of signal 9.
    farm_ending end;
    const char *text;
  } cases[] = {
    { { false, -1, 0, false, 0 }, "could not be started" },
    { { true, 3, 0, false, 0 }, "failed with exit status 3" },
    { { true, -1, 9, false, 0 }, "killed by signal 9 (Killed)" },
    // pelmora ending on the SIGINT it was sent, or a shell whose child it killed.
    { { true, 130, 0, false, 0 }, "killed by signal 2 (Interrupt)" },
    { { true, 200, 0, false, 0 }, "failed with exit status 200" },
    { { true, -1, 0, false, 0 }, "was ended by a signal" },
    { { true, -1, 9, true, 12.5 }, "said nothing for 12.5 s and was ended" },
    { { true, -1, 0, true, 0 }, "did not end in its time and was ended" },
  };
  // An exit status above 128 is read as 128 plus a signal only if that signal exists: 130 is
  // signal 2, while 200 would be signal 72 and stays an exit status.
  for (const auto &c : cases)
    EXPECT_EQ(farm_ending_text(c.end), c.text);
}

// An encoder has succeeded only if it ended with status 0 and also printed nothing but blank
// space. Otherwise the message holds the task, the way it ended if that was bad, and the last
// lines it printed.
TEST(FarmEndings, AnEncoderFailsByItsStatusOrByAnythingItSays)
{
  const farm_ending well{ true, 0, 0, false, 0 }, badly{ true, 1, 0, false, 0 };
  EXPECT_EQ(farm_encoder_failure("joining", well, "\n  \n"), "");
  // A full disk: FFmpeg says so and may still end with status 0.
  EXPECT_EQ(farm_encoder_failure("joining", well, "av_interleaved_write_frame(): No space left on device\n"),
            "joining failed:\nav_interleaved_write_frame(): No space left on device");
  // Three non-blank lines are kept from the end, so the first of the four is dropped and the empty
  // one between them is not counted.
  EXPECT_EQ(farm_encoder_failure("joining", badly, "one\ntwo\n\nthree\nfour\n"),
            "joining failed (the encoder failed with exit status 1):\ntwo\nthree\nfour");
  // A farm_ending that nobody filled in reads as a program that never started, so a forgotten
  // result counts as a failure.
  EXPECT_EQ(farm_encoder_failure("joining", farm_ending{}, ""), "joining failed (the encoder could not be started)");
  // Lines of only white space are passed over, but the kept ones are not trimmed: the leading
  // space and the carriage return of the b line survive.
  EXPECT_EQ(farm_last_lines("a\n\n b\r\n\t\nc", 2), " b\r\nc");
}

// FFmpeg reports in blocks that each close with a progress line, and the count is taken from the
// block closed by progress=end. A later frame line without that end gives an empty text, so an
// interrupted join cannot pass for a finished one.
TEST(FarmEndings, TheJoinsFrameCountComesFromItsLastProgressBlock)
{
  EXPECT_EQ(farm_joined_frames("frame=10\nfps=0.0\nprogress=continue\nframe=50\nfps=0.0\nprogress=end\n"), "50");
  EXPECT_EQ(farm_joined_frames("frame=10\nprogress=continue\nframe=20\n"), "") << "it did not tell that it ended";
  EXPECT_EQ(farm_joined_frames(""), "");
}

// What ffprobe says of a segment's movie, against what the segment must
// be: the first difference is named.
TEST(FarmChecks, MovieProblemNamesWhatDiffers)
{
  farm_movie_wanted w;
  w.codec = ffmpeg_codec_h264;
  w.width = 64;
  w.height = 36;
  w.fps = 25;
  w.frames = 13;
  const std::string good =
    "codec_name=h264\nwidth=64\nheight=36\nr_frame_rate=25/1\nstart_time=0.000000\nnb_read_packets=13\n";
  // Gives the good probe text with one key's value replaced up to the end of its line. The key has
  // to be present in that text, because the position found is used without a check.
  auto with = [&](const std::string &key, const std::string &value) {
    std::string text = good;
    const size_t at = text.find(key + "=") + key.size() + 1;
    return text.replace(at, text.find('\n', at) - at, value);
  };
  // The checks stop at the first difference: the text with only a width lacks nearly everything,
  // yet just the codec is named. A start that is unknown or off by 0.01 s is accepted, 0.52 s is
  // not, and a rate of 25/0 is reported as 0.
  const struct
  {
    std::string probe;
    const char *problem;
  } cases[] = {
    { good, "" },
    { with("start_time", "N/A"), "" },
    { with("start_time", "0.010000"), "" },
    { with("codec_name", "hevc"), "its video is hevc, not h264" },
    { "width=64\n", "its video is of no codec, not h264" },
    { with("height", "40"), "its pictures are 64x40, not 64x36" },
    { with("r_frame_rate", "30000/1001"), "its frame rate is 29.97, not 25" },
    { with("r_frame_rate", "25/0"), "its frame rate is 0, not 25" },
    { with("nb_read_packets", "12"), "it has 12 of 13 frames" },
    { with("start_time", "0.520000"), "it starts at 0.52 s, not at 0" },
  };
  for (const auto &c : cases)
    EXPECT_EQ(farm_movie_problem(c.probe, w), c.problem) << c.probe;
  // FFmpeg's name for H.265 video is hevc, so the wanted codec is compared by that name and not by
  // the one the setting uses.
  w.codec = ffmpeg_codec_h265;
  EXPECT_EQ(farm_movie_problem(with("codec_name", "hevc"), w), "");
  // What the movie was checked for is in its note: a segment checked for
  // another length or codec is checked again.
  const std::string note = farm_movie_note("0123abcd", w);
  // The first line identifies the file and the second what it was checked against: frame count,
  // picture size, rate and codec.
  EXPECT_EQ(note, "file 0123abcd\nvideo 13 64x36 25 hevc\n");
  w.frames = 12;
  EXPECT_NE(farm_movie_note("0123abcd", w), note);
  // With no facts about the file the note has to be empty, since a note that held only the wanted
  // values could match for any file.
  EXPECT_EQ(farm_movie_note("", w), "") << "no facts, no note";
}

// Frames are judged by ending, first bytes and total size, without a file on disk. PPM has no
// compression, so its size must be exact: 4 x 2 pixels of 3 samples are 24 bytes after the header
// at depth 8 and 48 at depth 16, and one byte less is a frame cut short.
TEST(FarmChecks, WholeFramesAreTheKindOfFileTheSessionWrites)
{
  // The lengths are given because these headers contain zero bytes, at which a string built from
  // the bare literal would end.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), exr("\x76\x2f\x31\x01\x02\0\0\0", 8);
  const std::string ppm8 = "P6\n4 2\n255\n", ppm16 = "P6\n4 2\n65535\n";
  const struct
  {
    const char *ending;
    std::string start;
    std::uintmax_t size;
    int depth;
    bool whole;
  } cases[] = {
    { ".png", png, 900, 8, true },
    { ".PNG", png, 900, 8, true },
    { ".png", "an old frame", 12, 8, false },
    { ".exr", exr, 900, 8, true },
    { ".exr", png, 900, 8, false },
    { ".ppm", ppm8, ppm8.size() + 24, 8, true },
    { ".ppm", ppm8, ppm8.size() + 23, 8, false },
    { ".ppm", ppm16, ppm16.size() + 48, 16, true },
    { ".ppm", ppm8, ppm8.size() + 48, 16, false },
    { ".ppm", "P6\n4 3\n255\n", ppm8.size() + 24, 8, false },
  };
  // The 4 and 2 are the picture size the session asks for. The last row states 4 x 3 in its header
  // and is refused although its byte count fits 4 x 2.
  for (const auto &c : cases)
    EXPECT_EQ(farm_frame_is_whole(c.ending, c.start, c.size, 4, 2, c.depth), c.whole)
      << c.ending << " of " << c.size << " bytes at depth " << c.depth;
}

// Only what a farm run leaves is taken for a leftover of one: never a
// segment, the soundtrack, a note in place, or a file of the user's.
TEST(FarmChecks, LeftoversAreTheFarmsOwnFilesOnly)
{
  // These names carry a number in the place the farm puts it. After .tmp only digits may follow,
  // which is why notes.tmp and x.tmp12a in the second list are not taken.
  for (const char *name : { ".joined-123.mp4", ".joined-77-360.mkv", ".soundtrack-5.webm", "segments-12.ffconcat",
                            "farm.stamp.tmp4242", "jobs.txt.tmp1" })
    EXPECT_TRUE(farm_is_leftover(name)) << name;
  for (const char *name : { "farm.stamp", "farm.lock", "soundtrack.mp4", "frames-00000000-00000012.mp4",
                            "frames-00000000-00000012.mp4.checked", "notes.tmp", "x.tmp12a", ".zoom.partial-0.mp4" })
    EXPECT_FALSE(farm_is_leftover(name)) << name;
}

// The log is tab-separated with a heading line and spaces padding the run time. The heading and
// lines that do not parse are skipped, not reported as errors.
TEST(Farm, JobLogTellsHowEachJobEnded)
{
  const std::string log =
    "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n"
    "2\t:\t1797774100.112\t     0.210\t0\t13\t0\t0\tpelmora -G --record --frames 50-99 ...\n"
    "1\talpha\t1797774100.104\t    12.500\t0\t13\t137\t9\tpelmora -G --record --frames 0-49 ...\n"
    "garbage line\n";
  const std::vector<farm_job> jobs = farm_parse_joblog(log);
  ASSERT_EQ(jobs.size(), 2u);
  // The jobs come back in the order of the log, not by number, so callers have to go by seq to
  // find a job's segment.
  EXPECT_EQ(jobs[0].seq, 2);
  EXPECT_EQ(jobs[0].host, ":");
  EXPECT_DOUBLE_EQ(jobs[0].runtime, 0.21);
  EXPECT_EQ(jobs[0].exit_status, 0);
  EXPECT_EQ(jobs[0].signal, 0);
  EXPECT_EQ(jobs[1].seq, 1);
  EXPECT_EQ(jobs[1].host, "alpha");
  // Status and signal are both kept as logged; 137 is 128 + 9 and is not turned into a signal
  // here.
  EXPECT_EQ(jobs[1].exit_status, 137);
  EXPECT_EQ(jobs[1].signal, 9);
}

// A session on disk with its colouring, two strips and a soundtrack.
class FarmStamp : public ::testing::Test
{
protected:
  fs::path dir;
  // Every test gets its own folder, filled afresh, because the tests rewrite these files and
  // compare what was recorded about them.
  void SetUp() override
  {
    dir = scratch_dir_make("pelmora-farm-stamp");
    // With an empty path the files below would be created relative to the working directory, so
    // setting up stops here.
    ASSERT_FALSE(dir.empty());
    fs::create_directories(dir / "strips");
    write_file(dir / "strips" / "a.exr", "strip a");
    write_file(dir / "strips" / "b.exr", "strip b");
    write_file(dir / "c.glsl", "vec3 colour() { return vec3(1.0); }\n");
    write_file(dir / "tone.wav", "RIFF....");
  }
  void TearDown() override { scratch_dir_remove(dir); }

  // The first argument lands inside [audio], before the volume. The second ends the text, so it
  // still belongs to [output] unless it opens a table, and the tests also append whole tables
  // after it. They search for spellings such as samples = 4 and replace a fixed number of
  // characters, so changing the wording here means changing them too.
  std::string session_text(const std::string &audio = "type = 'soundtrack'\npath = 'tone.wav'\n",
                           const std::string &output = "audio_kbps = 192.0\n")
  {
    return "[audio]\n" + audio + "volume = 0.5\n[input]\ninput = 'strips'\nlayers = 4\n"
           "[colour]\ncolour = 'c.glsl'\nwatch = true\nsamples = 4\n"
           "[[timeline.timeline]]\nt = 0.0\nZ = 0.1\n"
           "[output]\nffmpeg = 'ffmpeg'\nwidth = 64\nheight = 36\nfps = 25.0\noutput = 'zoom.mp4'\n"
           "overwrite = false\n" + output;
  }

  std::string stamp(const std::string &text, int frames = 250)
  {
    farm_inputs in;
    std::string error;
    // The session is never written to disk: the path only gives the folder that relative names are
    // resolved against. EXPECT is used because a fatal ASSERT cannot return from a function that
    // gives back a value.
    EXPECT_TRUE(farm_read_inputs(text, dir / "zoom.toml", in, error)) << error;
    return farm_stamp(in, frames, 64, 36, 25);
  }
};

// The stamp must stay equal when something changes that the frames do not depend on, and differ
// otherwise, with farm_stamp_difference naming the cause. The changes to the files add up through
// the test, so the order of its steps matters.
TEST_F(FarmStamp, CoversWhatTheFramesAreMadeFromAndNothingElse)
{
  const std::string base = stamp(session_text());
  EXPECT_EQ(base, stamp(session_text()));
  EXPECT_NE(base.find("colouring '" + (dir / "c.glsl").string() + "' "), std::string::npos) << base;
  // The number after the folder is the count of strips in it, two as set up.
  EXPECT_NE(base.find("strips '" + (dir / "strips").string() + "' 2 "), std::string::npos) << base;
  EXPECT_NE(base.find("soundtrack unread\n"), std::string::npos) << "the colouring reads no sound: " << base;

  // Only the join and the interface use these.
  for (const std::string &same :
       { session_text("type = 'soundtrack'\npath = 'tone.wav'\nmute = true\n"),
         session_text("type = 'soundtrack'\npath = 'tone.wav'\n", "audio_kbps = 320.0\n"),
         session_text("type = 'soundtrack'\npath = 'tone.wav'\n", "audio_kbps = 192.0\n# a comment\n") })
    EXPECT_EQ(stamp(same), base) << same;
  {
    // Each replace gives the length of the old text, 17 characters for overwrite = false and 12
    // for watch = true. The edits build on one another, so the last comparison covers the four
    // together.
    std::string text = session_text();
    text.replace(text.find("overwrite = false"), 17, "overwrite = true");
    text.replace(text.find("watch = true"), 12, "watch = false");
    EXPECT_EQ(stamp(text), base);
    // The same values, spelled otherwise.
    text.replace(text.find("fps = 25.0"), 10, "fps = 25");
    text.replace(text.find("samples = 4"), 11, "samples = 4.0");
    // The stamp is made from the parsed values, so 25 and 25.0 are the same rate and 4 and 4.0 the
    // same sample count.
    EXPECT_EQ(stamp(text), base) << text;
  }

  // The rows depend on their order, as what each writes stays on disk for the next. The last one
  // leaves a colouring that calls getAudioLevel, which the checks after the loop need.
  struct
  {
    const char *name;
    std::function<std::string()> change; // gives the session text after changing something
    const char *named;                   // what the difference names
  } cases[] = {
    { "samples", [&] { std::string t = session_text(); t.replace(t.find("samples = 4"), 11, "samples = 8"); return t; },
      "the session's settings" },
    { "colouring", [&] { write_file(dir / "c.glsl", "vec3 colour() { return vec3(0.5); }\n"); return session_text(); },
      "the colouring file " },
    { "strip", [&] { write_file(dir / "strips" / "b.exr", "strip b, longer"); return session_text(); },
      "the strips in " },
    { "new strip", [&] { write_file(dir / "strips" / "c.exr", "strip c"); return session_text(); }, "the strips in " },
    { "track", [&] { return session_text() + "[tracks]\nangle = [ { t = 0.5, value = 90.0 } ]\n"; },
      "the session's settings" },
    { "parameter", [&] { return session_text() + "[colour.params]\nhue = 0.25\n"; }, "the session's settings" },
    { "soundtrack read", [&] {
        write_file(dir / "c.glsl", "vec3 colour() { return vec3(getAudioLevel()); }\n");
        return session_text();
      }, "the colouring file " },
  };
  for (const auto &c : cases)
  {
    // Taken again for every row, before its change runs. Compared with the stamp from the start of
    // the test, a row could pass through the file changes of an earlier one.
    const std::string before = stamp(session_text());
    const std::string after = stamp(c.change());
    EXPECT_NE(before, after) << c.name;
    EXPECT_EQ(farm_stamp_difference(before, after).rfind(c.named, 0), 0u)
      << c.name << ": " << farm_stamp_difference(before, after);
  }
  // A colouring that reads the sound: the soundtrack's file counts.
  const std::string reading = stamp(session_text());
  write_file(dir / "tone.wav", "RIFF....more");
  EXPECT_EQ(farm_stamp_difference(reading, stamp(session_text())), "the soundtrack " + (dir / "tone.wav").string());
  const std::string now = stamp(session_text());
  EXPECT_EQ(farm_stamp_difference(now, stamp(session_text(), 251)), "the video's length, size or rate");
  // Equal stamps have no difference to name, and the result is empty.
  EXPECT_EQ(farm_stamp_difference(reading, reading), "");
}

// A frozen session can be read from any folder, because its paths were made absolute against the
// folder of the original. Reading both must find the same files and give the same stamp, or work
// done from the copy would look out of date.
TEST_F(FarmStamp, FrozenCopyElsewhereNamesTheSameFilesAndStampsTheSame)
{
  std::string frozen, error;
  ASSERT_TRUE(farm_frozen_session(session_text(), dir / "zoom.toml", frozen, error)) << error;
  fs::create_directories(dir / "elsewhere");
  farm_inputs a, b;
  ASSERT_TRUE(farm_read_inputs(session_text(), dir / "zoom.toml", a, error));
  // Read as if it lay in another folder: a path left relative would now point to elsewhere/strips
  // and fail the checks below.
  ASSERT_TRUE(farm_read_inputs(frozen, dir / "elsewhere" / "session.toml", b, error)) << frozen;
  EXPECT_EQ(b.colouring, dir / "c.glsl");
  EXPECT_EQ(b.strips, dir / "strips");
  EXPECT_EQ(b.soundtrack, dir / "tone.wav");
  EXPECT_EQ(farm_stamp(a, 250, 64, 36, 25), farm_stamp(b, 250, 64, 36, 25));
  EXPECT_NE(frozen.find("output = '" + (dir / "zoom.mp4").string() + "'"), std::string::npos) << frozen;
  EXPECT_NE(frozen.find("ffmpeg = 'ffmpeg'"), std::string::npos) << "a program name stays a name: " << frozen;
  // The heading lacks its closing bracket, so the text is not valid TOML; freezing has to fail
  // with a message.
  EXPECT_FALSE(farm_frozen_session("[audio\n", dir / "zoom.toml", frozen, error));
  EXPECT_NE(error, "");
}


// Each property of the soundtrack job is changed alone, and the difference must name it in words.
// The encoder, the sound's path, time and length, the bitrate, codec, frame count, rate and
// container each count.
TEST_F(FarmStamp, SoundtrackStampNamesWhatTheEncodedSoundtrackIsMadeFrom)
{
  farm_soundtrack s;
  s.ffmpeg = "ffmpeg";
  // The space and the quote in the name check that a path put into the stamp can be read out of it
  // whole when the difference is named.
  s.sound = dir / "a tone's.wav";
  write_file(s.sound, "RIFF....");
  s.audio_kbps = 192;
  s.frames = 250;
  s.fps = 25;
  s.output = dir / "zoom.mp4.segments" / "soundtrack.mp4";
  const std::string base = farm_soundtrack_stamp(s);
  EXPECT_EQ(farm_soundtrack_stamp(s), base);
  EXPECT_EQ(farm_soundtrack_difference(base, base), "");
  struct
  {
    const char *name;
    std::function<void(farm_soundtrack &)> change;
    std::string named;
  } cases[] = {
    { "bitrate", [](farm_soundtrack &t) { t.audio_kbps = 96; }, "the audio codec or bitrate" },
    { "codec", [](farm_soundtrack &t) { t.codec = ffmpeg_codec_ffv1; }, "the audio codec or bitrate" },
    { "frames", [](farm_soundtrack &t) { t.frames = 251; }, "the video's length or rate" },
    { "rate", [](farm_soundtrack &t) { t.fps = 29.97; }, "the video's length or rate" },
    { "container", [](farm_soundtrack &t) { t.output.replace_extension(".mov"); }, "the container" },
    { "encoder", [](farm_soundtrack &t) { t.ffmpeg = "/opt/ffmpeg"; }, "the encoder /opt/ffmpeg" },
  };
  for (const auto &c : cases)
  {
    // Each row changes its own copy, so the changes do not pile up and the stamp is compared with
    // the untouched base.
    farm_soundtrack t = s;
    c.change(t);
    EXPECT_EQ(farm_soundtrack_difference(base, farm_soundtrack_stamp(t)), c.named) << c.name;
  }
  // The sound file at another time, then of another length.
  fs::last_write_time(s.sound, fs::last_write_time(s.sound) + std::chrono::seconds(1));
  // Only the modification time has moved here, by one second, while the bytes and their length are
  // the same.
  EXPECT_EQ(farm_soundtrack_difference(base, farm_soundtrack_stamp(s)), "the sound file " + s.sound.string());
  write_file(s.sound, "RIFF....longer");
  EXPECT_EQ(farm_soundtrack_difference(base, farm_soundtrack_stamp(s)), "the sound file " + s.sound.string());
}

// A file's note changes with anything that rewrites, copies or damages it,
// and with nothing that only reads it.
TEST_F(FarmStamp, FileNoteChangesWithTheFileAlone)
{
  const fs::path file = dir / "frames-00000000-00000049.mp4";
  write_file(file, std::string(4096, 'x'));
  const std::string note = farm_file_note(file);
  EXPECT_NE(note, "");
  EXPECT_EQ(read_file(file).size(), 4096u);
  EXPECT_EQ(farm_file_note(file), note) << "reading it changes nothing";
  EXPECT_EQ(farm_checked_file(file), dir / "frames-00000000-00000049.mp4.checked");
  // A missing file has an empty note, the same text that farm_movie_note answers with an empty
  // note of its own.
  EXPECT_EQ(farm_file_note(dir / "none.mp4"), "");
  // Kept so that it can be put back below, which separates a change of length from a change of
  // time.
  const auto modified = fs::last_write_time(file);

  fs::last_write_time(file, modified + std::chrono::seconds(1));
  EXPECT_NE(farm_file_note(file), note) << "another time";
  fs::last_write_time(file, modified);
  write_file(file, std::string(4095, 'x'));
  // Writing the file moved its time, so the old one is restored; otherwise the check of the size
  // would repeat the check of the time.
  fs::last_write_time(file, modified);
  EXPECT_NE(farm_file_note(file), note) << "another size";

  const std::string rewritten = farm_file_note(file);
  // The copy has the same bytes and length and then takes over the same name, but it is another
  // file on disk, and the note has to tell the two apart.
  fs::copy_file(file, dir / "copy.mp4");
  fs::rename(dir / "copy.mp4", file);
  EXPECT_NE(farm_file_note(file), rewritten) << "replaced by a copy";
}

} // namespace
