/*
 * Turns the state of a recording into text for people and for programs that follow it. The
 * formatting functions return strings and print nothing. The one state kept between calls is the
 * caller's progress_pacer, which progress_due updates as it answers true, so a caller must report
 * then: asking again at once gives false.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>

namespace
{

// Whole seconds as m:ss, or h:mm:ss from an hour on.
std::string clock_text(double seconds)
{
  // Written as a negation so that NaN, which fails every comparison, also becomes 0.
  if (!(seconds >= 0))
    seconds = 0;
  // Capped so that the cast stays defined for any estimate.
  const long long s = std::llround(std::min(seconds, 1e12));
  char text[48];
  // Tested after rounding, so 3599.6 shows as 1:00:00 and not as 60:00; 3725 gives 1:02:05.
  if (s >= 3600)
    std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof(text), "%lld:%02lld", s / 60, s % 60);
  return text;
}

} // namespace

bool progress_due(progress_pacer &pacer, double now, double fraction)
{
  if (pacer.terminal)
  {
    if (now - pacer.last_time < progress_terminal_interval)
      return false;
    pacer.last_time = now;
    return true;
  }
  if (!(fraction >= 0))
    fraction = 0;
  // A little slack so that 0.3 of the way counts as three tenths.
  const int tenth = int(std::floor(std::min(fraction, 1.0) * 10 + 1e-9));
  // A jump from 0.18 to 0.47 gives one report, for tenth 4, and a fraction that falls back gives
  // none. Starting at -1 makes the first call due even at 0.
  if (tenth <= pacer.last_tenth)
    return false;
  pacer.last_tenth = tenth;
  return true;
}

std::string progress_line(const recorder_progress &p)
{
  char text[256];
  if (!p.judged)
  {
    std::snprintf(text, sizeof(text), "pass %d/%d  frame %d/%d  %5.1f %%  elapsed %s", p.pass, p.passes, p.frame,
                  p.frames, 100 * p.fraction, clock_text(p.elapsed).c_str());
    return text;
  }
  std::snprintf(text, sizeof(text), "pass %d/%d  frame %d/%d  %5.1f %%  %.1f fps  elapsed %s  remaining %s", p.pass,
                p.passes, p.frame, p.frames, 100 * p.fraction, p.fps, clock_text(p.elapsed).c_str(),
                clock_text(p.remaining).c_str());
  return text;
}

std::string progress_summary(int frames, double fps, double seconds, const std::string &output)
{
  char text[128];
  std::snprintf(text, sizeof(text), "recorded %d frames in %.1f s (%.1f fps): ", frames, seconds,
                std::isfinite(fps) && fps > 0 ? fps : 0.0);
  // The path is joined outside the fixed buffer, so a long one is not cut.
  return text + output;
}

std::string progress_interrupted(int frame, int frames, int pass, const std::string &output, bool kept)
{
  char text[128];
  std::snprintf(text, sizeof(text), "recording interrupted at frame %d of %d (pass %d): ", frame, frames, pass);
  return text + output + (kept ? " holds the frames before it" : " is as it was (--keep-partial keeps the frames recorded)");
}

std::string progress_block(const recorder_progress &p, bool end)
{
  const int passes = std::max(p.passes, 1);
  const long long total = (long long)(p.frames) * passes;
  // Frame 30 of 250 in pass 2 of 2 gives 250 + 30 = 280 of 500. A pass still at 0 counts as the
  // first, which keeps the offset from going negative.
  const long long frame = (long long)(std::max(p.pass, 1) - 1) * p.frames + p.frame;
  auto seconds = [](double s) { return std::isfinite(s) && s > 0 ? s : 0.0; };
  std::ostringstream text;
  // Keeps the decimal point and leaves digits ungrouped whatever the global locale, so the numbers
  // stay parseable.
  text.imbue(std::locale::classic());
  text << std::fixed << "frame=" << std::min(frame, total) << "\ntotal=" << total << "\nfps=";
  // Until the rate is judged it is not known, which FFmpeg writes N/A: a
  // 0 would tell a follower that nothing is left to do.
  if (p.judged)
    text << std::setprecision(2) << seconds(p.fps);
  else
    text << "N/A";
  text << "\nelapsed=" << std::setprecision(3) << seconds(p.elapsed) << "\nremaining=";
  // Tested before judged, so a recording that ends early still closes with 0 while its fps may be
  // N/A.
  if (end)
    text << std::setprecision(3) << 0.0;
  else if (p.judged)
    text << std::setprecision(3) << seconds(p.remaining);
  else
    text << "N/A";
  text << "\nprogress=" << (end ? "end" : "continue") << "\n";
  return text.str();
}
