// What an unattended recording tells on standard error, and when: on a
// terminal one line rewritten in place at most four times a second,
// elsewhere a plain line at every tenth of the way; at the end one summary
// line, or one line that says where an interruption stopped it.
#pragma once

#include <string>

#include "recorder.h"

// When the next report is due.
struct progress_pacer
{
  bool terminal = false;     // the line is rewritten in place
  double last_time = -1e300; // seconds of the last report on a terminal
  int last_tenth = -1;       // tenths of the way reported elsewhere
};

// Seconds between two reports on a terminal.
constexpr double progress_terminal_interval = 0.25;

// Whether a report is due at now (seconds) with the recording at fraction
// (0 ... 1) of its way; remembers the report when it is.
bool progress_due(progress_pacer &pacer, double now, double fraction);

// "pass 1/2  frame 120/250  24.0 %  31.2 fps  elapsed 0:03  remaining 0:12";
// without the rate and the time remaining until they are judged.
std::string progress_line(const recorder_progress &p);
// One block of the machine-readable progress, as FFmpeg's -progress writes
// them: frame=, total=, fps=, elapsed=, remaining= (seconds), then
// progress=continue, or progress=end for the last block. frame and total
// count over every pass, so that frame rises to total once. fps and
// remaining are N/A, as FFmpeg writes a value not known, until the rate
// is judged; remaining is 0 in the last block.
std::string progress_block(const recorder_progress &p, bool end);
// Seconds between two blocks.
constexpr double progress_block_interval = 0.5;

// "recorded 250 frames in 8.0 s (31.2 fps): zoom.mp4": the frames of a
// pass, the seconds since the start, and the recording's rate
// (recorder_progress::fps), the one the progress line and blocks tell.
std::string progress_summary(int frames, double fps, double seconds, const std::string &output);
// "recording interrupted at frame 120 of 250 (pass 1): zoom.mp4 holds the
// frames before it" when the movie so far was kept, else "...: zoom.mp4 is
// as it was (--keep-partial keeps the frames recorded)"
std::string progress_interrupted(int frame, int frames, int pass, const std::string &output, bool kept = true);
