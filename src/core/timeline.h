// Timeline: waypoints that map a position in the video to a zoom depth, CSV
// exchange and time formatting. The Timeline window is src/ui/timeline_window.h.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

enum interpolation_mode
{
  interpolation_step = 0,
  interpolation_linear = 1,
  interpolation_cubic = 2,
};

// Display names indexed by the mode: "Step", "Linear", "Cubic".
extern const char *const interpolation_mode_string[3];

// One waypoint or one interpolated point.
struct timestep
{
  double fraction;          // position in the video, 0 to 1
  double phase;             // zoom depth in keyframes
  interpolation_mode mode;  // how the segment starting here runs
};

struct timeline;

// Waypoint depths lie within this many keyframes of 0 (2^30).
constexpr double timeline_depth_limit = 1073741824.0;

timeline *timeline_new();
void timeline_delete(timeline *tl);

double timeline_get_duration(const timeline *tl);
// Accepts seconds > 0 and clamps the time to the new duration.
bool timeline_set_duration(timeline *tl, double seconds);
double timeline_get_time(const timeline *tl);
// Clamped to 0 ... duration; a NaN becomes 0.
bool timeline_set_time(timeline *tl, double seconds);

// The waypoints, sorted by fraction; equal fractions keep their insertion
// order. ix must lie in 0 ... count - 1.
int timeline_get_count(const timeline *tl);
// Counts the edits of the waypoints (insert, remove, set, clear, import),
// even those that store the value already there.
long long timeline_get_generation(const timeline *tl);
timestep timeline_get_timestep(const timeline *tl, int ix);
// Inserts after every waypoint whose fraction is not greater. A depth
// beyond timeline_depth_limit is refused with a message.
bool timeline_insert_timestep(timeline *tl, const timestep &ts);
// Deletes every waypoint at exactly this fraction.
void timeline_remove_timestep(timeline *tl, double fraction);
// Change the phase or the mode of waypoint ix in place: its fraction, and so
// its place in the list, stays, and a twin at the same fraction is left alone. False for an index
// outside 0 ... count - 1, a depth beyond timeline_depth_limit (with a
// message) or a mode that is none of the three. The picture follows the
// depths it shows (app_draw_key), so no edit here asks for a redraw.
bool timeline_set_phase(timeline *tl, int ix, double phase);
bool timeline_set_mode(timeline *tl, int ix, interpolation_mode mode);
// Move waypoint ix to another fraction in place: taken only when it stays
// strictly between its neighbours (so its index stays) and, for the first
// and the last, when the fraction is the one it has.
bool timeline_set_fraction(timeline *tl, int ix, double fraction);
bool timeline_clear(timeline *tl);
// Two waypoints {0, 0, cubic} and {1, 0, cubic}.
bool timeline_reset(timeline *tl);
// At least two waypoints, the first at exactly 0 and the last at exactly 1.
bool timeline_is_valid(const timeline *tl);

// The interpolated point at a fraction of the video, clamped to 0 ... 1.
timestep timeline_interpolate(const timeline *tl, double fraction);
// Zoom speed at the current time in keyframes (doublings) per second, over
// the next 10 ms (the last 10 ms of the video within 10 ms of its end).
double timeline_get_speed(const timeline *tl);

// [SECTION] Edits of a list of waypoints

// The timeline's edits, with its rules, on a list of waypoints sorted by
// fraction: a window makes them on its copy of the settings
// (session_settings::waypoints) and hands the list to the apply step; the
// timeline's own setters above are these on its list. False, changing
// nothing, where the setter above refuses.
bool waypoints_insert(std::vector<timestep> &steps, const timestep &ts);
void waypoints_remove(std::vector<timestep> &steps, double fraction);
bool waypoints_change_phase(std::vector<timestep> &steps, int ix, double phase);
bool waypoints_change_mode(std::vector<timestep> &steps, int ix, interpolation_mode mode);
bool waypoints_change_fraction(std::vector<timestep> &steps, int ix, double fraction);
// The interpolated point of a list sorted by fraction, as
// timeline_interpolate gives it for its own; tracks share it.
timestep waypoints_interpolate(const std::vector<timestep> &steps, double fraction);
// The waypoints of a CSV file as timeline_import_csv reads them, with its
// errors; steps is left as it was on failure.
bool waypoints_read_csv(std::istream &in, bool headerless, std::vector<timestep> &steps, std::string &error);
bool waypoints_read_csv(const std::filesystem::path &file, bool headerless, std::vector<timestep> &steps,
                        std::string &error);

// CSV exchange. Text is written with CR LF line ends and "C" numbers.
// The waypoints, or with interpolated one row per video frame at fps.
std::string timeline_csv_text(const timeline *tl, bool interpolated, bool headerless, double fps);
// Writes the text above; on failure returns false with the reason in error
// and leaves any existing file as it was.
bool timeline_export_csv(const timeline *tl, const std::filesystem::path &file, bool interpolated,
                         bool headerless, double fps, std::string &error);
// Replaces the waypoints with those read; on failure restores them and
// returns false with "invalid data" or "stof" in error, "invalid data: "
// and the line for a depth beyond timeline_depth_limit, or the reason when
// the file is a pipe or a device.
bool timeline_import_csv(timeline *tl, std::istream &in, bool headerless, std::string &error);
bool timeline_import_csv(timeline *tl, const std::filesystem::path &file, bool headerless, std::string &error);

// The depth Z past which the centre of a view of width x height pixels runs
// out of keyframes: a view at depth Z reads keyframes down to about
// Z + log2(half its diagonal in pixels), and there are keyframe_count of them.
double timeline_keyframe_depth_limit(int keyframe_count, int width, int height);
// When the deepest waypoint lies past depth_limit, one line that says so:
// "the centre runs out of keyframes past Z = 19.48 (the timeline goes to
// Z = 28.00)"; "" when none does or the limit is not finite.
std::string timeline_depth_warning(const timeline *tl, double depth_limit);

// A time split into fields.
struct time_fields
{
  int hours;
  int minutes;
  int seconds;
  int milliseconds;
};

void seconds_to_timespec(double time, time_fields &fields);
// "1:02:05.500", "1:01.250", "59.500": leading zero fields left out.
std::string format_timespec(const time_fields &fields);
std::string format_time(double seconds);
