// Where a recording's frames go, behind one table of functions: the FFmpeg
// pipe (a movie, or advanced mode's own command line) and the image
// sequence written here. The encoder (ffmpeg.h) chooses one for each pass
// and drives it through the table; neither knows of the other.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "video_format.h"

struct encoder_log;

// What a pass is made of, as the encoder's settings give it when it starts.
struct encoder_pass
{
  std::filesystem::path output;
  bool overwrite = false;
  ffmpeg_format format = ffmpeg_format_srgb8; // of the frames handed in
  int width = 0, height = 0;                  // of every frame

  // The FFmpeg pipe
  std::filesystem::path program;
  bool advanced = false;      // the pass arguments name their own output
  std::string arguments;      // advanced mode's, for this pass
  ffmpeg_movie movie;         // simple mode's movie
  std::filesystem::path soundtrack;
  int pass = 1;
  double stall_seconds = 30;  // for an encoder that takes no frame data
  double probe_seconds = 30;  // for ffprobe and the 360 tagging
  bool spherical = false;     // tagged as 360 video once the encoder is done

  // The image sequence: its first frame's number, advanced as each file is
  // written, and its last (-1: the whole video)
  int *frame = nullptr;
  int last = -1;
};

// An output's functions; `data` is its own record, made by create. Every
// function but create takes a record create made.
struct encoder_output_info
{
  const char *name;
  void *(*create)();
  void (*destroy)(void *data);
  // Starts a pass, its lines going to log; 0 on success, else 1 with the
  // reason kept for failure.
  int (*start)(void *data, const encoder_pass &pass, encoder_log &log);
  // One frame as the readback gives it; 0 on success.
  int (*write)(void *data, const void *frame, size_t bytes);
  // Waits until every frame handed over has gone out; 0 when all did.
  int (*flush)(void *data);
  // Ends the pass well: what it wrote takes the output's place. 1 when
  // the pass failed, the output left as it was.
  int (*finish)(void *data);
  // Ends the pass at once, dropping what it wrote. 1 when it had already
  // failed by itself.
  int (*abandon)(void *data);
  // Why the last pass failed, each line with its end; empty when it did not.
  std::string (*failure)(const void *data);
};

extern const encoder_output_info ffmpeg_pipe_output;
extern const encoder_output_info image_sequence_output;
