// The time stretch of the device callback, measured on its output.
#include <gtest/gtest.h>

#include <cmath>

#include "test_audio_rig.h"

namespace
{

// Plays computed tones through the device callback and judges the result by its pitch, its
// loudness and the play head. Speed and volume are queued as responses and take effect at the next
// callback, so the tests queue them before the seek or play that should obey them. Playing serves
// the main thread after each chunk, which keeps the needed blocks arriving. Measurements skip the
// start of the output, where the sound is still fading in. Channels of a test tone differ by one
// radian in phase, so they are not copies of each other.
std::function<float(std::int64_t, int)> sine(double frequency, double rate, double amplitude = 0.5)
{
  return [=](std::int64_t f, int c) { return float(amplitude * std::sin(2 * M_PI * frequency * f / rate + c)); };
}

} // namespace

TEST(AudioStretch, KeepsThePitchAtEverySpeed)
{
  struct { double rate, frequency, speed; int channels; } cases[] = {
    { 48000, 1000, 1, 1 },
    { 48000, 1000, 2, 2 },
    { 48000, 1000, 0.5, 1 },
    { 48000, 1000, -1, 1 },
    { 44100, 441, -1, 2 },
    { 44100, 3000, 1, 1 },
    { 48000, 1234.5, -2, 1 },
    { 48000, 750, 16, 1 },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frequency << " Hz sine at speed " << c.speed);
    // Two minutes with the start in the middle leave room both ways: at speed 16 the 65536 frames
    // cover about 21.8 s of source.
    const std::uint64_t duration = std::uint64_t(c.rate * 120);
    test_rig rig(c.channels, c.rate, duration, sine(c.frequency, c.rate));
    ASSERT_EQ(rig.init_result, audio_success);
    audio_rt_response_speed(&rig.art, c.speed);
    rig.seek(60);
    const std::vector<float> out = rig.play(65536);
    for (int ch = 0; ch < c.channels; ++ch)
    {
      const std::vector<float> x = channel_of(out, c.channels, ch);
      // One bin is 48000 / 32768, about 1.5 Hz, wide, so the 1 Hz tolerance relies on the refined
      // peak.
      EXPECT_NEAR(dominant_frequency(x, 16384, 32768, c.rate), c.frequency, 1.0) << "channel " << ch;
      // A spectral peak exists even in very faint output, so the level is checked separately.
      EXPECT_GT(rms(x, 16384, 32768), 0.05);
    }
    const double played = 65536 / c.rate * c.speed;
    EXPECT_NEAR(rig.art.time, 60 + played, 1e-6);
    EXPECT_EQ(rig.art.errs_read_underrun.load(), 0u);
  }
}

// Sets no speed, so it relies on the state starting at 0.
TEST(AudioStretch, SpeedZeroSustainsASteadyTone)
{
  const double rate = 48000;
  test_rig rig(1, rate, 48000 * 10, sine(880, rate));
  ASSERT_EQ(rig.init_result, audio_success);
  rig.seek(3);
  const std::vector<float> out = rig.play(48000 * 2);
  EXPECT_NEAR(dominant_frequency(out, 8192, 32768, rate), 880, 1.0);
  // The level does not die away: the last half second is as loud as the
  // first after the fade-in.
  const double early = rms(out, 8192, 24000), late = rms(out, out.size() - 24000, 24000);
  EXPECT_GT(early, 0.05);
  EXPECT_NEAR(late / early, 1.0, 0.05);
  // Compared exactly: at speed 0 the play head must not drift at all.
  EXPECT_EQ(rig.art.time, 3.0);
  EXPECT_EQ(rig.reported, 3.0);
}

TEST(AudioStretch, RisingSweepFallsWhenPlayedBackwards)
{
  // 200 Hz rising by 100 Hz a second.
  const double rate = 48000;
  auto sweep = [rate](std::int64_t f, int) {
    const double t = f / rate;
    // The frequency is the derivative of the phase in cycles, 200 t + 50 t², which is 200 + 100 t.
    return float(0.5 * std::sin(2 * M_PI * (200 * t + 50 * t * t)));
  };
  test_rig rig(1, rate, std::uint64_t(rate * 20), sweep);
  ASSERT_EQ(rig.init_result, audio_success);
  audio_rt_response_speed(&rig.art, -1);
  rig.seek(15);
  const std::vector<float> out = rig.play(std::uint64_t(rate * 6));
  // The analysis of output second s sits at 15 - s seconds, where the sweep
  // is at 200 + 100 (15 - s) Hz.
  double previous = 1e9;
  for (double s : { 1.0, 2.5, 4.0, 5.5 })
  {
    // 4096 frames are about 85 ms, in which the sweep moves some 8.5 Hz, well within the
    // tolerance. At s = 1 the source is at 14 s and 1600 Hz is expected.
    const double f = dominant_frequency(out, std::size_t(s * rate), 4096, rate);
    EXPECT_NEAR(f, 200 + 100 * (15 - s), 30) << "at " << s << " s";
    EXPECT_LT(f, previous);
    previous = f;
  }
}

TEST(AudioStretch, FadesOutPastTheEndWithinFourHops)
{
  const double rate = 48000;
  const std::uint64_t duration = 48000;
  test_rig rig(2, rate, duration, sine(500, rate));
  ASSERT_EQ(rig.init_result, audio_success);
  audio_rt_response_speed(&rig.art, 1);
  rig.seek(0.5);
  std::vector<float> out;
  std::size_t end_frame = 0;
  for (int call = 0; call < 200; ++call)
  {
    std::vector<float> chunk = rig.play(256, 256);
    // Records the output length at the end of the first call that leaves the play head at the end.
    // The half second is 24000 frames, or 93.75 calls, so this is expected at call 94, frame
    // 24064.
    if (!end_frame && rig.art.time == 1.0)
      end_frame = out.size() / 2 + 256;
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  ASSERT_NE(end_frame, 0u);
  EXPECT_GT(rms(out, 0, 2 * 12000), 0.05);
  // Silent from four hops after the play head stopped at the end.
  for (std::size_t i = 2 * (end_frame + AUDIO_OVERLAP * AUDIO_HOP_SIZE); i < out.size(); ++i)
    ASSERT_EQ(out[i], 0.0f) << "frame " << i / 2;
  EXPECT_EQ(rig.art.time, 1.0);
  EXPECT_EQ(rig.reported, 1.0);
}

TEST(AudioStretch, VolumeSlidesOverTenMilliseconds)
{
  for (double rate : { 48000.0, 44100.0 })
  {
    SCOPED_TRACE(rate);
    // Two identical states, one of which is turned down; the ratio of their
    // outputs is the ramp.
    test_rig steady(1, rate, std::uint64_t(rate * 10), sine(1000, rate));
    test_rig ramped(1, rate, std::uint64_t(rate * 10), sine(1000, rate));
    for (test_rig *rig : { &steady, &ramped })
    {
      ASSERT_EQ(rig->init_result, audio_success);
      rig->seek(2);
      rig->play(8192);
    }
    audio_rt_response_volume(&ramped.art, 0.25);
    // One callback each, so the ramp starts at frame 0 of b and both states take the same steps.
    const std::vector<float> a = steady.play(2048, 2048), b = ramped.play(2048, 2048);
    const int ramp = int(std::lround(0.01 * rate));
    for (int i = 0; i < 2048; ++i)
    {
      // Near a zero crossing the ratio would divide by almost nothing.
      if (std::fabs(a[i]) < 1e-2)
        continue;
      // At 48000 Hz the ramp is 480 frames long; halfway, at frame 240, the gain is 1 - 0.75 / 2 =
      // 0.625.
      const double expected = i >= ramp ? 0.25 : 1 - 0.75 * i / (0.01 * rate);
      ASSERT_NEAR(b[i] / a[i], expected, 1e-3) << "frame " << i;
    }
  }
}

// The result must have length one whatever comes in: 3 + 4i is divided by 5, while zero and
// non-finite values, which have no direction to keep, become 1.
TEST(AudioStretch, NormalizeFallsBackToOne)
{
  struct { audio_complex in, out; } cases[] = {
    { { 3, 4 }, { 0.6, 0.8 } },
    { { -2, 0 }, { -1, 0 } },
    { { 0, 0 }, { 1, 0 } },
    { { NAN, 1 }, { 1, 0 } },
    { { INFINITY, 0 }, { 1, 0 } },
  };
  for (const auto &c : cases)
  {
    const audio_complex n = audio_rt_normalize(c.in);
    EXPECT_DOUBLE_EQ(n.re, c.out.re) << c.in.re << " " << c.in.im;
    EXPECT_DOUBLE_EQ(n.im, c.out.im) << c.in.re << " " << c.in.im;
  }
}
