// The message sink: one process-wide record, as the program has one
// standard error. Every call takes its lock, so threads may report at once.
#include "report.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

namespace
{

// Passes messages from any thread through one shared sink. The reporting calls end in deliver,
// which builds a report_message, writes its line to standard error if the threshold allows, and
// then hands it to the listeners. The settings and the listener table change under the same lock
// that deliver holds, so a change falls between two messages. report_recent is built on top as an
// ordinary listener that keeps a bounded queue of warnings and errors under a second lock. That
// lock is taken inside the sink's, so nothing may report while holding it.
struct listener_entry
{
  int             handle;
  report_listener listener;
  void           *user;
};

struct report_sink
{
  std::mutex                  lock;
  std::vector<listener_entry> listeners;
  // Starts at 1 because report_listen returns 0 for failure. Handles only count up, so an old one
  // does not remove a listener added later.
  int                         next_handle = 1;
  report_level                stderr_level = REPORT_INFO;
  bool                        stderr_enabled = true;
  // Runs with the sink's lock held: a hook that reports or calls a setter here would deadlock, as
  // std::mutex is not recursive.
  void (*before_line)(void *) = nullptr;
  void                       *before_line_user = nullptr;
};

// The local static is initialised once even when several threads make the first report together.
report_sink &sink()
{
  // Never destroyed, so that threads still running at exit can report.
  static report_sink *the_sink = new report_sink;
  return *the_sink;
}

constexpr std::size_t most_listeners = 64;

} // namespace

// [SECTION] Modules and levels

const char *report_module_name(report_module module)
{
  // There is no default case, so compilers can warn about a module left without a name. The count
  // and values outside the enum reach "unknown".
  switch (module)
  {
  case REPORT_PROGRAM: return "program";
  case REPORT_SESSION: return "session";
  case REPORT_INPUT: return "input";
  case REPORT_COLOUR: return "colour";
  case REPORT_OUTPUT: return "output";
  case REPORT_ENCODER: return "encoder";
  case REPORT_SEQUENCE: return "sequence";
  case REPORT_RECORDER: return "recorder";
  case REPORT_AUDIO: return "audio";
  case REPORT_TIMELINE: return "timeline";
  case REPORT_GL: return "gl";
  case REPORT_WINDOW: return "window";
  case REPORT_FARM: return "farm";
  case REPORT_STRIPS: return "strips";
  case REPORT_MODULE_COUNT: break;
  }
  return "unknown";
}

const char *report_level_name(report_level level)
{
  switch (level)
  {
  case REPORT_ERROR: return "error";
  case REPORT_WARNING: return "warning";
  case REPORT_INFO: return "info";
  case REPORT_DEBUG: return "debug";
  }
  return "unknown";
}

// Modules with words of their own return from the first switch, the others fall through to the
// second. A warning from REPORT_ENCODER gives "FFMPEG WARNING: ", one from REPORT_AUDIO "pelmora:
// warning: ". At REPORT_INFO only the farm and strips tools keep a prefix.
std::string report_prefix(report_module module, report_level level)
{
  // Debugging lines say which module speaks, whatever its usual words.
  if (level == REPORT_DEBUG)
    return std::string(module == REPORT_FARM     ? "pelmora-farm"
                       : module == REPORT_STRIPS ? "pelmora-strips"
                                                 : "pelmora") +
           ": debug: " + report_module_name(module) + ": ";
  switch (module)
  {
  case REPORT_OUTPUT:
    return level == REPORT_ERROR ? "OUTPUT ERROR: " : level == REPORT_WARNING ? "OUTPUT WARNING: " : "";
  case REPORT_SEQUENCE:
    return level == REPORT_ERROR     ? "IMAGE SEQUENCE ERROR: "
           : level == REPORT_WARNING ? "IMAGE SEQUENCE WARNING: "
                                     : "";
  case REPORT_ENCODER:
    return level == REPORT_ERROR ? "FFMPEG ERROR: " : level == REPORT_WARNING ? "FFMPEG WARNING: " : "";
  case REPORT_SESSION:
    return "";
  case REPORT_FARM:
    return level == REPORT_ERROR ? "pelmora-farm: error: " : level == REPORT_WARNING ? "pelmora-farm: warning: "
                                                                                     : "pelmora-farm: ";
  case REPORT_STRIPS:
    return level == REPORT_ERROR ? "pelmora-strips: error: " : level == REPORT_WARNING ? "pelmora-strips: warning: "
                                                                                       : "pelmora-strips: ";
  default:
    break;
  }
  switch (level)
  {
  case REPORT_ERROR: return "pelmora: error: ";
  case REPORT_WARNING: return "pelmora: warning: ";
  default: return "";
  }
}

// [SECTION] Reporting

namespace
{

// Formats in two runs, one to measure and one to write. The first works on a copy because
// vsnprintf uses up its argument list. An empty result or a formatting error gives "".
std::string format_text(const char *format, std::va_list arguments)
{
  std::va_list copy;
  va_copy(copy, arguments);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0)
  {
    // One more than the length, for the terminating null that vsnprintf writes: "abc" needs 4
    // characters, then the string is cut back to 3.
    text.resize(std::size_t(length) + 1);
    std::vsnprintf(&text[0], text.size(), format, arguments);
    text.resize(std::size_t(length));
  }
  return text;
}

void deliver(report_module module, report_level level, const std::string &text, bool prefixed)
{
  report_message message;
  message.module = module;
  message.level = level;
  message.text = text;
  // Removes every trailing line end, so "done\r\n" becomes "done"; the line end on standard error
  // is added when writing.
  while (!message.text.empty() && (message.text.back() == '\n' || message.text.back() == '\r'))
    message.text.pop_back();
  message.line = prefixed ? report_prefix(module, level) + message.text : message.text;

  report_sink &s = sink();
  // Held until the last listener returns, so output of several threads does not mix and listeners
  // see messages in the order of standard error.
  std::lock_guard<std::mutex> hold(s.lock);
  // Lower values are more severe: at REPORT_INFO (2) errors, warnings and infos pass and
  // REPORT_DEBUG (3) does not. The threshold applies to standard error alone; listeners get every
  // level.
  if (s.stderr_enabled && level <= s.stderr_level)
  {
    if (s.before_line)
      s.before_line(s.before_line_user);
    std::fprintf(stderr, "%s\n", message.line.c_str());
    std::fflush(stderr);
  }
  for (const listener_entry &entry : s.listeners)
    entry.listener(entry.user, message);
}

} // namespace

// The text is not a format, so percent signs in it come out as they stand.
void report_text(report_module module, report_level level, const std::string &text)
{
  deliver(module, level, text, true);
}

// Uses up the arguments; the caller still has to call va_end and must not read from the list
// again.
void report_v(report_module module, report_level level, const char *format, std::va_list arguments)
{
  deliver(module, level, format_text(format, arguments), true);
}

void report_line(report_module module, report_level level, const char *format, ...)
{
  std::va_list arguments;
  va_start(arguments, format);
  const std::string line = format_text(format, arguments);
  va_end(arguments);
  deliver(module, level, line, false);
}

void report(report_module module, report_level level, const char *format, ...)
{
  std::va_list arguments;
  va_start(arguments, format);
  report_v(module, level, format, arguments);
  va_end(arguments);
}

// [SECTION] Listening

int report_listen(report_listener listener, void *user)
{
  if (!listener)
    return 0;
  report_sink &s = sink();
  std::lock_guard<std::mutex> hold(s.lock);
  // Counts the listeners present now, so report_unlisten makes room again.
  if (s.listeners.size() >= most_listeners)
    return 0;
  int handle = s.next_handle++;
  s.listeners.push_back({handle, listener, user});
  return handle;
}

// Waits for a message being delivered, so once this returns the listener is not called again and
// its user data may be freed. A listener must not call it, as the lock is already held. Unknown
// handles, 0 included, change nothing.
void report_unlisten(int handle)
{
  report_sink &s = sink();
  std::lock_guard<std::mutex> hold(s.lock);
  for (auto it = s.listeners.begin(); it != s.listeners.end(); ++it)
    if (it->handle == handle)
    {
      s.listeners.erase(it);
      return;
    }
}

bool report_set_stderr_level(report_level level)
{
  if (level < REPORT_ERROR || level > REPORT_DEBUG)
    return false;
  report_sink &s = sink();
  std::lock_guard<std::mutex> hold(s.lock);
  s.stderr_level = level;
  return true;
}

report_level report_get_stderr_level()
{
  report_sink &s = sink();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.stderr_level;
}

// Turning it off also silences the hook; listeners are still called and the threshold is kept.
void report_set_stderr(bool enabled)
{
  report_sink &s = sink();
  std::lock_guard<std::mutex> hold(s.lock);
  s.stderr_enabled = enabled;
}

void report_set_stderr_hook(void (*before_line)(void *user), void *user)
{
  report_sink &s = sink();
  std::lock_guard<std::mutex> hold(s.lock);
  // Function and user pointer change together under the lock, so deliver cannot pair one with the
  // other's predecessor.
  s.before_line = before_line;
  s.before_line_user = user;
}

// The recent lines: a listener of its own, with its own lock, since windows
// read it while other threads report.
struct report_recent
{
  std::mutex                 lock;
  int                        handle = 0;
  int                        keep = 0;
  unsigned                   modules = 0; // 0: every module
  std::deque<report_message> lines;
  // Also rises when the lines are cleared, so a reader can compare it with the value it last saw
  // to know whether to redraw.
  unsigned                   generation = 0;
};

static void report_recent_listener(void *user, const report_message &message)
{
  if (message.level > REPORT_WARNING)
    return;
  report_recent *recent = static_cast<report_recent *>(user);
  std::lock_guard<std::mutex> hold(recent->lock);
  // A module passes when its bit is in the set: REPORT_INPUT is 2, so its bit is 4.
  if (recent->modules && !(recent->modules & report_bit(message.module)))
    return;
  recent->lines.push_back(message);
  while (int(recent->lines.size()) > recent->keep)
    recent->lines.pop_front();
  ++recent->generation;
}

report_recent *report_recent_new(int keep)
{
  if (keep < 1)
    return nullptr;
  report_recent *recent = new report_recent;
  // Set before registering, since another thread's message may arrive at once, and with keep still
  // 0 its line would be dropped again.
  recent->keep = keep;
  recent->handle = report_listen(report_recent_listener, recent);
  if (!recent->handle)
  {
    delete recent;
    return nullptr;
  }
  return recent;
}

void report_recent_delete(report_recent *recent)
{
  if (!recent)
    return;
  // Must come before the delete: it waits out a delivery that may still be using the record.
  report_unlisten(recent->handle);
  delete recent;
}

bool report_recent_set_modules(report_recent *recent, unsigned modules)
{
  // REPORT_MODULE_COUNT is 14, so sets up to 16383 are taken and any higher bit is refused.
  if (!recent || modules >= report_bit(REPORT_MODULE_COUNT))
    return false;
  std::lock_guard<std::mutex> hold(recent->lock);
  // Applies to messages to come; lines already kept stay.
  recent->modules = modules;
  return true;
}

int report_recent_count(const report_recent *recent)
{
  if (!recent)
    return 0;
  // The cast is needed because locking changes the mutex, though the caller sees only a read.
  std::lock_guard<std::mutex> hold(const_cast<report_recent *>(recent)->lock);
  return int(recent->lines.size());
}

// Index 0 is the oldest line. Each call locks separately, so between two calls an index may come
// to mean another line; report_recent_messages gives a consistent set.
std::string report_recent_line(const report_recent *recent, int index)
{
  if (!recent)
    return "";
  std::lock_guard<std::mutex> hold(const_cast<report_recent *>(recent)->lock);
  return index >= 0 && index < int(recent->lines.size()) ? recent->lines[std::size_t(index)].line : "";
}

std::string report_recent_text(const report_recent *recent, int index)
{
  if (!recent)
    return "";
  std::lock_guard<std::mutex> hold(const_cast<report_recent *>(recent)->lock);
  return index >= 0 && index < int(recent->lines.size()) ? recent->lines[std::size_t(index)].text : "";
}

// REPORT_INFO stands for no such line: the listener keeps only errors and warnings, so a kept line
// cannot have it.
report_level report_recent_level(const report_recent *recent, int index)
{
  if (!recent)
    return REPORT_INFO;
  std::lock_guard<std::mutex> hold(const_cast<report_recent *>(recent)->lock);
  return index >= 0 && index < int(recent->lines.size()) ? recent->lines[std::size_t(index)].level : REPORT_INFO;
}

// REPORT_PROGRAM is the fallback but also a real module, so the result alone does not tell whether
// the line exists.
report_module report_recent_module(const report_recent *recent, int index)
{
  if (!recent)
    return REPORT_PROGRAM;
  std::lock_guard<std::mutex> hold(const_cast<report_recent *>(recent)->lock);
  return index >= 0 && index < int(recent->lines.size()) ? recent->lines[std::size_t(index)].module : REPORT_PROGRAM;
}

unsigned report_recent_generation(const report_recent *recent)
{
  if (!recent)
    return 0;
  std::lock_guard<std::mutex> hold(const_cast<report_recent *>(recent)->lock);
  return recent->generation;
}

std::vector<report_message> report_recent_messages(const report_recent *recent)
{
  if (!recent)
    return {};
  std::lock_guard<std::mutex> hold(const_cast<report_recent *>(recent)->lock);
  return std::vector<report_message>(recent->lines.begin(), recent->lines.end());
}

// Empties the queue but keeps the module set and the registration, so new lines go on arriving.
void report_recent_clear(report_recent *recent)
{
  if (!recent)
    return;
  std::lock_guard<std::mutex> hold(recent->lock);
  recent->lines.clear();
  ++recent->generation;
}
