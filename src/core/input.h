// Keyframe input: a directory of EXR exponential-map strips, the window of
// strips around the current zoom depth kept resident in eight 2D array
// textures on fixed units, one speculative read ahead, the video-memory
// budget. The Input window lives in src/ui/input_window.
//
// A keyframe index k (zoom depths k <= phase < k + 1) lives in layer
// ((k mod L) + L) mod L of every texture, L being the layer count.
#pragma once

#include <Imath/half.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings.h"

struct input;

// The channels a keyframe may carry, in the order the Input window lists
// them.
extern const char *const input_known_channels[8];

// One keyframe in CPU memory: the loaded channels as planar arrays, each
// type's channels in ascending byte order of their names, rows in the file's
// order (the data window's first row first), tightly packed.
struct Frame
{
  // Channels present in the file, by pixel type.
  std::set<std::string> fuint_channels;
  std::set<std::string> fhalf_channels;
  std::set<std::string> ffloat_channels;
  // Channels loaded: the file's intersected with the wanted set at creation.
  std::set<std::string> luint_channels;
  std::set<std::string> lhalf_channels;
  std::set<std::string> lfloat_channels;
  // Size of the data window.
  std::ptrdiff_t width = 0;
  std::ptrdiff_t height = 0;
  // Planes; empty when no channel of that type is loaded.
  std::vector<uint32_t> uint_data;
  std::vector<half> half_data;
  std::vector<float> float_data;
  // Estimate of the textures' video memory in MiB, set when they are allocated.
  std::ptrdiff_t gpu_vram_mb_used = 0;
};

// What a strip's header may claim before anything is allocated for a new
// Frame: a hostile or broken file can claim any size in a few bytes. Zero
// fields set no limit.
struct frame_limits
{
  std::ptrdiff_t max_size = 0;          // texels along either side: GL_MAX_TEXTURE_SIZE
  int64_t memory_bytes = 0;             // the machine's memory
  int layers = 0;                       // layers the textures will have
  std::ptrdiff_t gpu_vram_mb_total = 0; // the detected video-memory budget, MiB
  bool force_load = false;              // Override: the texture budgets do not apply
};

// Reads one keyframe file. Without old_buffer a new Frame loads the file's
// channels that are in want_channels; with one, that Frame and its arrays
// are reused (want_channels is not consulted) and the file must match its
// size and channels. On any failure a one-line message goes to standard
// error, the Frame is destroyed and nothing is returned. The file must be a
// regular file. A new Frame is checked against the limits before its
// arrays are made: a strip larger than the largest texture, one whose two
// staging copies (the Frame and the read ahead's) would take more than half
// the machine's memory, or, when no video-memory budget is known, one whose
// textures would take more than the machine's memory (unless Override) is
// refused with the file's name, and so is a file whose pixels are missing
// (its table of lines is incomplete). Over a known budget (and without
// Override) only the header is read: upload_frame then drops every channel.
std::unique_ptr<Frame> read_frame(std::unique_ptr<Frame> old_buffer, const std::filesystem::path &filename,
                                  const std::set<std::string> &want_channels, const frame_limits &limits = {});

// Same size and same file channel sets; both must exist.
bool are_compatible(const Frame *a, const Frame *b);

// A run of numbers missing among keyframe files named one prefix and a
// number ("00011.exr", "00013.exr"): the file names on either side and
// those of the first and the last number missing.
struct keyframe_gap
{
  std::string before, after;
  std::string first_missing, last_missing;
};
// The gaps in ascending order of number; none when the names do not all
// share one prefix followed by a number.
std::vector<keyframe_gap> input_numbering_gaps(const std::vector<std::filesystem::path> &files);
// One line naming the first few gaps among the files of dir; "" for none.
std::string input_gap_warning(const std::filesystem::path &dir, const std::vector<keyframe_gap> &gaps);

// Uploads new_buffer into the layer of keyframe index `phase` of the
// textures on the keyframe units. When old_buffer is none the textures are
// first (re)allocated for `layers` layers, after the budget check: when the
// estimate exceeds a known budget and force_load is off, want_channels and
// the Frame's loaded sets are emptied and every texture is 1 x 1 x layers
// of zeros. Returns false (with a message) when the layer count or the
// strip size exceeds what the GL allows.
bool upload_frame(Frame &new_buffer, const Frame *old_buffer, std::set<std::string> &want_channels, long long phase,
                  bool force_load, std::ptrdiff_t gpu_vram_mb_total, int layers);

// Decisions, free of GL and files.

// The layer of keyframe index k with `layers` layers (> 0).
int input_layer_of(long long k, int layers);

// The keyframe files of a folder, sorted: every entry whose path ends in
// ".exr"; none for an empty path or a folder that cannot be listed.
std::vector<std::filesystem::path> input_scan(const std::filesystem::path &dir);

// The file number of keyframe index k, or none when k has no keyframe.
std::optional<int> input_file_number(long long k, int count, bool reverse);

// Video memory in bytes for keyframes of width x height with `layers`
// layers and the given numbers of loaded channels.
int64_t input_vram_estimate(std::ptrdiff_t width, std::ptrdiff_t height, int layers, std::size_t half_channels,
                            std::size_t uint_channels, std::size_t float_channels);

// True when an estimate (bytes) must drop every channel.
bool input_vram_exceeded(std::ptrdiff_t gpu_vram_mb_total, int64_t estimate, bool force_load);

// How the resident window moves to a phase. The indices to load are
// first, first + step, ... (count of them); each goes to its own layer.
enum residency_move
{
  residency_jump,     // the whole window is read afresh at floor(phase)
  residency_forward,  // deeper keyframes are added at the deep end
  residency_backward, // shallower keyframes are added at the shallow end
};
struct residency_plan
{
  residency_move move;
  long long first;          // first index to load
  long long count;          // indices to load, 0 when the window already fits
  int step;                 // +1 or -1
  long long keyframe_index; // one past the deepest resident index afterwards
};
// Indices are 64-bit so that no layer count can overflow them.
// keyframe_index is one past the deepest resident index now; phase must be
// finite and at most 2^30 in size, layers > 0.
residency_plan input_plan_move(long long keyframe_index, int layers, double phase);

// The index to read ahead after a move that ended with keyframe_index, for
// a zoom moving at `speed` (keyframes per second, signed); none at speed 0.
std::optional<long long> input_read_ahead(long long keyframe_index, int layers, double speed);

// The subsystem record.

input *input_new();
void input_delete(input *in);

// Takes the whole input part, each value that differs from the one in use:
// flip and invert as the strips are drawn; the folder, the order, the
// channels, the override and the layer count together, the strips read
// once when any of them changed (and again when the folder's could not be
// loaded). What was not taken, in the part's order: a layer count outside
// 1 ... input_get_max_layers (the count stays), a folder whose strips
// cannot be used, with why. Without retry, a folder whose strips could not
// be loaded is left as it failed, and not told again.
std::vector<settings_refusal> input_configure(input *in, const session_settings::input_part &part,
                                              bool retry = true);

// Scans dir for keyframes and reloads; true when a staging Frame exists
// afterwards. Numbers missing among the file names are told in one warning
// line on standard error. The keyframes that could not be read are
// forgotten, so that each is told again once.
bool input_set_input(input *in, const std::filesystem::path &dir);
std::filesystem::path input_get_input(const input *in);
int input_get_count(const input *in);
// The file names found, in file-number order.
std::vector<std::filesystem::path> input_get_filenames(const input *in);
int input_get_width(const input *in);
int input_get_height(const input *in);
// The channels the staging Frame's file holds under any pixel type; none
// while there is no staging Frame.
std::optional<std::set<std::string>> input_get_file_channels(const input *in);

bool input_set_wanted_channels(input *in, const std::set<std::string> &want_channels);
std::set<std::string> input_get_wanted_channels(const input *in);
bool input_set_vram_override(input *in, bool force_load);
bool input_get_vram_override(const input *in);
bool input_set_reverse(input *in, bool reverse);
bool input_get_reverse(const input *in);
bool input_set_flip(input *in, bool flip);
bool input_get_flip(const input *in);
bool input_set_invert(input *in, bool invert);
bool input_get_invert(const input *in);
// From 1 to the GL's most texture layers; anything else is refused with a
// message and the count stays.
bool input_set_layers(input *in, int layers);
// The largest layer count input_set_layers takes.
int input_get_max_layers(const input *in);
int input_get_layers(const input *in);
double input_get_invert_radius(const input *in);

// Video memory: the staging Frame's estimate and the detected budget (0 when
// unknown), in MiB.
std::ptrdiff_t input_get_vram_used(const input *in);
std::ptrdiff_t input_get_vram_total(const input *in);

// Keyframe files read so far, speculative reads included.
long input_get_reads(const input *in);
// Reads that failed so far, the uploads that the GL refused included; a
// caller that must not go on without its keyframes (a recording) compares
// it before and after input_set_phase.
long input_get_failed_reads(const input *in);
// The keyframes that could not be read since the directory was scanned, one
// "cannot read FILE: reason" each, in the order they failed. Each is also
// written once to standard error, with "pelmora: error: " in front, however
// often the file is tried again.
std::vector<std::string> input_get_read_errors(const input *in);
// The warning of the last scan about numbers missing among the file names;
// "" when there is none.
std::string input_get_scan_warning(const input *in);

// Keeps the keyframes from floor(phase) on resident; speed (signed) says
// which keyframe to read ahead. 0 when accepted, 1 when there are no
// keyframes or a read failed (the stored phase is then kept).
int input_set_phase(input *in, double phase, double speed);
double input_get_phase(const input *in);
// Counts the changes of the resident keyframes and of their layout (a
// reload, a new phase, flip, invert, channels); the frame redraws when it
// moved (app_draw_key).
long long input_get_generation(const input *in);

// Rebuilds the resident window from nothing at the stored phase.
void input_reload(input *in);
// Starts decoding, beside the caller, the window that input_set_phase will
// place at phase when it reads a window afresh (after a deferred reload,
// say): the next input_set_phase at that window takes the keyframes as
// they come, and any other drops them. True when the decoding started.
bool input_prefetch_window(input *in, double phase);
// Whether a window started ahead is still being read: some of its
// keyframes are not uploaded yet.
bool input_get_window_pending(const input *in);
// While a window started ahead for this phase is being read: uploads its
// keyframes up to index deepest, in order, and returns 0 (1 when one
// failed); the others go on decoding, and the next input_set_phase takes
// them. Otherwise the same as input_set_phase.
int input_set_phase_upto(input *in, double phase, double speed, long long deepest);
// The channels the drawing samples, when they are known for good (a
// recording's colouring, which no edit can change): the textures of the
// loaded channels outside them are made one texel of zero a layer, as if
// they were not loaded, which the drawing cannot tell since it never
// samples them. None (the default): every loaded channel has its storage.
// A change after the textures were made reloads. Always true for a
// record.
bool input_set_sampled_channels(input *in, const std::optional<std::set<std::string>> &sampled);
std::optional<std::set<std::string>> input_get_sampled_channels(const input *in);
// With defer on, a reload reads only the window's first keyframe (the
// size, the channels, the textures) and leaves nothing resident, so that
// the window is read where the first input_set_phase places it: a
// recording of frames deep in the zoom reads its strips once, not once at
// the stored phase and again at its first frame. Off by default; always
// returns true.
bool input_set_defer_window(input *in, bool defer);
