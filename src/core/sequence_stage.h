// An image sequence replaced as one. The frames of a recording are written
// into a hidden folder beside the sequence and moved into it only when the
// recording ends well (or is kept when interrupted), so that a run that
// fails or is interrupted leaves the old sequence exactly as it was.
// A run takes the sequence's lock over its frames while it lives: two
// runs over the same frames never mix, while runs over frame ranges that
// do not meet (the segments of one recording) can write side by side.
//
// The frames are named as ffmpeg_image_filename names them
// ("dir/zoom00000007.png" for "dir/zoom.png").
#pragma once

#include <filesystem>
#include <string>

struct sequence_stage;

// Begins frames first ... last of the sequence of output; last -1 for a
// recording of the whole video, whose frames replace the whole sequence
// from first on (see sequence_stage_commit). With overwrite false, a file
// of those frames already there (for last -1, any frame from first on) is
// refused, and so is anything but a file (a folder) in a frame's place.
// Refused, too, while another run holds any of those frames, or when the
// folder takes no file. None, with the reason in error, in one
// line that names the sequence.
sequence_stage *sequence_stage_new(const std::filesystem::path &output, int first, int last, bool overwrite,
                                   std::string &error);
// Removes what was written unless it was committed, and lets go of the
// lock.
void sequence_stage_delete(sequence_stage *stage);

// Where frame is written until the commit; empty for a missing record.
std::filesystem::path sequence_stage_file(const sequence_stage *stage, int frame);

// Moves frames first ... end - 1 in, each over the file of its number.
// For a recording of the whole video (last -1), the files of the sequence
// numbered end and above, which an earlier and longer run left, are
// removed, and removed says so in one line that names them ("" when there
// were none). False, with the reason in error, when a frame is missing,
// when anything but a file took a frame's place meanwhile, or (with
// overwrite false) a file did, and then nothing is moved; or when a frame
// cannot be moved.
bool sequence_stage_commit(sequence_stage *stage, int end, std::string &removed, std::string &error);
