// Encoder control: the settings of a recording, the encoder program, and
// the passes, each written through one of two outputs (encoder_output.h):
// the FFmpeg pipe, or an image sequence (PPM, PNG or OpenEXR) written here.
// The formats themselves are video_format.h's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder_log.h"
#include "settings.h"
#include "video_format.h"

// Why the files of an output (a movie, or the frames of a sequence by its
// ending, and the temporary files beside them) may not be written: they
// would land in input, the folder the keyframes are read from, where EXR
// frames would replace strips or be read as strips the next time. Links
// and ".." are followed. One line that names both; "" when they may, or
// when either is empty.
std::string ffmpeg_output_in_input_problem(const std::filesystem::path &output, const std::filesystem::path &input);

struct ffmpeg;

// The video's size and rate. They belong to the video settings (the output
// part as applied, which the app holds and only its apply step writes): the
// encoder is given them for a pass, its readiness and its command line, and
// keeps none of them.
struct ffmpeg_video
{
  int width = 0;
  int height = 0;
  double fps = 0;
};
ffmpeg_video ffmpeg_video_of(const session_settings::output_part &part);

// Probes the default program ("ffmpeg", found on the search path).
ffmpeg *ffmpeg_new();
// Stops a running encoder first.
void ffmpeg_delete(ffmpeg *enc);

// Settings. Those that shape the output are refused (false, nothing
// changed) while an encoder runs.
// Starts asking program (empty: the one a new record looks for) for its
// version on a thread of its own, so that the answer is there when a
// record probes it: ffmpeg_new and ffmpeg_configure then wait only for
// what is left of it. seconds: the limit for the answer (0: the default).
void ffmpeg_probe_ahead(const std::filesystem::path &program, double seconds);

// A program named by a session that the user has not chosen here. Running
// it, even for the version probe, runs whatever the session's author put
// there, so it is only held: when it is not the program in use it waits
// until the user confirms it (ffmpeg_confirm_ffmpeg probes it and takes it
// when the probe succeeds) or declines it (ffmpeg_decline_ffmpeg); meanwhile
// recording is not ready. The pending program is cleared by either, and by
// another program taken by ffmpeg_configure without hold. Always true for a record: holding is not refusing.
bool ffmpeg_hold_ffmpeg(ffmpeg *enc, const std::filesystem::path &program);
std::filesystem::path ffmpeg_get_pending_ffmpeg(const ffmpeg *enc); // empty when none waits
bool ffmpeg_confirm_ffmpeg(ffmpeg *enc);
void ffmpeg_decline_ffmpeg(ffmpeg *enc);

// A value of the output part that the encoder did not take (the rest of
// the part is taken), or a word about one: the value as the part gave it
// when that alone is told ("value was refused"), else the reason in full.
struct ffmpeg_refusal
{
  const char *key = ""; // the output key: "width", "ffmpeg", ...
  std::string value;    // the value in the session's words, when reason is empty
  std::string reason;
  bool warning = false; // told, but nothing refused
};
// Takes the whole output part, each value that differs from the one in use
// (those that shape the command line wait while an encoder runs): the size within the
// GL's limit and the rate within ffmpeg_fps_limit, checked against video (the
// size and rate in use) and written into it where taken; the program probed at once or,
// with hold_program, only held (ffmpeg_hold_ffmpeg) until the user
// confirms it. A program that cannot be used is refused unless the output
// is an image sequence, which runs none (then a warning). What was not
// taken, in the part's order.
std::vector<ffmpeg_refusal> ffmpeg_configure(ffmpeg *enc, const session_settings::output_part &part,
                                             bool hold_program, ffmpeg_video &video);
// The output part as the encoder holds it, the part configure takes: a
// program that waits to be confirmed is the session's, so that saving
// keeps it. The defaults of a new record for a missing one. The size and the
// rate are not the encoder's: they are left at the part's defaults.
session_settings::output_part ffmpeg_get_part(const ffmpeg *enc);

// The largest width and height the drawing can have (the GL's texture and
// renderbuffer sizes), 0 when not known. Sizes above it, and sizes whose
// frame has more bytes than can be counted, are refused by ffmpeg_configure
// with a message that names the limit.
bool ffmpeg_set_size_limit(ffmpeg *enc, int largest);
int ffmpeg_get_size_limit(const ffmpeg *enc);
// The number of the next file of an image sequence, which otherwise goes
// on from one recording to the next; a recording of a range of frames sets
// it to the range's first frame, and last to its last (-1, as after every
// recording: up to the end of the video). Refused while recording, below 0
// and for a last below it. Set it after the output: for a sequence, the
// output then counts as existing when that file exists.
//
// A sequence's frames wait in a folder beside it and take their places only
// when the recording ends well (ffmpeg_stop), so that a recording that fails
// or is abandoned leaves the sequence as it was. A recording of the whole
// video removes the frames an earlier, longer one left beyond its own,
// while a range replaces only its frames and leaves the others. Two runs
// over frames that meet are refused (sequence_stage.h).
bool ffmpeg_set_sequence_frame(ffmpeg *enc, int frame, int last = -1);
// A segment of a video is an intermediate that the join copies into the
// final file: its movie is written without the fast-start rewrite (the
// join makes its own where the container needs one), and ffprobe does not
// open it before it takes the output's place (the join checks every
// segment). Refused while recording.
bool ffmpeg_set_segment(ffmpeg *enc, bool segment);
// A 360 video: a simple-mode movie (not a segment, which its join tags) is
// tagged as equirectangular spherical video once the encoder is done
// (spherical.h), before it is checked and takes the output's place; one
// that cannot be tagged fails the pass, the output left as it was. Refused
// while recording.
bool ffmpeg_set_spherical(ffmpeg *enc, bool spherical);
// Time limits in seconds, above 0: for a probed program's answer (30 by
// default; a program that answered is not asked again in this process
// while its file stays as it was), and for an encoder that takes no frame data before it is taken
// to have stopped reading and is ended (30 by default; refused while an
// encoder runs).
bool ffmpeg_set_probe_timeout(ffmpeg *enc, double seconds);
bool ffmpeg_set_stall_timeout(ffmpeg *enc, double seconds);

std::filesystem::path ffmpeg_get_ffmpeg(const ffmpeg *enc);
std::string ffmpeg_get_version(const ffmpeg *enc); // first line of "-version", empty when unknown
// Why the last probe failed (the program could not be started, did not
// answer in time, is no FFmpeg); empty after a probe that succeeded.
std::string ffmpeg_get_probe_problem(const ffmpeg *enc);
double ffmpeg_get_probe_timeout(const ffmpeg *enc);
double ffmpeg_get_stall_timeout(const ffmpeg *enc);
// The frames a recording with the current settings takes; advanced mode
// always takes 8-bit RGB.
ffmpeg_format ffmpeg_get_format(const ffmpeg *enc);
ffmpeg_codec ffmpeg_get_codec(const ffmpeg *enc);
int ffmpeg_get_bit_depth(const ffmpeg *enc);
bool ffmpeg_get_overwrite(const ffmpeg *enc);
std::filesystem::path ffmpeg_get_output(const ffmpeg *enc);
bool ffmpeg_get_output_exists(const ffmpeg *enc); // as found when the output was set
int ffmpeg_get_video_crf(const ffmpeg *enc);
double ffmpeg_get_audio_kbps(const ffmpeg *enc);
bool ffmpeg_get_advanced(const ffmpeg *enc);
bool ffmpeg_get_twopass(const ffmpeg *enc);
// Whether a recording writes an image sequence itself (simple mode and an
// output ending in ".ppm", ".png" or ".exr", in any case), with no encoder
// program.
bool ffmpeg_get_image_sequence(const ffmpeg *enc);
// The advanced-mode argument strings; empty for a missing record.
std::string ffmpeg_get_pass_1(const ffmpeg *enc);
std::string ffmpeg_get_pass_2(const ffmpeg *enc);
int ffmpeg_get_sequence_frame(const ffmpeg *enc);

// Recording, each at the video's size and rate.
bool ffmpeg_ready(const ffmpeg *enc, const ffmpeg_video &video);
// Why a recording may not start, in one line ("the output FILE exists and
// overwrite is off", a size the codec cannot take); empty when
// ffmpeg_ready holds.
std::string ffmpeg_ready_problem(const ffmpeg *enc, const ffmpeg_video &video);
bool ffmpeg_recording(const ffmpeg *enc);
// Starts pass 1 or 2; an empty soundtrack path means none. 0 on success.
// In simple mode the encoder writes a temporary file created beside the
// output, which replaces the output at ffmpeg_stop only when the encoder
// exited well and its log tells of no failed write.
int ffmpeg_record(ffmpeg *enc, const ffmpeg_video &video, const std::filesystem::path &soundtrack_file, int pass);
// One frame as the readback gives it in ffmpeg_get_format, of
// ffmpeg_format_pixel_bytes × width × height bytes of the pass's video; any alpha is dropped
// on the way to the encoder. 0 on success.
int ffmpeg_write_rgba(ffmpeg *enc, const void *data, size_t bytes);
// Waits until every frame handed over has reached the encoder; 0 when all
// of them did.
int ffmpeg_flush(ffmpeg *enc);
// Ends the pass; blocks until the encoder has ended, then ends what is left
// of its process group. 1 when the encoder failed: it exited with an
// error, frames were lost on the way, it stopped reading (and was ended),
// its log tells of a failed write, its movie is empty or (unless it is a
// segment) ffprobe cannot open it, or the movie could not take the output's place. The old output
// is then untouched.
int ffmpeg_stop(ffmpeg *enc);
// Ends the pass without a movie, for a recording that failed or was
// interrupted: the encoder is ended at once with every program it started,
// the frames in flight are dropped and its temporary file is removed, so
// the output stays as it was. An image sequence drops the images written
// alike.
// 1 when the encoder had already failed by itself (the reason is kept as
// ffmpeg_stop keeps it), else 0, also when no pass runs.
int ffmpeg_abandon(ffmpeg *enc);
// Why the last pass failed to start, to write a frame or to end well: the
// reason in the program's words, or the encoder's last log lines (at most
// 20), each line with its end; empty when it did not fail.
std::string ffmpeg_get_failure(const ffmpeg *enc);
// The log as shown: complete lines, then the unfinished lines.
std::string ffmpeg_get_log(ffmpeg *enc);
// The same in its parts, taken together under the log's lock; the
// interface shows each part as a block of its own (ffmpeg_window.h).
struct ffmpeg_log_parts
{
  std::string lines;         // complete lines
  std::string unfinished[2]; // the current lines of standard output (0) and standard error (1)
};
ffmpeg_log_parts ffmpeg_get_log_parts(ffmpeg *enc);
// Whether the log gained a line (or was emptied) since the last call, which
// clears the mark: a display then scrolls to the bottom. Take it before the
// parts, so that a line arriving in between is scrolled to next time.
bool ffmpeg_take_log_scroll(ffmpeg *enc);

// The pieces, apart from any process.
// The command line of a pass with the settings in use; in simple mode the
// output is given as "file:" and its full path (a pass writes the output's
// temporary file in its place).
std::vector<std::string> ffmpeg_command_line(const ffmpeg *enc, const ffmpeg_video &video,
                                             const std::filesystem::path &soundtrack_file, int pass);
