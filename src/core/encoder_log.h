// The log of a recording, written by its output (the encoder's streams,
// or the image sequence's own lines) and read by the interface, each side
// under the log's lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

struct encoder_log
{
  std::mutex lock;
  bool scroll = false;          // a line came (or the log was emptied) since the display last looked
  std::string lines;            // complete lines, each with its end
  std::string unfinished[2];    // the current lines of standard output (0) and standard error (1)
  std::string write_error_line; // the first line that told of a failed write
};

// Empties the log, the first line (when given) in it.
void encoder_log_clear(encoder_log &log, const std::string &first_line = "");
// A line for the user, with its end added.
void encoder_log_line(encoder_log &log, const std::string &line);
// Bytes of stream `which` (0 or 1) of an encoder, as ffmpeg_log_bytes
// takes them; the first line that tells of a failed write is kept.
void encoder_log_stream(encoder_log &log, int which, bool &carriage_return, const char *data, size_t bytes);
// The unfinished line of standard output, as the sequence writer shows the
// file it writes; `ended` moves it into the log with the lines after it.
void encoder_log_set_unfinished(encoder_log &log, const std::string &line);
void encoder_log_add_unfinished(encoder_log &log, const std::string &more);
void encoder_log_end_unfinished(encoder_log &log, const std::string &after);
// The last lines, the unfinished ones included, each with its end: what
// a failure report shows of the encoder.
std::string encoder_log_tail(encoder_log &log, int lines);
std::string encoder_log_write_error(encoder_log &log);

// Bytes of an encoder stream into the log: a carriage return restarts the
// unfinished line, a line feed moves it into the log; a line longer than
// 4096 bytes is cut there and marked. True when a line ended.
bool ffmpeg_log_bytes(std::string &log, std::string &line, bool &carriage_return, const char *data, size_t bytes);
bool ffmpeg_log_byte(std::string &log, std::string &line, bool &carriage_return, char byte);
// The first of the lines that tells of output the encoder could not write
// (a full disk, a failed trailer); empty when none does.
std::string ffmpeg_log_write_error(const std::string &lines);
