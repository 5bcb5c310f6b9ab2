// The request/response protocol between the realtime side and the main
// thread: the block table, the buffer pool and the play head.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "test_audio_rig.h"

namespace
{

// Drives the realtime state by hand, playing the device callback and the main thread in turn, and
// checks what passes between them. A seek puts read and free requests in one ring; serving them
// decodes blocks into pool nodes and sends these back through the other ring, and handling the
// responses places the nodes in the table or gives them back. Tests either let the rig serve or
// drain a ring themselves to inspect it. Nodes travel inside these messages, so a test that counts
// nodes has to empty both rings first. The last two tests involve a second thread.
constexpr double rate = 48000;
constexpr std::int64_t B = AUDIO_BLOCK_SIZE;

// Leaves the ring empty, so a later serve() sees none of these requests. A free request can carry
// a node, so a test that counts nodes afterwards has to push the taken requests back.
std::vector<request> take_requests(audio_rt &art)
{
  std::vector<request> out;
  request r;
  while (art.rb_request->pop(r))
    out.push_back(r);
  return out;
}

// Nodes in the popped responses leave the protocol with them: they are then neither in the table
// nor on the free list.
std::vector<response> take_responses(audio_rt &art)
{
  std::vector<response> out;
  response r;
  while (art.rb_response->pop(r))
    out.push_back(r);
  return out;
}

// Entries are contiguous 4096-frame blocks.
void expect_table_in_shape(const audio_rt &art)
{
  for (int b = 0; b < AUDIO_RT_BUFFERS; ++b)
  {
    ASSERT_EQ(art.table[b].frames, std::uint64_t(B)) << "entry " << b;
    ASSERT_EQ(art.table[b].start % B, 0) << "entry " << b;
    if (b)
    {
      // With the steps fixed, one entry's start determines the whole table, which is why the tests
      // below look at a single entry after this check.
      ASSERT_EQ(art.table[b].start, art.table[b - 1].start + B) << "entry " << b;
    }
  }
}

// Every node is on the free list or in the table, exactly once, once both
// rings are drained.
void expect_every_node_in_one_place(test_rig &rig)
{
  // One pass is not enough: handling a response can queue a free request, and serving a read
  // queues a new response. Repeating the pair lets such chains run out before the rings are
  // asserted empty.
  for (int round = 0; round < 4; ++round)
  {
    audio_rt_handle_responses(&rig.art, true);
    rig.serve();
  }
  ASSERT_EQ(rig.art.rb_request->read_available(), 0u);
  ASSERT_EQ(rig.art.rb_response->read_available(), 0u);
  std::multiset<const buffer *> seen;
  int listed = 0;
  // The bound on listed ends the walk if the list has a cycle, so a damaged list fails the count
  // below instead of hanging the test.
  for (const buffer *node = rig.art.free_buffers; node && listed <= AUDIO_RT_POOL; node = node->next, ++listed)
    seen.insert(node);
  EXPECT_EQ(listed, rig.art.free_buffers_count);
  int held = 0;
  for (const auto &entry : rig.art.table)
    if (entry.buf)
    {
      seen.insert(entry.buf);
      held += 1;
    }
  // The multiset counts repeats and the set in the next check does not. If one node were listed
  // twice and another lost, the first size would still match but the second would be one short.
  EXPECT_EQ(seen.size(), std::size_t(AUDIO_RT_POOL));
  EXPECT_EQ(std::set<const buffer *>(seen.begin(), seen.end()).size(), std::size_t(AUDIO_RT_POOL));
  EXPECT_EQ(rig.art.free_buffers_count, AUDIO_RT_POOL - held);
}

float ones(std::int64_t, int) { return 1.0f; }

} // namespace

// Uses a bare state instead of the rig, as nothing may drain the ring while it is being filled.
TEST(AudioRt, RingsHoldWholeRecords)
{
  EXPECT_EQ(AUDIO_RB_BYTES % sizeof(request), 0u);
  EXPECT_EQ(AUDIO_RB_BYTES % sizeof(response), 0u);
  audio_rt art;
  ASSERT_EQ(audio_rt_init(&art, 1, rate, 1000), audio_success);
  std::size_t written = 0;
  // Runs until the ring refuses a record. The refused call is not counted in written but does
  // raise the overrun counter, hence exactly one overrun.
  while (audio_rt_request_time(&art, double(written)))
    written += 1;
  EXPECT_EQ(written, AUDIO_RB_REQUESTS);
  EXPECT_EQ(art.errs_request_overrun.load(), 1u);
  audio_rt_uninit(&art);
}

TEST(AudioRt, InitMakesThePoolAndRefusesAnEmptySource)
{
  audio_rt art;
  ASSERT_EQ(audio_rt_init(&art, 2, rate, 1000), audio_success);
  EXPECT_EQ(art.free_buffers_count, AUDIO_RT_POOL);
  // Four bytes per float, 4096 frames, two channels: 32768 bytes for one node.
  EXPECT_EQ(art.buffer_data_size, 4u * 4096 * 2);
  EXPECT_EQ(art.free_buffers, &art.buffer_nodes[AUDIO_RT_POOL - 1]);
  audio_rt_uninit(&art);
  EXPECT_EQ(art.free_buffers_count, 0);
  EXPECT_EQ(art.free_buffers, nullptr);

  audio_rt empty;
  // A duration of 0 frames is refused, and the flag checked next shows that no request ring is
  // left behind, so this state needs no uninit.
  EXPECT_NE(audio_rt_init(&empty, 2, rate, 0), audio_success);
  EXPECT_FALSE(empty.have_rb_request);
}

TEST(AudioRt, SeeksShiftTheTableOrRefillIt)
{
  // Blocks moved, and whether that refills the whole table.
  struct { std::int64_t blocks; bool refill; } cases[] = {
    { 1, false }, { 5, false }, { 31, false }, { -1, false }, { -31, false },
    { 32, true }, { -32, true }, { 100, true }, { -45, true }, { 0, false },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.blocks);
    test_rig rig(1, rate, 4096 * 1000, ones);
    ASSERT_EQ(rig.init_result, audio_success);
    const std::int64_t home = 400;
    // The 100 extra frames keep the position inside block 400 when the time in seconds is rounded.
    // Block 400 belongs at entry 32, so the table covers blocks 368 to 431.
    ASSERT_TRUE(audio_rt_seek_to(&rig.art, (home * B + 100) / rate));
    std::vector<request> first = take_requests(rig.art);
    ASSERT_EQ(first.size(), 64u);
    for (int b = 0; b < 64; ++b)
    {
      ASSERT_EQ(first[b].type, request_type_read);
      EXPECT_EQ(first[b].u.read.start, (home - 32 + b) * B);
    }
    expect_table_in_shape(rig.art);
    // Half the blocks arrive before the seek.
    for (int b = 0; b < 64; b += 2)
      audio_rt_request_read(&rig.art, first[b].u.read.start, B);
    // Serving answers the 32 even entries and handling stores their nodes, so the next seek meets
    // entries with and without a node. The ring is then drained so that second holds the requests
    // of that seek alone.
    rig.serve();
    audio_rt_handle_responses(&rig.art, true);
    take_requests(rig.art);

    ASSERT_TRUE(audio_rt_seek_to(&rig.art, ((home + c.blocks) * B + 100) / rate));
    const std::vector<request> second = take_requests(rig.art);
    expect_table_in_shape(rig.art);
    EXPECT_EQ(rig.art.table[32].start, (home + c.blocks) * B);
    std::vector<std::int64_t> reads;
    int frees = 0, nodes = 0;
    for (const request &r : second)
      if (r.type == request_type_read)
        reads.push_back(r.u.read.start);
      else if (r.type == request_type_free)
      {
        frees += 1;
        nodes += r.u.free.buf != nullptr;
      }
    std::vector<std::int64_t> expected;
    // A move of 32 blocks refills although half of the old range is still wanted: from block 400
    // to 432 all of 400 to 463 is read again. Moves of up to 31 blocks keep the overlap.
    if (c.refill)
    {
      for (int b = 0; b < 64; ++b)
        expected.push_back((home + c.blocks - 32 + b) * B);
      EXPECT_EQ(frees, 32); // only the entries that hold a node
      EXPECT_EQ(nodes, 32);
    }
    else if (c.blocks > 0)
    {
      // New blocks are asked for from the old edge outwards. Moving by 5 reads blocks 432 to 436,
      // in that order.
      for (std::int64_t b = 0; b < c.blocks; ++b)
        expected.push_back((home + 32 + b) * B);
      EXPECT_EQ(frees, c.blocks); // every leaving entry, with or without its node
    }
    else
    {
      // Backwards the order is descending: moving by -31 reads block 367 first and 337 last. A
      // move of 0 also ends up here and expects no reads and no frees.
      for (std::int64_t b = 0; b < -c.blocks; ++b)
        expected.push_back((home - 33 - b) * B);
      EXPECT_EQ(frees, -c.blocks);
    }
    EXPECT_EQ(reads, expected);
    // Back into the ring for the main thread.
    for (const request &r : second)
      rig.art.rb_request->push(r);
    expect_every_node_in_one_place(rig);
  }
}

TEST(AudioRt, FirstSeekFillsTheWholeTable)
{
  // Wherever the play head starts, the first seek asks for the 64 blocks
  // around it, even when its block index lies inside the zeroed table.
  for (std::int64_t block : { 0, 1, 5, 40, 63, 64, 1000 })
  {
    SCOPED_TRACE(block);
    test_rig rig(1, rate, 4096 * 2000, ones);
    audio_rt_seek_to(&rig.art, block * B / rate);
    const std::vector<request> reqs = take_requests(rig.art);
    ASSERT_EQ(reqs.size(), 64u);
    // Blocks before the source are requested too: for block 0 the first start is -32 * 4096 =
    // -131072.
    EXPECT_EQ(reqs.front().u.read.start, (block - 32) * B);
    expect_table_in_shape(rig.art);
  }
}

// Without looping, a time is clamped to 0 and the duration, infinities included. With looping it
// is taken modulo the duration, so 1.25 gives 0.25 and -0.25 gives 0.75. NaN goes to 0 either way,
// as does an infinity when looping, since neither has a remainder.
TEST(AudioRt, PlayHeadWrapsOrClamps)
{
  const std::uint64_t duration = 48000; // one second
  struct { bool loop; double in, out; } cases[] = {
    { false, 0.5, 0.5 },
    { false, -1, 0 },
    { false, 2, 1 },
    { false, NAN, 0 },
    { false, INFINITY, 1 },
    { false, -INFINITY, 0 },
    { true, 1.25, 0.25 },
    { true, -0.25, 0.75 },
    { true, -1 / 48000.0, 1 - 1 / 48000.0 },
    { true, 3, 0 },
    { true, NAN, 0 },
    { true, INFINITY, 0 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << (c.loop ? "loop " : "") << c.in);
    test_rig rig(1, rate, duration, ones);
    rig.art.loop = c.loop;
    audio_rt_seek_to(&rig.art, c.in);
    EXPECT_NEAR(rig.art.time, c.out, 1e-12);
    // Holds for the non-finite inputs too: they must not reach the block starts.
    expect_table_in_shape(rig.art);
  }
}

TEST(AudioRt, BlocksOutsideTheSourceArriveSilent)
{
  // Ten and a half blocks of ones.
  const std::uint64_t duration = 10 * B + B / 2;
  test_rig rig(2, rate, duration, ones);
  // Block 0 sits at entry 32, so the table spans blocks -32 to 31 and has silence on both sides of
  // the source.
  rig.seek(0);
  audio_rt_handle_responses(&rig.art, true);
  for (const auto &entry : rig.art.table)
  {
    ASSERT_NE(entry.buf, nullptr) << entry.start;
    for (std::int64_t j = 0; j < B; ++j)
    {
      const std::int64_t f = entry.start + j;
      const float expected = f >= 0 && f < std::int64_t(duration) ? 1.0f : 0.0f;
      ASSERT_EQ(entry.buf->data[2 * j], expected) << "frame " << f;
      ASSERT_EQ(entry.buf->data[2 * j + 1], expected) << "frame " << f;
    }
  }
  // Blocks 0 to 9 are whole and block 10 is half filled, which makes 11.
  EXPECT_EQ(rig.src.reads, 11); // nothing is decoded outside the source

  // A block that straddles frame 0 is decoded from frame 0 on.
  audio_rt_request_read(&rig.art, -100, B);
  rig.serve();
  const std::vector<response> answers = take_responses(rig.art);
  ASSERT_EQ(answers.size(), 1u);
  const buffer *node = answers[0].u.read.buf;
  // The block starts at frame -100, so its frames 0 to 99 are silent and its frame 100 is source
  // frame 0. Indexes are doubled for the two interleaved channels.
  EXPECT_EQ(node->data[2 * 99], 0.0f);
  EXPECT_EQ(node->data[2 * 100], 1.0f);
  EXPECT_EQ(node->data[2 * (B - 1) + 1], 1.0f);
}

TEST(AudioRt, ReusedNodesAreClearedBeforeDecoding)
{
  const std::uint64_t duration = 100 * B;
  test_rig rig(1, rate, duration, ones);
  // Fill the pool's nodes with ones, then hand them back.
  for (int round = 0; round < 6; ++round)
  {
    audio_rt_seek_to(&rig.art, (round * 70 + 32) * B / rate);
    rig.serve();
    audio_rt_handle_responses(&rig.art, true);
  }
  // Past the end: every block must be silent, whatever its node held.
  rig.art.loop = false;
  // Clamps to the end of the source, so the table reaches beyond it and only entries starting at
  // or after the end are compared.
  audio_rt_seek_to(&rig.art, 1e9);
  rig.serve();
  audio_rt_handle_responses(&rig.art, true);
  for (const auto &entry : rig.art.table)
    if (entry.start >= std::int64_t(duration))
    {
      ASSERT_NE(entry.buf, nullptr);
      for (std::int64_t j = 0; j < B; ++j)
        ASSERT_EQ(entry.buf->data[j], 0.0f);
    }
}

TEST(AudioRt, LateAndDuplicateAnswersReturnTheirNodes)
{
  test_rig rig(1, rate, 4096 * 1000, ones);
  rig.seek(200 * B / rate);
  // The answers are on their way when the play head jumps far away.
  audio_rt_seek_to(&rig.art, 600 * B / rate);
  // The responses carry blocks around 200 while the table now wants those around 600. No entry
  // matches, so the table stays empty and the nodes go back as free requests.
  audio_rt_handle_responses(&rig.art, true);
  for (const auto &entry : rig.art.table)
    EXPECT_EQ(entry.buf, nullptr);
  rig.serve();
  EXPECT_EQ(rig.art.free_buffers_count, AUDIO_RT_POOL - 64); // only the new blocks are out

  // A second answer for a block that already has its node.
  audio_rt_handle_responses(&rig.art, true);
  const buffer *first = rig.art.table[40].buf;
  ASSERT_NE(first, nullptr);
  audio_rt_request_read(&rig.art, rig.art.table[40].start, B);
  rig.serve();
  // 64 nodes for the table plus one for the duplicate answer, which still waits in the response
  // ring.
  EXPECT_EQ(rig.art.free_buffers_count, AUDIO_RT_POOL - 65);
  audio_rt_handle_responses(&rig.art, true);
  // The first node stays, and the duplicate is sent back. It reaches the free list only with the
  // next serve().
  EXPECT_EQ(rig.art.table[40].buf, first);
  rig.serve();
  EXPECT_EQ(rig.art.free_buffers_count, AUDIO_RT_POOL - 64);
  expect_every_node_in_one_place(rig);
}

TEST(AudioRt, AnyMixOfSeeksAndAnswersKeepsEveryNode)
{
  // The fixed seed makes the sequence of steps repeatable.
  std::mt19937 random(7);
  test_rig rig(2, rate, 4096 * 500, ones);
  std::uniform_int_distribution<int> jump(-70, 70), action(0, 3);
  double time = 100 * B / rate;
  for (int step = 0; step < 3000; ++step)
  {
    switch (action(random))
    {
    case 0: // a seek
      // At most 70 / 3, about 23 blocks, from the last requested time. The seek is only queued
      // here and takes effect when the responses are handled.
      time = std::max(0.0, time + jump(random) * B / rate / 3);
      audio_rt_response_time(&rig.art, time);
      break;
    case 1:
      audio_rt_handle_responses(&rig.art, true);
      break;
    case 2:
      rig.serve();
      break;
    case 3: // a play head crawling along
      // 777 frames is less than a block, so most of these seeks stay in the same block and about
      // every fifth enters the next.
      audio_rt_seek_to(&rig.art, rig.art.time + 777 / rate);
      break;
    }
  }
  // Checked before the nodes are counted, because a dropped message could take its node with it.
  EXPECT_EQ(rig.art.errs_request_overrun.load(), 0u);
  EXPECT_EQ(rig.art.errs_response_overrun.load(), 0u);
  expect_every_node_in_one_place(rig);
}

TEST(AudioRt, AnExhaustedPoolStarvesTheReader)
{
  test_rig rig(1, rate, 4096 * 1000, ones);
  for (int b = 0; b < AUDIO_RT_POOL; ++b)
    audio_rt_request_read(&rig.art, b * B, B);
  // Handing out the very last node is not starvation; only the next read, which finds the list
  // empty, is.
  EXPECT_FALSE(rig.serve().starved);
  EXPECT_EQ(rig.art.free_buffers_count, 0);
  audio_rt_request_read(&rig.art, 0, B);
  EXPECT_TRUE(rig.serve().starved);
  // A read of the wrong size is refused the same way.
  test_rig other(1, rate, 4096 * 1000, ones);
  audio_rt_request_read(&other.art, 0, 100);
  EXPECT_TRUE(other.serve().starved);
  EXPECT_EQ(other.art.free_buffers_count, AUDIO_RT_POOL);
}

TEST(AudioRt, AFullResponseRingKeepsTheNode)
{
  test_rig rig(1, rate, 4096 * 1000, ones);
  // Fills the response ring until a push is refused, which is the first of the two overruns. The
  // second is the read's answer, whose node must then stay on the free list.
  while (audio_rt_response_speed(&rig.art, 1))
    ;
  audio_rt_request_read(&rig.art, 0, B);
  rig.serve();
  EXPECT_EQ(rig.art.errs_response_overrun.load(), 2u);
  EXPECT_EQ(rig.art.free_buffers_count, AUDIO_RT_POOL);
}

// With no channels there is no pool, and the play head moves without the test ever calling the
// callback. It advances in steps of 256 frames, about 5.3 ms.
TEST(AudioRt, SilenceThreadStepsThePlayHead)
{
  const double dt = 256 / 48000.0;
  test_rig rig(0, 48000, 48000 * 60, ones);
  ASSERT_EQ(rig.init_result, audio_success);
  EXPECT_EQ(rig.art.free_buffers_count, 0);
  EXPECT_EQ(rig.art.buffer_data_size, 0u);
  audio_rt_response_speed(&rig.art, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const audio_rt_service service = rig.serve(); // read requests are ignored
  EXPECT_FALSE(service.starved);
  ASSERT_TRUE(service.have_time);
  // The bounds are wide around the 0.2 s slept because thread scheduling varies.
  EXPECT_GT(service.time, 0.1);
  EXPECT_LT(service.time, 0.3);
  // The time must be a whole number of steps, however many were made.
  EXPECT_NEAR(service.time / dt, std::round(service.time / dt), 1e-6);

  // Two steps long and looping: the play head comes back to 0.
  test_rig looped(0, 48000, 512, ones);
  audio_rt_response_loop(&looped.art, true);
  audio_rt_response_speed(&looped.art, 1);
  std::set<double> times;
  for (int i = 0; i < 40 && times.size() < 2; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    looped.serve();
    // reported stays at -1 until a time has arrived.
    if (looped.reported >= 0)
      times.insert(looped.reported);
  }
  // Only times that were seen are judged, so the test does not depend on the polls catching both
  // positions. The duration itself, 512 frames, must never be reported.
  for (double t : times)
    EXPECT_TRUE(t == 0 || std::fabs(t - dt) < 1e-12) << t;
}

TEST(AudioRt, StressWithARealtimeThread)
{
  // A callback at ten times a device's pace (480 frames every millisecond,
  // where a device asks every 10 ms) on its own thread while the main
  // thread serves it and throws seeks, speeds and loops at it. Paced, so
  // that a main thread that a busy machine holds up for a while is served
  // as a device's would be, not by a callback that spins through seconds
  // of sound in that while.
  test_rig rig(2, rate, 4096 * 300, [](std::int64_t f, int c) { return float((f % 97) * 0.01 + c); });
  ASSERT_EQ(rig.init_result, audio_success);
  std::atomic<bool> stop{ false };
  std::atomic<std::uint64_t> calls{ 0 };
  std::thread realtime([&] {
    std::vector<float> out(2 * 480);
    auto next = std::chrono::steady_clock::now();
    while (!stop.load(std::memory_order_relaxed))
    {
      audio_rt_callback(&rig.art, out.data(), 480);
      calls.fetch_add(1, std::memory_order_relaxed);
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  });
  std::mt19937 random(11);
  std::uniform_real_distribution<double> where(-5, 35), fast(-16, 16);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int round = 0;
  while (std::chrono::steady_clock::now() < end)
  {
    rig.serve();
    if (++round % 50 == 0)
      audio_rt_response_time(&rig.art, where(random));
    if (round % 170 == 0)
      audio_rt_response_speed(&rig.art, fast(random));
    if (round % 390 == 0)
      audio_rt_response_loop(&rig.art, round % 780 == 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  realtime.join();
  EXPECT_GT(calls.load(), 100u);
  EXPECT_EQ(rig.art.errs_request_overrun.load(), 0u);
  EXPECT_EQ(rig.art.errs_response_overrun.load(), 0u);
  expect_every_node_in_one_place(rig);
}
