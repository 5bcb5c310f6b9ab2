// [SECTION] The record
// [SECTION] Settings
// [SECTION] Recording
// [SECTION] The soundtrack's values
// [SECTION] One frame

#include "app.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "audio.h"
#include "audio_analysis.h"
#include "beats.h"
#include "colour.h"
#include "ffmpeg.h"
#include "input.h"
#include "interrupt.h"
#include "output.h"
#include "recorder.h"
#include "report.h"
#include "resource.h"
#include "spherical.h"
#include "session.h"
#include "settings.h"
#include "shell.h"
#include "timeline.h"
#include "timeline_history.h"
#include "utility.h"

// [SECTION] The record

struct app
{
  // Subsystems, in the order of their making
  session *ses = nullptr;
  input *in = nullptr;
  colour *clr = nullptr;
  output *out = nullptr;
  ffmpeg *enc = nullptr;
  timeline *tl = nullptr;
  audio *au = nullptr;
  audio_analysis *an = nullptr;
  recorder *rec = nullptr;

  // The video's size and rate as the output part was applied: theirs alone,
  // written by the apply step; the encoder and the buffers are given them.
  ffmpeg_video video = ffmpeg_video_of(session_settings::output_part());

  // Recording
  bool segment = false; // only a range of frames, without the soundtrack
  // A session's load has applied its first part and reads the first
  // frame's strips: the output's buffers wait for its second part, so that
  // they are made while the strips decode
  bool buffers_held = false;

  // The session's own beats: an Audacity label file, read and found good
  // when it was set; empty when they are found from the soundtrack
  std::filesystem::path beat_labels;

  // The compiler's lines last told on standard error, so that a colouring
  // rebuilt with the same faults is not told again
  std::string colour_errors_told;

  // The frame being made
  app_frame_times frame;

  // The soundtrack's values last handed to the colouring
  bool audio_shown = false;      // handed over, complete, for the times below
  double audio_time = 0;         // seconds at shutter open
  double audio_dt = 0;           // seconds the shutter was open
  long long audio_generation = 0; // of the analysis's source

  // The rules between subsystems (keep_rules)
  int keyframes_seen = 0;         // the keyframe count the last waypoint last followed
  long long waypoints_seen = 0;   // the timeline's generation then

  // The tracks in use, and each one's components as depth-style curves,
  // so that a frame reads them without copying
  std::vector<track> tracks;
  std::vector<std::vector<std::vector<timestep>>> track_curves;
  // What the tracks' warnings were last told for: the tracks and the
  // parameters the colouring declared then
  std::string tracks_told;

  // The image shown
  bool drawn = false; // an image was drawn, from shown_key
  preview_level preview{ colour_samples_limit, 1 }; // what frames not recorded are drawn with
  app_draw_key shown_key;
  long long draws = 0;
};

app *app_new(const std::string &glsl_version)
{
  app *a = new (std::nothrow) app;
  if (!a)
  {
    report(REPORT_PROGRAM, REPORT_ERROR, "could not create the subsystems");
    return nullptr;
  }
  a->ses = session_new();
  a->in = input_new();
  a->clr = colour_new(glsl_version);
  // An expensive image is drawn in bands, so that a request to end the
  // program waits for one band, not for the whole image.
  colour_set_stop(a->clr, [](void *) { return interrupt_get_signal() != 0; }, nullptr);
  a->out = output_new();
  a->enc = ffmpeg_new();
  a->tl = timeline_new();
  a->au = audio_new();
  a->an = audio_analysis_new();
  a->rec = recorder_new();
  if (!a->ses || !a->in || !a->clr || !a->out || !a->enc || !a->tl || !a->au || !a->an || !a->rec)
  {
    report(REPORT_PROGRAM, REPORT_ERROR, "could not create the subsystems");
    app_delete(a);
    return nullptr;
  }
  // The encoder refuses sizes the GL cannot draw before they reach it.
  ffmpeg_set_size_limit(a->enc, output_get_size_limit(a->out));
  a->waypoints_seen = timeline_get_generation(a->tl);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
  glUseProgram(0);
  return a;
}

void app_delete(app *a)
{
  if (!a)
    return;
  recorder_delete(a->rec);
  audio_analysis_delete(a->an);
  audio_delete(a->au);
  timeline_delete(a->tl);
  ffmpeg_delete(a->enc);
  output_delete(a->out);
  colour_delete(a->clr);
  input_delete(a->in);
  session_delete(a->ses);
  delete a;
}

session *app_get_session(const app *a) { return a ? a->ses : nullptr; }
input *app_get_input(const app *a) { return a ? a->in : nullptr; }
colour *app_get_colour(const app *a) { return a ? a->clr : nullptr; }
output *app_get_output(const app *a) { return a ? a->out : nullptr; }
ffmpeg *app_get_ffmpeg(const app *a) { return a ? a->enc : nullptr; }
ffmpeg_video app_get_video(const app *a) { return a ? a->video : ffmpeg_video(); }
timeline *app_get_timeline(const app *a) { return a ? a->tl : nullptr; }
audio *app_get_audio(const app *a) { return a ? a->au : nullptr; }
audio_analysis *app_get_audio_analysis(const app *a) { return a ? a->an : nullptr; }
recorder *app_get_recorder(const app *a) { return a ? a->rec : nullptr; }

// [SECTION] Channels and strip width

namespace
{

// The channels that reach the textures: those wanted that the strips hold.
std::set<std::string> loaded_channels(const input *in)
{
  const std::set<std::string> wanted = input_get_wanted_channels(in);
  const std::optional<std::set<std::string>> held = input_get_file_channels(in);
  return held ? intersection(wanted, *held) : wanted;
}

// "DEX", "DEX and DEY", "DEX, DEY and N"
std::string listed(const std::vector<std::string> &names)
{
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

bool channels_checked(const input *in, const colour *clr)
{
  return in && clr && input_get_count(in) > 0 && colour_get_compiled(clr);
}

std::string channel_problem(const input *in, const colour *clr)
{
  if (!channels_checked(in, clr))
    return "";
  const std::set<std::string> loaded = loaded_channels(in);
  std::set<std::string> read;
  for (const colour_channel_use &use : colour_get_channel_uses(clr))
    read.insert(use.channels.begin(), use.channels.end());
  if (read.empty())
    return "";
  for (const std::string &c : read)
    if (loaded.count(c))
      return "";
  const std::vector<std::string> loaded_list(loaded.begin(), loaded.end());
  return "none of the channels that the colouring '" + colour_get_colour(clr).string() + "' reads (" +
         listed(std::vector<std::string>(read.begin(), read.end())) + ") is loaded; the channels loaded: " +
         (loaded.empty() ? "none" : listed(loaded_list));
}

} // namespace

bool app_session_channels_usable(const session_places &places, const input *in, const colour *clr)
{
  // Flat colour from a session that loads cleanly is a wrong picture: it is
  // refused like any other setting that cannot work.
  const std::string problem = channel_problem(in, clr);
  if (problem.empty())
    return true;
  // At the channels' line, or the table's when the session leaves them out.
  report(REPORT_SESSION, REPORT_ERROR, "%s: [input] key channels: %s", places.where("input", "channels").c_str(),
         problem.c_str());
  return false;
}

std::string app_channel_warning(const app *a)
{
  if (!a || !channels_checked(a->in, a->clr))
    return "";
  const std::set<std::string> loaded = loaded_channels(a->in);
  std::string calls;
  for (const colour_channel_use &use : colour_get_channel_uses(a->clr))
  {
    std::vector<std::string> missing;
    for (const std::string &c : use.channels)
      if (!loaded.count(c))
        missing.push_back(c);
    if (!missing.empty())
      calls += (calls.empty() ? "" : ", ") + use.getter + " reads " + listed(missing);
  }
  if (calls.empty())
    return "";
  return "the colouring '" + colour_get_colour(a->clr).string() + "' calls getters of channels that are not loaded " +
         "and read 0: " + calls;
}

std::string app_channel_problem(const app *a) { return a ? channel_problem(a->in, a->clr) : std::string(); }

std::string app_strip_density_warning(const app *a)
{
  if (!a || input_get_count(a->in) == 0)
    return "";
  const int width = a->video.width, height = a->video.height;
  const output_antialiasing aa =
    output_estimate_antialiasing(width, height, input_get_width(a->in), colour_get_projection(a->clr));
  // Told along the strip's width, as strips are made: half a texel per
  // pixel of area is 0.71 of the width that gives one.
  const double share = std::sqrt(aa.texels_per_pixel);
  if (!(share < M_SQRT1_2))
    return "";
  char text[320];
  std::snprintf(text, sizeof(text),
                "the strips are %d texels wide, %.3g of the strip width the %dx%d video needs, which looks blocky "
                "below %.2f: the video needs strips %d wide (pelmora-strips --width %d)",
                input_get_width(a->in), share, width, height, M_SQRT1_2, aa.keyframe_width, aa.keyframe_width);
  return text;
}

double app_keyframe_depth_limit(const app *a)
{
  if (!a || input_get_count(a->in) == 0 || colour_get_projection(a->clr) != projection_rectangular2d ||
      input_get_invert(a->in))
    return HUGE_VAL;
  return timeline_keyframe_depth_limit(input_get_count(a->in), a->video.width, a->video.height);
}

// [SECTION] Settings

namespace
{

std::vector<timestep> live_waypoints(const timeline *tl)
{
  std::vector<timestep> steps;
  for (int ix = 0; ix < timeline_get_count(tl); ++ix)
    steps.push_back(timeline_get_timestep(tl, ix));
  return steps;
}

// What one apply knows beside the app: where the record's keys stood in a
// session file, if it came from one, and whether every value was taken.
struct apply_state
{
  const session_places *places = nullptr;
  bool ok = true;

  void say(report_level level, const char *table, const char *key, const std::string &what) const
  {
    if (places)
      report(REPORT_SESSION, level, "%s: [%s] key %s: %s", places->where(table, key).c_str(), table, key,
             what.c_str());
    else
      report(REPORT_PROGRAM, level, "[%s] key %s: %s", table, key, what.c_str());
  }
  void refused(const char *table, const char *key, const std::string &reason)
  {
    say(REPORT_ERROR, table, key, reason);
    ok = false;
  }
  // A setter's answer: a refusal names the value as the file gave it.
  void taken(const char *table, const char *key, bool accepted, const std::string &value)
  {
    if (accepted)
      return;
    const std::string written = places ? places->found(table, key) : "";
    refused(table, key, (written.empty() ? value : written) + " was refused");
  }
};

std::string whole_text(int v) { return std::to_string(v); }
std::string number_text(double v) { return settings_number_text(v); }

// What a subsystem did not take of its part, told at each key's line.
template <typename Refusal> void tell(apply_state &as, const char *table, const std::vector<Refusal> &refused)
{
  for (const Refusal &r : refused)
    if (r.warning)
      as.say(REPORT_WARNING, table, r.key, r.reason);
    else if (r.reason.empty())
      as.taken(table, r.key, false, r.value);
    else
      as.refused(table, r.key, r.reason);
}

void apply_audio(app *a, apply_state &as, const session_settings::audio_part &want,
                 const session_settings::audio_part &had)
{
  // The label file is the session's, beside the soundtrack.
  if (want.beats != had.beats)
  {
    std::string error;
    if (!app_set_beat_labels(a, want.beats, error))
      as.refused("audio", "beats", error);
  }
  tell(as, "audio", audio_configure(a->au, want));
}

// Whether the waypoints were set.
bool apply_waypoints(app *a, apply_state &as, const std::vector<timestep> &want, const std::vector<timestep> &had)
{
  if (want == had)
    return false;
  const bool valid = want.size() >= 2 && want.front().fraction == 0.0 && want.back().fraction == 1.0 &&
                     std::is_sorted(want.begin(), want.end(), [](const timestep &x, const timestep &y)
                                    { return x.fraction < y.fraction; }) &&
                     std::all_of(want.begin(), want.end(), [](const timestep &ts)
                                 { return std::fabs(ts.phase) <= timeline_depth_limit; });
  if (!valid)
  {
    as.refused("timeline", "timeline", "expected waypoints in order from t = 0 to t = 1 within the depth limit");
    return false;
  }
  return timeline_set_waypoints(a->tl, want);
}

// The tracks as they can be drawn: waypoints in order, within 0 ... 1,
// finite, of one count of components each (a session file's reading has
// refused anything else by name); a record that breaks this keeps the
// tracks in use.
void apply_tracks(app *a, apply_state &as, const std::vector<track> &want)
{
  if (track_lists_equal(want, a->tracks))
    return;
  for (const track &tr : want)
  {
    const size_t components = tr.points.empty() ? 0 : tr.points.front().value.size();
    bool usable = components > 0 && std::is_sorted(tr.points.begin(), tr.points.end(),
                                                    [](const track_point &x, const track_point &y) { return x.t < y.t; });
    for (const track_point &p : tr.points)
      usable = usable && p.t >= 0 && p.t <= 1 && p.value.size() == components &&
               std::all_of(p.value.begin(), p.value.end(), [](double v) { return std::isfinite(v); });
    if (!usable)
    {
      as.refused("tracks", tr.key.c_str(),
                 "expected waypoints in order from t = 0 to t = 1, each of finite values and as many as the first's");
      return;
    }
  }
  a->tracks = want;
  a->track_curves.clear();
  for (const track &tr : a->tracks)
  {
    std::vector<std::vector<timestep>> curves;
    for (int c = 0; c < track_components(tr); ++c)
      curves.push_back(track_curve(tr, c));
    a->track_curves.push_back(std::move(curves));
  }
}

// A track of a parameter the colouring does not declare, or of another
// count of components, is kept for the next save and drives nothing; a
// waypoint outside the declared range is clamped as it is drawn (the first
// of each track is told). Told again only when what they say changes.
void tell_tracks(app *a, apply_state &as)
{
  if (!colour_get_compiled(a->clr))
    return;
  const std::vector<colour_param> params = colour_get_params(a->clr);
  const std::string file = settings_named(colour_get_colour(a->clr).filename());
  const double duration = audio_get_duration(a->au);
  std::vector<std::pair<std::string, std::string>> warnings; // key, what
  for (const track &tr : a->tracks)
  {
    if (!track_is_param_key(tr.key))
      continue;
    const std::string name = track_param_name(tr.key);
    const auto p = std::find_if(params.begin(), params.end(), [&](const colour_param &q) { return q.name == name; });
    if (p == params.end())
    {
      warnings.push_back({ tr.key, file + " declares no parameter " + settings_quoted(name) +
                                     "; the track is kept for the next save" });
      continue;
    }
    const int components = colour_param_components(p->kind);
    if (track_components(tr) != components)
    {
      warnings.push_back({ tr.key, "its waypoints hold " + std::to_string(track_components(tr)) + " values, but " +
                                     name + " in " + file + " has " + std::to_string(components) +
                                     "; the track is kept and the value without it is used" });
      continue;
    }
    const auto outside = std::find_if(tr.points.begin(), tr.points.end(), [&](const track_point &point) {
      return p->ranged && std::any_of(point.value.begin(), point.value.end(),
                                      [&](double v) { return !(v >= p->min && v <= p->max); });
    });
    if (outside == tr.points.end())
      continue;
    std::string shown;
    for (double v : outside->value)
      shown += (shown.empty() ? "" : ", ") + settings_number_text(v);
    warnings.push_back({ tr.key, shown + " at t = " + settings_number_text(outside->t) + " (" +
                                   format_time(outside->t * duration) + " s) is outside " +
                                   settings_number_text(p->min) + " ... " + settings_number_text(p->max) +
                                   "; clamped" });
  }
  std::string told;
  for (const auto &[key, what] : warnings)
    told += key + ": " + what + "\n";
  if (told == a->tracks_told)
    return;
  a->tracks_told = told;
  for (const auto &[key, what] : warnings)
    as.say(REPORT_WARNING, "tracks", key.c_str(), what);
}

void apply_output(app *a, apply_state &as, const session_settings::output_part &want, session_programs programs)
{
  tell(as, "output", ffmpeg_configure(a->enc, want, programs == session_programs_hold, a->video));
}

// The output's images and readback buffers take the video's size and the
// encoder's frame format here, and nowhere else, unless a recording holds
// them.
void fit_buffers(app *a)
{
  if (recorder_get_running(a->rec))
    return;
  const bool fit = output_buffers_fit(a->out, a->video.width, a->video.height) &&
                   output_get_format(a->out) == ffmpeg_get_format(a->enc);
  if (!fit && output_prepare(a->out, a->enc, a->video))
    a->drawn = false; // new buffers hold no image
}

// The record as it can be applied: a value outside its key's range is
// refused with the key's reason and stays as it was, and a codec chosen
// without a depth (a record from no file, whose depth did not change) gets
// the codec's own where it cannot take the depth in use.
session_settings checked(apply_state &as, const session_settings &want, const session_settings &had, bool from_file)
{
  session_settings s = want;
  for (const settings_key &key : settings_keys())
  {
    if (!key.reason)
      continue;
    const settings_ref v = key.member(s);
    const double value = key.kind == settings_kind_whole ? double(*v.whole) : *v.number;
    const std::string problem = settings_key_problem(key, value);
    if (problem.empty())
      continue;
    as.refused(key.table, key.name,
               (key.kind == settings_kind_whole ? whole_text(*v.whole) : number_text(*v.number)) + " was refused: " +
                 problem);
    const settings_ref old = key.member(const_cast<session_settings &>(had));
    if (key.kind == settings_kind_whole)
      *v.whole = *old.whole;
    else
      *v.number = *old.number;
  }
  session_settings::output_part &o = s.output;
  if (!from_file && o.codec != had.output.codec && o.bit_depth == had.output.bit_depth &&
      !ffmpeg_is_image_sequence(o.output))
    o.bit_depth = ffmpeg_codec_fit_depth(o.codec, o.bit_depth);
  return s;
}

// The rules between subsystems, in this one place: the timeline lasts as
// long as the sound, and the last waypoint follows the keyframe count
// unless the waypoints were just placed. False when there is no sound to
// give the timeline a length.
bool keep_rules(app *a, bool waypoints_placed)
{
  const int keyframes = input_get_count(a->in);
  if (keyframes != a->keyframes_seen)
  {
    // Waypoints edited since the last look were placed with the new
    // keyframes in view (a session, a program of its own); they stay.
    const bool placed = waypoints_placed || timeline_get_generation(a->tl) != a->waypoints_seen;
    a->keyframes_seen = keyframes;
    const int last = timeline_get_count(a->tl) - 1;
    if (!placed && last > 0)
      timeline_set_phase(a->tl, last, settings_default_end(app_settings(a), keyframes));
  }
  a->waypoints_seen = timeline_get_generation(a->tl);
  const double duration = audio_get_duration(a->au);
  if (duration == timeline_get_duration(a->tl))
    return true;
  return timeline_set_duration(a->tl, duration);
}

} // namespace

bool app_set_beat_labels(app *a, const std::filesystem::path &labels, std::string &error)
{
  if (!a)
    return false;
  if (!labels.empty())
  {
    beat_list read;
    if (!beats_read_labels(labels, read, error))
      return false;
  }
  a->beat_labels = labels;
  return true;
}

std::filesystem::path app_get_beat_labels(const app *a) { return a ? a->beat_labels : std::filesystem::path(); }

session_settings app_settings(const app *a)
{
  session_settings s;
  if (!a)
    return s;
  session_settings::audio_part &au = s.audio;
  if (!audio_is_open(a->au))
  {
    au.sound = settings_sound_none;
    au.duration = 0;
  }
  else if (audio_get_type(a->au) == audio_type_soundtrack)
  {
    au.sound = settings_sound_soundtrack;
    au.soundtrack = audio_get_soundtrack(a->au);
    au.duration = settings_default_duration;
  }
  else
  {
    au.sound = settings_sound_silence;
    // The silence lasts whole samples; the length asked for is the setting.
    au.duration = audio_get_silence_length(a->au);
  }
  au.beats = a->beat_labels;
  au.time = audio_get_time(a->au);
  au.speed = audio_get_speed(a->au);
  au.volume = audio_get_volume(a->au);
  au.mute = audio_get_mute(a->au);
  au.loop = audio_get_loop(a->au);
  au.playing = audio_get_playing(a->au);

  session_settings::input_part &in = s.input;
  in.folder = input_get_input(a->in);
  in.vram_override = input_get_vram_override(a->in);
  in.channels = input_get_wanted_channels(a->in);
  in.reverse = input_get_reverse(a->in);
  in.flip = input_get_flip(a->in);
  in.invert = input_get_invert(a->in);
  in.layers = input_get_layers(a->in);

  session_settings::colour_part &c = s.colour;
  c.file = colour_get_colour(a->clr);
  c.watch = colour_get_watch(a->clr);
  c.samples = colour_get_samples(a->clr);
  c.shutter = colour_get_shutter(a->clr);
  c.projection = colour_get_projection(a->clr);
  c.angle = colour_get_rotation_angle(a->clr);
  colour_get_rotation_axis(a->clr, &c.axis[0], &c.axis[1], &c.axis[2]);
  colour_get_direction(a->clr, &c.yaw, &c.pitch, &c.roll);
  c.params = colour_get_param_values(a->clr);

  s.waypoints = live_waypoints(a->tl);
  s.tracks = a->tracks;

  s.output = ffmpeg_get_part(a->enc);
  s.output.width = a->video.width;
  s.output.height = a->video.height;
  s.output.fps = a->video.fps;
  return s;
}

namespace
{

// app_apply, and a session file's load, which also builds its colouring
// afresh (reread_colouring).
bool apply(app *a, const session_settings &settings, const session_places *places, session_programs programs,
           bool reread_colouring, bool retry_input = true)
{
  if (!a)
    return false;
  const session_settings had = app_settings(a);
  apply_state as{ places };
  const session_settings s = checked(as, settings, had, places != nullptr);
  apply_audio(a, as, s.audio, had.audio);
  tell(as, "input", input_configure(a->in, s.input, retry_input));
  tell(as, "colour", colour_configure(a->clr, s.colour, reread_colouring));
  // The default timeline reaches the keyframes just loaded. A record that
  // moves the waypoints, or one read from a session file, places them
  // itself; otherwise the last one follows the keyframe count.
  const bool placed =
    apply_waypoints(a, as, settings_waypoints(s, input_get_count(a->in)), had.waypoints) || places != nullptr;
  apply_tracks(a, as, s.tracks);
  tell_tracks(a, as);
  // Refused only without a sound source, which was told already.
  as.ok = keep_rules(a, placed) && as.ok;
  apply_output(a, as, s.output, programs);
  if (!a->buffers_held)
    fit_buffers(a);
  return as.ok;
}

} // namespace

bool app_apply(app *a, const session_settings &s, const session_places *places, session_programs programs)
{
  return apply(a, s, places, programs, false);
}

namespace
{

// A size the codec cannot take would fail inside the encoder once the
// strips are read, so a session that asks for one is refused at the line
// of the side at fault.
bool size_usable(const app *a, const session_places &places)
{
  const ffmpeg *enc = a->enc;
  if (ffmpeg_get_advanced(enc))
    return true;
  const std::string problem = ffmpeg_size_problem(ffmpeg_get_codec(enc), ffmpeg_get_video_crf(enc), a->video.width,
                                                  a->video.height, ffmpeg_get_output(enc));
  if (problem.empty())
    return true;
  const char *key = problem.find("width") != std::string::npos ? "width" : "height";
  report(REPORT_SESSION, REPORT_ERROR, "%s: [output] key %s: %s", places.where("output", key).c_str(), key,
         problem.c_str());
  return false;
}

// A session that leaves the size out gets the default 640x360 whatever its
// strips were made for: where they are fine enough for a larger video at
// one texel per pixel, one warning names it.
void size_advice(const app *a, const session_places &places)
{
  for (const char *key : { "output.width", "output.height" })
  {
    const auto given = places.keys.find(key);
    if (given != places.keys.end() && given->second.line > 0)
      return;
  }
  if (input_get_count(a->in) == 0 || ffmpeg_get_advanced(a->enc))
    return;
  const int width = a->video.width, height = a->video.height;
  const output_antialiasing aa =
    output_estimate_antialiasing(width, height, input_get_width(a->in), colour_get_projection(a->clr));
  // Even sides, which every codec takes.
  const int fine_width = aa.output_width / 2 * 2, fine_height = aa.output_height / 2 * 2;
  if (!(fine_width >= 1.25 * width))
    return;
  report(REPORT_SESSION, REPORT_WARNING,
         "%s: [output] gives no size, so the video is %dx%d; its strips, %d wide, have one texel per pixel of "
         "%dx%d (width = %d, height = %d)",
         places.file.string().c_str(), width, height, input_get_width(a->in), fine_width, fine_height, fine_width,
         fine_height);
}

// A session file's load; between: see app_load_session_around.
bool load_session(app *a, const std::filesystem::path &file, bool unattended, const std::function<bool()> *between)
{
  if (!a)
    return false;
  session_settings s;
  session_places places;
  const session_parse_result read = session_parse_file(file, s, &places);
  if (read == session_unreadable)
    return false;

  const session_programs programs = unattended ? session_programs_run : session_programs_hold;
  bool applied = true;
  if (between)
  {
    // The compile check is a process of its own: it runs from here on.
    colour_check_ahead(a->clr, s.colour.file);
    session_settings first = s;
    const session_settings had = app_settings(a);
    first.colour.file = had.colour.file;
    first.output.ffmpeg = had.output.ffmpeg;
    a->buffers_held = true;
    applied = apply(a, first, &places, programs, true);
    const bool went_on = applied && (*between)();
    a->buffers_held = false;
    if (applied && !went_on)
      return false;
    // Only the two held back differ now; a value refused above is not
    // tried (and told) again, a folder whose strips failed included.
    session_settings rest = app_settings(a);
    rest.colour.file = s.colour.file;
    rest.output.ffmpeg = s.output.ffmpeg;
    applied = apply(a, rest, &places, programs, true, false) && applied;
  }
  else
    applied = apply(a, s, &places, programs, true);
  // The session has told the compiler's lines of its colouring, if any.
  if (colour_get_build_failed(a->clr))
    a->colour_errors_told = colour_get_errors(a->clr);
  if (!applied || read != session_parsed)
    return false;
  const bool channels = app_session_channels_usable(places, a->in, a->clr);
  const bool size = size_usable(a, places);
  size_advice(a, places);
  return channels && size;
}

} // namespace

bool app_apply_edit(app *a, const session_settings &shown, const session_settings &edited, const char *table,
                    session_programs programs)
{
  if (!a)
    return false;
  // Most frames edit nothing: the settings in use are taken only for an edit.
  std::optional<session_settings> now;
  for (const settings_key &key : settings_keys())
    if (std::strcmp(key.table, table) == 0 && !settings_key_equal(key, shown, edited))
    {
      if (!now)
        now = app_settings(a);
      settings_key_copy(key, edited, *now);
    }
  return !now || apply(a, *now, nullptr, programs, false);
}

bool app_load_session(app *a, const std::filesystem::path &file, bool unattended)
{
  return load_session(a, file, unattended, nullptr);
}

bool app_load_session_around(app *a, const std::filesystem::path &file, const std::function<bool()> &between)
{
  return load_session(a, file, true, &between);
}

bool app_save_session(const app *a, const std::filesystem::path &file)
{
  return a && session_write(file, app_settings(a));
}

bool app_decide_program(app *a, bool run)
{
  if (!a || ffmpeg_get_pending_ffmpeg(a->enc).empty())
    return false;
  if (run)
    return ffmpeg_confirm_ffmpeg(a->enc);
  ffmpeg_decline_ffmpeg(a->enc);
  return true;
}

bool app_save_session_as(app *a, const std::filesystem::path &file)
{
  const bool saved = app_save_session(a, file);
  if (a)
    session_set_path(a->ses, saved ? file : std::filesystem::path());
  return saved;
}

bool app_open_session(app *a, const std::filesystem::path &file)
{
  const bool loaded = app_load_session(a, file, false);
  if (a)
    session_set_path(a->ses, loaded ? file : std::filesystem::path());
  return loaded;
}

// [SECTION] Recording

std::string app_record_problem(const app *a)
{
  if (!a)
    return "nothing to record with";
  // What the settings alone say, as for --record and the farm. A segment
  // records no sound.
  const std::string problem = settings_record_problem(app_settings(a), audio_get_duration(a->au),
                                                      a->segment ? std::string() : audio_get_coding(a->au));
  if (!problem.empty())
    return problem;
  if (input_get_count(a->in) == 0)
  {
    const std::filesystem::path dir = input_get_input(a->in);
    return dir.empty() ? "no keyframes: no input folder is chosen" : "no keyframes in '" + dir.string() + "'";
  }
  if (!colour_get_compiled(a->clr))
  {
    const std::filesystem::path file = colour_get_colour(a->clr);
    return file.empty() ? "no colouring is chosen" : "the colouring '" + file.string() + "' is not compiled";
  }
  const std::string ready = ffmpeg_ready_problem(a->enc, a->video);
  // A segment records no tags, and advanced mode names its own.
  if (!ready.empty() || a->segment || ffmpeg_get_advanced(a->enc) || ffmpeg_get_image_sequence(a->enc))
    return ready;
  if (const std::string tool = spherical_tool_problem(ffmpeg_get_output(a->enc));
      colour_get_projection(a->clr) == projection_equirectangular360 && !tool.empty())
    return tool;
  return "";
}

bool app_ready_to_record(const app *a) { return a && app_record_problem(a).empty(); }

bool app_record(app *a, double now)
{
  if (!app_ready_to_record(a) || recorder_get_running(a->rec))
    return false;
  audio_set_playing(a->au, false);
  audio_set_time(a->au, 0);
  timeline_set_time(a->tl, 0);
  const std::filesystem::path soundtrack = a->segment ? std::filesystem::path() : audio_get_soundtrack(a->au);
  // What the colouring draws is what the movie says it is.
  ffmpeg_set_spherical(a->enc, colour_get_projection(a->clr) == projection_equirectangular360);
  return recorder_start(a->rec, a->out, a->enc, a->video, soundtrack, audio_get_duration(a->au), now);
}

namespace
{

// The depths at the opening and the closing of the shutter of a frame at
// time (seconds) with the shutter open dt seconds.
void shutter_phases(const app *a, double time, double dt, double duration, double &start, double &end)
{
  start = timeline_interpolate(a->tl, time / duration).phase;
  end = timeline_interpolate(a->tl, (time + dt) / duration).phase;
}

} // namespace

namespace
{

// The centre of a frame (x, y, width, height in pixels) and the deepest
// keyframe that the rest of the frame samples.
struct part_first
{
  int centre[4] = {};
  long long deepest = 0;
};

// Whether a frame can be drawn in two parts while its window is being
// read, the part outside its centre first: in the flat view, a pixel at
// least c pixels from the centre along either axis samples depths up to
// log2(half the diagonal / c) keyframes past the phase, whatever the
// colouring, as long as the colouring reads only its own samples. Each
// pixel is then the one a single draw makes.
bool early_part(const app *a, double phase, part_first &part)
{
  const int w = a->video.width, h = a->video.height;
  if (!input_get_window_pending(a->in) || !colour_get_own_samples_only(a->clr) ||
      colour_get_projection(a->clr) != projection_rectangular2d || input_get_invert(a->in) || !(phase >= 0) ||
      std::min(w, h) < 16)
    return false;
  // Even, so that the 2x2 blocks of the derivatives stay whole.
  const int c = std::max(4, (std::min(w, h) / 8) & ~1);
  const int x0 = std::max(0, (w / 2 - c) & ~1), y0 = std::max(0, (h / 2 - c) & ~1);
  const int x1 = std::min(w, (w + 1) / 2 + c + 1), y1 = std::min(h, (h + 1) / 2 + c + 1);
  part.centre[0] = x0;
  part.centre[1] = y0;
  part.centre[2] = x1 - x0;
  part.centre[3] = y1 - y0;
  // One pixel is 2 / diagonal in the view's units, the corner at 1; a
  // pixel and a keyframe of margin keep the float arithmetic on the safe
  // side.
  const app_frame_times &f = a->frame;
  const double diag = std::hypot(double(w), double(h));
  const double reach = std::log2(diag / (2.0 * (c - 1)));
  part.deepest = (long long)std::floor(std::max(f.phase_start, f.phase_end) + reach) + 1;
  return part.deepest < (long long)std::floor(phase) + input_get_layers(a->in) - 1;
}

} // namespace

bool app_prefetch_first_frame(app *a)
{
  if (!a || recorder_get_running(a->rec))
    return false;
  const double duration = audio_get_duration(a->au);
  const double fps = a->video.fps;
  if (!(duration > 0) || !(fps > 0))
    return false;
  // As app_frame_time places the recording's first frame.
  const int first = recorder_get_first_frame(a->rec);
  keep_rules(a, false);
  double start = 0, end = 0;
  shutter_phases(a, first / fps, colour_get_shutter(a->clr) / fps, duration, start, end);
  return input_prefetch_window(a->in, std::min(start, end));
}

bool app_set_frames(app *a, const frame_range &range, std::string &error)
{
  if (!a)
    return false;
  if (ffmpeg_get_advanced(a->enc) && ffmpeg_get_twopass(a->enc))
  {
    error = "frames " + frame_range_text(range) +
            ": two-pass encoding needs the whole video in both passes, so it cannot record a range of frames";
    return false;
  }
  frame_range clipped = range;
  if (!frame_range_clip(clipped, frame_count(a->video.fps, audio_get_duration(a->au)), error))
    return false;
  if (!recorder_set_frames(a->rec, clipped.first, clipped.last) || !ffmpeg_set_sequence_frame(a->enc, clipped.first, clipped.last) ||
      !ffmpeg_set_segment(a->enc, true))
  {
    error = "frames " + frame_range_text(range) + ": cannot be set while recording";
    return false;
  }
  a->segment = true;
  return true;
}

bool app_get_segment(const app *a) { return a && a->segment; }

// [SECTION] The soundtrack's values

namespace
{

// Longest wait of a recorded frame for its rows; the worker needs a few
// milliseconds for them after a seek, so this is only reached when the file
// cannot be read in time at all.
constexpr double recorded_wait = 30;
// Longest wait of an interactive frame; a frame drawn without all its rows
// is drawn again once they are there.
constexpr double interactive_wait = 0.1;

// When the colouring reads the soundtrack, hands it the rows around the
// frame's shutter interval and redraws whenever they moved: the play head
// moving, a seek, another frame rate or another soundtrack. Otherwise
// nothing is analysed.
void frame_audio(app *a, bool recording)
{
  // The analysis is given the soundtrack and the frame rate, read from
  // their owners, when either differs from what it analyses.
  const std::filesystem::path soundtrack =
    colour_get_uses_audio(a->clr) ? audio_get_soundtrack(a->au) : std::filesystem::path();
  const double fps = a->video.fps;
  if (soundtrack != audio_analysis_get_source(a->an) ||
      (!soundtrack.empty() && !(fps == audio_analysis_get_fps(a->an))))
    audio_analysis_set_source(a->an, soundtrack, fps);
  if (!colour_get_uses_audio(a->clr))
  {
    a->audio_shown = false;
    return;
  }
  const app_frame_times &f = a->frame;
  const long long generation = audio_analysis_get_generation(a->an);
  if (a->audio_shown && f.time == a->audio_time && f.dt == a->audio_dt && generation == a->audio_generation)
    return;
  const int first = audio_analysis_row_of(f.time, fps);
  float values[AUDIO_ANALYSIS_ROWS * AUDIO_ANALYSIS_COLUMNS];
  const bool complete = audio_analysis_get_rows(a->an, first, AUDIO_ANALYSIS_ROWS, values,
                                                recording ? recorded_wait : interactive_wait);
  if (!complete && recording)
    report(REPORT_AUDIO, REPORT_ERROR, "the soundtrack's values at %.3f s were not ready; drawn without them", f.time);
  colour_set_audio(a->clr, values, AUDIO_ANALYSIS_ROWS, AUDIO_ANALYSIS_COLUMNS, f.time * fps - first, fps);
  a->audio_shown = complete;
  a->audio_time = f.time;
  a->audio_dt = f.dt;
  a->audio_generation = generation;
}

} // namespace

bool app_get_audio_ready(const app *a) { return a && (!colour_get_uses_audio(a->clr) || a->audio_shown); }

// [SECTION] One frame

bool operator==(const app_draw_key &a, const app_draw_key &b)
{
  // Bit for bit, so that a NaN depth compares equal to itself and a frame
  // drawn from one is not drawn again and again.
  auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  return same(a.phase_start, b.phase_start) && same(a.phase_end, b.phase_end) && a.width == b.width && a.height == b.height && a.flip == b.flip &&
         same(a.invert_radius, b.invert_radius) && a.keyframes == b.keyframes && a.layers == b.layers &&
         a.colour_generation == b.colour_generation && a.input_generation == b.input_generation &&
         a.preview_samples == b.preview_samples && a.preview_divisor == b.preview_divisor &&
         a.driven.size() == b.driven.size() &&
         std::memcmp(a.driven.data(), b.driven.data(), a.driven.size() * sizeof(float)) == 0;
}

namespace
{

// The values that move within the shutter, at colour_driven_instants
// instants from its opening to its closing: the view's four channels (a
// track's, else the setting's), then the colouring's parameters.
std::vector<float> driven_values(const app *a)
{
  const app_frame_times &f = a->frame;
  const int n = colour_driven_instants;
  double fractions[colour_driven_instants];
  for (int k = 0; k < n; ++k)
  {
    const double t = f.time + f.dt * k / (n - 1);
    fractions[k] = f.duration > 0 ? t / f.duration : 0.0;
  }
  std::vector<float> values(size_t(colour_first_param_channel) * n);
  double constant[colour_first_param_channel] = { colour_get_rotation_angle(a->clr) };
  colour_get_direction(a->clr, &constant[1], &constant[2], &constant[3]);
  // The flat view turns by its angle alone: tracks of the 360 view's
  // direction draw nothing new there.
  const int view_channels = colour_get_projection(a->clr) == projection_rectangular2d ? 1 : colour_first_param_channel;
  for (int c = 0; c < colour_first_param_channel; ++c)
  {
    const std::vector<timestep> *curve = nullptr;
    for (size_t i = 0; i < a->tracks.size() && !curve && c < view_channels; ++i)
      if (a->tracks[i].key == track_view_keys[c])
        curve = &a->track_curves[i][0];
    for (int k = 0; k < n; ++k)
      values[size_t(c * n + k)] = float(curve ? waypoints_interpolate(*curve, fractions[k]).phase : constant[c]);
  }
  // The parameters, one channel a component, each from its track when it
  // has one of its components, made to fit the parameter as it is drawn.
  const std::vector<double> still = colour_get_param_channels(a->clr);
  size_t channel = 0;
  for (const colour_param &p : colour_get_params(a->clr))
  {
    const int components = colour_param_components(p.kind);
    const std::vector<std::vector<timestep>> *curves = nullptr;
    for (size_t i = 0; i < a->tracks.size() && !curves; ++i)
      if (track_is_param_key(a->tracks[i].key) && track_param_name(a->tracks[i].key) == p.name &&
          int(a->track_curves[i].size()) == components)
        curves = &a->track_curves[i];
    // The table holds no more; the library reads 0 past them.
    if (colour_first_param_channel + int(channel) + components > colour_driven_channel_limit)
      break;
    for (int c = 0; c < components; ++c, ++channel)
      for (int k = 0; k < n; ++k)
        values.push_back(curves ? float(colour_param_fit(p, c, waypoints_interpolate((*curves)[size_t(c)],
                                                                                      fractions[k]).phase))
                                : float(channel < still.size() ? still[channel] : 0.0));
  }
  return values;
}

} // namespace

app_draw_key app_get_draw_key(const app *a)
{
  app_draw_key k;
  if (!a)
    return k;
  const app_frame_times &f = a->frame;
  k.phase_start = f.phase_start;
  k.phase_end = f.phase_end;
  k.width = a->video.width;
  k.height = a->video.height;
  k.flip = input_get_flip(a->in);
  k.invert_radius = input_get_invert(a->in) ? input_get_invert_radius(a->in) : 0.0;
  k.keyframes = input_get_count(a->in);
  k.layers = input_get_layers(a->in);
  k.colour_generation = colour_get_generation(a->clr);
  k.input_generation = input_get_generation(a->in);
  k.driven = driven_values(a);
  // A recorded frame is always drawn in full.
  if (!recorder_get_running(a->rec))
  {
    k.preview_samples = std::min(a->preview.samples, colour_get_samples(a->clr));
    k.preview_divisor = a->preview.divisor;
  }
  return k;
}

bool app_needs_redraw(const app *a)
{
  return a && (!a->drawn || !(app_get_draw_key(a) == a->shown_key));
}

long long app_get_draws(const app *a) { return a ? a->draws : 0; }

namespace
{

// Whether a frame still to be drawn in this recording needs a keyframe
// beyond the window placed at phase, on the side the zoom moves to
// (direction > 0: deeper); the read ahead is for nothing when none does.
// Up to four seconds of frames are looked at: beyond them the zoom may
// still get there, and a read ahead is then worth its cost.
bool later_frames_leave_window(const app *a, double phase, double direction)
{
  const recorder *rec = a->rec;
  // The next pass starts again from its first frame.
  if (recorder_get_pass(rec) < recorder_get_passes(rec))
    return true;
  const int left = recorder_get_frame_count(rec) - 1 - recorder_get_frame_index(rec);
  const double fps = a->video.fps;
  const int look = std::min(left, int(4 * fps) + 1);
  const double window = std::floor(phase);
  const app_frame_times &f = a->frame;
  for (int i = 1; i <= look; ++i)
  {
    double start = 0, end = 0;
    shutter_phases(a, f.time + i / fps, f.dt, f.duration, start, end);
    const double there = std::floor(std::min(start, end));
    if (direction > 0 ? there > window : there < window)
      return true;
  }
  return look < left;
}

} // namespace

void app_frame_time(app *a)
{
  if (!a)
    return;
  audio_nrt(a->au);
  // Edits made since the last frame, by the windows or anyone, meet the
  // rules between subsystems before anything is computed from them.
  keep_rules(a, false);
  app_frame_times &f = a->frame;
  f.duration = audio_get_duration(a->au);
  const double fps = a->video.fps;
  if (recorder_get_running(a->rec))
  {
    f.time = recorder_get_time(a->rec);
    timeline_set_time(a->tl, f.time);
    audio_set_time(a->au, f.time);
  }
  else
  {
    f.time = audio_get_time(a->au);
    timeline_set_time(a->tl, f.time);
  }
  // The output frame rate sets the shutter also when not recording; the
  // timeline clamps the fractions to the video.
  f.dt = colour_get_shutter(a->clr) / fps;
  shutter_phases(a, f.time, f.dt, f.duration, f.phase_start, f.phase_end);
}

const app_frame_times &app_get_frame_times(const app *a)
{
  static const app_frame_times none;
  return a ? a->frame : none;
}

bool app_frame_draw(app *a)
{
  if (!a)
    return false;
  const bool recording = recorder_get_running(a->rec);
  if (!recording)
  {
    colour_compile_shader(a->clr, false);
    const std::string errors = colour_get_build_failed(a->clr) ? colour_get_errors(a->clr) : std::string();
    if (errors != a->colour_errors_told && !errors.empty())
      report(REPORT_COLOUR, REPORT_ERROR, "'%s' does not compile:\n%s", colour_get_colour(a->clr).string().c_str(),
             errors.c_str());
    a->colour_errors_told = errors;
  }
  const app_frame_times &f = a->frame;
  const long failed_reads = input_get_failed_reads(a->in);
  const double phase = std::min(f.phase_start, f.phase_end);
  double speed = (f.phase_end - f.phase_start) * audio_get_speed(a->au);
  // A recording reads nothing ahead that none of its frames will need: a
  // range's last frame, for one, ends it.
  if (recording && speed != 0 && !later_frames_leave_window(a, phase, speed))
    speed = 0;
  // A recorded frame whose strips are still decoding draws all but its
  // centre as soon as the strips that part needs are in, then the centre.
  part_first first_part;
  const bool early = recording && recorder_get_needs_frame(a->rec) && early_part(a, phase, first_part);
  const int placed = early ? input_set_phase_upto(a->in, phase, speed, first_part.deepest)
                           : input_set_phase(a->in, phase, speed);
  if (early)
    report(REPORT_INPUT, REPORT_DEBUG, "the frame outside its centre %dx%d needs the keyframes to %lld",
           first_part.centre[2], first_part.centre[3], first_part.deepest);
  // A frame drawn from keyframes that could not be read would be recorded
  // as if it were right; the input has said which file and why.
  if (recording && recorder_get_needs_frame(a->rec) && placed != 0 && input_get_failed_reads(a->in) != failed_reads)
  {
    char message[160];
    std::snprintf(message, sizeof message, "INPUT ERROR: could not read the keyframes of frame %d (%.3f s)",
                  recorder_get_frame_index(a->rec), f.time);
    recorder_fail(a->rec, message);
    return false;
  }
  fit_buffers(a);
  if (input_get_count(a->in) == 0 || !colour_get_compiled(a->clr))
    return false;
  frame_audio(a, recording);
  const int w = a->video.width;
  const int h = a->video.height;
  output_bind_framebuffer(a->out);
  colour_set_linear(a->clr, output_get_linear(a->out));
  // A preview fills the bottom left of the output image; the display copy
  // shows that part.
  const app_draw_key key = app_get_draw_key(a);
  colour_set_driven(a->clr, key.driven.data(), int(key.driven.size() / colour_driven_instants));
  const int divisor = std::max(key.preview_divisor, 1);
  const int dw = std::max(w / divisor, 1), dh = std::max(h / divisor, 1);
  glViewport(0, 0, dw, dh);
  // Every recorded frame is drawn afresh, each into its own image of the
  // ring; the frames of the drain are never read, so they are not drawn.
  const bool draw = recording ? recorder_get_needs_frame(a->rec) : app_needs_redraw(a);
  if (draw)
  {
    glClear(GL_COLOR_BUFFER_BIT);
    const double diag = std::hypot(double(w), double(h));
    colour_set_preview(a->clr, key.preview_samples, float(dw) / float(w), float(dh) / float(h));
    auto draw_part = [&](int x, int y, int width, int height) {
      colour_set_draw_region(a->clr, x, y, width, height);
      colour_draw(a->clr, f.phase_start, f.phase_end, f.time, f.time + f.dt, input_get_flip(a->in),
                  input_get_invert(a->in) ? input_get_invert_radius(a->in) : 0.0, w / diag, h / diag,
                  input_get_count(a->in), input_get_layers(a->in), dw, dh);
    };
    // Only a recorded frame is drawn in parts, and always in full.
    if (early && input_get_window_pending(a->in))
    {
      const int *c = first_part.centre;
      draw_part(0, 0, w, c[1]);
      draw_part(0, c[1] + c[3], w, h - c[1] - c[3]);
      draw_part(0, c[1], c[0], c[3]);
      draw_part(c[0] + c[2], c[1], w - c[0] - c[2], c[3]);
      const long failed_before = input_get_failed_reads(a->in);
      if (input_set_phase(a->in, phase, speed) != 0 && input_get_failed_reads(a->in) != failed_before)
      {
        colour_set_draw_region(a->clr, 0, 0, 0, 0);
        char message[160];
        std::snprintf(message, sizeof message, "INPUT ERROR: could not read the keyframes of frame %d (%.3f s)",
                      recorder_get_frame_index(a->rec), f.time);
        recorder_fail(a->rec, message);
        return false;
      }
      report(REPORT_INPUT, REPORT_DEBUG, "drew the frame but its centre before the last of its keyframes");
      draw_part(c[0], c[1], c[2], c[3]);
    }
    else
      draw_part(0, 0, 0, 0);
    colour_set_draw_region(a->clr, 0, 0, 0, 0);
    ++a->draws;
    // After a recording the image shown is none of the ring's: the first
    // frame then draws again.
    a->drawn = !recording;
    a->shown_key = app_get_draw_key(a);
  }
  return true;
}

bool app_set_preview(app *a, const preview_level &level)
{
  if (!a || level.samples < 1 || !(level.divisor == 1 || level.divisor == 2 || level.divisor == 4))
    return false;
  a->preview = level;
  return true;
}

preview_level app_get_preview(const app *a)
{
  return a ? a->preview : preview_level{ colour_samples_limit, 1 };
}

bool app_frame(app *a)
{
  app_frame_time(a);
  return app_frame_draw(a);
}
