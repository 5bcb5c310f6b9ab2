// What the command line hands to the two frame loops.
#pragma once

#include <string>

#include "frame_range.h"

// -y and -n: whether this run may replace an existing output.
enum start_overwrite
{
  start_overwrite_session, // as the session says
  start_overwrite_always,  // -y
  start_overwrite_never,   // -n
};

struct start_settings
{
  std::string program;          // argv[0], for messages
  bool start_fullscreen = false;
  bool show_gui = true;
  bool do_record = false;       // record, then end the program
  bool do_load_settings = false;
  std::string load_settings;    // the session file named on the command line
  bool has_frames = false;      // --frames: record only a range of the video
  frame_range frames;
  bool has_output = false;      // --output: record into another file
  std::string output;
  start_overwrite overwrite = start_overwrite_session;
  bool keep_partial = false;    // --keep-partial: an interrupted recording keeps its movie
  std::string progress;         // --progress: the file of progress blocks, "-" for standard output
  // Time limits of the encoder in seconds, 0 for the defaults: for a probed
  // program's answer, and for an encoder that stopped reading its input.
  double probe_seconds = 0;
  double stall_seconds = 0;
};

struct ffmpeg;
// Gives the encoder the time limits of the settings.
void apply_time_limits(ffmpeg *enc, const start_settings &settings);
// "PROGRAM: error: WHAT", an error of the command line or the start-up
// named after the program as it was called; returns the exit status 1.
int program_error(const std::string &program, const std::string &what);

// windowed_run's result when no window could be opened.
constexpr int status_no_window = -1;

// The program with its window: runs until the window is closed (or, with
// do_record, until the recording ends); the exit status, or
// status_no_window before anything else was done.
int windowed_run(const start_settings &settings);
// The recording of do_record without window or display; the exit status.
int headless_run(const start_settings &settings);
