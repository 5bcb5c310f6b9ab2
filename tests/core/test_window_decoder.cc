// The window's decoder: keyframes decoded in order by its own threads,
// handed over one by one, never more Frames than it may fill, and the
// threads never waiting for the caller while Frames are left.

#include "window_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

namespace
{

// The decode of keyframe i marks its Frame with i; keyframes listed in
// `failing` fail with their own reason, and one that is listed in
// `out_of_memory` throws as an allocation would.
struct marking
{
  std::vector<std::size_t> failing, out_of_memory;
  std::atomic<int> decodes{ 0 };

  window_decoder::decode_function function()
  {
    return [this](Frame &f, std::size_t i) -> std::string {
      ++decodes;
      if (std::find(out_of_memory.begin(), out_of_memory.end(), i) != out_of_memory.end())
        throw std::bad_alloc();
      f.width = std::ptrdiff_t(i);
      if (std::find(failing.begin(), failing.end(), i) != failing.end())
        return "keyframe " + std::to_string(i) + " is damaged";
      return "";
    };
  }
};

window_decoder::make_function make = [] { return std::make_unique<Frame>(); };

// Waits for a condition that the decoder's threads make true; false after
// a minute, whatever the machine's load.
template <class Condition>
bool eventually(Condition condition)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition())
  {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace

TEST(WindowDecoder, HandsOverEveryKeyframeInOrderWithinItsFrames)
{
  const struct
  {
    std::size_t count, threads, frames_max;
  } cases[] = {
    { 16, 5, 16 }, // the whole window fits
    { 16, 5, 3 },  // fewer Frames than threads
    { 7, 2, 1 },   // one Frame: one keyframe at a time
    { 5, 0, 2 },   // no thread: each decoded as it is taken
    { 1, 4, 4 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.count) + " keyframes, " + std::to_string(c.threads) + " threads, " +
                 std::to_string(c.frames_max) + " Frames");
    marking m;
    window_decoder d(c.count, c.threads, c.frames_max, make, m.function());
    EXPECT_EQ(d.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i)
    {
      window_frame r = d.take(i);
      ASSERT_TRUE(r.frame);
      EXPECT_EQ(r.frame->width, std::ptrdiff_t(i));
      EXPECT_EQ(r.failure, "");
      d.give_back(std::move(r.frame));
    }
    EXPECT_LE(d.frames_made(), c.frames_max);
    EXPECT_EQ(m.decodes, int(c.count));
  }
}

// While the caller takes nothing (it is making the textures' storage),
// the threads fill every Frame they may, and no more; each Frame given
// back takes one more keyframe.
TEST(WindowDecoder, DecodesAheadOfTheCallerUpToItsFrames)
{
  marking m;
  window_decoder d(10, 2, 4, make, m.function());
  ASSERT_TRUE(eventually([&] { return d.decoded() == 4; })) << d.decoded() << " decoded";
  EXPECT_EQ(d.frames_made(), 4u);
  window_frame first = d.take(0);
  EXPECT_EQ(first.frame->width, 0);
  d.give_back(std::move(first.frame));
  ASSERT_TRUE(eventually([&] { return d.decoded() == 4; })) << "keyframes 1 to 4";
  for (std::size_t i = 1; i < 10; ++i)
  {
    window_frame r = d.take(i);
    EXPECT_EQ(r.frame->width, std::ptrdiff_t(i));
    d.give_back(std::move(r.frame));
  }
  EXPECT_EQ(d.frames_made(), 4u);
  EXPECT_EQ(m.decodes, 10);
}

TEST(WindowDecoder, FailuresComeWithTheirReasonAndEndNothingElse)
{
  for (const std::size_t threads : { 0, 3 })
  {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    marking m;
    m.failing = { 2 };
    m.out_of_memory = { 4 };
    window_decoder d(6, threads, 3, make, m.function());
    const char *expected[] = { "", "", "keyframe 2 is damaged", "", "out of memory", "" };
    for (std::size_t i = 0; i < 6; ++i)
    {
      window_frame r = d.take(i);
      EXPECT_EQ(r.failure, expected[i]) << i;
      d.give_back(std::move(r.frame));
    }
  }
}

// A window dropped half taken (the zoom jumped elsewhere) ends its threads
// with what they were decoding, Frames left or not.
TEST(WindowDecoder, DroppedHalfTakenItEndsItsThreads)
{
  for (const std::size_t frames_max : { 2, 16 })
  {
    marking m;
    {
      window_decoder d(16, 4, frames_max, make, m.function());
      window_frame r = d.take(0);
      EXPECT_EQ(r.frame->width, 0);
    }
    EXPECT_LE(m.decodes, 16);
  }
}
