// What a recording started from the command line tells on standard error,
// and how it ends: progress while it runs, one summary line, the status.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "progress.h"

struct app;
struct recorder;
struct start_settings;

struct unattended
{
  progress_pacer pacer;
  bool keep_partial = false; // --keep-partial: an interrupted recording keeps its movie so far
  // A line rewritten in place still wants its end; a message from any
  // thread ends it first.
  std::atomic<bool> line_open{ false };
  bool hooked = false; // standard error's hook points here

  // --progress: blocks of key=value lines for a program that follows the
  // recording; the last one says progress=end, however the run ends.
  std::FILE *blocks = nullptr;
  std::string blocks_name;
  double blocks_last = -1e300;     // seconds of the last block
  recorder_progress blocks_progress; // as the last block told it
  recorder_progress running_progress; // as the recording last ran, whose rate the end tells

  unattended() = default;
  unattended(const unattended &) = delete;
  unattended &operator=(const unattended &) = delete;
  // Ends the line in place; messages no longer look for it.
  ~unattended();
};

// Applies --output and --frames to the loaded session; false, with one line
// on standard error saying why, when the recording cannot be made as asked.
bool unattended_apply(app *a, const start_settings &settings);
// Opens the file of --progress ("-": standard output), if one was asked
// for; false, told, when it cannot be written.
bool unattended_open_progress(unattended &u, const start_settings &settings);
// Reports in place when standard error is a terminal, in plain lines else;
// from now on every message on standard error ends the line in place first.
// Standard error shows no progress when it shows errors only (--quiet).
void unattended_begin(unattended &u);
// Before the recording starts: warns once when the timeline goes deeper
// than the keyframes can fill the centre of the picture.
void unattended_warnings(const app *a);
// A recording that cannot start: why, then "record error"; the exit status.
int unattended_refused(const app *a);
// Reports how far the recording has come when a report is due.
void unattended_progress(unattended &u, const recorder *rec, double now);
// After the recorder stopped running: the summary and 0 when it finished,
// 1 when it failed (the recorder has told why).
int unattended_end(unattended &u, const app *a, double now);
// A request to end came: ends the running pass, says where the recording
// stopped and returns the signal's exit status. With keep_partial the
// encoder finishes its movie with the frames it has, and that replaces the
// output; without it the movie is dropped and the output stays as it was
// (in advanced mode, whose arguments name the output themselves, the
// encoder always finishes the file it has begun).
int unattended_interrupt(unattended &u, app *a, int signal);
