// Click tracks and loops with known beat times, for the beat tests and the
// benchmark.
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

// Beat times in seconds from first up to end: at bpm_from until ramp_from,
// then a tempo moving evenly to bpm_to at ramp_to, and bpm_to from there
// (ramp_from equal to ramp_to changes it at once).
std::vector<double> ramp_times(double first, double bpm_from, double bpm_to, double ramp_from, double ramp_to,
                               double end);

// A kick-and-hat loop of four beats a bar: a kick falling from 150 to 50 Hz
// on the first and third beats and a softer one after the third, a snare
// (a knock under a burst of noise) on the second and fourth, and a short
// burst of noise, a fifth as loud as the kick, on every eighth; under white
// noise of that RMS.
std::vector<float> kick_and_hat(const std::vector<double> &beats, int rate, double seconds, double noise = 0.01);

// The beat that `make demo-music` makes: 120 beats a minute from 0, a
// falling kick on every beat, a burst of noise halfway between the beats,
// and an arpeggio whose notes change and strike on every quarter beat.
std::vector<float> demo_beat(int rate, double seconds);
