// [SECTION] The record
// [SECTION] Passes
// [SECTION] Getters and progress

#include "recorder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

#include "ffmpeg.h"
#include "interrupt.h"
#include "output.h"
#include "report.h"
#include "shell.h"

// [SECTION] The record

struct recorder
{
  // The recording
  output *out = nullptr;              // whose readback ring carries the frames
  ffmpeg *enc = nullptr;              // the encoder of the running recording
  std::filesystem::path soundtrack;   // muxed into every pass; empty for none
  ffmpeg_video video;                 // the size and rate, fixed for the recording
  int passes = 1;                     // 2 in advanced two-pass mode
  double start_time = 0;              // clock_seconds when pass 1 started
  double rate_start = 0;              // from when the rate is measured: the start, or the end of the start-up
  int range_first = -1;               // the frames to record; whole video below 0
  int range_last = -1;
  int first_frame = 0;                // frame of the video at step 0

  // State
  recorder_status status = recorder_idle;
  std::string error;                  // the last line of a failure
  std::string reason;                 // the lines before it that say why
  int pass = 0;
  int frame_index = 0;                // step of the current pass
  int frame_count = 0;                // frames in a pass
  long long frames_read = 0;          // over every pass of this recording
};

recorder *recorder_new()
{
  return new (std::nothrow) recorder;
}

void recorder_delete(recorder *rec)
{
  if (!rec)
    return;
  // Nobody asked for the movie so far.
  if (rec->status == recorder_running)
    recorder_interrupt(rec, false);
  delete rec;
}

// [SECTION] Passes

namespace
{

// The encoder's account of what went wrong comes first, then the line
// that says what failed.
void fail(recorder *rec, const std::string &message)
{
  rec->reason = rec->enc ? ffmpeg_get_failure(rec->enc) : std::string();
  report_line(REPORT_RECORDER, REPORT_ERROR, "%s%s", rec->reason.c_str(), message.c_str());
  rec->error = message;
  rec->status = recorder_failed;
}

// Starts pass `pass` from its first frame; false when the encoder did not
// start, for then the recording would wait for ever.
bool start_pass(recorder *rec, int pass)
{
  rec->pass = pass;
  rec->frame_index = 0;
  ffmpeg_record(rec->enc, rec->video, rec->soundtrack, pass);
  if (!ffmpeg_recording(rec->enc))
  {
    fail(rec, "record error");
    return false;
  }
  rec->status = recorder_running;
  return true;
}

// Every frame of the pass has gone through the readback ring.
void end_pass(recorder *rec)
{
  output_end_record(rec->out);
  // An encoder that failed at the end has not made a whole file.
  if (ffmpeg_stop(rec->enc) != 0)
  {
    // An image sequence whose frames could not take their places.
    if (ffmpeg_get_image_sequence(rec->enc))
      fail(rec, report_prefix(REPORT_SEQUENCE, REPORT_ERROR) + "could not record the sequence");
    else
      fail(rec, "FFMPEG ERROR: encoder failed");
    return;
  }
  if (rec->pass < rec->passes)
    start_pass(rec, rec->pass + 1);
  else
    rec->status = recorder_finished;
}

} // namespace

bool recorder_start(recorder *rec, output *out, ffmpeg *enc, const ffmpeg_video &video,
                    const std::filesystem::path &soundtrack, double duration, double now)
{
  if (!rec)
    return false;
  if (rec->status == recorder_running || !out || !enc)
  {
    if (rec->status != recorder_running)
    {
      rec->enc = nullptr;
      fail(rec, "record error");
    }
    return false;
  }
  rec->out = out;
  rec->enc = enc;
  rec->soundtrack = soundtrack;
  rec->video = video;
  rec->passes = ffmpeg_get_advanced(enc) && ffmpeg_get_twopass(enc) ? 2 : 1;
  rec->start_time = now;
  rec->rate_start = now;
  rec->error.clear();
  rec->reason.clear();
  rec->frames_read = 0;
  // Counted once: the rate and the duration cannot change while a pass runs.
  const int frames = frame_count(rec->video.fps, duration);
  rec->first_frame = 0;
  rec->frame_count = frames;
  if (rec->range_first >= 0)
  {
    // A range starting past the end records nothing, like a video too short
    // for one frame.
    rec->first_frame = std::min(rec->range_first, frames);
    rec->frame_count = std::max(0, std::min(rec->range_last, frames - 1) - rec->first_frame + 1);
  }
  // The steps of a pass count the frames and the ring's extra steps in an
  // int.
  if (rec->frame_count > INT_MAX - output_get_pipeline())
  {
    report(REPORT_RECORDER, REPORT_ERROR, "%g seconds at %g frames a second are more frames than a recording can count",
           duration, rec->video.fps);
    rec->frame_count = 0;
    fail(rec, "record error");
    return false;
  }
  // The ring takes the encoder's frame format before the first frame is
  // drawn into it.
  if (!output_prepare(out, enc, video))
  {
    report(REPORT_OUTPUT, REPORT_ERROR, "the output images cannot be made %dx%d for these frames", video.width,
           video.height);
    fail(rec, "record error");
    return false;
  }
  return start_pass(rec, 1);
}

void recorder_step(recorder *rec)
{
  if (!rec || rec->status != recorder_running)
    return;
  // A pass with no frames would never reach its end: it ends at once.
  if (rec->frame_count == 0)
  {
    end_pass(rec);
    return;
  }
  const bool draining = rec->frame_index >= rec->frame_count;
  if (output_record(rec->out, rec->enc, rec->video, rec->frame_index, draining) != 0)
  {
    // Cut short by a request to end, which ends the pass in its own way.
    if (interrupt_get_signal())
      return;
    output_end_record(rec->out);
    ffmpeg_abandon(rec->enc);
    // A failed frame ends the recording: no second pass follows it.
    // An image sequence is written here, not by FFmpeg, and says so.
    if (ffmpeg_get_image_sequence(rec->enc))
      fail(rec, report_prefix(REPORT_SEQUENCE, REPORT_ERROR) + "could not record frame");
    else
      fail(rec, "FFMPEG ERROR: could not record frame");
    return;
  }
  if (!draining)
    rec->frames_read += 1;
  rec->frame_index += 1;
  if (rec->frame_index >= rec->frame_count + output_get_pipeline())
    end_pass(rec);
}

bool recorder_set_frames(recorder *rec, int first, int last)
{
  if (!rec || rec->status == recorder_running || (first >= 0 && last < first))
    return false;
  rec->range_first = first < 0 ? -1 : first;
  rec->range_last = first < 0 ? -1 : last;
  return true;
}

int recorder_get_first_frame(const recorder *rec) { return rec && rec->range_first > 0 ? rec->range_first : 0; }

bool recorder_stop(recorder *rec)
{
  if (!rec || rec->status != recorder_running)
    return true;
  rec->status = recorder_idle;
  output_end_record(rec->out);
  return ffmpeg_stop(rec->enc) == 0;
}

bool recorder_interrupt(recorder *rec, bool keep)
{
  if (!rec || rec->status != recorder_running)
    return false;
  rec->status = recorder_idle;
  output_end_record(rec->out);
  if (keep)
    return ffmpeg_stop(rec->enc) == 0;
  ffmpeg_abandon(rec->enc);
  return false;
}

void recorder_fail(recorder *rec, const std::string &message)
{
  if (!rec || rec->status != recorder_running)
    return;
  output_end_record(rec->out);
  // What was encoded so far is not the movie asked for.
  ffmpeg_abandon(rec->enc);
  fail(rec, message);
}

// [SECTION] Getters and progress

recorder_status recorder_get_status(const recorder *rec) { return rec ? rec->status : recorder_idle; }
bool recorder_get_running(const recorder *rec) { return rec && rec->status == recorder_running; }
std::string recorder_get_error(const recorder *rec) { return rec ? rec->error : std::string(); }
std::string recorder_get_reason(const recorder *rec) { return rec ? rec->reason : std::string(); }
int recorder_get_pass(const recorder *rec) { return rec ? rec->pass : 0; }
int recorder_get_passes(const recorder *rec) { return rec ? rec->passes : 1; }
int recorder_get_frame_index(const recorder *rec) { return rec ? rec->frame_index : 0; }
int recorder_get_frame_count(const recorder *rec) { return rec ? rec->frame_count : 0; }
double recorder_get_start_time(const recorder *rec) { return rec ? rec->start_time : 0; }

bool recorder_set_rate_start(recorder *rec, double now)
{
  if (!rec || rec->status != recorder_running || now < rec->start_time)
    return false;
  rec->rate_start = now;
  return true;
}
long long recorder_get_frames_read(const recorder *rec) { return rec ? rec->frames_read : 0; }

int recorder_get_frames_delivered(const recorder *rec)
{
  if (!rec)
    return 0;
  return std::clamp(rec->frame_index - output_get_pipeline(), 0, rec->frame_count);
}

bool recorder_get_needs_frame(const recorder *rec)
{
  return rec && rec->status == recorder_running && rec->frame_index < rec->frame_count;
}

double recorder_get_time(const recorder *rec)
{
  // The frame's number in the whole video, divided as a whole recording
  // divides it, so that a range draws its frames at the very same times.
  return rec && rec->video.fps > 0 ? double(rec->first_frame + rec->frame_index) / rec->video.fps : 0;
}

recorder_progress recorder_get_progress(const recorder *rec, double now)
{
  recorder_progress p;
  if (!rec)
    return p;
  p.pass = rec->pass;
  p.passes = rec->passes;
  p.frames = rec->frame_count;
  p.frame = std::min(rec->frame_index, rec->frame_count);
  p.elapsed = std::max(0.0, now - rec->start_time);
  if (rec->status == recorder_finished || p.frames == 0)
    p.fraction = rec->status == recorder_finished ? 1 : 0;
  else
    p.fraction = (double(p.pass - 1) * p.frames + p.frame) / (double(p.passes) * p.frames);
  // The first frames include the encoder's start and say nothing of the
  // rate; a recording that is done says all.
  // The rate is that of the frames, not of the start-up before them.
  const double rated = std::max(0.0, now - rec->rate_start);
  p.judged = rec->status == recorder_finished || (rated >= recorder_judge_seconds && rec->frames_read > 0);
  if (!p.judged)
    return p;
  p.fps = rated > 0 ? double(rec->frames_read) / rated : 0;
  p.remaining = remaining_time(rated, p.frame, p.frames, p.pass, p.passes == 2);
  return p;
}
