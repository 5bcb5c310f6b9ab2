// Beats: the soundtrack's beats, onsets and tempo, found from the file
// (decoded by libsndfile) over the whole of it at once: the rise in energy
// of each step of aubio's phase vocoder, a tempo chosen window by window
// that may drift or change, and the chain of beats that follows it through
// the strongest onsets (dynamic programming, both); aubio's onset detector
// places each beat to the sample. Or the
// user's own beats read from an Audacity label file; the time a drag snaps
// to; and waypoints laid on the beats. The curve (src/ui/timeline_curve.h)
// draws them.
//
// The analysis reads the file from its start to its end, mixed down to one
// channel, in fixed steps, so the same file gives the same beats on every
// machine and in every run.
#pragma once

#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "timeline.h"

// A stretch of steady tempo: from its first beat on, until the next.
struct tempo_stretch
{
  double from = 0; // seconds
  double bpm = 0;  // beats a minute, 60 over the median interval
};

// What was found in a soundtrack, or read from labels. Times in seconds
// from the start of the file, ascending.
struct beat_list
{
  double tempo = 0;            // beats a minute; 0 when there are none
  std::vector<tempo_stretch> stretches; // where the tempo changes; none for fewer than two beats
  std::vector<double> beats;   // the beats
  std::vector<double> onsets;  // the onsets (none for labels)
  bool from_labels = false;    // the user's own beats
};

// The tempo of a list of beat times: 60 over the median interval between
// them; 0 for fewer than two.
double beats_tempo_of(const std::vector<double> &beats);
// The stretches of steady tempo in a list of beat times: a new one where
// the interval between beats moves by more than 4 % and stays there.
std::vector<tempo_stretch> beats_stretches_of(const std::vector<double> &beats);

// Analyses a whole file on the calling thread. False, with the reason in
// error ("cannot read FILE: why"), when it cannot be read, and false with
// "stopped" when cancel (if given) became true meanwhile. Silence (and a
// file of no samples) gives no beats and a tempo of 0.
bool beats_analyse_file(const std::filesystem::path &file, beat_list &out, std::string &error,
                        const std::atomic<bool> *cancel = nullptr);

// [SECTION] The worker

// The beats of the soundtrack in use, found on a worker thread of their
// own, or read from a label file in their place.
struct beat_tracker;

// Null when it cannot be made.
beat_tracker *beat_tracker_new();
// Stops the worker first.
void beat_tracker_delete(beat_tracker *bt);

// Finds the beats of a file on the worker (an empty path: none), unless it
// is the file set already, or labels stand in their place.
void beat_tracker_set_file(beat_tracker *bt, const std::filesystem::path &file);
std::filesystem::path beat_tracker_get_file(const beat_tracker *bt);
// The beats once found (or read); false, with out empty, while the worker
// runs, without a file and when it could not be read (beat_tracker_get_error).
bool beat_tracker_get(const beat_tracker *bt, beat_list &out);
std::string beat_tracker_get_error(const beat_tracker *bt);
// Whether the beats of the file were found (or read).
bool beat_tracker_is_ready(const beat_tracker *bt);
// Puts a label file's beats (beats_read_labels) in place of those of the
// file, whatever the file and with none, until an empty path finds them
// from the file again. Read at once, on the calling thread (the same file
// again is read again: it may have been edited). False with the reason,
// the beats as they were.
bool beat_tracker_import_labels(beat_tracker *bt, const std::filesystem::path &labels, std::string &error);
// The label file in use; empty when the beats are found from the file.
std::filesystem::path beat_tracker_get_labels(const beat_tracker *bt);
// Counts the changes of the beats, so that a caller can tell.
long long beat_tracker_get_generation(const beat_tracker *bt);

// Reads an Audacity label file: one label a line, start, end and text
// separated by tabs (the text may be missing). A point label (start equal to
// end) is a beat at its time; a region label is a beat at its start. Blank
// lines are skipped; the beats are sorted. False, with "FILE:LINE: why" in
// error, at the first line that is not a label, and out is left alone.
bool beats_read_labels(std::istream &in, const std::string &name, beat_list &out, std::string &error);
bool beats_read_labels(const std::filesystem::path &file, beat_list &out, std::string &error);

// The beat nearest to seconds; seconds itself when there are none.
double beats_nearest(const std::vector<double> &beats, double seconds);

// How Beats -> waypoints sets the depths.
enum beats_depth_mode
{
  beats_depth_step = 0,  // each waypoint step keyframes deeper than the last
  beats_depth_share = 1, // the depth change over the range shared out evenly
};

struct beats_waypoint_options
{
  double from = 0, to = -1;  // seconds; to < 0 is the end of the video
  int every = 1;             // a waypoint on every Nth beat in the range, from its first
  beats_depth_mode depth = beats_depth_step;
  double step = 1;           // keyframes per waypoint, for beats_depth_step
  interpolation_mode mode = interpolation_linear; // of every waypoint laid
};

// The waypoints of a timeline of duration seconds after Beats -> waypoints:
// those in the range [from, to] are replaced, those outside it kept. The
// range gets a waypoint at its start, at every Nth beat strictly inside it
// (counted from the first) and at its end. The start keeps the depth the
// timeline had there; with a step, each waypoint after it lies step deeper
// than the one before; shared, the depth the timeline had at the range's
// end is kept there and the change up to it is shared out in even steps.
// Every waypoint laid but the last takes the mode; the last keeps the mode
// of the segment that went on from there. False, leaving out alone, when
// there is no beat inside the range, the range is empty, every is below 1,
// or a depth would lie beyond timeline_depth_limit.
bool beats_to_waypoints(const std::vector<timestep> &waypoints, double duration,
                        const std::vector<double> &beats, const beats_waypoint_options &options,
                        std::vector<timestep> &out);
