// libFuzzer target for the timeline's CSV import: any bytes, with or
// without a header line, must be taken whole or refused whole, and what is
// taken must be a valid timeline that exports and imports again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "timeline.h"

namespace
{

void check(bool holds)
{
  if (!holds)
    std::abort();
}

std::vector<timestep> waypoints(const timeline *tl)
{
  std::vector<timestep> steps;
  for (int ix = 0; ix < timeline_get_count(tl); ++ix)
    steps.push_back(timeline_get_timestep(tl, ix));
  return steps;
}

bool same(const std::vector<timestep> &a, const std::vector<timestep> &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].fraction != b[k].fraction || a[k].phase != b[k].phase || a[k].mode != b[k].mode)
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The first byte chooses the header setting; the rest is the file.
  const bool headerless = size > 0 && (data[0] & 1);
  const std::string text = size > 0 ? std::string(reinterpret_cast<const char *>(data) + 1, size - 1) : std::string();

  timeline *tl = timeline_new();
  timeline_set_duration(tl, 10);
  const std::vector<timestep> before = waypoints(tl);
  std::istringstream in(text);
  std::string error;
  const bool imported = timeline_import_csv(tl, in, headerless, error);
  if (!imported)
  {
    check(!error.empty());
    check(same(waypoints(tl), before));
  }
  else
  {
    check(timeline_is_valid(tl));
    double last = 0;
    for (const timestep &ts : waypoints(tl))
    {
      check(ts.fraction >= last && ts.fraction <= 1);
      check(std::isfinite(ts.phase) && std::fabs(ts.phase) <= timeline_depth_limit);
      last = ts.fraction;
    }
    for (double f = 0; f <= 1; f += 0.0625)
      check(std::isfinite(timeline_interpolate(tl, f).phase));
    // What the program writes it reads back.
    std::istringstream again(timeline_csv_text(tl, false, headerless, 25));
    timeline *back = timeline_new();
    check(timeline_import_csv(back, again, headerless, error));
    check(timeline_get_count(back) == timeline_get_count(tl));
    timeline_delete(back);
  }
  timeline_csv_text(tl, true, false, 25);
  timeline_delete(tl);
  return 0;
}
