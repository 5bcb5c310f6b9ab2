// [SECTION] The record
// [SECTION] Recording
// [SECTION] The soundtrack's values
// [SECTION] One frame

#include "app.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "audio.h"
#include "audio_analysis.h"
#include "colour.h"
#include "ffmpeg.h"
#include "input.h"
#include "output.h"
#include "recorder.h"
#include "report.h"
#include "resource.h"
#include "session.h"
#include "shell.h"
#include "timeline.h"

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

  // Recording
  bool segment = false; // only a range of frames, without the soundtrack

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
timeline *app_get_timeline(const app *a) { return a ? a->tl : nullptr; }
audio *app_get_audio(const app *a) { return a ? a->au : nullptr; }
audio_analysis *app_get_audio_analysis(const app *a) { return a ? a->an : nullptr; }
recorder *app_get_recorder(const app *a) { return a ? a->rec : nullptr; }

bool app_load_session(app *a, const std::filesystem::path &file, bool unattended)
{
  const bool loaded = a && session_load(file, a->au, a->in, a->clr, a->tl, a->enc,
                                        unattended ? session_programs_run : session_programs_hold);
  // The session has told the compiler's lines of its colouring, if any.
  if (a && colour_get_build_failed(a->clr))
    a->colour_errors_told = colour_get_errors(a->clr);
  if (!loaded)
    return false;
  return app_session_channels_usable(file, a->in, a->clr);
}

// [SECTION] Channels and strip width

namespace
{

// The channels that reach the textures: those wanted that the strips hold.
std::set<std::string> loaded_channels(const input *in)
{
  std::set<std::string> loaded = input_get_wanted_channels(in);
  if (const std::optional<std::set<std::string>> held = input_get_file_channels(in))
  {
    std::set<std::string> both;
    for (const std::string &c : loaded)
      if (held->count(c))
        both.insert(c);
    loaded = std::move(both);
  }
  return loaded;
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

bool app_session_channels_usable(const std::filesystem::path &file, const input *in, const colour *clr)
{
  // Flat colour from a session that loads cleanly is a wrong picture: it is
  // refused like any other setting that cannot work.
  const std::string problem = channel_problem(in, clr);
  if (problem.empty())
    return true;
  report(REPORT_SESSION, REPORT_ERROR, "%s: [input] key channels: %s", file.string().c_str(), problem.c_str());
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
  const int width = ffmpeg_get_width(a->enc), height = ffmpeg_get_height(a->enc);
  const output_antialiasing aa =
    output_estimate_antialiasing(width, height, input_get_width(a->in), colour_get_projection(a->clr));
  if (!(aa.texels_per_pixel < 0.5))
    return "";
  char text[320];
  std::snprintf(text, sizeof(text),
                "the strips are %d texels wide, %.3g texels per pixel of the %dx%d video, which looks blocky below "
                "0.5: the video needs strips %d wide (pelmora-strips --width %d)",
                input_get_width(a->in), aa.texels_per_pixel, width, height, aa.keyframe_width, aa.keyframe_width);
  return text;
}

double app_keyframe_depth_limit(const app *a)
{
  if (!a || input_get_count(a->in) == 0 || colour_get_projection(a->clr) != projection_rectangular2d ||
      input_get_invert(a->in))
    return HUGE_VAL;
  return timeline_keyframe_depth_limit(input_get_count(a->in), ffmpeg_get_width(a->enc), ffmpeg_get_height(a->enc));
}

// [SECTION] Recording

std::string app_record_problem(const app *a)
{
  if (!a)
    return "nothing to record with";
  const double duration = audio_get_duration(a->au);
  // Silence of 0 s still lasts one sample.
  if (!(duration >= 0.0005))
    return "nothing to record: the video is 0 s long";
  // An encoder given no frame makes no movie; an image sequence of none is
  // simply empty.
  if (frame_count(ffmpeg_get_fps(a->enc), duration) == 0 && !ffmpeg_get_image_sequence(a->enc))
  {
    char text[160];
    std::snprintf(text, sizeof(text), "nothing to record: the video is %.3g s long, less than one frame at %g fps",
                  duration, ffmpeg_get_fps(a->enc));
    return text;
  }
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
  return ffmpeg_ready_problem(a->enc);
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
  return recorder_start(a->rec, a->out, a->enc, soundtrack, audio_get_duration(a->au), now);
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
  if (!frame_range_clip(clipped, frame_count(ffmpeg_get_fps(a->enc), audio_get_duration(a->au)), error))
    return false;
  if (!recorder_set_frames(a->rec, clipped.first, clipped.last) || !ffmpeg_set_sequence_frame(a->enc, clipped.first))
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
  if (!colour_get_uses_audio(a->clr))
  {
    audio_analysis_set_source(a->an, std::filesystem::path(), 0);
    a->audio_shown = false;
    return;
  }
  const double fps = ffmpeg_get_fps(a->enc);
  audio_analysis_set_source(a->an, audio_get_soundtrack(a->au), fps);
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
  changed = true;
}

} // namespace

bool app_get_audio_ready(const app *a) { return a && (!colour_get_uses_audio(a->clr) || a->audio_shown); }

// [SECTION] One frame

void app_frame_time(app *a)
{
  if (!a)
    return;
  audio_nrt(a->au);
  app_frame_times &f = a->frame;
  f.duration = audio_get_duration(a->au);
  const double fps = ffmpeg_get_fps(a->enc);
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
  f.phase_start = timeline_interpolate(a->tl, f.time / f.duration).phase;
  f.phase_end = timeline_interpolate(a->tl, (f.time + f.dt) / f.duration).phase;
}

const app_frame_times &app_get_frame_times(const app *a)
{
  static const app_frame_times none;
  return a ? a->frame : none;
}

bool app_frame_draw(app *a, bool reload_colouring)
{
  if (!a)
    return false;
  const bool recording = recorder_get_running(a->rec);
  if (!recording)
  {
    colour_compile_shader(a->clr, reload_colouring);
    const std::string errors = colour_get_build_failed(a->clr) ? colour_get_errors(a->clr) : std::string();
    if (errors != a->colour_errors_told && !errors.empty())
      report(REPORT_COLOUR, REPORT_ERROR, "'%s' does not compile:\n%s", colour_get_colour(a->clr).string().c_str(),
             errors.c_str());
    a->colour_errors_told = errors;
  }
  const app_frame_times &f = a->frame;
  const long failed_reads = input_get_failed_reads(a->in);
  const int placed =
    input_set_phase(a->in, std::min(f.phase_start, f.phase_end), (f.phase_end - f.phase_start) * audio_get_speed(a->au));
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
  if (input_get_count(a->in) == 0 || !colour_get_compiled(a->clr))
    return false;
  frame_audio(a, recording);
  const int w = ffmpeg_get_width(a->enc);
  const int h = ffmpeg_get_height(a->enc);
  // The Output window sizes the buffers when it is shown; without it a size
  // or a frame format set by a session must still reach them.
  if (!recording)
    output_prepare(a->out, a->enc);
  output_bind_framebuffer(a->out);
  colour_set_linear(a->clr, output_get_linear(a->out));
  glViewport(0, 0, w, h);
  // Every recorded frame is drawn afresh; the frames of the drain are never
  // read, so they are not drawn.
  if (recording)
    changed = changed || recorder_get_needs_frame(a->rec);
  if (changed && (!recording || recorder_get_needs_frame(a->rec)))
  {
    glClear(GL_COLOR_BUFFER_BIT);
    const double diag = std::hypot(double(w), double(h));
    colour_draw(a->clr, f.phase_start, f.phase_end, f.time, f.time + f.dt, input_get_flip(a->in),
                input_get_invert(a->in) ? input_get_invert_radius(a->in) : 0.0, w / diag, h / diag,
                input_get_count(a->in), input_get_layers(a->in), w, h);
    changed = false;
  }
  return true;
}

bool app_frame(app *a)
{
  app_frame_time(a);
  return app_frame_draw(a, false);
}
