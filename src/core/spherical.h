// The tags that tell players and video sites that a movie is 360 video:
// monoscopic equirectangular spherical video, written into a finished
// movie. MP4 and QuickTime files get the boxes of the video's sample entry
// (st3d, sv3d with its projection header and equi) and the XML uuid box of
// the video track that sites read, written here; Matroska and WebM files
// get the track's Projection element, written by mkvpropedit (mkvtoolnix).
// The view's rotation is already in the picture, so the projection's pose
// (yaw, pitch, roll) is 0: a player that ignores the pose shows the same.
//
// [SECTION] Tagging a movie file
// [SECTION] The pieces, for the tests
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// [SECTION] Tagging a movie file

// Whether a movie of that ending (".mp4", ".m4v", ".mov", ".mkv", ".webm",
// in any case) can be tagged.
bool spherical_container(const std::filesystem::path &movie);

// Why a 360 movie of that name could not be tagged by this machine's
// programs: Matroska and WebM need mkvpropedit on the search path. "" when
// it can be.
std::string spherical_tool_problem(const std::filesystem::path &movie);

// Whether tagging the movie writes the tagged movie into a new file rather
// than changing it in place: Matroska and WebM, whose tracks mkvpropedit
// moves behind the media where the tags do not fit, and which a stream
// copy brings back in front of it, as players that stream need them.
bool spherical_writes_copy(const std::filesystem::path &movie);

// Tags the movie by its ending; a movie tagged before is tagged once. MP4
// and QuickTime files change in place: chunk offsets follow the grown
// header, so a movie written for fast start keeps its header before the
// media. Matroska and WebM files are tagged in place by mkvpropedit (found
// on the search path) and then copied into into by ffmpeg, which
// overwrites it. Each program is given seconds to end. False with the
// reason in error; the movie is then not to be used (an MP4 file that
// could not be grown is as it was).
bool spherical_tag(const std::filesystem::path &movie, const std::filesystem::path &into,
                   const std::filesystem::path &ffmpeg, double seconds, std::string &error);

// [SECTION] The pieces, for the tests

// The movie header box (moov, its header included) with the tags in its
// first video track, read from a file where it starts at moov_at: every
// chunk offset past moov_at moves by what the header grew, a table of
// 32-bit offsets turning into one of 64 bits where an offset would not fit.
// False with the reason when the box is malformed or holds no video track.
bool spherical_moov(const std::string &moov, std::uint64_t moov_at, std::string &tagged, std::string &error);
