// The passes of a recording: the start of pass 1 and 2, the frame counter and
// the time of the frame to draw, one readback step per drawn frame, the
// drain of the readback ring, the end of a pass, passes of no frames, a
// failed frame ending the recording, and advanced two-pass mode. Both the
// windowed and the headless loop drive it, and so do the tests and the
// benchmarks; the frame itself is drawn by the caller (app_frame).
#pragma once

#include <filesystem>
#include <string>

struct ffmpeg;
struct ffmpeg_video;
struct output;
struct recorder;

enum recorder_status
{
  recorder_idle = 0,     // nothing started yet, or the last recording was stopped
  recorder_running = 1,  // a pass runs
  recorder_finished = 2, // every pass completed and the encoder ended well
  recorder_failed = 3,   // the last recording failed; recorder_get_error says how
};

recorder *recorder_new();
// Abandons a running pass first (recorder_interrupt without keep).
void recorder_delete(recorder *rec);

// Starts pass 1 through the encoder, the frames read back from the output's
// ring: frames of the video's size, duration × its rate, the soundtrack (empty for
// none) muxed in. now is seconds on
// clock_seconds, the start of the elapsed time. False, with the recorder
// failed and "record error" as its error, when no pass could be started.
bool recorder_start(recorder *rec, output *out, ffmpeg *enc, const ffmpeg_video &video,
                    const std::filesystem::path &soundtrack, double duration, double now);
// Limits the recordings to come to frames first ... last (inclusive) of the
// video, the last clipped to the video's end when a recording starts: frame
// i is drawn at time i / fps as in a whole recording, so the range's frames
// are those of the whole video. A negative first records the whole video.
// Refused while a pass runs and for last below first.
bool recorder_set_frames(recorder *rec, int first, int last);
// The first frame the next recording draws: the range's first, 0 without
// a range.
int recorder_get_first_frame(const recorder *rec);
// One readback step after the frame of recorder_get_time has been drawn into
// the bound framebuffer (or, while draining, after nothing had to be
// drawn); ends the pass when every frame has gone through the ring and
// starts pass 2 in advanced two-pass mode. A pass of no frames ends at its
// first step. Failures are reported on standard error, the reason first,
// and end the recording. Does nothing unless a pass runs.
void recorder_step(recorder *rec);
// Ends the running pass at once, the frames in flight not delivered; the
// encoder's input is closed so that it finishes its file. The recorder is
// idle afterwards. True when the encoder ended well.
bool recorder_stop(recorder *rec);
// Ends the running pass on a request to end the program. With keep, as
// recorder_stop: the encoder finishes its movie with the frames it has,
// which replaces the output when it ended well (true then). Without keep
// the encoder is ended and its movie dropped: the output stays as it was
// (false). The recorder is idle afterwards.
bool recorder_interrupt(recorder *rec, bool keep);
// Ends the running pass as a failure, the movie dropped and the output
// left as it was (as recorder_interrupt without keep): message
// goes to standard error and becomes the error, for a frame that could not
// be drawn as it must be. No second pass follows. Does nothing unless a
// pass runs.
void recorder_fail(recorder *rec, const std::string &message);

recorder_status recorder_get_status(const recorder *rec);
bool recorder_get_running(const recorder *rec);
// The message of a failed recording: "record error", "FFMPEG ERROR: could
// not record frame" ("IMAGE SEQUENCE ERROR: could not record frame" for an
// image sequence), "FFMPEG ERROR: encoder failed" ("IMAGE SEQUENCE ERROR:
// could not record the sequence" when a sequence's frames could not take
// their places), or the message given to
// recorder_fail; "" otherwise.
std::string recorder_get_error(const recorder *rec);
// The lines printed before that message, which say why (the encoder's last
// log lines, the file that could not be written and the system's reason),
// each with its line end; "" when there are none.
std::string recorder_get_reason(const recorder *rec);
// 1 or 2 while a pass runs; the last pass afterwards; 0 before any.
int recorder_get_pass(const recorder *rec);
// 2 in advanced two-pass mode, else 1.
int recorder_get_passes(const recorder *rec);
// The step of the current pass: the frame to draw, counted from the first
// frame of the range, while below the count.
int recorder_get_frame_index(const recorder *rec);
int recorder_get_frame_count(const recorder *rec);
// Frames of the current pass already handed to the encoder.
int recorder_get_frames_delivered(const recorder *rec);
// Whether the step to come reads a frame, so that one must be drawn first;
// false while the ring drains and when no pass runs.
bool recorder_get_needs_frame(const recorder *rec);
// Seconds: the time of the frame to draw, its number in the whole video / fps.
double recorder_get_time(const recorder *rec);
// Seconds on clock_seconds when pass 1 started.
double recorder_get_start_time(const recorder *rec);
// Where the start-up before the first frame (reading its strips) ends: the
// rate and the time remaining are measured from there, the elapsed time
// and the summary from the start. False, unchanged, when no recording runs
// or now is before its start.
bool recorder_set_rate_start(recorder *rec, double now);
// Frames drawn and read over all passes of this recording.
long long recorder_get_frames_read(const recorder *rec);

// How far a recording has come, for the progress reports.
struct recorder_progress
{
  int pass = 0, passes = 1;
  int frame = 0, frames = 0; // frames drawn in this pass, frames in a pass
  double fraction = 0;       // of the whole recording, 0 ... 1
  double elapsed = 0;        // seconds since pass 1 started
  double fps = 0;            // frames read back per second since the start-up ended
  double remaining = 0;      // seconds, estimated; 0 until progress can be judged
  // Whether fps and remaining mean anything yet: a second has passed and a
  // frame has been read back. Before, they are 0.
  bool judged = false;
};
// Seconds of a recording before its rate is told.
constexpr double recorder_judge_seconds = 1;
recorder_progress recorder_get_progress(const recorder *rec, double now);
