// A soundtrack whose loudness, spectrum and onsets are known: 1 s of a
// 440 Hz sine, 1 s of silence, 1 s of a 3 kHz sine, then 2 s of silence
// with a click every half second. The sines fade in and out over 5 ms, so
// that only the clicks start abruptly.
#pragma once

#include <vector>

namespace test_soundtrack
{

constexpr double seconds = 5;
constexpr double low_hz = 440, high_hz = 3000;
constexpr double amplitude = 0.5;               // of the sines
constexpr double clicks[] = { 3.25, 3.75, 4.25, 4.75 }; // seconds
constexpr double click_seconds = 0.002;        // a burst of white noise

// Interleaved samples, the same in every channel.
std::vector<float> samples(int rate, int channels);

} // namespace test_soundtrack
