/*
 * Turns text such as 0-249 into a range of frame numbers with both ends included, counts it, fits
 * it to a video's length and writes it back as text, with refusals explained in error.
 */
#include "frame_range.h"

#include <climits>

namespace
{

// Digits only, no sign and no blanks; false past INT_MAX.
bool parse_number(const std::string &text, int &number)
{
  if (text.empty())
    return false;
  long long value = 0;
  for (const char c : text)
  {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value is at most INT_MAX before the next multiplication and
    // cannot overflow however long the text is.
    if (value > INT_MAX)
      return false;
  }
  number = int(value);
  return true;
}

} // namespace

int frame_range_count(const frame_range &range)
{
  // Both ends count: 0-249 is 250 frames, and a reversed range is 0.
  return range.last >= range.first ? range.last - range.first + 1 : 0;
}

bool frame_range_parse(const std::string &text, frame_range &range, std::string &error)
{
  // Splits at the first dash; "-5" fails on its empty first part, "1-2-3" on the dash left in
  // "2-3".
  const size_t dash = text.find('-');
  int first = 0, last = 0;
  if (dash == std::string::npos || !parse_number(text.substr(0, dash), first) ||
      !parse_number(text.substr(dash + 1), last))
  {
    error = "frames '" + text + "': expected FIRST-LAST, two frame numbers from 0 such as 0-249";
    return false;
  }
  if (last < first)
  {
    error = "frames '" + text + "': the range is empty (the last frame comes before the first)";
    return false;
  }
  // Assigned only after every check, so a refused text leaves the caller's range as it was.
  range.first = first;
  range.last = last;
  return true;
}

bool frame_range_clip(frame_range &range, int frames, std::string &error)
{
  if (frames <= 0 || range.first >= frames)
  {
    error = "frames " + frame_range_text(range) + ": the video has " +
            (frames <= 0 ? std::string("no frames") :
                           std::to_string(frames) + " frames (0-" + std::to_string(frames - 1) + ")");
    return false;
  }
  // first is below frames here, so the cut range keeps at least one frame: 100-400 of 250 frames
  // becomes 100-249.
  if (range.last >= frames)
    range.last = frames - 1;
  return true;
}

std::string frame_range_text(const frame_range &range)
{
  return std::to_string(range.first) + "-" + std::to_string(range.last);
}
