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

#include <filesystem>
#include <string>
#include <vector>

#include "frame_range.h"

// Frames 0 ... frames − 1 in `segments` ranges of nearly equal length, in
// order, the longer ones first; never more ranges than frames, and none for
// a video of no frames.
std::vector<frame_range> farm_split(int frames, int segments);

// The folder of the segments: beside the output, named after it with
// ".segments" added (zoom.mp4.segments).
std::filesystem::path farm_folder(const std::filesystem::path &output);
// "frames-00000150-00000199": the name of a segment, from its range.
std::string farm_segment_name(const frame_range &range);
// What the segment's recording is given as --output: a movie in the
// container of the output (frames-00000150-00000199.mp4), or for a PPM
// sequence the output's own pattern inside the folder, so that the frames
// keep their names.
std::filesystem::path farm_segment_output(const std::filesystem::path &output, const frame_range &range);
// Whether the output is a PPM image sequence rather than a movie.
bool farm_is_sequence(const std::filesystem::path &output);

// The concat demuxer's list of the segment movies in order, each with its
// length in seconds (frames / fps), so that the join puts frame i of the
// video at i / fps whatever the containers round their own lengths to.
// files and frames run side by side.
std::string farm_concat_list(const std::vector<std::filesystem::path> &files, const std::vector<int> &frames,
                             double fps);

// How the join muxes: as the whole recording would, the session's
// soundtrack (none when empty) encoded at audio_kbps, or copied at 0 or
// less, and cut to the video.
struct farm_join
{
  std::string ffmpeg;                // the encoder program
  std::filesystem::path list;        // the concat list
  std::filesystem::path soundtrack;  // empty for none
  double audio_kbps = 0;
  std::filesystem::path output;      // the joined movie
};
// The encoder's argument vector that joins the segments by stream copy and
// muxes the soundtrack; it replaces output when it exists.
std::vector<std::string> farm_join_command(const farm_join &join);

// A word for a POSIX shell that the shell reads back as exactly text.
std::string farm_shell_quote(const std::string &text);

// The jobs handed to GNU parallel: one line per segment of name, --frames
// value and --output value, separated by tabs. Tabs and line feeds cannot
// be carried, so such a path gives "" (nothing to run).
std::string farm_job_lines(const std::filesystem::path &output, const std::vector<frame_range> &segments);

// GNU parallel's command line that runs every job line of jobs_file as
//   PELMORA -G --record --frames F-L --output SEGMENT SESSION
// (jobs per machine and the machines when not empty, each job's lines
// tagged with its segment's name, one line saying where each starts) and
// logs how each ended into joblog.
struct farm_parallel
{
  std::string parallel;              // the program
  std::string jobs;                  // -j value; empty for parallel's own
  std::string sshlogin;              // --sshlogin value; empty for this machine only
  std::filesystem::path joblog;
  std::filesystem::path jobs_file;
  std::string pelmora;               // the program each job runs, the same on every machine
  std::filesystem::path session;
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

// What a segment's files must match to be taken from an earlier run: the
// session file's text and the video's frame count, size and rate. A
// changed session makes the folder's segments another video's.
std::string farm_stamp(const std::string &session_text, int frames, int width, int height, double fps);

// The seconds as "12.3 s", or "1:02:03" from a minute on.
std::string farm_seconds_text(double seconds);
