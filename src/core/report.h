// One sink for every message the program gives: a module, a level and one
// line of text. Standard error listens by default; the windows and the tests
// add listeners of their own.
//
// [SECTION] Modules and levels
// [SECTION] Reporting
// [SECTION] Listening
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

// [SECTION] Modules and levels

// Who speaks. Each module has the prefix its messages have always had, so
// that the texts users and scripts know stay as they are.
enum report_module
{
  REPORT_PROGRAM,  // "pelmora: error: ..."; the command line, loops, app
  REPORT_SESSION,  // located lines "file:line: ..." carry their own place
  REPORT_INPUT,    // keyframe folders and strips
  REPORT_COLOUR,   // colourings and palettes
  REPORT_OUTPUT,   // "OUTPUT ERROR: ..."; the readback
  REPORT_ENCODER,  // "FFMPEG ERROR: ..."; the encoder
  REPORT_SEQUENCE, // "IMAGE SEQUENCE ERROR: ..."; PPM image sequences, written without FFmpeg
  REPORT_RECORDER, // "pelmora: error: ..."; the passes of a recording
  REPORT_AUDIO,    // soundtrack, analysis, device
  REPORT_TIMELINE, // waypoints and depth
  REPORT_GL,       // the GL and its debug messages
  REPORT_WINDOW,   // the window system
  REPORT_FARM,     // pelmora-farm
  REPORT_STRIPS,   // pelmora-strips
  REPORT_MODULE_COUNT
};

// Most severe first: a listener's threshold lets through its level and the
// ones above it.
enum report_level
{
  REPORT_ERROR,
  REPORT_WARNING,
  REPORT_INFO,
  REPORT_DEBUG
};

// "input", "encoder", ...: for logs and tests.
const char *report_module_name(report_module module);
const char *report_level_name(report_level level);

// The text put before a message of this module and level on standard error:
// "pelmora: error: ", "OUTPUT ERROR: ", "" for the session's located lines.
std::string report_prefix(report_module module, report_level level);

// [SECTION] Reporting

// One message, one line; a trailing line end is dropped, inner ones are kept
// as the lines of one message. Thread-safe: the encoder's writer thread and
// the analysis workers report too.
void report(report_module module, report_level level, const char *format, ...)
  __attribute__((format(printf, 3, 4)));
void report_v(report_module module, report_level level, const char *format, std::va_list arguments);
void report_text(report_module module, report_level level, const std::string &text);
// A message whose text is its whole line, without the module's prefix: the
// fixed texts users and scripts know ("record error", "load settings error",
// "glfw error 65543: ...", "OpenGL error 1280"), which never had one.
void report_line(report_module module, report_level level, const char *format, ...)
  __attribute__((format(printf, 3, 4)));

// [SECTION] Listening

struct report_message
{
  report_module module;
  report_level  level;
  std::string   text; // without the prefix
  std::string   line; // prefix and text, as standard error shows it
};

using report_listener = void (*)(void *user, const report_message &message);

// Adds a listener; returns its handle (above 0), or 0 when the table is full.
// Listeners are called in the order added, under the sink's lock, so they
// must not report themselves.
int  report_listen(report_listener listener, void *user);
void report_unlisten(int handle);

// Standard error's threshold: REPORT_INFO by default, REPORT_ERROR for
// --quiet, REPORT_DEBUG for --verbose. Returns whether the level was taken.
bool         report_set_stderr_level(report_level level);
report_level report_get_stderr_level();

// Whether standard error listens at all (tests that capture turn it off).
void report_set_stderr(bool enabled);

// Called before a message is written to standard error, so that a progress
// line rewritten in place can be ended first; nullptr for none.
void report_set_stderr_hook(void (*before_line)(void *user), void *user);

// A listener that keeps the latest error and warning lines, for the windows.
struct report_recent;
report_recent *report_recent_new(int keep);
void           report_recent_delete(report_recent *recent);
// The modules whose lines it keeps, as a set of report_bit(module); 0, the
// default, keeps every module's. Returns whether the set was taken.
constexpr unsigned report_bit(report_module module) { return 1u << unsigned(module); }
bool           report_recent_set_modules(report_recent *recent, unsigned modules);
// Lines kept, oldest first, and a counter that rises with every new line.
int            report_recent_count(const report_recent *recent);
std::string    report_recent_line(const report_recent *recent, int index);
// The same without the prefix: the message's own text.
std::string    report_recent_text(const report_recent *recent, int index);
report_level   report_recent_level(const report_recent *recent, int index);
report_module  report_recent_module(const report_recent *recent, int index);
unsigned       report_recent_generation(const report_recent *recent);
// Every line kept, oldest first, taken at once.
std::vector<report_message> report_recent_messages(const report_recent *recent);
void           report_recent_clear(report_recent *recent);
