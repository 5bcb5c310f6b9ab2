// The log of a recording: its lines within a limit, the unfinished lines
// of the encoder's two streams, and the mark the display scrolls by.

#include "encoder_log.h"

#include <algorithm>

namespace
{

// The log keeps at most this much text; the oldest lines go first, so an
// hours-long recording of a chatty encoder does not grow without bound.
const size_t log_limit = 1 << 20;
// A longer line is cut there: an encoder that never ends a line cannot
// grow the unfinished one without bound either.
const size_t line_limit = 4096;
const char line_cut[] = " [line cut]";

// Lines of an encoder's log that say its output was not written whole: an
// encoder may still exit with status 0 after them.
const char *const write_error_marks[] = {
  "No space left on device", "Disk quota exceeded",  "File too large",
  "Error writing trailer",   "Error closing file",   "av_interleaved_write_frame():",
  "Error muxing a packet",
};

// Appends complete lines, dropping the oldest ones past the limit. Called
// with the lock held.
void append(encoder_log &log, const std::string &text)
{
  log.lines += text;
  if (log.lines.size() > log_limit)
  {
    size_t cut = log.lines.size() - log_limit / 2;
    const size_t line_end = log.lines.find('\n', cut);
    cut = line_end == std::string::npos ? cut : line_end + 1;
    log.lines.erase(0, cut);
  }
  log.scroll = true;
}

} // namespace

void encoder_log_clear(encoder_log &log, const std::string &first_line)
{
  std::lock_guard<std::mutex> hold(log.lock);
  log.lines = first_line;
  log.unfinished[0].clear();
  log.unfinished[1].clear();
  log.write_error_line.clear();
  log.scroll = true;
}

void encoder_log_line(encoder_log &log, const std::string &line)
{
  std::lock_guard<std::mutex> hold(log.lock);
  append(log, line + "\n");
}

void encoder_log_stream(encoder_log &log, int which, bool &carriage_return, const char *data, size_t bytes)
{
  std::string completed;
  std::lock_guard<std::mutex> hold(log.lock);
  if (!ffmpeg_log_bytes(completed, log.unfinished[which], carriage_return, data, bytes))
    return;
  if (log.write_error_line.empty())
    log.write_error_line = ffmpeg_log_write_error(completed);
  append(log, completed);
}

void encoder_log_set_unfinished(encoder_log &log, const std::string &line)
{
  std::lock_guard<std::mutex> hold(log.lock);
  log.unfinished[0] = line;
}

void encoder_log_add_unfinished(encoder_log &log, const std::string &more)
{
  std::lock_guard<std::mutex> hold(log.lock);
  log.unfinished[0] += more;
}

void encoder_log_end_unfinished(encoder_log &log, const std::string &after)
{
  std::lock_guard<std::mutex> hold(log.lock);
  append(log, log.unfinished[0] + "\n" + after);
  log.unfinished[0].clear();
}

std::string encoder_log_tail(encoder_log &log, int lines)
{
  std::lock_guard<std::mutex> hold(log.lock);
  std::string text = log.lines;
  for (const std::string &line : log.unfinished)
    if (!line.empty())
      text += line + "\n";
  // Every line ends with a line feed: step back over one line at a time.
  size_t start = text.size();
  for (int k = 0; k < lines && start > 0; ++k)
  {
    const size_t previous_end = start >= 2 ? text.rfind('\n', start - 2) : std::string::npos;
    start = previous_end == std::string::npos ? 0 : previous_end + 1;
  }
  return text.substr(start);
}

std::string encoder_log_write_error(encoder_log &log)
{
  std::lock_guard<std::mutex> hold(log.lock);
  return log.write_error_line;
}


bool ffmpeg_log_bytes(std::string &log, std::string &line, bool &carriage_return, const char *data, size_t bytes)
{
  bool line_ended = false;
  size_t k = 0;
  while (k < bytes)
  {
    const char byte = data[k];
    if (byte == '\r')
    {
      carriage_return = true;
      k += 1;
      continue;
    }
    if (byte == '\n')
    {
      line += '\n';
      log += line;
      line.clear();
      carriage_return = false;
      line_ended = true;
      k += 1;
      continue;
    }
    if (carriage_return)
      line.clear();
    carriage_return = false;
    // The run of ordinary bytes up to the next line end, at most up to the
    // line's limit; the first byte past it cuts the line.
    size_t end = k;
    while (end < bytes && data[end] != '\r' && data[end] != '\n')
      end += 1;
    if (line.size() < line_limit)
    {
      const size_t taken = std::min(end - k, line_limit - line.size());
      line.append(data + k, taken);
      if (taken < end - k)
        line += line_cut;
    }
    else if (line.size() == line_limit)
      line += line_cut;
    k = end;
  }
  return line_ended;
}

bool ffmpeg_log_byte(std::string &log, std::string &line, bool &carriage_return, char byte)
{
  return ffmpeg_log_bytes(log, line, carriage_return, &byte, 1);
}

std::string ffmpeg_log_write_error(const std::string &lines)
{
  size_t start = 0;
  while (start < lines.size())
  {
    size_t end = lines.find('\n', start);
    end = end == std::string::npos ? lines.size() : end;
    const std::string line = lines.substr(start, end - start);
    for (const char *mark : write_error_marks)
      if (line.find(mark) != std::string::npos)
        return line;
    start = end + 1;
  }
  return "";
}
