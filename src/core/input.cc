// Keyframe input.
//
// [SECTION] Reading one keyframe
// [SECTION] Numbering of the keyframe files
// [SECTION] Residency decisions
// [SECTION] Textures
// [SECTION] The input record
// [SECTION] Moving the window
// [SECTION] Settings

#include "input.h"

#include "memory.h"
#include "report.h"
#include "resource.h"
#include "strip_pixels.h"
#include "utility.h"
#include "window_decoder.h"

#include <epoxy/gl.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfChannelListAttribute.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfThreading.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

const char *const input_known_channels[8] = {"R", "G", "B", "N", "NF", "T", "DEX", "DEY"};

//-----------------------------------------------------------------------------
// [SECTION] Reading one keyframe
//-----------------------------------------------------------------------------

namespace
{

void refuse(const std::string &reason)
{
  report(REPORT_INPUT, REPORT_ERROR, "%s", reason.c_str());
}

// Library messages may span lines; ours are one line each.
std::string one_line(std::string text)
{
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

// The channels of a file as "N, NF, T" in ascending order, for messages.
std::string channel_list(const std::set<std::string> &a, const std::set<std::string> &b,
                         const std::set<std::string> &c)
{
  std::set<std::string> all = a;
  all.insert(b.begin(), b.end());
  all.insert(c.begin(), c.end());
  std::string text;
  for (const std::string &name : all)
    text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none" : text;
}

// Why a keyframe could not be read: the line read_frame prints, and the
// reason alone, for a message of the input record that names the file.
struct read_failure
{
  std::string line;
  std::string reason;
  bool whole = false; // the line is a fixed text of its own, without the input's prefix
};

bool failed(read_failure &why, std::string line, std::string reason, bool whole = false)
{
  why.line = std::move(line);
  why.reason = std::move(reason);
  why.whole = whole;
  return false;
}

// A failure of the file as a whole, said as the input record says it.
bool refused(read_failure &why, const fs::path &filename, const std::string &reason)
{
  return failed(why, "cannot read " + filename.string() + ": " + reason, reason);
}

std::string mib(double bytes)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%.0f MiB", std::ceil(bytes / 1048576.0));
  return text;
}

// Whether a fresh Frame of the size and loaded channels its header claims
// may be made, before anything is allocated for it; false with the reason
// in why. header_only: over a known video-memory budget the channels are
// dropped later, so nothing is to be read but the header.
bool strip_fits(const Frame &f, const fs::path &filename, const frame_limits &limits, bool &header_only,
                read_failure &why)
{
  header_only = false;
  const std::string strip = "strip of " + std::to_string(f.width) + "x" + std::to_string(f.height);
  if (f.width < 1 || f.height < 1)
    return refused(why, filename, strip + " has no pixels");
  // The GL refuses wider or taller array textures, whatever is loaded.
  if (limits.max_size > 0 && (f.width > limits.max_size || f.height > limits.max_size))
    return refused(why, filename,
                   strip + " is larger than the largest texture this GL offers (" + std::to_string(limits.max_size) + ")");
  const std::size_t channels = f.luint_channels.size() + f.lhalf_channels.size() + f.lfloat_channels.size();
  if (channels == 0)
    return true;
  // In doubles: sizes and channel counts can be anything a file says.
  const double frame_bytes = double(f.width) * double(f.height) *
                             double(2 * f.lhalf_channels.size() + 4 * f.luint_channels.size() + 4 * f.lfloat_channels.size());
  const std::string loaded = " with " + std::to_string(channels) + (channels == 1 ? " channel" : " channels");
  // The staging Frame and the read ahead's twin live in this process.
  const double memory = limits.memory_bytes > 0 ? double(limits.memory_bytes) : double(int64_t(1) << 40);
  if (2 * frame_bytes > memory / 2)
    return refused(why, filename,
                   strip + loaded + " needs " + mib(2 * frame_bytes) + " for reading, more than half of the " +
                     mib(memory) + " of memory there is");
  if (limits.force_load || limits.layers <= 0)
    return true;
  const double texture_bytes = frame_bytes * double(limits.layers);
  if (limits.gpu_vram_mb_total > 0)
    header_only = double(limits.gpu_vram_mb_total) < std::floor(texture_bytes / 1048576.0);
  // Without a budget from the driver the textures are held to the
  // machine's memory, which is where a software GL keeps them.
  else if (limits.memory_bytes > 0 && texture_bytes > double(limits.memory_bytes))
    return refused(why, filename,
                   strip + loaded + " in " + std::to_string(limits.layers) + " layers needs " + mib(texture_bytes) +
                     " of textures, more than the " + mib(memory) +
                     " of memory there is; load fewer channels or layers, or set Override");
  return true;
}

// The planes of f's loaded channels, made when they are missing (a Frame
// shaped from a header alone has none yet).
void ensure_planes(Frame &f)
{
  const std::size_t plane = std::size_t(f.width) * std::size_t(f.height);
  if (f.uint_data.size() < f.luint_channels.size() * plane)
    f.uint_data.resize(f.luint_channels.size() * plane);
  if (f.half_data.size() < f.lhalf_channels.size() * plane)
    f.half_data.resize(f.lhalf_channels.size() * plane);
  if (f.float_data.size() < f.lfloat_channels.size() * plane)
    f.float_data.resize(f.lfloat_channels.size() * plane);
}

// Reads a keyframe into f: a fresh Frame when want is given, else a reused
// one whose size and channel sets are only compared, never changed (a
// read-ahead thread relies on that while the Input window reads them).
// Without pixels a fresh Frame takes only its shape from the header (size,
// channels, the limits and the completeness checked) and no planes are
// made. Prints nothing: on failure why says what went wrong.
bool read_into(Frame &f, const fs::path &filename, const std::set<std::string> *want, const frame_limits &limits,
               read_failure &why, bool pixels = true)
{
  // A pipe named like a strip would block the read for ever.
  std::error_code ec;
  const fs::file_status status = fs::status(filename, ec);
  if (fs::exists(status) && !fs::is_regular_file(status))
    return refused(why, filename, "it is not a regular file");
  std::unique_ptr<strip_stream> stream;
  try
  {
    stream = std::make_unique<strip_stream>(filename);
    Imf::InputFile file(*stream, Imf::globalThreadCount());
    const Imf::Header &header = file.header();
    const Imath::Box2i window = header.dataWindow();
    const std::ptrdiff_t width = std::ptrdiff_t(window.max.x) - window.min.x + 1;
    const std::ptrdiff_t height = std::ptrdiff_t(window.max.y) - window.min.y + 1;

    std::set<std::string> fuint, fhalf, ffloat;
    for (auto a = header.begin(); a != header.end(); ++a)
    {
      const auto *list = dynamic_cast<const Imf::ChannelListAttribute *>(&a.attribute());
      if (!list)
        continue;
      for (auto c = list->value().begin(); c != list->value().end(); ++c)
      {
        const std::string name = c.name();
        if (c.channel().xSampling != 1)
          return failed(why, "xSampling != 1",
                        "channel " + name + " has xSampling " + std::to_string(c.channel().xSampling) +
                          " (only 1 is read)");
        if (c.channel().ySampling != 1)
          return failed(why, "ySampling != 1",
                        "channel " + name + " has ySampling " + std::to_string(c.channel().ySampling) +
                          " (only 1 is read)");
        switch (c.channel().type)
        {
        case Imf::UINT: fuint.insert(name); break;
        case Imf::HALF: fhalf.insert(name); break;
        case Imf::FLOAT: ffloat.insert(name); break;
        default:
          return failed(why, "unknown channel type " + std::to_string(int(c.channel().type)),
                        "channel " + name + " has the unknown pixel type " + std::to_string(int(c.channel().type)));
        }
      }
    }

    if (want)
    {
      f.width = width;
      f.height = height;
      f.fuint_channels = std::move(fuint);
      f.fhalf_channels = std::move(fhalf);
      f.ffloat_channels = std::move(ffloat);
      f.luint_channels = intersection(f.fuint_channels, *want);
      f.lhalf_channels = intersection(f.fhalf_channels, *want);
      f.lfloat_channels = intersection(f.ffloat_channels, *want);
      // A hostile header can claim any size in a few bytes.
      bool header_only = false;
      if (!strip_fits(f, filename, limits, header_only, why))
        return false;
      // A file whose pixels are missing (cut short, or a header that only
      // claims a size) would fail only after its arrays were made.
      const bool loads_pixels = !f.luint_channels.empty() || !f.lhalf_channels.empty() || !f.lfloat_channels.empty();
      if (!header_only && loads_pixels && !file.isComplete())
        return refused(why, filename, "the file is incomplete, some of its pixels are missing");
      if (header_only || !pixels)
        return true;
      const std::size_t plane = std::size_t(width) * std::size_t(height);
      f.uint_data.assign(f.luint_channels.size() * plane, 0);
      f.half_data.assign(f.lhalf_channels.size() * plane, half(0.0f));
      f.float_data.assign(f.lfloat_channels.size() * plane, 0.0f);
    }
    else if (f.width != width || f.height != height)
      return failed(why, "pelmora : error: incompatible files",
                    "it is " + std::to_string(width) + "x" + std::to_string(height) + " with channels " +
                      channel_list(fuint, fhalf, ffloat) + ", but the keyframes read before it are " +
                      std::to_string(f.width) + "x" + std::to_string(f.height) + " with channels " +
                      channel_list(f.fuint_channels, f.fhalf_channels, f.ffloat_channels),
                    true);
    else
    {
      // Only the channels loaded must match, name for name and type for
      // type; channels that are not loaded may come and go.
      const std::set<std::string> *sets[3] = { &fuint, &fhalf, &ffloat };
      const std::set<std::string> *loaded[3] = { &f.luint_channels, &f.lhalf_channels, &f.lfloat_channels };
      const char *type_names[3] = { "UINT", "HALF", "FLOAT" };
      for (int t = 0; t < 3; ++t)
        for (const std::string &name : *loaded[t])
        {
          if (sets[t]->count(name))
            continue;
          int here = -1;
          for (int u = 0; u < 3; ++u)
            if (sets[u]->count(name))
              here = u;
          return failed(why, "pelmora : error: incompatible files",
                        here < 0 ? "it has no channel " + name + ", which the keyframes read before it have"
                                 : "its channel " + name + " is " + type_names[here] + ", but " + type_names[t] +
                                     " in the keyframes read before it",
                        true);
        }
    }

    // The library refuses to read into an empty frame buffer.
    if (f.luint_channels.empty() && f.lhalf_channels.empty() && f.lfloat_channels.empty())
      return true;
    if (!want)
      ensure_planes(f);

    const std::size_t plane = std::size_t(width) * std::size_t(height);
    std::vector<strip_plane> planes;
    auto add = [&](const std::set<std::string> &names, auto *data) {
      std::size_t k = 0;
      for (const std::string &name : names)
        planes.push_back({name, reinterpret_cast<char *>(data + k++ * plane)});
    };
    add(f.luint_channels, f.uint_data.data());
    add(f.lhalf_channels, f.half_data.data());
    add(f.lfloat_channels, f.float_data.data());
    strip_read_pixels(file, planes);
    return true;
  }
  catch (const std::bad_alloc &)
  {
    return failed(why, "cannot read " + filename.string() + ": out of memory", "out of memory");
  }
  catch (const std::exception &e)
  {
    // Cut short in its header, its table of blocks or a block: the same
    // words for all, whichever reader met the end.
    if (stream && stream->bytes() == 0)
      return refused(why, filename, "the file is empty");
    if (stream && stream->cut_short())
      return refused(why, filename, "the file is incomplete, some of its pixels are missing");
    const std::string what = one_line(e.what());
    return failed(why, "cannot read " + filename.string() + ": " + what, what);
  }
}

} // namespace

std::unique_ptr<Frame> read_frame(std::unique_ptr<Frame> old_buffer, const fs::path &filename,
                                  const std::set<std::string> &want_channels, const frame_limits &limits)
{
  const bool fresh = !old_buffer;
  std::unique_ptr<Frame> f = fresh ? std::make_unique<Frame>() : std::move(old_buffer);
  read_failure why;
  if (!read_into(*f, filename, fresh ? &want_channels : nullptr, limits, why))
  {
    if (why.whole)
      report_line(REPORT_INPUT, REPORT_ERROR, "%s", why.line.c_str());
    else
      report(REPORT_INPUT, REPORT_ERROR, "%s", why.line.c_str());
    return nullptr;
  }
  return f;
}

bool are_compatible(const Frame *a, const Frame *b)
{
  return a && b && a->fuint_channels == b->fuint_channels && a->fhalf_channels == b->fhalf_channels &&
         a->ffloat_channels == b->ffloat_channels && a->width == b->width && a->height == b->height;
}

//-----------------------------------------------------------------------------
// [SECTION] Numbering of the keyframe files
//-----------------------------------------------------------------------------

namespace
{

struct numbered_file
{
  long long number;
  std::string digits;
  fs::path path;
};

} // namespace

std::vector<keyframe_gap> input_numbering_gaps(const std::vector<fs::path> &files)
{
  std::vector<numbered_file> numbered;
  std::string prefix;
  for (const fs::path &path : files)
  {
    std::string stem = path.filename().string();
    if (!ends_with(stem, ".exr"))
      return {};
    stem.resize(stem.size() - 4);
    std::size_t start = stem.size();
    while (start > 0 && stem[start - 1] >= '0' && stem[start - 1] <= '9')
      --start;
    const std::size_t length = stem.size() - start;
    // Names without a number, or with one too long to count, are not
    // numbered keyframes: nothing can be said about gaps.
    if (length == 0 || length > 18)
      return {};
    if (numbered.empty())
      prefix = stem.substr(0, start);
    else if (stem.compare(0, start, prefix) != 0 || start != prefix.size())
      return {};
    numbered.push_back({std::stoll(stem.substr(start)), stem.substr(start), path});
  }
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const numbered_file &a, const numbered_file &b) { return a.number < b.number; });

  std::vector<keyframe_gap> gaps;
  for (std::size_t i = 1; i < numbered.size(); ++i)
  {
    const numbered_file &a = numbered[i - 1], &b = numbered[i];
    if (b.number <= a.number + 1)
      continue;
    // Missing names are padded as their neighbours are when both agree.
    const std::size_t width = a.digits.size() == b.digits.size() ? a.digits.size() : 0;
    auto name = [&](long long number) {
      std::string digits = std::to_string(number);
      if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
      return prefix + digits + ".exr";
    };
    gaps.push_back({a.path.filename().string(), b.path.filename().string(), name(a.number + 1), name(b.number - 1)});
  }
  return gaps;
}

std::string input_gap_warning(const fs::path &dir, const std::vector<keyframe_gap> &gaps)
{
  if (gaps.empty())
    return "";
  std::string text = "keyframe numbers in " + dir.string() + " skip ";
  const std::size_t shown = std::min<std::size_t>(gaps.size(), 3);
  for (std::size_t i = 0; i < shown; ++i)
  {
    const keyframe_gap &g = gaps[i];
    if (i > 0)
      text += "; ";
    text += g.first_missing;
    if (g.last_missing != g.first_missing)
      text += " to " + g.last_missing;
    text += " (between " + g.before + " and " + g.after + ")";
  }
  if (gaps.size() > shown)
  {
    const std::size_t more = gaps.size() - shown;
    text += "; and " + std::to_string(more) + (more == 1 ? " more gap" : " more gaps");
  }
  return text;
}

//-----------------------------------------------------------------------------
// [SECTION] Residency decisions
//-----------------------------------------------------------------------------

int input_layer_of(long long k, int layers)
{
  assert(layers > 0);
  return int(((k % layers) + layers) % layers);
}

std::optional<int> input_file_number(long long k, int count, bool reverse)
{
  const long long n = reverse ? (long long)count - 1 - k : k;
  if (n < 0 || n >= count)
    return std::nullopt;
  return int(n);
}

int64_t input_vram_estimate(std::ptrdiff_t width, std::ptrdiff_t height, int layers, std::size_t half_channels,
                            std::size_t uint_channels, std::size_t float_channels)
{
  return int64_t(width) * int64_t(height) * int64_t(layers) *
         int64_t(2 * half_channels + 4 * uint_channels + 4 * float_channels);
}

bool input_vram_exceeded(std::ptrdiff_t gpu_vram_mb_total, int64_t estimate, bool force_load)
{
  return 0 < gpu_vram_mb_total && gpu_vram_mb_total < estimate / 1048576 && !force_load;
}

residency_plan input_plan_move(long long keyframe_index, int layers, double phase)
{
  assert(layers > 0 && std::isfinite(phase));
  const long long target = (long long)std::floor(phase);
  const long long low = keyframe_index - layers, high = keyframe_index;
  if (phase + layers < low || high <= phase - layers)
    return {residency_jump, target, layers, +1, target + layers};
  if (phase >= low)
    return {residency_forward, keyframe_index, std::max(0LL, target + layers - keyframe_index), +1,
            std::max(keyframe_index, target + layers)};
  // phase < low: every index from just below the shallow end down to
  // floor(phase) is loaded, each into the layer the deep end gives up.
  return {residency_backward, low - 1, low - target, -1, target + layers};
}

std::optional<long long> input_read_ahead(long long keyframe_index, int layers, double speed)
{
  if (speed > 0)
    return keyframe_index;
  if (speed < 0)
    return keyframe_index - 1 - layers;
  return std::nullopt;
}

//-----------------------------------------------------------------------------
// [SECTION] Textures
//-----------------------------------------------------------------------------

namespace
{

enum channel_type
{
  type_uint,
  type_half,
  type_float,
};

struct keyframe_texture
{
  const char *channel;
  channel_type type;
  TEXTURE_UNIT unit;
  GLenum internal_format, format, pixel_type;
};

// Creation, allocation and deletion go in this order.
const keyframe_texture keyframe_textures[8] = {
  {"R", type_half, TEXTURE_R, GL_R16F, GL_RED, GL_HALF_FLOAT},
  {"G", type_half, TEXTURE_G, GL_R16F, GL_RED, GL_HALF_FLOAT},
  {"B", type_half, TEXTURE_B, GL_R16F, GL_RED, GL_HALF_FLOAT},
  {"N", type_uint, TEXTURE_N0, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT},
  {"NF", type_float, TEXTURE_NF, GL_R32F, GL_RED, GL_FLOAT},
  {"T", type_float, TEXTURE_T, GL_R32F, GL_RED, GL_FLOAT},
  {"DEX", type_float, TEXTURE_DEX, GL_R32F, GL_RED, GL_FLOAT},
  {"DEY", type_float, TEXTURE_DEY, GL_R32F, GL_RED, GL_FLOAT},
};

const std::set<std::string> &loaded_set(const Frame &f, channel_type type)
{
  return type == type_uint ? f.luint_channels : type == type_half ? f.lhalf_channels : f.lfloat_channels;
}

// The start of plane k of a type, or none when the channel is not loaded.
const void *plane_of(const Frame &f, channel_type type, const char *channel)
{
  const std::set<std::string> &names = loaded_set(f, type);
  const auto at = names.find(channel);
  if (at == names.end())
    return nullptr;
  const std::size_t k = std::size_t(std::distance(names.begin(), at));
  const std::size_t plane = std::size_t(f.width) * std::size_t(f.height);
  // A Frame of which only the header was read has no planes.
  switch (type)
  {
  case type_uint: return f.uint_data.size() >= (k + 1) * plane ? f.uint_data.data() + k * plane : nullptr;
  case type_half: return f.half_data.size() >= (k + 1) * plane ? f.half_data.data() + k * plane : nullptr;
  case type_float: return f.float_data.size() >= (k + 1) * plane ? f.float_data.data() + k * plane : nullptr;
  }
  return nullptr;
}

// Budget from the driver's own report, in MiB; 0 when it reports nothing.
// Each query is asked only of a driver that offers it, so an unsupported
// one does not leave a GL error behind.
std::ptrdiff_t detect_vram_budget()
{
  GLint kib[4] = {0, 0, 0, 0};
  if (epoxy_has_gl_extension("GL_ATI_meminfo"))
    glGetIntegerv(0x87FC /* GL_TEXTURE_FREE_MEMORY_ATI */, kib);
  if (kib[0] == 0 && epoxy_has_gl_extension("GL_NVX_gpu_memory_info"))
    glGetIntegerv(0x9048 /* GL_GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX */, kib);
  return std::ptrdiff_t(kib[0]) / 1024;
}

} // namespace

namespace
{

// Whether textures of f's size with `layers` layers are within what the GL
// allows; false with the reason told.
bool textures_fit(const Frame &f, int layers)
{
  GLint max_layers = 0;
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &max_layers);
  if (max_layers > 0 && layers > max_layers)
  {
    refuse(std::to_string(layers) + " layers are more than the " + std::to_string(max_layers) +
           " texture layers this GL offers");
    return false;
  }
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  if (max_size > 0 && (f.width > max_size || f.height > max_size))
  {
    refuse("strips of " + std::to_string(f.width) + "x" + std::to_string(f.height) +
           " are larger than the largest texture (" + std::to_string(max_size) + ") this GL offers");
    return false;
  }
  return true;
}

// The textures' estimate in bytes for f's loaded channels; over a known
// budget without Override every channel is dropped first (the wanted set
// and the Frame's loaded sets emptied, its planes freed) and it is 0.
int64_t budget_textures(Frame &f, std::set<std::string> &want_channels, bool force_load,
                        std::ptrdiff_t gpu_vram_mb_total, int layers)
{
  const int64_t estimate = input_vram_estimate(f.width, f.height, layers, f.lhalf_channels.size(),
                                                f.luint_channels.size(), f.lfloat_channels.size());
  if (!input_vram_exceeded(gpu_vram_mb_total, estimate, force_load))
    return estimate;
  want_channels.clear();
  f.luint_channels.clear();
  f.lhalf_channels.clear();
  f.lfloat_channels.clear();
  // Nothing will be read into them again before the next reload.
  std::vector<uint32_t>().swap(f.uint_data);
  std::vector<half>().swap(f.half_data);
  std::vector<float>().swap(f.float_data);
  return 0;
}

// Which of the textures, in table order, hold a layer of the keyframes'
// size; the others are one texel a layer.
using texture_storage = std::array<bool, 8>;

// (Re)allocates every texture for f's loaded channels, `layers` layers;
// with sampled given, only those of its channels hold the keyframes' size,
// the others being one texel of zero a layer like a channel not loaded.
// Returns which textures hold the size.
texture_storage allocate_textures(Frame &f, int layers, int64_t estimate,
                                  const std::set<std::string> *sampled = nullptr)
{
  texture_storage stored{};
  const std::vector<uint32_t> zeros(std::size_t(layers), 0);
  for (std::size_t i = 0; i < std::size(keyframe_textures); ++i)
  {
    const keyframe_texture &t = keyframe_textures[i];
    glActiveTexture(GL_TEXTURE0 + t.unit);
    stored[i] = loaded_set(f, t.type).count(t.channel) && (!sampled || sampled->count(t.channel));
    if (stored[i])
      glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GLint(t.internal_format), GLsizei(f.width), GLsizei(f.height), layers, 0,
                   t.format, t.pixel_type, nullptr);
    else
      glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GLint(t.internal_format), 1, 1, layers, 0, t.format, t.pixel_type,
                   zeros.data());
  }
  glActiveTexture(GL_TEXTURE0);
  f.gpu_vram_mb_used = std::ptrdiff_t(estimate / 1048576);
  return stored;
}

// Replaces layer z of the textures that hold the keyframes' size with f's
// planes of their channels.
void upload_layer(const Frame &f, int z, const texture_storage &stored)
{
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (std::size_t i = 0; i < std::size(keyframe_textures); ++i)
  {
    const keyframe_texture &t = keyframe_textures[i];
    const void *plane = stored[i] ? plane_of(f, t.type, t.channel) : nullptr;
    if (!plane)
      continue;
    glActiveTexture(GL_TEXTURE0 + t.unit);
    glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, z, GLsizei(f.width), GLsizei(f.height), 1, t.format,
                    t.pixel_type, plane);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glActiveTexture(GL_TEXTURE0);
}

} // namespace

bool upload_frame(Frame &new_buffer, const Frame *old_buffer, std::set<std::string> &want_channels, long long phase,
                  bool force_load, std::ptrdiff_t gpu_vram_mb_total, int layers)
{
  if (layers <= 0)
    return false;
  const int z = input_layer_of(phase, layers);
  texture_storage stored;
  stored.fill(true);
  if (!old_buffer)
  {
    if (!textures_fit(new_buffer, layers))
      return false;
    stored = allocate_textures(new_buffer, layers,
                               budget_textures(new_buffer, want_channels, force_load, gpu_vram_mb_total, layers));
  }
  upload_layer(new_buffer, z, stored);
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] The input record
//-----------------------------------------------------------------------------

namespace
{

// The result of a read ahead.
struct speculated
{
  long long keyframe_index = 0;         // the index it was started for
  std::set<std::string> want_channels;  // the wanted set when it started
  Frame *new_frameset = nullptr;        // the Frame read into, or none when the read failed
  fs::path file;                        // the file it read
  std::string failure;                  // why it failed
};

// The thread that runs the read aheads, one at a time. It lives as long as
// the input record: a thread made for each read would start with a cold
// heap and fault in the decoder's buffers afresh every time, which costs
// about as much as the decoding itself.
class reader_thread
{
public:
  ~reader_thread()
  {
    if (!thread.joinable())
      return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
    }
    wake.notify_one();
    thread.join();
  }

  // Runs job on the thread; the caller takes the result through the future.
  std::future<speculated> run(std::function<speculated()> job)
  {
    auto task = std::make_shared<std::packaged_task<speculated()>>(std::move(job));
    std::future<speculated> result = task->get_future();
    if (!thread.joinable())
      thread = std::thread([this] { serve(); });
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending = [task] { (*task)(); };
    }
    wake.notify_one();
    return result;
  }

private:
  void serve()
  {
    for (;;)
    {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return quit || pending; });
        if (quit)
          return;
        job = std::move(pending);
        pending = nullptr;
      }
      job();
    }
  }

  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> pending;
  bool quit = false;
};

// A window of keyframes being read: the keyframes to read in order and
// their decoder.
struct window_load
{
  std::vector<std::pair<long long, fs::path>> todo;
  std::unique_ptr<window_decoder> decoder;
  std::size_t taken = 0;               // uploaded, or failed
  long long first = 0, end = 0;        // floor(phase) and one past the window
  double waited = 0, uploading = 0;    // seconds the main thread spent on them
  std::set<std::string> want_channels; // when it started
  bool header_read = false;            // the first keyframe's header made the staging Frame
  double start = 0;                    // clock_seconds
};

} // namespace

struct input
{
  // Raised by every change of the resident keyframes or their layout
  // (app_draw_key)
  long long generation = 0;

  // Settings
  fs::path keyframe_dir;
  std::set<std::string> want_channels;
  bool reverse_keyframes = true;
  bool flip_keyframes = false;
  bool invert_zoom = false;
  bool force_load = false;
  int NUMBER_OF_LAYERS = 16;

  // Keyframes found
  std::vector<fs::path> keyframe_filenames;
  std::string scan_warning;              // numbers missing among the file names, "" when none

  // Keyframes that could not be read since the directory was scanned: each
  // file is reported once, not at every frame that needs it
  std::vector<std::string> read_errors;  // "cannot read FILE: reason", in the order they failed
  std::set<fs::path> reported;           // the files of read_errors
  long failed_reads = 0;                 // every failure, reported or not

  // Residency
  std::unique_ptr<Frame> frameset;     // the staging Frame: the keyframe last uploaded
  std::unique_ptr<Frame> spare;        // the read ahead's Frame, shaped like the staging one
  double phase = 0;                    // keyframes
  long long keyframe_index = -16;      // one past the deepest resident index
  std::ptrdiff_t gpu_vram_mb_total = 0; // MiB, 0 when unknown
  long reads = 0;
  bool defer_window = false;           // a reload reads one keyframe, the first move the window
  bool textures_pending = false;       // the staging Frame is shaped, the textures not yet made

  // Limits of the GL and the machine, found once
  std::ptrdiff_t max_texture_size = 0; // texels along either side
  int max_layers = 0;                  // layers of an array texture
  int64_t memory_bytes = 0;            // physical memory, 0 when unknown
  int processors = 1;                  // this process may run on

  // GL objects: Rt, Gt, Bt, Nt, NFt, Tt, DEXt, DEYt in table order, and
  // which of them hold the keyframes' size
  GLuint textures[8] = {};
  texture_storage stored{};
  // The channels the drawing samples, when they are known for good (a
  // recording's colouring): the others need no storage
  std::optional<std::set<std::string>> sampled;

  // Threads: the window being read (its keyframes decoding beside the
  // main thread), the one read ahead in flight, and the thread that runs it
  std::optional<window_load> loading;
  std::future<speculated> future;
  reader_thread reader;
  // The last window's decoder, its threads ended and its Frames given back
  // to the system beside the main thread
  std::future<void> released;
};

namespace
{

// A keyframe that could not be read: counted, and told once per file on
// standard error and in read_errors.
void note_failure(input *in, const fs::path &file, const std::string &reason)
{
  ++in->failed_reads;
  if (!in->reported.insert(file).second)
    return;
  const std::string error = "cannot read " + file.string() + ": " + reason;
  report(REPORT_INPUT, REPORT_ERROR, "%s", error.c_str());
  in->read_errors.push_back(error);
}

// Waits for the read ahead, if any. After a failed one there is no staging
// Frame. Returns the result, or none when nothing was pending.
std::optional<speculated> take_read_ahead(input *in)
{
  if (!in->future.valid())
    return std::nullopt;
  speculated result = in->future.get();
  if (!result.new_frameset)
  {
    note_failure(in, result.file, result.failure);
    in->frameset.reset();
    in->spare.reset();
  }
  return result;
}

// Reads a keyframe file into the staging Frame, a new one when there is
// none or when it is empty and only its shape is to be read (pixels off);
// false, with the failure noted and no staging Frame, when it fails.
bool read_staging(input *in, const fs::path &file, bool pixels = true)
{
  ++in->reads;
  const bool fresh = !in->frameset || !pixels;
  if (!in->frameset)
    in->frameset = std::make_unique<Frame>();
  read_failure why;
  // A new Frame is held to the GL's and the machine's limits before its
  // arrays are made.
  frame_limits limits;
  limits.max_size = in->max_texture_size;
  limits.memory_bytes = in->memory_bytes;
  limits.layers = in->NUMBER_OF_LAYERS;
  limits.gpu_vram_mb_total = in->gpu_vram_mb_total;
  limits.force_load = in->force_load;
  if (read_into(*in->frameset, file, fresh ? &in->want_channels : nullptr, limits, why, pixels))
    return true;
  in->frameset.reset();
  note_failure(in, file, why.reason);
  return false;
}

// An empty Frame of f's size and channel sets, for a read into it beside
// f; its planes are made by the read (on the thread that reads).
std::unique_ptr<Frame> frame_shaped_like(const Frame &f)
{
  auto s = std::make_unique<Frame>();
  s->fuint_channels = f.fuint_channels;
  s->fhalf_channels = f.fhalf_channels;
  s->ffloat_channels = f.ffloat_channels;
  s->luint_channels = f.luint_channels;
  s->lhalf_channels = f.lhalf_channels;
  s->lfloat_channels = f.lfloat_channels;
  s->width = f.width;
  s->height = f.height;
  s->gpu_vram_mb_used = f.gpu_vram_mb_used;
  return s;
}

// The read ahead fills a second Frame while the staging one is uploaded, so
// that decoding the next keyframe overlaps the upload of this one. It is
// made once per reload, with the staging Frame's size and channel sets.
Frame *spare_frame(input *in)
{
  const Frame &f = *in->frameset;
  Frame *s = in->spare.get();
  if (!s || !are_compatible(s, &f) || s->luint_channels != f.luint_channels ||
      s->lhalf_channels != f.lhalf_channels || s->lfloat_channels != f.lfloat_channels)
  {
    in->spare = frame_shaped_like(f);
    s = in->spare.get();
  }
  s->gpu_vram_mb_used = f.gpu_vram_mb_used;
  return s;
}

std::optional<fs::path> keyframe_file(const input *in, long long k)
{
  const std::optional<int> n = input_file_number(k, int(in->keyframe_filenames.size()), in->reverse_keyframes);
  if (!n)
    return std::nullopt;
  return in->keyframe_filenames[std::size_t(*n)];
}

// The bytes of one keyframe's planes in a Frame of f's shape.
int64_t frame_bytes(const Frame &f)
{
  return int64_t(f.width) * int64_t(f.height) *
         int64_t(4 * f.luint_channels.size() + 2 * f.lhalf_channels.size() + 4 * f.lfloat_channels.size());
}

// How many keyframes of a window are decoded at once, one per processor
// this process may run on, and how many Frames they may fill before the
// main thread takes them: as many as fit in an eighth of the memory beside
// the staging Frame, the whole window when it fits (at 720p it does). More
// would not help at 4K: fresh Frames faulted in beside the textures' storage
// slow its making, which the first frame waits for.
struct window_reads
{
  std::size_t threads;
  std::size_t frames;
};

window_reads reads_at_once(const input *in, std::size_t keyframes)
{
  const int64_t bytes = frame_bytes(*in->frameset);
  const int64_t budget = in->memory_bytes > 0 ? in->memory_bytes / 8 : int64_t(1) << 30;
  const std::size_t fit = bytes > 0 ? std::size_t(std::max<int64_t>(1, budget / bytes)) : keyframes;
  const std::size_t frames = std::max<std::size_t>(1, std::min(keyframes, fit));
  const std::size_t threads = std::min<std::size_t>(frames, std::size_t(std::max(1, in->processors)));
  return {threads, frames};
}

// Starts reading the whole window from floor(phase); false when it failed
// already (the first keyframe's header). Without a staging Frame the first
// keyframe's header makes it (its size and channels, checked against the
// limits), and the textures are allocated from it by take_window while the
// keyframes decode. Every keyframe of the window is decoded beside the
// main thread, as many at once as reads_at_once allows. first_only: only
// the staging Frame is made, nothing is decoded.
bool start_window(input *in, double phase, bool first_only = false)
{
  // Only indices 0 ... count - 1 have keyframes, so only those of the
  // window are visited, however many layers there are.
  const long long first = (long long)std::floor(phase), end = first + in->NUMBER_OF_LAYERS;
  const long long count = (long long)in->keyframe_filenames.size();
  window_load load;
  load.start = clock_seconds();
  load.first = first;
  load.end = end;
  load.want_channels = in->want_channels;
  for (long long k = std::max(first, 0LL); k < std::min(end, count); ++k)
    if (const auto file = keyframe_file(in, k))
      load.todo.emplace_back(k, *file);
  if (load.todo.empty())
  {
    in->keyframe_index = end;
    return true;
  }

  load.header_read = !in->frameset;
  if (load.header_read)
  {
    // The first keyframe's header shapes the staging Frame.
    in->keyframe_index = load.todo[0].first;
    in->frameset = std::make_unique<Frame>();
    if (!read_staging(in, load.todo[0].second, false))
      return false;
    if (!textures_fit(*in->frameset, in->NUMBER_OF_LAYERS))
    {
      ++in->failed_reads;
      in->frameset.reset();
      return false;
    }
    const int64_t estimate = budget_textures(*in->frameset, in->want_channels, in->force_load,
                                             in->gpu_vram_mb_total, in->NUMBER_OF_LAYERS);
    in->frameset->gpu_vram_mb_used = std::ptrdiff_t(estimate / 1048576);
    // The storage is made while the keyframes decode, for a deferred window
    // when it is read.
    in->textures_pending = true;
    report(REPORT_INPUT, REPORT_DEBUG, "read the first keyframe's header in %.3f s", clock_seconds() - load.start);
  }
  if (first_only)
  {
    in->keyframe_index = end;
    return true;
  }

  const window_reads at_once = reads_at_once(in, load.todo.size());
  std::vector<fs::path> files;
  for (const auto &todo : load.todo)
    files.push_back(todo.second);
  auto decode = [files](Frame &frame, std::size_t i) {
    read_failure why;
    if (read_into(frame, files[i], nullptr, frame_limits(), why))
      return std::string();
    return why.reason.empty() ? std::string("it could not be read") : why.reason;
  };
  auto make = [shape = std::shared_ptr<Frame>(frame_shaped_like(*in->frameset))] { return frame_shaped_like(*shape); };
  load.decoder = std::make_unique<window_decoder>(files.size(), at_once.threads, at_once.frames, make, decode);
  in->loading = std::move(load);
  report(REPORT_INPUT, REPORT_DEBUG, "started decoding the window of keyframes %lld to %lld", first, end - 1);
  return true;
}

// Forgets the window being read, once its decodes under way have ended.
void drop_window(input *in)
{
  if (!in->loading)
    return;
  // The decoder's threads end with the keyframe they are decoding, and its
  // Frames (a whole window's at 720p, a gigabyte) go back to the system
  // while the main thread draws.
  if (in->released.valid())
    in->released.wait();
  std::shared_ptr<window_decoder> decoder = std::move(in->loading->decoder);
  in->loading.reset();
  try
  {
    in->released = std::async(std::launch::async, [decoder]() mutable { decoder.reset(); });
  }
  catch (const std::system_error &)
  {
    // No thread to be had: the caller ends it.
  }
}

// Uploads the keyframes of the window being read, in order, each as soon
// as it and those before it are decoded, so that the window is as it
// would be after reading them one by one: a keyframe that fails ends the
// read there, with what came before it uploaded and nothing after it.
// The textures are made first when they are pending. False when a read
// failed.
bool take_window(input *in, long long deepest = LLONG_MAX)
{
  window_load &load = *in->loading;
  if (in->textures_pending)
  {
    in->stored = allocate_textures(*in->frameset, in->NUMBER_OF_LAYERS,
                                   input_vram_estimate(in->frameset->width, in->frameset->height,
                                                       in->NUMBER_OF_LAYERS, in->frameset->lhalf_channels.size(),
                                                       in->frameset->luint_channels.size(),
                                                       in->frameset->lfloat_channels.size()),
                                   in->sampled ? &*in->sampled : nullptr);
    in->textures_pending = false;
    std::string stored;
    for (std::size_t t = 0; t < std::size(keyframe_textures); ++t)
      if (in->stored[t])
        stored += std::string(stored.empty() ? "" : ", ") + keyframe_textures[t].channel;
    report(REPORT_INPUT, REPORT_DEBUG, "allocated the textures at %.3f s, the keyframes' size for %s",
           clock_seconds() - load.start, stored.empty() ? "none" : stored.c_str());
  }

  bool ok = true;
  for (std::size_t &i = load.taken; i < load.todo.size(); ++i)
  {
    // The rest are taken by the next call.
    if (load.todo[i].first > deepest)
    {
      report(REPORT_INPUT, REPORT_DEBUG, "uploaded the window's keyframes to %lld at %.3f s", load.todo[i].first - 1,
             clock_seconds() - load.start);
      return true;
    }
    const double asked = clock_seconds();
    window_frame r = load.decoder->take(i);
    load.waited += clock_seconds() - asked;
    const auto &[k, file] = load.todo[i];
    in->keyframe_index = k;
    // The first keyframe's header was counted as its read.
    if (!(load.header_read && i == 0))
      ++in->reads;
    if (!r.failure.empty())
    {
      in->frameset.reset();
      note_failure(in, file, r.failure);
      ok = false;
      break;
    }
    // Layers are only replaced: the storage is the one made above, or the
    // one the window had before.
    const double upload = clock_seconds();
    upload_layer(*r.frame, input_layer_of(k, in->NUMBER_OF_LAYERS), in->stored);
    load.uploading += clock_seconds() - upload;
    if (i == 0)
      report(REPORT_INPUT, REPORT_DEBUG, "uploaded the window's first keyframe at %.3f s", clock_seconds() - load.start);
    // The staging Frame holds the keyframe last uploaded; its old planes
    // take the next keyframe to decode.
    std::swap(in->frameset->uint_data, r.frame->uint_data);
    std::swap(in->frameset->half_data, r.frame->half_data);
    std::swap(in->frameset->float_data, r.frame->float_data);
    load.decoder->give_back(std::move(r.frame));
  }
  report(REPORT_INPUT, REPORT_DEBUG, "the window's keyframes waited for %.3f s, uploaded in %.3f s", load.waited,
         load.uploading);
  report(REPORT_INPUT, REPORT_DEBUG, "read the window in %.3f s", clock_seconds() - load.start);
  const long long end = load.end;
  drop_window(in);
  if (!ok)
    return false;
  in->keyframe_index = end;
  return true;
}

// Reads the whole window from floor(phase); false when a read failed.
bool read_frames(input *in, double phase, bool first_only = false)
{
  drop_window(in);
  if (!start_window(in, phase, first_only))
    return false;
  return !in->loading || take_window(in);
}

void speculate(input *in, long long k)
{
  const auto file = keyframe_file(in, k);
  if (!file || !in->frameset || in->future.valid())
    return;
  std::set<std::string> want = in->want_channels;
  try
  {
    Frame *frame = spare_frame(in);
    in->future = in->reader.run([frame, path = *file, want, k]() {
      speculated result;
      result.keyframe_index = k;
      result.want_channels = want;
      result.file = path;
      // The Frame stays owned by the main thread, which destroys it after a
      // failure when it takes the result and tells why.
      read_failure why;
      result.new_frameset = read_into(*frame, path, nullptr, frame_limits(), why) ? frame : nullptr;
      result.failure = why.reason;
      return result;
    });
    ++in->reads;
    report(REPORT_INPUT, REPORT_DEBUG, "reading keyframe %lld ahead", k);
  }
  catch (const std::exception &)
  {
    // No thread (or memory) to be had: the keyframe is simply read when it
    // is needed.
  }
}

} // namespace

input *input_new()
{
  input *in = new input;
  in->processors = processors_available();
  Imf::setGlobalThreadCount(in->processors);

  glGenTextures(8, in->textures);
  for (int i = 0; i < 8; ++i)
  {
    glActiveTexture(GL_TEXTURE0 + keyframe_textures[i].unit);
    glBindTexture(GL_TEXTURE_2D_ARRAY, in->textures[i]);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
  }
  glActiveTexture(GL_TEXTURE0);
  in->gpu_vram_mb_total = detect_vram_budget();
  GLint max_size = 0, max_layers = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &max_layers);
  in->max_texture_size = max_size;
  // Every GL of 3.0 or later offers 256 layers at least.
  in->max_layers = max_layers > 0 ? max_layers : 256;
  in->memory_bytes = memory_physical_bytes();
  in->keyframe_index = -in->NUMBER_OF_LAYERS;

  in->want_channels = std::set<std::string>(std::begin(input_known_channels), std::end(input_known_channels));
  return in;
}

void input_delete(input *in)
{
  if (!in)
    return;
  drop_window(in);
  if (in->released.valid())
    in->released.wait();
  take_read_ahead(in);
  in->frameset.reset();
  in->spare.reset();
  for (int i = 0; i < 8; ++i)
  {
    glActiveTexture(GL_TEXTURE0 + keyframe_textures[i].unit);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    glDeleteTextures(1, &in->textures[i]);
  }
  glActiveTexture(GL_TEXTURE0);
  delete in;
}

std::vector<fs::path> input_scan(const fs::path &dir)
{
  std::vector<fs::path> found;
  if (dir.empty())
    return found;
  try
  {
    for (const fs::directory_entry &entry : fs::directory_iterator(dir))
      if (ends_with(entry.path().string(), ".exr"))
        found.push_back(entry.path());
    std::sort(found.begin(), found.end());
  }
  catch (const std::exception &)
  {
    found.clear();
  }
  return found;
}

namespace
{

// Why the strips of a folder that input_set_input could not load cannot
// be used.
std::string folder_problem(const input *in, const fs::path &folder)
{
  std::string reason = settings_missing(folder, true);
  if (!reason.empty())
    return reason;
  std::error_code ec;
  fs::directory_iterator list(folder, ec);
  if (ec)
    return "cannot read the folder " + settings_named(folder) + ": " + ec.message();
  return input_get_count(in) == 0 ? "no .exr strips in " + settings_named(folder)
                                  : "the strips in " + settings_named(folder) + " could not be loaded";
}

// The layer count the GL takes: from 1 to its most.
bool layers_allowed(const input *in, int layers)
{
  // No layer shows nothing, and more than the GL offers allocates nothing:
  // both would make a video of empty frames.
  if (layers >= 1 && layers <= in->max_layers)
    return true;
  report(REPORT_INPUT, REPORT_ERROR, "%d layers refused: the layer count must be from 1 to %d", layers,
         in->max_layers);
  return false;
}

} // namespace

std::vector<settings_refusal> input_configure(input *in, const session_settings::input_part &part, bool retry)
{
  std::vector<settings_refusal> refused;
  if (!in)
    return refused;
  input_set_flip(in, part.flip);
  input_set_invert(in, part.invert);
  int layers = part.layers;
  if (layers != in->NUMBER_OF_LAYERS && !layers_allowed(in, layers))
  {
    refused.push_back({ "layers", std::to_string(layers), "" });
    layers = in->NUMBER_OF_LAYERS;
  }
  const bool layout_differs = part.reverse != in->reverse_keyframes || part.vram_override != in->force_load ||
                              part.channels != in->want_channels || layers != in->NUMBER_OF_LAYERS;
  // A folder whose strips could not be loaded is tried again.
  const bool folder_differs =
    part.folder != in->keyframe_dir || (retry && !part.folder.empty() && input_get_count(in) == 0);
  if (!layout_differs && !folder_differs)
    return refused;
  in->reverse_keyframes = part.reverse;
  in->force_load = part.vram_override;
  in->want_channels = part.channels;
  in->NUMBER_OF_LAYERS = layers;
  if (!folder_differs)
    input_reload(in);
  else if (!input_set_input(in, part.folder) && !part.folder.empty())
    refused.push_back({ "input", "", folder_problem(in, part.folder) });
  return refused;
}

bool input_set_input(input *in, const fs::path &dir)
{
  if (!in)
    return false;
  in->keyframe_dir = dir;
  in->keyframe_filenames.clear();
  in->scan_warning.clear();
  // A new scan is a new start: every file may be reported again.
  in->read_errors.clear();
  in->reported.clear();
  if (!dir.empty())
  {
    in->keyframe_filenames = input_scan(dir);
    in->scan_warning = input_gap_warning(dir, input_numbering_gaps(in->keyframe_filenames));
    if (!in->scan_warning.empty())
      report(REPORT_INPUT, REPORT_WARNING, "%s", in->scan_warning.c_str());
  }
  input_reload(in);
  return in->frameset != nullptr;
}

fs::path input_get_input(const input *in) { return in ? in->keyframe_dir : fs::path(); }
int input_get_count(const input *in) { return in ? int(in->keyframe_filenames.size()) : 0; }
std::vector<fs::path> input_get_filenames(const input *in) { return in ? in->keyframe_filenames : std::vector<fs::path>(); }
int input_get_width(const input *in) { return in && in->frameset ? int(in->frameset->width) : 0; }
int input_get_height(const input *in) { return in && in->frameset ? int(in->frameset->height) : 0; }

std::optional<std::set<std::string>> input_get_file_channels(const input *in)
{
  if (!in || !in->frameset)
    return std::nullopt;
  const Frame &f = *in->frameset;
  std::set<std::string> channels = f.fuint_channels;
  channels.insert(f.fhalf_channels.begin(), f.fhalf_channels.end());
  channels.insert(f.ffloat_channels.begin(), f.ffloat_channels.end());
  return channels;
}

std::ptrdiff_t input_get_vram_used(const input *in) { return in && in->frameset ? in->frameset->gpu_vram_mb_used : 0; }
std::ptrdiff_t input_get_vram_total(const input *in) { return in ? in->gpu_vram_mb_total : 0; }
long input_get_reads(const input *in) { return in ? in->reads : 0; }
long input_get_failed_reads(const input *in) { return in ? in->failed_reads : 0; }
std::vector<std::string> input_get_read_errors(const input *in) { return in ? in->read_errors : std::vector<std::string>(); }
std::string input_get_scan_warning(const input *in) { return in ? in->scan_warning : std::string(); }
double input_get_phase(const input *in) { return in ? in->phase : 0; }
long long input_get_generation(const input *in) { return in ? in->generation : 0; }

//-----------------------------------------------------------------------------
// [SECTION] Moving the window
//-----------------------------------------------------------------------------

void input_reload(input *in)
{
  if (!in)
    return;
  ++in->generation;
  drop_window(in);
  take_read_ahead(in);
  in->frameset.reset();
  in->spare.reset();
  if (in->keyframe_filenames.empty() || !std::isfinite(in->phase))
    return;
  read_frames(in, in->phase, in->defer_window);
  if (in->defer_window)
    in->keyframe_index = -in->NUMBER_OF_LAYERS;
}

int input_set_phase_upto(input *in, double phase, double speed, long long deepest)
{
  if (!in)
    return 1;
  const bool started = in->loading && in->loading->first == (long long)std::floor(phase) &&
                       in->loading->want_channels == in->want_channels;
  if (!started)
    return input_set_phase(in, phase, speed);
  if (phase != in->phase)
    ++in->generation;
  take_read_ahead(in);
  if (!take_window(in, deepest) || !in->frameset)
    return 1;
  if (!in->loading)
    if (const auto next = input_read_ahead(in->keyframe_index, in->NUMBER_OF_LAYERS, speed))
      speculate(in, *next);
  in->phase = phase;
  return 0;
}

bool input_get_window_pending(const input *in) { return in && in->loading; }

bool input_prefetch_window(input *in, double phase)
{
  if (!in || in->loading || in->keyframe_filenames.empty() || in->NUMBER_OF_LAYERS <= 0 || !std::isfinite(phase) ||
      std::abs(phase) > double(1 << 30))
    return false;
  const residency_plan plan = input_plan_move(in->keyframe_index, in->NUMBER_OF_LAYERS, phase);
  // Only a window read afresh is started ahead: a step of the resident one
  // reads a keyframe or two when the phase is set.
  if (in->frameset && !in->textures_pending && plan.move != residency_jump)
    return false;
  take_read_ahead(in);
  if (!start_window(in, phase))
    return false;
  return in->loading.has_value();
}

bool input_set_sampled_channels(input *in, const std::optional<std::set<std::string>> &sampled)
{
  if (!in)
    return false;
  if (sampled == in->sampled)
    return true;
  in->sampled = sampled;
  // Storage made for other channels is made again, and the window read
  // into it.
  if (in->frameset && !in->textures_pending)
    input_reload(in);
  return true;
}

std::optional<std::set<std::string>> input_get_sampled_channels(const input *in)
{
  return in ? in->sampled : std::nullopt;
}

bool input_set_defer_window(input *in, bool defer)
{
  if (!in)
    return false;
  in->defer_window = defer;
  return true;
}

namespace
{

// The whole window at floor(phase), then a read ahead in the direction of
// motion.
int jump(input *in, double phase, double speed)
{
  take_read_ahead(in);
  // A window started ahead for this very phase is taken as it decodes.
  const bool started = in->loading && in->loading->first == (long long)std::floor(phase) &&
                       in->loading->want_channels == in->want_channels;
  if (!(started ? take_window(in) : read_frames(in, phase)) || !in->frameset)
    return 1;
  if (const auto next = input_read_ahead(in->keyframe_index, in->NUMBER_OF_LAYERS, speed))
    speculate(in, *next);
  in->phase = phase;
  return 0;
}

} // namespace

int input_set_phase(input *in, double phase, double speed)
{
  if (!in)
    return 1;
  if (phase != in->phase)
    ++in->generation;
  const int L = in->NUMBER_OF_LAYERS;
  // A phase the window cannot be placed at is refused like a failed read.
  if (in->keyframe_filenames.empty() || L <= 0 || !std::isfinite(phase) || std::abs(phase) > double(1 << 30))
    return 1;

  // Without a staging Frame (the first call after a reload that found
  // nothing, or any call after a failed read) the resident layers are not
  // to be trusted: the whole window is read again.
  if ((!in->frameset && !in->future.valid()) || in->textures_pending || in->loading)
    return jump(in, phase, speed);

  const residency_plan plan = input_plan_move(in->keyframe_index, L, phase);
  if (plan.move == residency_jump)
    return jump(in, phase, speed);

  const bool reading_ahead = plan.step > 0 ? speed > 0 : speed < 0;
  for (long long i = 0; i < plan.count; ++i)
  {
    const long long k = plan.first + i * plan.step;
    bool have = false;
    if (const std::optional<speculated> ahead = take_read_ahead(in))
    {
      if (!in->frameset)
        // The read ahead failed: layers uploaded since the last allocation
        // would sit beside fresh storage, so the window is rebuilt.
        return jump(in, phase, speed);
      if (ahead->keyframe_index == k && ahead->want_channels == in->want_channels)
      {
        std::swap(in->frameset, in->spare);
        have = true;
      }
    }
    if (!have)
      if (const auto file = keyframe_file(in, k))
      {
        if (!read_staging(in, *file))
        {
          in->spare.reset();
          return 1;
        }
        have = true;
      }
    in->keyframe_index += plan.step;
    if (!have)
      continue;
    // The next keyframe beyond the window is decoded while this one uploads.
    if (i == plan.count - 1 && reading_ahead)
      if (const auto next = input_read_ahead(in->keyframe_index, L, speed))
        speculate(in, *next);
    Frame &f = *in->frameset;
    upload_layer(f, input_layer_of(k, L), in->stored);
  }
  assert(in->keyframe_index == plan.keyframe_index || plan.count == 0);
  in->phase = phase;
  return 0;
}

//-----------------------------------------------------------------------------
// [SECTION] Settings
//-----------------------------------------------------------------------------

bool input_set_wanted_channels(input *in, const std::set<std::string> &want_channels)
{
  if (!in)
    return false;
  if (want_channels != in->want_channels)
  {
    in->want_channels = want_channels;
    input_reload(in);
  }
  return true;
}

std::set<std::string> input_get_wanted_channels(const input *in) { return in ? in->want_channels : std::set<std::string>(); }

bool input_set_vram_override(input *in, bool force_load)
{
  if (!in)
    return false;
  if (force_load != in->force_load)
  {
    in->force_load = force_load;
    input_reload(in);
  }
  return true;
}

bool input_get_vram_override(const input *in) { return in && in->force_load; }

bool input_set_reverse(input *in, bool reverse)
{
  if (!in)
    return false;
  if (reverse != in->reverse_keyframes)
  {
    in->reverse_keyframes = reverse;
    input_reload(in);
  }
  return true;
}

bool input_get_reverse(const input *in) { return in && in->reverse_keyframes; }

bool input_set_flip(input *in, bool flip)
{
  if (!in)
    return false;
  if (flip != in->flip_keyframes)
    ++in->generation;
  in->flip_keyframes = flip;
  return true;
}

bool input_get_flip(const input *in) { return in && in->flip_keyframes; }

bool input_set_invert(input *in, bool invert)
{
  if (!in)
    return false;
  if (invert != in->invert_zoom)
    ++in->generation;
  in->invert_zoom = invert;
  return true;
}

bool input_get_invert(const input *in) { return in && in->invert_zoom; }

bool input_set_layers(input *in, int layers)
{
  if (!in || !layers_allowed(in, layers))
    return false;
  if (layers != in->NUMBER_OF_LAYERS)
  {
    in->NUMBER_OF_LAYERS = layers;
    input_reload(in);
  }
  return true;
}

int input_get_layers(const input *in) { return in ? in->NUMBER_OF_LAYERS : 0; }
int input_get_max_layers(const input *in) { return in ? in->max_layers : 0; }
double input_get_invert_radius(const input *in) { return in ? in->NUMBER_OF_LAYERS - 1 : 0; }

