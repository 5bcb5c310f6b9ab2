// A range of video frames, as `--frames FIRST-LAST` names it: 0-based and
// inclusive, frame i being the picture at time i / fps of the whole video.
// A recording of a range makes exactly those frames, so that ranges rendered
// apart (by other processes or on other machines) join into the video a
// whole recording makes.
#pragma once

#include <string>

struct frame_range
{
  int first = 0;
  int last = -1; // inclusive; below first for an empty range
};

// Frames in the range; 0 when it is empty.
int frame_range_count(const frame_range &range);

// Parses "FIRST-LAST": two decimal numbers of digits only, FIRST not above
// LAST. False with error set to one line saying what is wrong with text
// otherwise; range is then left as it was.
bool frame_range_parse(const std::string &text, frame_range &range, std::string &error);

// Fits the range to a video of `frames` frames: a last frame past the end
// becomes the last frame of the video. False with error set when nothing of
// the range is left (the range starts past the end), range left as it was.
bool frame_range_clip(frame_range &range, int frames, std::string &error);

// "FIRST-LAST", as parsed.
std::string frame_range_text(const frame_range &range);
