// The settings of a working session as one plain record: what a session
// file holds, with the default of every key. It knows no subsystem, no GL
// and no file: src/core/session.h reads it from TOML and writes it back,
// app_apply (src/core/app.h) pushes it into the live subsystems, and
// app_settings takes it from them.
//
// [SECTION] The record
// [SECTION] Where a session file gave each key
// [SECTION] Texts for messages
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ffmpeg.h"
#include "timeline.h"

// [SECTION] The record

// What sets the video's length.
enum settings_sound
{
  settings_sound_none = 0,       // no source: what a fresh program has, a video of 0 s
  settings_sound_silence = 1,    // silence of `duration` seconds
  settings_sound_soundtrack = 2, // the sound file `soundtrack`, whose length is the video's
};

// The video's length when a session gives a timeline but no duration.
constexpr double settings_default_duration = 10.0;

// Every member has the default a session file gets for a key it leaves out;
// the README's key table lists the same.
struct session_settings
{
  struct audio_part
  {
    settings_sound sound = settings_sound_silence;
    double duration = settings_default_duration; // seconds of silence
    std::filesystem::path soundtrack;
    std::filesystem::path beats; // an Audacity label file of the beats; empty: found from the soundtrack
    double time = 0;   // play head, seconds
    double speed = 1;  // playback speed, negative plays backwards
    double volume = 1; // linear gain
    bool mute = false;
    bool loop = false;
    bool playing = false;
  } audio;

  struct input_part
  {
    std::filesystem::path folder; // the keyframe strips; a session must name it
    bool vram_override = false;
    std::set<std::string> channels = { "B", "DEX", "DEY", "G", "N", "NF", "R", "T" };
    bool reverse = true;
    bool flip = false;
    bool invert = false;
    int layers = 16;
  } input;

  struct colour_part
  {
    std::filesystem::path file; // GLSL fragment or palette; a session must name it
    bool watch = false;
    int samples = 1;
    double shutter = 0.5; // fraction of the frame time
    int projection = 0;   // projection_rectangular2d or projection_equirectangular360
    double angle = 0;
    double axis[3] = { 0, 0, 0 };
  } colour;

  // The waypoints in list order. None: the default timeline, from depth 0
  // at the start to where the strips still fill the centre at the end
  // (settings_default_end), which follows the keyframe count.
  std::vector<timestep> waypoints;

  struct output_part
  {
    std::filesystem::path ffmpeg = "ffmpeg"; // looked up on PATH when it holds no separator
    int width = 640;
    int height = 360;
    double fps = 25;
    bool advanced = false;
    bool twopass = false;
    std::string pass1, pass2;
    std::filesystem::path output; // empty: none chosen, nothing can be recorded
    bool overwrite = false;
    ffmpeg_codec codec = ffmpeg_codec_h264;
    int bit_depth = 8; // 8, 10 or 16, as the codec and the output take it
    int video_crf = 20;
    double audio_kbps = 384;
  } output;
};

// Equal when a session file would say the same; NaN equals NaN, so that a
// record compares equal to itself.
bool operator==(const timestep &a, const timestep &b);
bool operator==(const session_settings::audio_part &a, const session_settings::audio_part &b);
bool operator==(const session_settings::input_part &a, const session_settings::input_part &b);
bool operator==(const session_settings::colour_part &a, const session_settings::colour_part &b);
bool operator==(const session_settings::output_part &a, const session_settings::output_part &b);
bool operator==(const session_settings &a, const session_settings &b);

// The depth where the default timeline ends with this many keyframes: in
// the flat view the deepest at which they still fill the centre of the
// picture (timeline_keyframe_depth_limit at the output size), when that is
// at least 1; else, and in the 360 view and the inverted zoom, the last
// keyframe.
double settings_default_end(const session_settings &s, int keyframes);
// The waypoints a record stands for once the keyframe count is known: its
// own, or the default timeline to that count.
std::vector<timestep> settings_waypoints(const session_settings &s, int keyframes);

// [SECTION] Where a session file gave each key

// Where each key stood in the file a record was read from, so that a value
// the subsystems refuse later is told at its line. Keys are "table.key"
// ("output.width"); a table alone is "table".
struct session_places
{
  struct place
  {
    int line = 0;      // 0: not in the file
    std::string found; // the value as the file gives it, for messages ("0", "the text \"x\"")
  };
  std::filesystem::path file; // as the caller named it
  std::map<std::string, place> keys;

  // "file:line" for the key, else for its table, else the file alone.
  std::string where(const std::string &table, const std::string &key) const;
  std::string found(const std::string &table, const std::string &key) const;
};

// [SECTION] Texts for messages

// The shortest text that reads back as the same number; "nan", "inf".
std::string settings_number_text(double v);
// A text in double quotes with quotes, backslashes and control characters
// escaped, cut after 60 bytes at a character boundary.
std::string settings_quoted(const std::string &s);
// A path in single quotes, control characters as \xNN.
std::string settings_named(const std::filesystem::path &path);
// Why a file or folder named by a key cannot be used, as the file system
// tells it; empty when it is there.
std::string settings_missing(const std::filesystem::path &path, bool folder);
// Whether a bare program name is found in a folder of PATH.
bool settings_on_search_path(const std::string &name);
// Whether a path text holds a directory separator.
bool settings_has_separator(const std::string &text);
