// Click tracks with known beat times, for the beat tests and the benchmark.
#pragma once

#include <vector>

// Beat times in seconds: from first, at bpm, up to (not including) end.
std::vector<double> click_times(double first, double bpm, double end);

// Mono samples at rate of seconds length, a click at every time: a 1 kHz
// tone burst of 30 ms falling away, of peak amplitude level; accent_every
// > 0 makes every such beat (from the first) a kick, a 60 Hz burst twice as
// long and loud, as in a four-on-the-floor pattern. noise adds white
// noise of that RMS (a fixed seed, so every run hears the same).
std::vector<float> click_track(const std::vector<double> &times, int rate, double seconds, double level = 0.5,
                               int accent_every = 0, double noise = 0);
