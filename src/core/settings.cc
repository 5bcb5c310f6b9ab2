// [SECTION] The record
// [SECTION] The table of keys
// [SECTION] Whether it can be recorded
// [SECTION] Where a session file gave each key
// [SECTION] Texts for messages

#include "settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "colour.h"
#include "ffmpeg.h"
#include "resource.h"
#include "shell.h"

namespace fs = std::filesystem;

// [SECTION] The record

namespace
{

// Holds the table that describes the session settings, and the functions that work through it.
// make_keys builds one row per key: its table and name, a function returning a reference to its
// member in a session_settings, and its range, choices and defaults. Comparison, copying, range
// checks and the Markdown reference read those rows, so a setting is handled by its kind and not
// by name. settings_record_problem uses the same rows, then asks the encoder's own checks whether
// a recording can start. The rest supplies default waypoints, finds the line where a key stood,
// and makes texts for messages.
bool same(double a, double b)
{
  // NaN is unequal to itself, so with == alone a record holding one would differ from its own
  // copy.
  return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

bool operator==(const timestep &a, const timestep &b)
{
  // Also decides whether two waypoint lists are equal in settings_key_equal, where the vectors are
  // compared element by element with this operator.
  return same(a.fraction, b.fraction) && same(a.phase, b.phase) && a.mode == b.mode;
}

// With a null table the whole record is compared, otherwise only the rows of that table. A name
// that no row carries compares nothing and gives true.
bool settings_equal(const session_settings &a, const session_settings &b, const char *table)
{
  for (const settings_key &key : settings_keys())
    if ((!table || std::strcmp(key.table, table) == 0) && !settings_key_equal(key, a, b))
      return false;
  return true;
}

// Equality goes through the table of keys alone: a member of session_settings without a row in
// make_keys can differ and the records still count as equal.
bool operator==(const session_settings &a, const session_settings &b)
{
  return settings_equal(a, b, nullptr);
}

// [SECTION] The table of keys

namespace
{

// The member of a row, as a function the table can hold.
#define MEMBER(part, name) [](session_settings &s) { return settings_ref(&s.part.name); }
// Enum members have different types, so the reference wraps them with choice_of and they are read
// and set through get_choice and set_choice instead of a typed pointer.
#define CHOICE(part, name) [](session_settings &s) { return settings_ref::choice_of(&s.part.name); }

// The enum value is the index, so the order of the names must follow the enum. A value outside the
// list gives null, which the bounds check ensures before the array is read.
const char *sound_name(int v)
{
  static const char *const names[] = { "", "silence", "soundtrack" };
  return v >= 0 && v < 3 ? names[v] : nullptr;
}

// 0 gives "2D" and 1 gives "360"; these are the texts of the projection key, and its fallback in
// make_keys has to be one of them.
const char *projection_name(int v)
{
  static const char *const names[] = { "2D", "360" };
  return v >= 0 && v < 2 ? names[v] : nullptr;
}

// The names come from the encoder part, so a codec counted in ffmpeg_codec_count appears here
// without a change. The range is checked before the cast, so no other number reaches
// ffmpeg_codec_name.
const char *codec_name(int v)
{
  return v >= 0 && v < ffmpeg_codec_count ? ffmpeg_codec_name(ffmpeg_codec(v)) : nullptr;
}

// Tests for "not a soundtrack" rather than for silence itself, so this and soundtrack() are exact
// opposites: for a given record one of audio.duration and audio.path applies, never both.
bool silence(const session_settings &s) { return s.audio.sound != settings_sound_soundtrack; }
bool soundtrack(const session_settings &s) { return s.audio.sound == settings_sound_soundtrack; }
// Condition of the axis, yaw, pitch and roll rows, which have a meaning in the 360 view only. The
// angle row has no such condition.
bool view_360(const session_settings &s) { return s.colour.projection == projection_equirectangular360; }
// Written only when named, so that a save without one reads in releases
// that know no such key.
bool has_beats(const session_settings &s) { return !s.audio.beats.empty(); }
// An empty set of parameters means that each is at its declared default, so there is nothing to
// write.
bool has_params(const session_settings &s) { return !s.colour.params.empty(); }
bool has_tracks(const session_settings &s) { return !s.tracks.empty(); }

// As a bound this means no limit on that side. Infinity itself is still refused, because
// settings_key_problem wants a finite value before it looks at the bounds.
const double any = HUGE_VAL;

// Starts a row with what each key has; the helpers below take a row by value and return it with
// more filled in, so they nest: written(lenient(ranged(row(...)))). A row that never passes
// through ranged has no reason, and settings_key_problem then accepts any value for it.
settings_key row(const char *table, const char *name, settings_kind kind, settings_ref (*member)(session_settings &),
                 const char *default_text, const char *help, unsigned flags = 0)
{
  settings_key k{ table, name, kind, member };
  k.default_text = default_text;
  k.help = help;
  k.flags = flags;
  return k;
}

// The reason doubles as the mark that the key has a range at all. Both ends are included unless
// min_open is set: the frame rate has 0 as an open minimum, so 0 is refused while 0.001 is taken.
settings_key ranged(settings_key k, double min, double max, const char *reason, bool min_open = false)
{
  k.min = min;
  k.max = max;
  k.min_open = min_open;
  k.reason = reason;
  return k;
}

settings_key choice(settings_key k, const char *(*names)(int), const char *noun = nullptr)
{
  k.choice_name = names;
  k.noun = noun;
  return k;
}

// The flag is added to those the row already has, so lenient can stand inside or outside the other
// helpers. The fallback is a text, such as "16" or "the simple mode", not a value that is
// assigned.
settings_key lenient(settings_key k, const char *fallback)
{
  k.flags |= settings_lenient;
  k.fallback = fallback;
  return k;
}

// The condition sees the whole record, since whether a key applies depends on other keys: yaw on
// the projection, for example.
settings_key written(settings_key k, bool (*when)(const session_settings &))
{
  k.written = when;
  return k;
}

// For a default that no constant can give. The function gets the whole record, as the bit depth
// depends on both the codec and the output file.
settings_key left_out(settings_key k, void (*fill)(session_settings &))
{
  k.left_out = fill;
  return k;
}

const unsigned picture = settings_picture;
const unsigned strips = settings_strips;
const unsigned simple = settings_simple_only;
const unsigned advanced = settings_advanced_only;

// Rows of one table must stay together, because settings_keys_markdown prints a table's name
// whenever it differs from that of the row before. A key's kind must match the type of its member,
// as settings_key_equal and settings_key_copy choose the pointer to read by the kind alone.
std::vector<settings_key> make_keys()
{
  // The rows keep this pointer as their reason and outlive the function; that works because it
  // points to a string literal.
  const char *finite = "it must be a finite number";
  return {
    row("input", "input", settings_kind_path, MEMBER(input, folder), "**needed**", "the folder of EXR strips",
        settings_needed | picture | strips),
    row("input", "vram_override", settings_kind_boolean, MEMBER(input, vram_override), "`false`",
        "ignore the video-memory budget", picture | strips),
    row("input", "channels", settings_kind_names, MEMBER(input, channels),
        "all eight: `['B', 'DEX', 'DEY', 'G', 'N', 'NF', 'R', 'T']`", "the channels read from the strips",
        picture | strips),
    row("input", "reverse", settings_kind_boolean, MEMBER(input, reverse), "`true`", "file 0 is the deepest keyframe",
        picture | strips),
    row("input", "flip", settings_kind_boolean, MEMBER(input, flip), "`false`", "", picture),
    row("input", "invert", settings_kind_boolean, MEMBER(input, invert), "`false`", "", picture),
    lenient(row("input", "layers", settings_kind_whole, MEMBER(input, layers), "`16`", "keyframes resident on the GPU",
                picture),
            "16"),

    row("colour", "colour", settings_kind_path, MEMBER(colour, file), "**needed**",
        "a GLSL colouring (a copy of a preset) or a `.qwp` / `.qwr` palette file", settings_needed | picture),
    row("colour", "watch", settings_kind_boolean, MEMBER(colour, watch), "`false`", "rebuild when the file changes"),
    ranged(row("colour", "samples", settings_kind_whole, MEMBER(colour, samples), "`1`", "samples per pixel, 1 to 1024",
               picture),
           1, colour_samples_limit, "a pixel takes from 1 to 1024 samples"),
    ranged(row("colour", "shutter", settings_kind_number, MEMBER(colour, shutter), "`0.5`",
               "fraction of a frame interval", picture),
           -any, any, finite),
    lenient(choice(row("colour", "projection", settings_kind_choice, CHOICE(colour, projection), "`'2D'`", "or `'360'`",
                       picture),
                   projection_name),
            "2D"),
    lenient(ranged(row("colour", "angle", settings_kind_number, MEMBER(colour, angle), "`0.0`", "rotation in degrees",
                       picture),
                   -any, any, finite),
            "0"),
    written(lenient(row("colour", "axis", settings_kind_vector, MEMBER(colour, axis), "`[0.0, 0.0, 0.0]`",
                        "rotation axis (360 only)", picture),
                    "0"),
            view_360),
    written(lenient(ranged(row("colour", "yaw", settings_kind_number, MEMBER(colour, yaw), "`0.0`",
                               "360 only: the view turned about the strips' z axis (the zoom's), degrees, after the axis", picture),
                           -any, any, finite),
                    "0"),
            view_360),
    written(lenient(ranged(row("colour", "pitch", settings_kind_number, MEMBER(colour, pitch), "`0.0`",
                               "360 only: then about their y axis, degrees", picture),
                           -any, any, finite),
                    "0"),
            view_360),
    written(lenient(ranged(row("colour", "roll", settings_kind_number, MEMBER(colour, roll), "`0.0`",
                               "360 only: then about their x axis, degrees", picture),
                           -any, any, finite),
                    "0"),
            view_360),
    written(row("colour", "params", settings_kind_params, MEMBER(colour, params), "none: each its declared default",
                "`[colour.params]`: the colouring's own parameters that have no track, by name (`hue = 0.3`, "
                "`tint = [1.0, 0.8, 0.6]`)",
                picture),
            has_params),

    row("timeline", "timeline", settings_kind_waypoints, [](session_settings &s) { return settings_ref(&s.waypoints); },
        "**needed, or a duration**; without it the zoom runs from depth 0 at the start to where the strips still fill "
        "the centre at the end (above)",
        "one table per waypoint: `t` (fraction of the video, 0 to 1), `Z` (depth in keyframes), `interpolation` "
        "(`'Step'`, `'Linear'` or `'Cubic'`); `t` and `Z` needed in each, `interpolation` `'Linear'` when left out",
        picture),

    written(row("tracks", "tracks", settings_kind_tracks, [](session_settings &s) { return settings_ref(&s.tracks); },
                "none: each value constant",
                "one key per value that moves: `angle`, `yaw`, `pitch`, `roll` (degrees) or `'param.NAME'` (a "
                "colouring parameter), each an array of waypoint tables: `t` (fraction of the video), `value` (a "
                "number, an array for a vector parameter), `interpolation` as in `[timeline]`",
                picture),
            has_tracks),

    choice(row("audio", "type", settings_kind_choice, CHOICE(audio, sound), "`'soundtrack'` when `path` is given, else `'silence'`",
               ""),
           sound_name),
    written(ranged(row("audio", "duration", settings_kind_number, MEMBER(audio, duration),
                       "**needed, or a timeline** (or a soundtrack); without it `10.0`", "seconds of silence",
                       settings_by_source),
                   0, any, "a silence lasts a finite number of seconds, 0 or more"),
            silence),
    written(row("audio", "path", settings_kind_path, MEMBER(audio, soundtrack), "none; needed with `type = 'soundtrack'`",
                "WAV, FLAC, Ogg, MP3 (see below); its length is the video's", settings_needed | settings_by_source),
            soundtrack),
    written(row("audio", "beats", settings_kind_path, MEMBER(audio, beats), "none: found from the soundtrack",
                "an Audacity label file whose beats the session uses, with a soundtrack or with silence (see "
                "[Zooming to the beat](#zooming-to-the-beat)); one that is not a label file is refused at its line"),
            has_beats),
    ranged(row("audio", "time", settings_kind_number, MEMBER(audio, time), "`0.0`", "play head, seconds"), -any, any,
           finite),
    ranged(row("audio", "speed", settings_kind_number, MEMBER(audio, speed), "`1.0`",
               "negative plays backwards, 0 holds (interactive only)"),
           -any, any, finite),
    ranged(row("audio", "volume", settings_kind_number, MEMBER(audio, volume), "`1.0`", "linear gain"), -any, any, finite),
    row("audio", "mute", settings_kind_boolean, MEMBER(audio, mute), "`false`", ""),
    row("audio", "loop", settings_kind_boolean, MEMBER(audio, loop), "`false`", ""),
    row("audio", "playing", settings_kind_boolean, MEMBER(audio, playing), "`false`", ""),

    row("output", "ffmpeg", settings_kind_program, MEMBER(output, ffmpeg), "`'ffmpeg'`",
        "the encoder program, looked up on `PATH`", picture),
    ranged(row("output", "width", settings_kind_whole, MEMBER(output, width), "`640`",
               "pixels; a session that leaves out the size is told the 16:9 size its strips fill at one texel per "
               "pixel (above)",
               picture),
           1, any,
           "a frame is at least 1 pixel wide"),
    ranged(row("output", "height", settings_kind_whole, MEMBER(output, height), "`360`", "pixels", picture), 1, any,
           "a frame is at least 1 pixel high"),
    ranged(row("output", "fps", settings_kind_number, MEMBER(output, fps), "`25.0`", "frames a second, above 0 up to 1000",
               picture),
           0, ffmpeg_fps_limit, "the frame rate must be above 0 and at most 1000", true),
    lenient(row("output", "advanced", settings_kind_boolean, MEMBER(output, advanced), "`false`",
                "`true`: `pass1` / `pass2` are the encoder's whole argument lists", picture),
            "the simple mode"),
    row("output", "twopass", settings_kind_boolean, MEMBER(output, twopass), "`false`", "read in advanced mode only",
        picture | advanced),
    row("output", "pass1", settings_kind_text, MEMBER(output, pass1), "`''`", "read in advanced mode only",
        picture | advanced),
    row("output", "pass2", settings_kind_text, MEMBER(output, pass2), "`''`", "read in advanced mode only",
        picture | advanced),
    row("output", "output", settings_kind_path, MEMBER(output, output), "none: nothing can be recorded",
        "`.mp4`, `.m4v`, `.mkv`, `.mov`, `.webm`, or `.ppm`, `.png`, `.exr` for an image sequence; read in simple "
        "mode only, as are the five below",
        simple),
    row("output", "overwrite", settings_kind_boolean, MEMBER(output, overwrite), "`false`", "", simple),
    choice(row("output", "codec", settings_kind_choice, CHOICE(output, codec), "`'h264'`",
               "`h264`, `h265`, `av1`, `vp9`, `prores` or `ffv1`", picture | simple),
           codec_name, "codec"),
    left_out(row("output", "bit_depth", settings_kind_whole, MEMBER(output, bit_depth), "the codec's own",
                 "8, 10 or 16 (see [Codecs and image sequences](#codecs-and-image-sequences))", picture | simple),
             [](session_settings &s) { s.output.bit_depth = ffmpeg_codec_depth(s.output.codec, s.output.output); }),
    ranged(row("output", "video_crf", settings_kind_whole, MEMBER(output, video_crf), "`20`",
               "0 lossless ... 51 smallest", picture | simple),
           0, 51, "the quality goes from 0 (lossless) to 51 (smallest)"),
    ranged(row("output", "audio_kbps", settings_kind_number, MEMBER(output, audio_kbps), "`384.0`",
               "kb/s of the soundtrack; `-1` or `0` copies it as it is", simple),
           -1, any, "it is -1 or 0 (the soundtrack copied as it is) or a bitrate above 0 kb/s"),
  };
}

#undef MEMBER
#undef CHOICE

} // namespace

// Built at the first call and constant afterwards, so references and pointers to rows stay valid
// until the program ends.
const std::vector<settings_key> &settings_keys()
{
  static const std::vector<settings_key> keys = make_keys();
  return keys;
}

// Both parts must match exactly, letter case included. An unknown key gives null, so a caller with
// a name from a file has to test the result.
const settings_key *settings_key_find(const std::string &table, const std::string &name)
{
  for (const settings_key &key : settings_keys())
    if (table == key.table && name == key.name)
      return &key;
  return nullptr;
}

// This order is its own, with audio first, and differs from that of the rows in make_keys. A table
// added there does not appear here by itself.
const std::vector<const char *> &settings_tables()
{
  static const std::vector<const char *> tables = { "audio", "input", "colour", "timeline", "tracks", "output" };
  return tables;
}

// Gives an empty text when the value is taken, else the reason from the key's row. For video_crf,
// 0 to 51 inclusive, 51 passes and 52 gets the reason.
std::string settings_key_problem(const settings_key &key, double value)
{
  if (!key.reason)
    return "";
  // The test for a finite value comes first, so NaN and the infinities are refused for each key
  // with a range, even one whose bounds are infinite.
  bool taken = std::isfinite(value) && (key.min_open ? value > key.min : value >= key.min) && value <= key.max;
  // Between -1 and 0 a bitrate is neither a copy nor a rate.
  if (std::strcmp(key.name, "audio_kbps") == 0 && value > -1 && value < 0)
    taken = false;
  return taken ? "" : key.reason;
}

// Compares one setting of two records. NaN equals NaN here, both in plain numbers and inside
// vectors and parameters.
bool settings_key_equal(const settings_key &key, const session_settings &a, const session_settings &b)
{
  // The row's function takes a record that may be changed, so one definition serves reading and
  // writing; here the reference is only read from.
  const settings_ref x = key.member(const_cast<session_settings &>(a));
  const settings_ref y = key.member(const_cast<session_settings &>(b));
  switch (key.kind)
  {
  case settings_kind_number:
    return same(*x.number, *y.number);
  case settings_kind_vector:
    // For a vector the same pointer leads to the first of three consecutive numbers.
    return same(x.number[0], y.number[0]) && same(x.number[1], y.number[1]) && same(x.number[2], y.number[2]);
  case settings_kind_whole:
    return *x.whole == *y.whole;
  case settings_kind_boolean:
    return *x.boolean == *y.boolean;
  case settings_kind_path:
  case settings_kind_program:
    return *x.path == *y.path;
  case settings_kind_text:
    return *x.text == *y.text;
  case settings_kind_choice:
    return x.get_choice() == y.get_choice();
  case settings_kind_names:
    return *x.names == *y.names;
  case settings_kind_waypoints:
    return *x.waypoints == *y.waypoints;
  case settings_kind_tracks:
    return track_lists_equal(*x.tracks, *y.tracks);
  case settings_kind_params:
    // The sizes are compared first because std::equal is given no end for the second range and
    // would read past it if that were shorter. The values of each parameter are guarded the same
    // way.
    return x.params->size() == y.params->size() &&
           std::equal(x.params->begin(), x.params->end(), y.params->begin(), [](const auto &p, const auto &q) {
             return p.first == q.first && p.second.size() == q.second.size() &&
                    std::equal(p.second.begin(), p.second.end(), q.second.begin(), same);
           });
  }
  // Reached only by a kind without a case above, which therefore counts as different.
  return false;
}

// Copies a single setting and leaves the others in the target alone. A kind added without a case
// here is silently not copied, while settings_key_equal reports it as different.
void settings_key_copy(const settings_key &key, const session_settings &from, session_settings &to)
{
  const settings_ref x = key.member(const_cast<session_settings &>(from));
  const settings_ref y = key.member(to);
  switch (key.kind)
  {
  case settings_kind_number: *y.number = *x.number; break;
  case settings_kind_vector: std::copy(x.number, x.number + 3, y.number); break;
  case settings_kind_whole: *y.whole = *x.whole; break;
  case settings_kind_boolean: *y.boolean = *x.boolean; break;
  case settings_kind_path:
  case settings_kind_program: *y.path = *x.path; break;
  case settings_kind_text: *y.text = *x.text; break;
  case settings_kind_choice: y.set_choice(x.get_choice()); break;
  case settings_kind_names: *y.names = *x.names; break;
  case settings_kind_waypoints: *y.waypoints = *x.waypoints; break;
  case settings_kind_tracks: *y.tracks = *x.tracks; break;
  case settings_kind_params: *y.params = *x.params; break;
  }
}

// One line per row, in the order of make_keys. The default and help texts go in as they are, so a
// vertical bar in one of them would split its cell.
std::string settings_keys_markdown()
{
  std::string text = "| table | key | default | what it is |\n|---|---|---|---|\n";
  const char *table = "";
  for (const settings_key &key : settings_keys())
  {
    // True for the first row of each run of the same table; the later ones get an empty first
    // cell.
    const bool first = std::strcmp(table, key.table) != 0;
    table = key.table;
    auto cell = [](const std::string &c) { return c.empty() ? std::string("| ") : "| " + c + " "; };
    // The tracks row stands for a whole table whose key names depend on what moves, so the names
    // allowed are listed in place of the row's own.
    text += cell(first ? "`[" + std::string(key.table) + "]`" : "") + cell(key.kind == settings_kind_tracks ? "`angle`, `yaw`, `pitch`, `roll`, `'param.NAME'`"
                                                : "`" + std::string(key.name) + "`") +
            cell(key.default_text) + cell(key.help) + "|\n";
  }
  return text;
}

int settings_codec_depth(ffmpeg_codec codec, const std::filesystem::path &output)
{
  return ffmpeg_codec_depth(codec, output);
}

// The depth at which the default zoom ends. With 100 keyframes and a limit of 91.5 it stops at
// 91.5; with a limit of 0.4, less than one doubling, it goes on to 100.
double settings_default_end(const session_settings &s, int keyframes)
{
  // The centre of the flat view shows the strips down to about Z + log2 of
  // half its diagonal, so the zoom stops where they still fill it; where
  // that is not a doubling deep, or the deepest strip is not at the centre
  // (the 360 view, the inverted zoom), it runs through them all.
  if (s.colour.projection != projection_rectangular2d || s.input.invert)
    return keyframes;
  const double filled = timeline_keyframe_depth_limit(keyframes, s.output.width, s.output.height);
  // The result is never deeper than the number of keyframes, even where the limit is.
  return filled >= 1 ? std::min(filled, double(keyframes)) : double(keyframes);
}

// The session's own waypoints win as soon as there is one. Otherwise two are made up, from depth 0
// at the start of the video to settings_default_end at its end, and the record itself stays
// without any.
std::vector<timestep> settings_waypoints(const session_settings &s, int keyframes)
{
  if (!s.waypoints.empty())
    return s.waypoints;
  return { { 0.0, 0.0, interpolation_cubic }, { 1.0, settings_default_end(s, keyframes), interpolation_cubic } };
}

// [SECTION] Whether it can be recorded

std::string settings_record_problem(const session_settings &s, double duration, const std::string &coding)
{
  // Gives the first problem found, or an empty text. The order matters: the ranges are checked
  // before the size and frame count are worked out from those values, and what concerns the output
  // file comes last. The duration is tested with a negated comparison so that NaN, which fails it,
  // is refused too.
  const session_settings::output_part &o = s.output;
  // Silence of 0 s still lasts one sample.
  if (!(duration >= 0.0005))
    return "nothing to record: the video is 0 s long";
  for (const char *name : { "width", "height", "fps" })
  {
    // The result is used without a test for null, so the three names must remain keys of the
    // output table.
    const settings_key &key = *settings_key_find("output", name);
    const settings_ref v = key.member(const_cast<session_settings &>(s));
    // Width and height are whole numbers and fps is not; the pointer that is set tells which one
    // to read.
    const std::string problem = settings_key_problem(key, v.whole ? double(*v.whole) : *v.number);
    if (!problem.empty())
      return "the " + std::string(name) + " " + (v.whole ? std::to_string(*v.whole) : settings_number_text(*v.number)) +
             " cannot be recorded: " + problem;
  }
  std::string size_problem;
  if (!ffmpeg_size_allowed(o.width, o.height, 0, size_problem))
    return "the size " + std::to_string(o.width) + "x" + std::to_string(o.height) + " cannot be recorded: " +
           size_problem;
  // An encoder given no frame makes no movie; an image sequence of none is
  // simply empty.
  const bool sequence = !o.advanced && ffmpeg_is_image_sequence(o.output);
  // The frame rate has passed its range by now, so it is finite, above 0 and at most 1000 here.
  if (frame_count(o.fps, duration) == 0 && !sequence)
  {
    char text[160];
    std::snprintf(text, sizeof(text), "nothing to record: the video is %.3g s long, less than one frame at %g fps",
                  duration, o.fps);
    return text;
  }
  // The advanced mode's arguments name their own output and codec.
  if (o.advanced)
    return "";
  if (o.output.empty())
    return "no output file is chosen";
  // The checks from here on concern a named output file, so they come after the returns for the
  // advanced mode and for an empty name.
  if (const std::string inside = ffmpeg_output_in_input_problem(o.output, s.input.folder); !inside.empty())
    return inside;
  if (const std::string unfit = ffmpeg_output_problem(o.codec, o.bit_depth, o.output); !unfit.empty())
    return unfit;
  if (const std::string size = ffmpeg_size_problem(o.codec, o.video_crf, o.width, o.height, o.output); !size.empty())
    return size;
  // Copying the soundtrack is a question only for a movie with a soundtrack whose coding is given.
  // With an empty coding this check is skipped and the text stays empty, so a caller that learns
  // the coding later has to ask again.
  if (sequence || coding.empty() || s.audio.sound != settings_sound_soundtrack)
    return "";
  return ffmpeg_copy_problem(o.output, o.audio_kbps, s.audio.soundtrack, coding);
}

// [SECTION] Where a session file gave each key

std::string session_places::where(const std::string &table, const std::string &key) const
{
  std::string at = file.string();
  for (const std::string &name : { table + "." + key, table })
  {
    // Looked up with find, as the method is const and must not add entries. A line of 0 or less
    // counts as not known.
    const auto it = keys.find(name);
    if (it != keys.end() && it->second.line > 0)
      return at + ":" + std::to_string(it->second.line);
  }
  return at;
}

// Unlike where, this has no fallback to the table: a key without an entry gives an empty text.
std::string session_places::found(const std::string &table, const std::string &key) const
{
  const auto it = keys.find(table + "." + key);
  return it == keys.end() ? std::string() : it->second.found;
}

// [SECTION] Texts for messages

std::string settings_number_text(double v)
{
  // NaN and the infinities are spelled out here because printf's spelling can vary between
  // libraries, and because NaN equals nothing and would never end the search below early.
  if (std::isnan(v))
    return "nan";
  if (std::isinf(v))
    return v < 0 ? "-inf" : "inf";
  // The shortest text that reads back as the same number.
  char buffer[40];
  // 17 significant digits are enough for any double to read back exactly, so the loop ends with a
  // faithful text at the latest there. 0.1 stops at one digit, 0.25 at two.
  for (int digits = 1; digits <= 17; ++digits)
  {
    std::snprintf(buffer, sizeof(buffer), "%.*g", digits, v);
    if (std::strtod(buffer, nullptr) == v)
      break;
  }
  // A whole number is written out where that is no longer: 90, not 9e+01.
  char whole[40];
  // The exponent form is replaced only if the plain one is no longer: 10000 beats "1e+04" at equal
  // length, while 100000 has one character more than "1e+05" and stays as that.
  if (std::strchr(buffer, 'e') && v == std::trunc(v) && std::fabs(v) < 1e16)
  {
    std::snprintf(whole, sizeof(whole), "%.0f", v);
    if (std::strlen(whole) <= std::strlen(buffer))
      return whole;
  }
  return buffer;
}

// The text in double quotes with control characters escaped, so that a message stays on one line.
// The limit counts bytes of the text before escaping, so the result can be longer than 60.
std::string settings_quoted(const std::string &s)
{
  // Long texts are cut at a character boundary: the line stays a line.
  const size_t longest = 60;
  size_t end = s.size();
  if (end > longest)
  {
    end = longest;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
    // byte 59, byte 60 is such a byte and the cut moves back to 59, leaving the character out
    // whole.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
      --end;
  }
  std::string q = "\"";
  for (size_t i = 0; i < end; ++i)
  {
    // A plain char may be signed; the bytes of a non-ASCII character would then be negative and be
    // escaped as control characters below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\')
      q += '\\', q += char(c);
    else if (c == '\n')
      q += "\\n";
    else if (c == '\t')
      q += "\\t";
    else if (c < 0x20 || c == 0x7F)
    {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      q += hex;
    }
    else
      q += char(c);
  }
  return q + (end < s.size() ? "...\"" : "\"");
}

// Like settings_quoted, but in single quotes and never cut, so the whole path can be read. Quotes
// and backslashes within it are kept as they are.
std::string settings_named(const fs::path &path)
{
  std::string q = "'";
  for (const char ch : path.string())
  {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
    {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      q += hex;
    }
    else
      q += ch;
  }
  return q + "'";
}

// An empty text means that the path exists and is of the wanted sort. Symbolic links are followed.
// Wanting a file excludes only folders, so a device or a pipe passes.
std::string settings_missing(const fs::path &path, bool folder)
{
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // This comes before the test for existence, which fails for a loop as well and would call the
  // path missing.
  if (ec.value() == ELOOP)
    return settings_named(path) + " is a loop of symbolic links";
  if (!fs::exists(status))
    return "no " + std::string(folder ? "folder " : "file ") + settings_named(path);
  if (folder && !fs::is_directory(status))
    return settings_named(path) + " is not a folder";
  if (!folder && fs::is_directory(status))
    return settings_named(path) + " is a folder, not a file";
  return "";
}

// Looks for a regular file called name, or name with ".exe" added, in each folder of PATH in turn.
bool settings_on_search_path(const std::string &name)
{
  const char *path = std::getenv("PATH");
  const char separator = fs::path::preferred_separator == '/' ? ':' : ';';
  std::string folders = path ? path : "";
  // The comparison includes the end of the text, so an empty entry after a trailing separator is
  // still seen, and an unset or empty PATH gives one round with the working directory.
  for (size_t start = 0; start <= folders.size();)
  {
    size_t end = folders.find(separator, start);
    if (end == std::string::npos)
      end = folders.size();
    // An empty entry is the working directory.
    const fs::path folder = end > start ? fs::path(folders.substr(start, end - start)) : fs::path(".");
    // With the error code, a folder that does not exist or cannot be read counts as not holding
    // the program instead of throwing.
    std::error_code ec;
    for (const std::string &file : { name, name + ".exe" })
      if (fs::is_regular_file(folder / file, ec))
        return true;
    // Steps over the separator; after the last entry this goes beyond the length of the text and
    // ends the loop.
    start = end + 1;
  }
  return false;
}

// A forward slash counts on each platform, and where the system prefers another separator, as
// Windows does the backslash, that one counts too.
bool settings_has_separator(const std::string &text)
{
  return text.find('/') != std::string::npos ||
         (fs::path::preferred_separator != '/' && text.find(char(fs::path::preferred_separator)) != std::string::npos);
}
