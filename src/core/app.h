// One working session: its subsystems, made and released in order, whether
// everything needed to record is there, and one frame's work: serve the
// audio, advance the time (the play head, or the recorder's frame while
// recording), turn it into zoom depths through the timeline, keep the
// keyframes around them resident, and draw the output image into the output
// framebuffer. The windowed loop, the headless loop, the tests and the
// benchmarks all make their frames here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "frame_range.h"
#include "session.h"
#include "settings.h"
#include "shell.h"

struct app;
struct audio;
struct audio_analysis;
struct colour;
struct ffmpeg;
struct ffmpeg_video;
struct input;
struct output;
struct recorder;
struct session;
struct timeline;

// Creates session, input, colour, output, ffmpeg, timeline and audio in this
// order, then the recorder, and sets the GL state the frames expect; needs a
// current GL context whose shading language is glsl_version. None, with a
// message on standard error, when a subsystem cannot be made.
app *app_new(const std::string &glsl_version);
// Releases the recorder (stopping a running pass), then audio, timeline,
// ffmpeg, output, colour, input and session.
void app_delete(app *a);

session *app_get_session(const app *a);
input *app_get_input(const app *a);
colour *app_get_colour(const app *a);
output *app_get_output(const app *a);
ffmpeg *app_get_ffmpeg(const app *a);
// The video's size and rate as the output part was applied (ffmpeg.h).
ffmpeg_video app_get_video(const app *a);
timeline *app_get_timeline(const app *a);
audio *app_get_audio(const app *a);
audio_analysis *app_get_audio_analysis(const app *a);
recorder *app_get_recorder(const app *a);

// [SECTION] Settings

// The session's beats: an Audacity label file (beats_read_labels), used in
// place of the beats found from the soundtrack, with a soundtrack or with
// silence; empty for those found. False, with the reason ("FILE:LINE: not
// a label ..."), and the file in use kept, when it cannot be read.
bool app_set_beat_labels(app *a, const std::filesystem::path &labels, std::string &error);
std::filesystem::path app_get_beat_labels(const app *a);

// The settings live in the subsystems; the interface changes them through
// the subsystems' own setters, and app_settings reads them back, so the
// record it gives is always the one the frames are drawn from. Taking one
// copies a few dozen values and the waypoints.
session_settings app_settings(const app *a);

// Pushes a record into the live subsystems, touching only what differs from
// app_settings: the strips are reread only when an input setting or the
// folder differs, the colouring rebuilt only when its file does, the
// encoder program probed only when another one is named (and only with
// session_programs_run; otherwise held for the user's word). True when
// every value was taken. A refused value is one line through report(): at
// its line of the session file when places are given ("file:line: [input]
// key input: no folder '...'"), else "[input] key input: ...".
//
// The rules that span subsystems are kept here and by every frame
// (app_frame_time), nowhere else: the timeline's duration is the sound's;
// when the keyframe count changes and nobody placed the waypoints since
// (neither this record, by moving them or by coming from a session file,
// nor an edit since the last frame), the last waypoint moves to the new
// count.
bool app_apply(app *a, const session_settings &s, const session_places *places = nullptr,
               session_programs programs = session_programs_hold);

// A window's edit of its copy of the settings: the keys of table in which
// edited differs from shown (the copy the window started from) are applied
// over the settings in use now, the others left as they are. True when
// nothing was refused (or nothing changed). An edit of the waypoints
// places them (the last one no longer follows the keyframe count).
bool app_apply_edit(app *a, const session_settings &shown, const session_settings &edited, const char *table,
                    session_programs programs = session_programs_hold);

// Reads a session file (session_parse_file) and applies it; false when it
// fails (the messages are through report()). A file that cannot be parsed
// applies nothing; otherwise every value that could be read is applied,
// each key left out at its default. False too when its channels leave
// nothing that its colouring reads (app_channel_problem), and when the
// movie's codec cannot take its size (ffmpeg_size_problem). unattended: a
// recording the user asked for, which runs the session's encoder program;
// otherwise the program waits for the user's word in the Output window.
bool app_load_session(app *a, const std::filesystem::path &file, bool unattended = false);
// The same load for a recording, in two steps so that the work that needs
// only the settings starts before the slow ones: every value but the
// colouring file and the encoder program is applied, then `between` runs
// (a recording's command line, the first frame's strips started with
// app_prefetch_first_frame), then the colouring is built, its compile
// check having run since the file was read, and the program is asked for
// its version. The same messages and result as app_load_session(a, file,
// true); false too when between returns false (it says why).
bool app_load_session_around(app *a, const std::filesystem::path &file, const std::function<bool()> &between);
// Starts decoding the strips of the first frame a recording will draw (the
// range's first, or frame 0), so that they decode while the recording gets
// ready; true when it started.
bool app_prefetch_first_frame(app *a);
// Writes app_settings to file (session_write).
bool app_save_session(const app *a, const std::filesystem::path &file);
// The Session window's save and load: app_save_session, and
// app_load_session of a session from anywhere (its encoder program waits
// for the user's word); the file becomes the current session file
// (session_get_path) when it worked, and there is none when it failed.
bool app_save_session_as(app *a, const std::filesystem::path &file);
bool app_open_session(app *a, const std::filesystem::path &file);

// The user's word on the encoder program a loaded session named
// (ffmpeg_get_pending_ffmpeg): run probes it and takes it when it answers
// as FFmpeg does; otherwise the program in use stays and the session's is
// forgotten. False when none waits, or it was run and did not answer.
bool app_decide_program(app *a, bool run);

// The channels the colouring in use reads against those loaded (the
// session's wanted channels that the strips hold). A warning line when a
// getter it calls reads a channel that is not loaded, naming the getter
// and the channels; "" when none does, or without keyframes or colouring.
std::string app_channel_warning(const app *a);
// One line when the colouring reads channels and none of them is loaded,
// so that it could only draw flat colour; "" otherwise.
std::string app_channel_problem(const app *a);
// After a session file was loaded into these records: false, with the
// session's line "FILE:LINE: [input] key channels: ..." (the line of the
// channels, else of [input]) on standard error, when app_channel_problem
// holds for them.
bool app_session_channels_usable(const session_places &places, const input *in, const colour *clr);
// A warning line when the strips give fewer than half a texel per pixel of
// the video, naming the strip width the video needs; "" otherwise.
std::string app_strip_density_warning(const app *a);

// The depth past which the centre of the flat view runs out of keyframes
// at the output size (timeline_keyframe_depth_limit); infinite when no
// keyframes are loaded, and for the 360 view and the inverted zoom, whose
// deepest keyframes are not at the centre.
double app_keyframe_depth_limit(const app *a);

// Keyframes, a compiled colouring, a video of some length (at least one
// frame, unless an image sequence is written), a ready encoder, and a
// soundtrack that the movie can hold when it is copied.
bool app_ready_to_record(const app *a);
// Why app_ready_to_record does not hold, in one line ("nothing to record:
// the video is 0 s long"); "" when it does.
std::string app_record_problem(const app *a);
// Starts a recording from time 0 with playback stopped; now is seconds on
// clock_seconds. False when it is not ready (nothing printed) or when the
// encoder did not start (reported by the recorder).
bool app_record(app *a, double now);

// Makes the recordings to come one segment of the video: only the frames of
// range (its last clipped to the video's end), the movie video only (the
// soundtrack is muxed once, when the segments are joined), a PPM sequence
// numbered from the range's first frame. Call it once the session's
// settings, the output included, are in place. False, with error set to one
// line, when the video cannot be split: advanced two-pass encoding needs the
// whole video in both passes, and a range past the end leaves nothing.
bool app_set_frames(app *a, const frame_range &range, std::string &error);
// Whether a range was set.
bool app_get_segment(const app *a);

// The times and zoom depths of the frame being made.
struct app_frame_times
{
  double duration = 0;    // seconds of video
  double time = 0;        // seconds: the play head, or the recorded frame's time
  double dt = 0;          // seconds the shutter is open
  double phase_start = 0; // zoom depth in keyframes at shutter open
  double phase_end = 0;   // and at shutter close
};

// First half of a frame: serves the realtime audio side, advances the time
// and computes the zoom depths of the shutter interval.
void app_frame_time(app *a);
const app_frame_times &app_get_frame_times(const app *a);
// What the output image is drawn from: the depths of the shutter, the size,
// the keyframes' layout and the change counters of the colouring (which
// also counts the soundtrack's values handed to it) and of the resident
// keyframes. The image is redrawn exactly when the key of a frame differs
// from that of the image shown; an edit that alters none of these (the
// volume, the output file, the play head over a still zoom, a waypoint that
// does not move the depth shown) draws nothing.
struct app_draw_key
{
  double phase_start = 0, phase_end = 0;
  int width = 0, height = 0;
  bool flip = false;
  double invert_radius = 0;
  int keyframes = 0, layers = 0;
  long long colour_generation = 0, input_generation = 0;
  int preview_samples = 0, preview_divisor = 1; // of a frame not recorded
  // The values that move within the shutter (colour_set_driven): a track's
  // edit, or the play head moving along one, redraws
  std::vector<float> driven;
};
bool operator==(const app_draw_key &a, const app_draw_key &b);
// The key of the frame being made (after app_frame_time, and after the
// colouring and the keyframes have caught up in app_frame_draw).
app_draw_key app_get_draw_key(const app *a);
// Whether the image shown was drawn from another key, or none was drawn.
bool app_needs_redraw(const app *a);
// Images drawn so far.
long long app_get_draws(const app *a);

// Second half: rebuilds the colouring when its file changed (Watch),
// unless a recording runs; keeps the keyframes resident; and, when there
// are keyframes and a colouring, redraws the output image when
// app_needs_redraw says so (and every frame a recording takes). A frame to record whose keyframes cannot be read fails the
// recording ("INPUT ERROR: ...") and draws nothing. The output framebuffer is then left bound for drawing and
// reading, and the result is true; false when there is no image to show.
bool app_frame_draw(app *a);
// What the frames that are not recorded are drawn with: at most
// level.samples a pixel (never more than the colouring's setting) and the
// width and height divided by level.divisor (1, 2 or 4). The window lowers
// it while playing; recorded frames always take the session's settings. At
// first the setting's samples at full size. False for another divisor or
// fewer than one sample.
bool app_set_preview(app *a, const preview_level &level);
preview_level app_get_preview(const app *a);
// Both halves, as a loop without interface makes its frames.
bool app_frame(app *a);
// Whether the last frame drawn had all the soundtrack's values its
// colouring reads (true when it reads none). A frame drawn without them is
// drawn again by a later frame once they are there.
bool app_get_audio_ready(const app *a);
