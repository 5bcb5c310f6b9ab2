// The settings of a working session as one plain record: what a session
// file holds, with the default of every key. It knows no subsystem, no GL
// and no file: src/core/session.h reads it from TOML and writes it back,
// app_apply (src/core/app.h) pushes it into the live subsystems, and
// app_settings takes it from them.
//
// [SECTION] The record
// [SECTION] The table of keys
// [SECTION] Whether it can be recorded
// [SECTION] Where a session file gave each key
// [SECTION] Texts for messages
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "track.h"
#include "video_format.h"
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

// Every member has the default a session file gets for a key it leaves out
// (the table of keys below says which key holds it); the README's key
// table is made from the same rows.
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
    // The 360 view's direction, degrees, turned after the axis.
    double yaw = 0, pitch = 0, roll = 0;
    // The values of the colouring's own parameters that have no track, by
    // name, one a component; a name the colouring does not declare is kept.
    std::map<std::string, std::vector<double>> params;
  } colour;

  // The waypoints in list order. None: the default timeline, from depth 0
  // at the start to where the strips still fill the centre at the end
  // (settings_default_end), which follows the keyframe count.
  std::vector<timestep> waypoints;

  // The values that move along the video besides the depth, in the order
  // the file gives them (a save writes them by name, and records holding
  // the same tracks in another order are equal); a track of a value this
  // program does not know is kept as it is and written back.
  std::vector<track> tracks;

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
    int bit_depth = 8; // 8, 10 or 16, as the codec and the output take it; a file that leaves it out takes the codec's own
    int video_crf = 20;
    double audio_kbps = 384;
  } output;
};

// A value of a part that its subsystem did not take (the rest of the part
// is taken), or a word about one: the value in the session's words when
// that alone is told ("value was refused"), else the reason in full. The
// apply step tells it at the key's line.
struct settings_refusal
{
  const char *key = ""; // the key's name in the part's table
  std::string value;    // when reason is empty
  std::string reason;
  bool warning = false; // told, but nothing refused
};

// Equal when every key of the table holds the same; NaN equals NaN, so
// that a record compares equal to itself.
bool operator==(const timestep &a, const timestep &b);
bool operator==(const session_settings &a, const session_settings &b);
// The same for the keys of one table ("output") only.
bool settings_equal(const session_settings &a, const session_settings &b, const char *table);

// The depth where the default timeline ends with this many keyframes: in
// the flat view the deepest at which they still fill the centre of the
// picture (timeline_keyframe_depth_limit at the output size), when that is
// at least 1; else, and in the 360 view and the inverted zoom, the last
// keyframe.
double settings_default_end(const session_settings &s, int keyframes);
// The waypoints a record stands for once the keyframe count is known: its
// own, or the default timeline to that count.
std::vector<timestep> settings_waypoints(const session_settings &s, int keyframes);

// [SECTION] The table of keys

// What a key holds, which says how a session file writes it.
enum settings_kind
{
  settings_kind_number = 0, // a double; an integer in the file is read as one
  settings_kind_whole,      // an int; a float with a whole value in the file is read as one
  settings_kind_boolean,    // true or false
  settings_kind_path,       // a file or folder, relative to the session's folder
  settings_kind_program,    // a program: a bare name is looked up on PATH
  settings_kind_text,       // text as it stands
  settings_kind_choice,     // one of the names the row's choice function gives
  settings_kind_names,      // a set of texts, written as an array in ascending order
  settings_kind_vector,     // three numbers
  settings_kind_waypoints,  // the timeline's waypoint tables
  settings_kind_tracks,     // the tracks, one key of their own table each
  settings_kind_params,     // a table of named numbers or arrays of numbers
};

// What a row says about its key.
enum settings_flag : unsigned
{
  settings_needed = 1u << 0,        // a session must give it
  settings_simple_only = 1u << 1,   // read in simple mode only ([output] advanced = false)
  settings_advanced_only = 1u << 2, // read in advanced mode only
  settings_picture = 1u << 3,       // shapes the frames: a farm segment is made again when it changes
  settings_strips = 1u << 4,        // a change reads the strips again
  settings_lenient = 1u << 5,       // a value of the wrong kind keeps the default, with a warning
  settings_by_source = 1u << 6,     // read and written with its sound source only (the silence's duration)
};

// A member of a record, typed by its kind; choices reach their enum
// through two small functions.
struct settings_ref
{
  double *number = nullptr;          // settings_kind_number; three of them for settings_kind_vector
  int *whole = nullptr;              // settings_kind_whole
  bool *boolean = nullptr;           // settings_kind_boolean
  std::filesystem::path *path = nullptr; // settings_kind_path, settings_kind_program
  std::string *text = nullptr;       // settings_kind_text
  std::set<std::string> *names = nullptr;
  std::vector<timestep> *waypoints = nullptr;
  std::vector<track> *tracks = nullptr;
  std::map<std::string, std::vector<double>> *params = nullptr;
  void *choice = nullptr; // settings_kind_choice, read and written by the two below
  int (*choice_get)(const void *) = nullptr;
  void (*choice_set)(void *, int) = nullptr;

  settings_ref() = default;
  settings_ref(double *v) : number(v) {}
  settings_ref(double (*v)[3]) : number(*v) {}
  settings_ref(int *v) : whole(v) {}
  settings_ref(bool *v) : boolean(v) {}
  settings_ref(std::filesystem::path *v) : path(v) {}
  settings_ref(std::string *v) : text(v) {}
  settings_ref(std::set<std::string> *v) : names(v) {}
  settings_ref(std::vector<timestep> *v) : waypoints(v) {}
  settings_ref(std::vector<track> *v) : tracks(v) {}
  settings_ref(std::map<std::string, std::vector<double>> *v) : params(v) {}
  template <typename E> static settings_ref choice_of(E *v)
  {
    settings_ref r;
    r.choice = v;
    r.choice_get = [](const void *p) { return int(*static_cast<const E *>(p)); };
    r.choice_set = [](void *p, int c) { *static_cast<E *>(p) = E(c); };
    return r;
  }
  int get_choice() const { return choice_get(choice); }
  void set_choice(int c) const { choice_set(choice, c); }
};

// One key of a session file.
struct settings_key
{
  const char *table; // "output"
  const char *name;  // "fps"
  settings_kind kind;
  settings_ref (*member)(session_settings &);
  // Numbers and whole numbers: the values taken, and why others are not.
  // No range when reason is null; min_open leaves min itself out.
  double min = 0, max = 0;
  bool min_open = false;
  const char *reason = nullptr; // "a pixel takes from 1 to 1024 samples"
  // Choices: the name of each value from 0, null past the last; "" for a
  // value the file never names.
  const char *(*choice_name)(int) = nullptr;
  const char *noun = nullptr; // "codec": a name none of them is told "\"x\" is no codec"
  const char *default_text = ""; // the default as the README shows it
  const char *help = "";         // one line for the README
  unsigned flags = 0;
  // Lenient keys: what is used instead of a value of the wrong kind ("2D").
  const char *fallback = nullptr;
  // Whether a session file holds the key for this record (the axis only
  // for the 360 view); null: always.
  bool (*written)(const session_settings &) = nullptr;
  // What a file whose table does not give the key (or gives it for the
  // other mode) leaves in the record, from the keys it read, where that is
  // not the member's default (the depth: the codec's own); null: the default.
  void (*left_out)(session_settings &) = nullptr;
};

// Every key, in the order of the README's table: [input], [colour],
// [timeline], [audio], [output].
const std::vector<settings_key> &settings_keys();
// The row of table.name; null for a key the table does not have.
const settings_key *settings_key_find(const std::string &table, const std::string &name);
// The tables of a session file, in the order they are read.
const std::vector<const char *> &settings_tables();
// Why a number the row takes is refused ("a pixel takes from 1 to 1024
// samples"); "" when the value is in its range or the row has none.
std::string settings_key_problem(const settings_key &key, double value);
// Whether two records hold the same for a row.
bool settings_key_equal(const settings_key &key, const session_settings &a, const session_settings &b);
// Gives to the value from holds for a row.
void settings_key_copy(const settings_key &key, const session_settings &from, session_settings &to);
// The README's key table, one line a row, from the rows.
std::string settings_keys_markdown();
// The depth a codec records at when a session gives none: its own.
int settings_codec_depth(ffmpeg_codec codec, const std::filesystem::path &output);

// [SECTION] Whether it can be recorded

// Why a recording of the record cannot be made, from the record alone and
// what only the soundtrack's file knows: the video's length in seconds and
// the soundtrack's coding (audio_get_coding; "" when no sound is recorded,
// as for a segment). No frame, a size or rate outside what is taken, no
// output, an ending, codec, depth and size that do not fit together, a
// soundtrack copied into a container that cannot hold it. One line; ""
// when nothing in the record stands in the way. --record, the Output
// window and the farm all ask it; what only the live program knows (the
// strips, the colouring, the encoder program) they ask apart.
std::string settings_record_problem(const session_settings &s, double duration, const std::string &coding);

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
