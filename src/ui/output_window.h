// The Output window: the FFmpeg program, the output file, frame size and
// rate, encoding quality, the antialiasing estimates, the Record button and
// the encoder log.
#pragma once

#include <filesystem>
#include <string>

#include "settings.h"
#include "shell.h"

struct ffmpeg;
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

// Draws the window over edit, a copy of the settings' output part, which
// its widgets change; the caller hands the record to the apply step
// (app_apply), which sets the encoder and sizes the output's buffers. The
// encoder and the output are only read (its program's version, whether the
// output exists, the log), except for the program a loaded session named:
// it waits for the user's word (ffmpeg_hold_ffmpeg) and comes first, with
// "Run it" to probe and take it and "Keep" to forget it, a word the caller
// takes (output_window_take_program_word) for the apply step. True when
// Record was pressed.
// keyframe_width is 0 without keyframes; can_record is the frame loop's
// verdict; projection is the colouring's; record_problem says why the last
// recording failed or why none can start (shown in red; "" for nothing).
// playback is the rate readout, the preview's level and why playback last
// had to stop, and the Preview choice, which the window changes.
// The dialogs open in the folder of the program or the output they
// replace, else in that of session_file.
bool output_display_early(output_window *win, ffmpeg *enc, session_settings::output_part &edit, int keyframe_width,
                          bool can_record, int projection, const std::string &record_problem, output_playback &playback,
                          const std::filesystem::path &session_file = {});
// The user's word on the program a loaded session named, given since the
// last call: run true for "Run it", false for "Keep"; false when none was
// given. The caller hands it to the apply step (app_decide_program); a
// program that then does not answer is said in the window.
bool output_window_take_program_word(output_window *win, bool &run);
// Shows the dialogs: a chosen program or file goes into edit.
void output_display_late(output_window *win, session_settings::output_part &edit);
