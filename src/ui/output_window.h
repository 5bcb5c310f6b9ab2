// The Output window: the FFmpeg program, the output file, frame size and
// rate, encoding quality, the antialiasing estimates, the Record button and
// the encoder log.
#pragma once

#include <filesystem>
#include <string>

#include "shell.h"

struct ffmpeg;
struct output;
struct output_window;

// Needs a current Dear ImGui context.
output_window *output_window_new();
void output_window_delete(output_window *win);

// What the window shows of playback, and the Preview choice.
struct output_playback
{
  double rate = 0;                 // frames shown a second, over about the last second
  bool playing = false;
  preview_level level;             // what playing frames are drawn with
  int samples = 1;                 // the colouring's setting
  int preview_mode = preview_auto; // the user's choice; the window changes it
  std::string stop_reason;         // why playback had to stop; "" for none
};

// Draws the window and sizes the output (output_resize) when the chosen
// resolution changes and on the first pass; true when Record was pressed.
// An encoder program that a loaded session named and that waits for the
// user's word (ffmpeg_hold_ffmpeg) comes first, with "Run it" to probe and
// take it and "Keep" to forget it.
// keyframe_width is 0 without keyframes; can_record is the frame loop's
// verdict; projection is the colouring's; record_problem says why the last
// recording failed or why none can start (shown in red; "" for nothing).
// playback is the rate readout, the preview's level and why playback last
// had to stop, and the Preview choice, which the window changes.
// The dialogs open in the folder of the program or the output they
// replace, else in that of session_file.
bool output_display_early(output_window *win, output *out, ffmpeg *enc, int keyframe_width, bool can_record,
                          int projection, const std::string &record_problem, output_playback &playback,
                          const std::filesystem::path &session_file = {});
// Shows the dialogs: a chosen program is probed (ffmpeg_set_ffmpeg), a
// chosen file becomes the output (ffmpeg_set_output).
void output_display_late(output_window *win, ffmpeg *enc);
