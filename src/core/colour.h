// Colouring: the colouring program built from the shader library and a
// colouring file (GLSL fragment or palette file), watching that file,
// drawing the output image and copying it to the window. The Colour window
// is the interface's (colour_window.h).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "colour_params.h"
#include "settings.h"
#include "utility.h"

struct colour;

// Needs a current OpenGL context; version is the GLSL version line without
// a line end ("#version 400 core" or "#version 330 core"). None, with the
// compile log told, when this GL cannot build the copy to the display.
colour *colour_new(const std::string &version);
void colour_delete(colour *clr);

// Polls the watched file and rebuilds the colouring program when reload is
// set or the file changed. The file is polled at most every tenth of a
// second of now (seconds on the clock of clock_seconds).
void colour_compile_shader(colour *clr, bool reload, double now = clock_seconds());
bool colour_get_compiled(const colour *clr);
// Counts the changes of what the image is drawn with: the program, the
// samples, the shutter, the projection, the rotation, the soundtrack's
// values. The frame redraws when it moved (app_draw_key).
long long colour_get_generation(const colour *clr);

// The compiler, linker and file messages of the record's last build, or
// "No shader selected" before any; empty for a missing record.
std::string colour_get_shader_log(const colour *clr);
// Why the last colouring file was refused before anything was built from
// it, naming it ("'zoom.glsl' is larger than 16 MiB", "'zoom.glsl' was
// refused: building it took more than ..."); empty when it was built or
// failed to compile.
std::string colour_get_refusal(const colour *clr);

// The compiler's lines of the last build of the colouring file when it
// failed, each with the place in the user's own file ("zoom.glsl:20:12:
// error: no function with name 'lenght'", for a palette file the line of
// its GLSL text), at most a screenful; empty after a build that worked,
// and when the file could not be read at all (the shader log says why).
std::string colour_get_errors(const colour *clr);
// Whether the last build of the colouring file failed, though an earlier
// program may still be drawn.
bool colour_get_build_failed(const colour *clr);
// The compiler's report of a colouring text, line numbers and columns
// made places in the file named: "0:20(12): error: ..." (Mesa) and
// "0(20) : error ..." (NVIDIA) become "file:20:12: error: ..." and
// "file:20: error ...". Only the fragment stage's lines are kept, not the
// linker's note that the stage did not compile.
std::string colour_compiler_lines(const std::string &log, const std::string &file);

// Builds a program from the version line, a vertex text and one or two
// fragment texts (fragment2 may be null); 0 on failure. log is emptied
// first and then holds the compiler's and linker's reports.
unsigned int colour_build_program(const std::string &version, const std::string &vertex,
                                  const std::string &fragment, const std::string *fragment2, std::string &log);

// Builds the colouring program of a fragment (the shader library's vertex
// and fragment texts with it) and draws it once into a framebuffer of 2x2
// pixels, so that the driver has also generated its code; the program is
// then deleted. The check that pelmora-glsl-check makes (colour_guard.h),
// in the context current on the calling thread.
bool colour_try_build(const std::string &version, const std::string &fragment, std::string &log);


// Takes the whole colour part, each value that differs from the one in
// use: the colouring file built (again when it did not build, and with
// reread also when it is the one in use, as a session file's load reads
// every file it names), then watch, samples, shutter, the view and its
// rotation. What was not taken, in the part's order: a file with why it
// cannot be used (the compiler's lines, each placed in the file), and the
// values the setters below refuse.
std::vector<settings_refusal> colour_configure(colour *clr, const session_settings::colour_part &part, bool reread);

// The settings; each setter returns false for a missing record. The
// colouring file must be a regular file of at most text_file_limit bytes;
// anything else is refused with its reason in the shader log.
std::filesystem::path colour_get_colour(const colour *clr);
bool colour_set_colour(colour *clr, const std::filesystem::path &path);
// Starts the compile guard's check of the colouring file path in the
// background, so that it runs while other work is done (the strips are
// read); the next build of that very text takes its result instead of
// checking again, with the same refusals and messages. Does nothing for a
// file that is not a regular one or cannot be read (the build tells why),
// for a text already checked, and while another check ahead is pending.
void colour_check_ahead(colour *clr, const std::filesystem::path &path);
// Back to a new record: no colouring file and no colouring program (not
// even an earlier one), watch off, one sample, shutter 0.5, the 2D view
// without rotation. False only without a record.
bool colour_reset(colour *clr);
bool colour_get_watch(const colour *clr);
bool colour_set_watch(colour *clr, bool watch);
// Samples a pixel takes, 1 to colour_samples_limit: fewer than 1 is taken
// as 1, more than the limit is refused with a message. The limit keeps a frame's time within reach: each sample
// runs the whole colouring once, and at 1024 the noise of a pixel whose
// samples differ most (half black, half white) is 1/64 of the range, a few
// 8-bit steps, while each doubling beyond doubles the frame's time for
// less than one step more.
constexpr int colour_samples_limit = 1024;
int colour_get_samples(const colour *clr);
bool colour_set_samples(colour *clr, int samples);
// A fraction of the frame time.
double colour_get_shutter(const colour *clr);
bool colour_set_shutter(colour *clr, double shutter);
int colour_get_projection(const colour *clr);
bool colour_set_projection(colour *clr, int projection);
// The parameters the colouring in use declares (a palette file's colour
// offset first, as colour_param_palette_offset); none without a program.
std::vector<colour_param> colour_get_params(const colour *clr);
// The annotations of the last build's file that could not be read, one
// line each ("mine.glsl:3: ..."), as they were reported.
std::vector<std::string> colour_get_param_problems(const colour *clr);
// The values of parameters by name (the colour part's params): a name the
// colouring does not declare is kept, and a reload keeps them all, so a
// parameter that is still declared keeps its value. A new record has none.
std::map<std::string, std::vector<double>> colour_get_param_values(const colour *clr);
bool colour_set_param_values(colour *clr, const std::map<std::string, std::vector<double>> &values);
// The parameters' values without a track, one a component in channel
// order: the value by name made to fit (colour_param_value), else the
// default.
std::vector<double> colour_get_param_channels(const colour *clr);

// Degrees; the angle and the axis must be finite numbers.
double colour_get_rotation_angle(const colour *clr);
bool colour_set_rotation_angle(colour *clr, double angle);
// Not normalised; each component is written only through a pointer that is
// not null.
void colour_get_rotation_axis(const colour *clr, double *x, double *y, double *z);
bool colour_set_rotation_axis(colour *clr, double x, double y, double z);

// The 360 view's direction, degrees, turned after the axis (about the
// strips' z, then y, then x: yaw, pitch, roll); finite numbers only. All
// three 0 draw the view the axis and the angle alone give.
void colour_get_direction(const colour *clr, double *yaw, double *pitch, double *roll);
bool colour_set_direction(colour *clr, double yaw, double pitch, double roll);

// The values that move within the shutter, read by the library at each
// sample's own instant (Internal_driven(channel) in GLSL): one row a
// channel of colour_driven_instants values, the first at the shutter's
// opening, the last at its closing, evenly spaced; a sample between two
// reads the straight line between them. Channels 0 to 3 are the view's
// angle, yaw, pitch and roll in degrees; the colouring's parameters follow
// from colour_first_param_channel, one channel a component, in the order
// of colour_get_params. Until the first call, and after a call with fewer
// than four channels, every channel is constant at its setting (the angle,
// colour_get_direction, colour_get_param_channels). Raises the generation
// when the values change. False for a missing record or a count outside
// 0 ... colour_driven_channel_limit.
constexpr int colour_driven_instants = 9;
constexpr int colour_first_param_channel = 4;
constexpr int colour_driven_channel_limit = 256;
enum colour_view_channel
{
  colour_channel_angle = 0,
  colour_channel_yaw = 1,
  colour_channel_pitch = 2,
  colour_channel_roll = 3,
};
bool colour_set_driven(colour *clr, const float *values, int channels);
// The parameters' values at the shutter's opening as the draws read them,
// one a component in channel order: the driven values given (a track's),
// else colour_get_param_channels.
std::vector<double> colour_get_param_channels_drawn(const colour *clr);

// Renders one output image into the bound framebuffer. Phases are zoom
// depths in keyframes at shutter open and close, times in seconds. With a
// stop set, an image of more than 2^24 samples (samples a pixel times
// pixels) is drawn in bands of rows of about a quarter of a second each,
// finished one by one, and stop is asked between them: a request to end
// the program then waits for one band, not for the whole image. False when
// stop ended the drawing before the image was whole.
bool colour_draw(colour *clr, double phase_start, double phase_end, double time_start, double time_end,
                 bool flip, double invert, double aspect_x, double aspect_y, int keyframe_count,
                 int NUMBER_OF_LAYERS, int width, int height);
// The part of the image colour_draw fills: x, y from the bottom-left
// corner, width and height in pixels (a width of 0: the whole image, as in
// a new record). Every pixel drawn is the one a draw of the whole image
// makes. False for a missing record and a negative size.
bool colour_set_draw_region(colour *clr, int x, int y, int width, int height);
// Whether the colouring in use reads the keyframes only where its own
// samples fall, never at a neighbouring pixel or a place it computes: then
// a pixel's keyframes follow from its place in the picture alone. False
// without a program, for a palette file, and whenever its text leaves a
// doubt.
bool colour_get_own_samples_only(const colour *clr);
// The same for a colouring's text: every getter of a keyframe channel is
// called without an argument, and none of the library's inner parts that
// could read elsewhere is named (comments aside).
bool colour_reads_own_samples_only(const std::string &text);
// The question colour_draw asks between bands (null: one draw, no bands).
void colour_set_stop(colour *clr, bool (*stop)(void *user), void *user);
// Copies the output image on unit 12 upright into the bound framebuffer.
void colour_blit(colour *clr);
// Whether the draws leave the shutter's average in linear light, without
// the sRGB step (for an image of floats), and the display copy encodes it
// for the screen. Off for a new record; raises changed when it changes.
bool colour_set_linear(colour *clr, bool linear);
bool colour_get_linear(const colour *clr);
// A playing preview: the draws take samples a pixel instead of the
// setting's (0: the setting's), and the display copy shows the part of the
// output image from its bottom left that they fill (part_x and part_y in
// (0, 1]). Not a setting: the frame loop sets it for every draw.
bool colour_set_preview(colour *clr, int samples, float part_x, float part_y);

// Which keyframe channels a colouring reads, and through which getters:
// found in its text (comments left out), for each getter it calls, in the
// order of first call; a palette file's QW_Colour() reads what its colour
// method needs. Channel names as the strips have them (N, NF, T, DEX, DEY,
// R, G, B).
struct colour_channel_use
{
  std::string getter;                // "getDE()"
  std::vector<std::string> channels; // { "DEX", "DEY" }
};
// Of the colouring program in use; none without one.
std::vector<colour_channel_use> colour_get_channel_uses(const colour *clr);

// The keyframe channels (N, NF, T, DEX, DEY, R, G, B) that the colouring
// program in use can sample at all: those whose samplers its linker kept.
// None without a program.
std::optional<std::set<std::string>> colour_get_sampled_channels(const colour *clr);

// The soundtrack's values that the colouring's getAudioLevel(),
// getAudioSpectrum(x) and getAudioOnset() read. True when the colouring
// program in use reads any of them; false without a program.
bool colour_get_uses_audio(const colour *clr);
// Hands the next draws rows × columns floats, one row per video frame from
// the frame at or before the shutter's opening: row_at_open is the row
// position of the opening within them (0 at the first row), rows_per_second
// the frame rate of the rows. Until the first call every getter reads 0.
// Needs the program's GL context current.
void colour_set_audio(colour *clr, const float *values, int rows, int columns, double row_at_open,
                      double rows_per_second);
