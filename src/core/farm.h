// One video rendered in segments by many processes or machines and joined
// again: how the frames are split, where the segments live, the jobs handed
// to GNU parallel and what it reports about them, and the join. Everything
// here is text and numbers; tools/pelmora-farm runs the programs.
//
// A segment is a range of frames recorded by `pelmora --frames FIRST-LAST
// --output FILE`: a movie of those frames alone, video only, or for a PPM
// sequence the frames under their numbers in the whole video. The segments
// live in one folder beside the output, named after their ranges, so that a
// second run finds those that are done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ffmpeg.h"
#include "frame_range.h"

// Frames 0 ... frames − 1 in `segments` ranges of nearly equal length, in
// order, the longer ones first; never more ranges than frames, and none for
// a video of no frames.
std::vector<frame_range> farm_split(int frames, int segments);

// [SECTION] Splitting by cost

// Each frame's estimated work, from the zoom depth of every frame (phases,
// in keyframes, frame by frame) and the size in bytes of the strip of each
// keyframe index (strip_bytes[k] for index k; the Reverse setting already
// applied): drawing a frame costs 1, and a strip that enters the window of
// `layers` keyframes costs its size over the strips' mean (decoding one is
// about as dear as drawing one frame), as does the detail of the strip the
// frame looks at, at half weight (the encoder's work grows with it).
// Indices without a strip cost nothing to read.
std::vector<double> farm_frame_costs(const std::vector<double> &phases, const std::vector<double> &strip_bytes,
                                     int layers);
// Frames 0 ... costs.size() - 1 cut into `segments` ranges in order, each
// ending where the summed cost comes nearest to its share of the whole;
// never an empty range, never more ranges than frames. Costs that are not
// positive and finite count as 1. When no range of the split by frame count
// (farm_split) costs more than 5 % above the mean, that split is kept.
std::vector<frame_range> farm_split_by_cost(const std::vector<double> &costs, int segments);
// How many segments a video of these frame costs is cut into for `slots`
// job slots when the user names no count. A second segment per slot lets
// GNU parallel's queue even out what the estimate misses, but every
// segment first reads a window of `layers` strips (in the costs' units, a
// strip of mean size costs 1), so a slot gets two only when that start-up
// stays within 5 % of each segment's estimated work; one slot gets one.
int farm_default_segments(const std::vector<double> &costs, int layers, int slots);
// The summed cost of each range.
std::vector<double> farm_range_costs(const std::vector<double> &costs, const std::vector<frame_range> &ranges);

// The folder of the segments: beside the output, named after it with
// ".segments" added (zoom.mp4.segments).
std::filesystem::path farm_folder(const std::filesystem::path &output);
// "frames-00000150-00000199": the name of a segment, from its range.
std::string farm_segment_name(const frame_range &range);
// The progress file of a segment for --progress PREFIX: the prefix, the
// segment's name and ".progress" (logs/zoom- gives
// logs/zoom-frames-00000150-00000199.progress).
std::string farm_progress_file(const std::string &prefix, const frame_range &range);
// What the segment's recording is given as --output: a movie in the
// container of the output (frames-00000150-00000199.mp4), or for a PPM
// sequence the output's own pattern inside the folder, so that the frames
// keep their names.
std::filesystem::path farm_segment_output(const std::filesystem::path &output, const frame_range &range);
// Whether the output is an image sequence (PPM, PNG or OpenEXR, in any
// case) rather than a movie.
bool farm_is_sequence(const std::filesystem::path &output);

// The concat demuxer's list of the segment movies in order, each with its
// length in seconds (frames / fps), so that the join puts frame i of the
// video at i / fps whatever the containers round their own lengths to.
// files and frames run side by side.
std::string farm_concat_list(const std::vector<std::filesystem::path> &files, const std::vector<int> &frames,
                             double fps);

// How the join muxes: the segments' video and the soundtrack's audio,
// encoded already by the soundtrack job (none when empty), both copied.
struct farm_join
{
  std::string ffmpeg;                // the encoder program
  std::filesystem::path list;        // the concat list
  std::filesystem::path soundtrack;  // the soundtrack job's file; empty for none
  std::filesystem::path output;      // the joined movie
};
// The encoder's argument vector that joins the segments and the encoded
// soundtrack by stream copy alone, telling its progress (frame=N, and
// progress=end once it has ended) on standard output; it replaces output
// when it exists.
std::vector<std::string> farm_join_command(const farm_join &join);

// [SECTION] The soundtrack job

// The soundtrack encoded once for the join, while the segments render: as
// a whole recording of frames frames at fps encodes and cuts it.
struct farm_soundtrack
{
  std::string ffmpeg;                // the encoder program
  std::filesystem::path sound;       // the session's sound file
  double audio_kbps = 0;             // copied at 0 or less
  ffmpeg_codec codec = ffmpeg_codec_h264; // the video's, which the audio goes with
  int frames = 0;
  double fps = 0;
  std::filesystem::path output;      // in the container of the video
};
// The encoder's argument vector: the whole recording's audio arguments and
// its -shortest, against a tiny black video of exactly frames frames at the
// rate the recording gives, so that the audio is cut where the whole
// recording cuts it (at the first audio frame starting at or after the
// video's end, which depends on how the video ends, not only on its
// length); it replaces output when it exists.
std::vector<std::string> farm_soundtrack_command(const farm_soundtrack &s);
// The soundtrack job's file in the segment folder: "soundtrack" and the
// output's ending (zoom.mp4.segments/soundtrack.mp4), so that the join
// copies it within one container.
std::filesystem::path farm_soundtrack_file(const std::filesystem::path &output);
// What the encoded soundtrack depends on, one line per part --
//   sound PATH FACTS          (its size and time)
//   encoder PROGRAM
//   audio ARGUMENTS           (the codec and bitrate)
//   video FRAMES FPS
//   container ENDING
// so that a later run takes the file only when none of them changed.
std::string farm_soundtrack_stamp(const farm_soundtrack &s);
// The parts in which two soundtrack stamps differ, in words ("the audio
// codec or bitrate, the video's length or rate"); "" when they are equal.
std::string farm_soundtrack_difference(const std::string &before, const std::string &now);

// [SECTION] Checked files

// The facts of a file that a rewrite, a copy or a damage changes: its size,
// modification and change times and file number, hashed; "" when it cannot
// be read. A file checked whole (decoded without an error) is noted by them,
// so that a later check that finds the same facts need not decode it again.
std::string farm_file_note(const std::filesystem::path &file);
// The note beside a checked segment: its name and ".checked".
std::filesystem::path farm_checked_file(const std::filesystem::path &segment);

// A word for a POSIX shell that the shell reads back as exactly text.
std::string farm_shell_quote(const std::string &text);

// The jobs handed to GNU parallel: one line per segment to render, of its
// name and its number among all the ranges, separated by a tab.
std::string farm_job_lines(const std::vector<frame_range> &ranges, const std::vector<size_t> &todo);

// GNU parallel's command line that runs every job line of jobs_file as
//   FARM --in-run --segment I --segments K --pelmora PELMORA SESSION
// (one segment, rendered and checked by this program on the machine the
// job runs on; jobs per machine and the machines when not empty, each job's
// lines tagged with its segment's name) and logs how each ended into joblog.
struct farm_parallel
{
  std::string parallel;              // the program
  std::string jobs;                  // -j value; empty for parallel's own
  std::string sshlogin;              // --sshlogin value; empty for this machine only
  std::filesystem::path joblog;
  std::filesystem::path jobs_file;
  std::string farm;                  // pelmora-farm, the same on every machine
  int segments = 0;                  // K
  std::string pelmora;               // the program each job runs
  std::filesystem::path session;     // the session the segments are made from
  std::string progress;              // --progress prefix; empty for none
  std::string loudness;              // "--quiet", "--verbose", or empty for neither
};
std::vector<std::string> farm_parallel_command(const farm_parallel &p);

// One job's end as GNU parallel's job log tells it.
struct farm_job
{
  int seq = 0;          // 1 for the first job line
  std::string host;     // ":" for this machine
  double runtime = 0;   // seconds
  int exit_status = 0;
  int signal = 0;       // that ended it; 0 when none
};
// The jobs of a job log (header line first, then one tab-separated line per
// job); lines that do not read as a job are skipped.
std::vector<farm_job> farm_parse_joblog(const std::string &text);

// [SECTION] What the frames depend on

// What a session's frames are made from, read from the session's text: the
// settings that shape the pictures, without those only the join or the
// interface use (the whole [audio] table, whose length is the frame count
// and whose sound is the soundtrack below; the audio bitrate; overwrite;
// the output's name; Watch), with their paths made absolute; and the files
// the frames are drawn from.
struct farm_inputs
{
  std::string settings;             // canonical TOML
  std::filesystem::path colouring;  // the colouring file, GLSL or palette
  std::filesystem::path strips;     // the folder of strips
  std::filesystem::path soundtrack; // empty for silence
  ffmpeg_codec codec = ffmpeg_codec_h264; // of the video, h264 when the session names none
};
// False, with the reason in error, when the text is no TOML.
bool farm_read_inputs(const std::string &session_text, const std::filesystem::path &session_file,
                      farm_inputs &inputs, std::string &error);

// What a segment's files must match to be taken: one line per part, so that
// a difference can be named --
//   settings HASH
//   colouring PATH HASH-OF-ITS-TEXT
//   strips FOLDER COUNT HASH-OF-NAMES-SIZES-AND-TIMES
//   soundtrack PATH SIZE-AND-TIME-HASH   ("soundtrack unread" when the
//                                          colouring reads no sound)
//   video FRAMES WxH FPS
// Files that cannot be read stamp as missing, so that their coming back
// changes the stamp too.
std::string farm_stamp(const farm_inputs &inputs, int frames, int width, int height, double fps);
// The name ffprobe gives the video stream of a codec ("hevc" for h265).
std::string farm_stream_codec(ffmpeg_codec codec);
// Whether a colouring's text calls the soundtrack's getters.
bool farm_colouring_reads_audio(const std::string &text);
// The parts in which two stamps differ, in words ("the colouring file
// /z/c.glsl, the strips in /z/strips"); "" when they are equal.
std::string farm_stamp_difference(const std::string &before, const std::string &now);

// The session's text with every path in it absolute, so that a copy of it
// in another folder names the same files; false, with the reason, when the
// text is no TOML.
bool farm_frozen_session(const std::string &session_text, const std::filesystem::path &session_file,
                         std::string &frozen, std::string &error);

// The seconds as "12.3 s", or "1:02:03" from a minute on.
std::string farm_seconds_text(double seconds);

// [SECTION] How the farm's programs ended

// How a program ended, as the farm tells it.
struct farm_ending
{
  bool started = false;
  int status = -1;        // exit status, -1 when it did not exit
  int signal = 0;         // that ended it, when known
  bool timed_out = false; // ended here after its time
  double silent = 0;      // the silence that ended it, when that did
};
// The end in words: "failed with exit status 3", "killed by signal 9
// (Killed)", "said nothing for 10.0 s and was ended", ... A program that
// ends on a signal it was sent, as pelmora does on SIGINT, exits with
// 128 + its number, and so does a shell whose child the signal killed: both
// are told as the signal, so that a segment's own line and the run's
// summary (which has only the exit status) agree.
std::string farm_ending_text(const farm_ending &e);
// The last count lines of a program's messages that are not blank, for a
// report.
std::string farm_last_lines(const std::string &text, size_t count);
// Why an FFmpeg run at log level "error" that did `what` failed, from how
// it ended and what it said, or "" when it did well: at that level
// whatever it says is an error, since a write that failed (a full disk)
// may end it with status 0.
std::string farm_encoder_failure(const std::string &what, const farm_ending &e, const std::string &said);
// The frames the join wrote, from the last block of its progress
// ("frame=N" ... "progress=end"); "" when it did not tell that it ended.
std::string farm_joined_frames(const std::string &progress);

// [SECTION] Segments' checks

// What a segment's movie must be to stand for its frames of the video.
struct farm_movie_wanted
{
  ffmpeg_codec codec = ffmpeg_codec_h264;
  int width = 0, height = 0;
  double fps = 0;
  int frames = 0;
};
// ffprobe's arguments (after the program) that tell of file's first video
// stream what farm_movie_problem reads.
std::vector<std::string> farm_movie_probe_arguments(const std::filesystem::path &file);
// "" when what ffprobe said (key=value lines) shows the movie wanted: its
// first video stream in the codec, of the size, rate and frame count
// (packets, counted) asked for, starting at 0; else what is wrong ("it has
// 12 of 13 frames").
std::string farm_movie_problem(const std::string &probe, const farm_movie_wanted &wanted);
// The note of a movie checked whole, from the facts of its file
// (farm_file_note) and what it was checked for; "" without the facts.
std::string farm_movie_note(const std::string &file_note, const farm_movie_wanted &wanted);
// Whether a frame of a sequence, by its ending (any case), its first bytes
// (32 or all of a shorter file) and its size, is the kind of file the
// session writes: a PPM by its header for width x height at depth (8 or
// 16) and its size, PNG and OpenEXR by their signatures. A frame is
// written under a temporary name and renamed when complete, so one that is
// there was written to its end.
bool farm_frame_is_whole(const std::string &ending, const std::string &start, std::uintmax_t size, int width,
                         int height, int depth);
// Whether a file of the segment folder, by its name, is what a farm run
// that ended without cleaning up left: the join's files and lists, the
// soundtrack's file under a run's name, and notes under a temporary name
// of earlier releases (NAME.tmpPID).
bool farm_is_leftover(const std::string &name);

// [SECTION] Jobs

// The job slots of a run: jobs (-j, 1 when empty) on each machine of
// sshlogin (comma-separated; this one alone when empty).
int farm_job_slots(const std::string &jobs, const std::string &sshlogin);
// The recording of one segment, as each job runs it.
struct farm_segment_job
{
  std::string pelmora;               // the program
  std::string loudness;              // "--quiet", "--verbose" or empty
  std::string progress;              // --progress prefix; empty for none
  std::filesystem::path output;      // the video's output
  std::filesystem::path session;
};
// pelmora -G --record --frames FIRST-LAST --output SEGMENT [--progress FILE] SESSION.
std::vector<std::string> farm_segment_command(const farm_segment_job &job, const frame_range &range);
// How the estimated work of the segments rendered now compares with the
// times they took (seconds, negative for those not timed), side by side:
// "; segments estimated at 0.93-1.08 of their mean work, measured
// 0.90-1.11 of their mean time (8.2 s)", or "" when none was timed.
std::string farm_balance_text(const std::vector<double> &estimates, const std::vector<double> &seconds);
