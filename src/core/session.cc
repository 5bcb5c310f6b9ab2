// Sessions: every setting of a working session in one TOML file, the path of
// the current session file, the version report and the export of the
// program's own source archive. The Session window is src/ui/session_window.h.
//
// [SECTION] Session file: writing
// [SECTION] Session file: reading
// [SECTION] Version report
// [SECTION] Source archive

#include "session.h"

#include <OpenEXR/openexr_base.h>
#include <Imath/ImathConfig.h>
#include <SDL2/SDL_version.h>
#include <fftw3.h>
#include <sndfile.h>
#include <toml++/toml.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "input.h"
#include "resource.h"
#include "timeline.h"
#include "utility.h"

namespace fs = std::filesystem;

const char pelmora_source_7z[] = "pelmora-" PELMORA_VERSION_STRING ".7z";

// The archive's bytes, embedded by the build.
extern "C" const char pelmora_source_archive_begin[];
extern "C" const char pelmora_source_archive_end[];

struct session
{
  // The session file last saved or loaded through the interface
  fs::path path;
};

session *session_new()
{
  return new (std::nothrow) session;
}

void session_delete(session *ses)
{
  delete ses;
}

fs::path session_get_path(const session *ses)
{
  return ses ? ses->path : fs::path();
}

bool session_set_path(session *ses, const fs::path &file)
{
  if (!ses)
    return false;
  ses->path = file;
  return true;
}

// [SECTION] Session file: writing

namespace
{

bool is_utf8(const std::string &s)
{
  size_t i = 0;
  while (i < s.size())
  {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int more = 0;
    uint32_t code = 0, least = 0;
    if (c < 0x80)
    {
      ++i;
      continue;
    }
    else if ((c & 0xE0) == 0xC0)
      more = 1, code = c & 0x1F, least = 0x80;
    else if ((c & 0xF0) == 0xE0)
      more = 2, code = c & 0x0F, least = 0x800;
    else if ((c & 0xF8) == 0xF0)
      more = 3, code = c & 0x07, least = 0x10000;
    else
      return false;
    if (i + size_t(more) >= s.size())
      return false;
    for (int k = 1; k <= more; ++k)
    {
      const unsigned char d = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((d & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (d & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += size_t(more) + 1;
  }
  return true;
}

// Text for the file: TOML holds UTF-8 only, and anything else would be
// stored escaped and read back as other text, so a path or argument that
// is not UTF-8 fails the save rather than making a session that opens the
// wrong files.
std::string text(const std::string &s)
{
  if (!is_utf8(s))
    throw std::runtime_error("'" + s + "' is not UTF-8 text and cannot be kept in a session file");
  return s;
}

std::string text(const fs::path &path)
{
  return text(path.string());
}

toml::table audio_settings(const audio *au)
{
  toml::table t;
  if (audio_get_type(au) == audio_type_soundtrack)
  {
    t.insert("type", "soundtrack");
    t.insert("path", text(audio_get_soundtrack(au)));
  }
  else
  {
    t.insert("type", "silence");
    t.insert("duration", audio_get_duration(au));
  }
  t.insert("time", audio_get_time(au));
  t.insert("speed", audio_get_speed(au));
  t.insert("volume", audio_get_volume(au));
  t.insert("mute", audio_get_mute(au));
  t.insert("loop", audio_get_loop(au));
  t.insert("playing", audio_get_playing(au));
  return t;
}

toml::table input_settings(const input *in)
{
  toml::table t;
  t.insert("input", text(input_get_input(in)));
  t.insert("vram_override", input_get_vram_override(in));
  toml::array channels;
  for (const std::string &name : input_get_wanted_channels(in)) // a set: ascending
    channels.push_back(name);
  t.insert("channels", std::move(channels));
  t.insert("reverse", input_get_reverse(in));
  t.insert("flip", input_get_flip(in));
  t.insert("invert", input_get_invert(in));
  t.insert("layers", int64_t(input_get_layers(in)));
  return t;
}

toml::table colour_settings(const colour *clr)
{
  toml::table t;
  t.insert("colour", text(colour_get_colour(clr)));
  t.insert("watch", colour_get_watch(clr));
  t.insert("samples", int64_t(colour_get_samples(clr)));
  t.insert("shutter", double(colour_get_shutter(clr)));
  const bool is_360 = colour_get_projection(clr) == projection_equirectangular360;
  t.insert("projection", is_360 ? "360" : "2D");
  t.insert("angle", double(colour_get_rotation_angle(clr)));
  if (is_360)
  {
    double x = 0, y = 0, z = 0;
    colour_get_rotation_axis(clr, &x, &y, &z);
    t.insert("axis", toml::array{ x, y, z });
  }
  return t;
}

toml::table timeline_settings(const timeline *tl)
{
  toml::array steps;
  for (int ix = 0; ix < timeline_get_count(tl); ++ix)
  {
    const timestep ts = timeline_get_timestep(tl, ix);
    toml::table step;
    step.insert("t", ts.fraction);
    step.insert("Z", ts.phase);
    step.insert("interpolation", interpolation_mode_string[ts.mode]);
    steps.push_back(std::move(step));
  }
  toml::table t;
  t.insert("timeline", std::move(steps));
  return t;
}

toml::table output_settings(ffmpeg *enc)
{
  toml::table t;
  const std::filesystem::path pending = ffmpeg_get_pending_ffmpeg(enc);
  t.insert("ffmpeg", text(pending.empty() ? ffmpeg_get_ffmpeg(enc) : pending));
  t.insert("width", int64_t(ffmpeg_get_width(enc)));
  t.insert("height", int64_t(ffmpeg_get_height(enc)));
  t.insert("fps", double(ffmpeg_get_fps(enc)));
  t.insert("advanced", ffmpeg_get_advanced(enc));
  t.insert("twopass", ffmpeg_get_twopass(enc));
  t.insert("pass1", text(ffmpeg_get_pass_1(enc)));
  t.insert("pass2", text(ffmpeg_get_pass_2(enc)));
  t.insert("output", text(ffmpeg_get_output(enc)));
  t.insert("overwrite", ffmpeg_get_overwrite(enc));
  t.insert("video_crf", int64_t(ffmpeg_get_video_crf(enc)));
  t.insert("audio_kbps", double(ffmpeg_get_audio_kbps(enc)));
  return t;
}

// Writes text to a new file beside `file` and moves it over `file` only
// once all of it is written, so a failed save never costs the session that
// was there before. Returns an empty string or the reason for the failure.
std::string replace_file(const fs::path &file, const std::string &text)
{
  // A link to a session is kept a link: the file it points to is replaced.
  fs::path target = file;
  std::error_code ec;
  if (fs::is_symlink(file, ec))
  {
    const fs::path resolved = fs::weakly_canonical(file, ec);
    if (!ec)
      target = resolved;
  }
  // Only a regular file is replaced: renaming over a device or a pipe
  // would put a file where they were.
  const fs::file_status old_status = fs::status(target, ec);
  if (fs::exists(old_status) && !fs::is_regular_file(old_status))
    return "'" + target.string() + "' is not a regular file";
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  // An exclusively created temporary, so nothing that is there is touched.
  fs::path temp;
  std::FILE *f = nullptr;
  int error = 0;
  for (int attempt = 0; attempt < 100 && !f; ++attempt)
  {
    temp = dir / ("." + target.filename().string() + ".saving-" + std::to_string(attempt));
    f = std::fopen(temp.string().c_str(), "wbx");
    error = errno;
    if (!f && error != EEXIST)
      break;
  }
  if (!f)
    return "cannot create a file in '" + dir.string() + "': " + std::strerror(error);

  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  error = errno;
  const bool closed = std::fclose(f) == 0;
  if (!closed && written)
    error = errno;
  if (!(written && closed))
  {
    fs::remove(temp, ec);
    return "cannot write '" + target.string() + "': " + std::strerror(error);
  }
  // A session that was there keeps its permissions.
  if (fs::exists(old_status))
    fs::permissions(temp, old_status.permissions(), ec);
  fs::rename(temp, target, ec);
  if (ec)
  {
    const std::string reason = ec.message();
    fs::remove(temp, ec);
    return "cannot replace '" + target.string() + "': " + reason;
  }
  return "";
}

} // namespace

bool session_save(const fs::path &file, audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc)
{
  try
  {
    toml::table doc;
    doc.insert("audio", audio_settings(au));
    doc.insert("input", input_settings(in));
    doc.insert("colour", colour_settings(clr));
    doc.insert("timeline", timeline_settings(tl));
    doc.insert("output", output_settings(enc));
    std::ostringstream text;
    text << doc << "\n";
    const std::string failure = replace_file(file, text.str());
    if (!failure.empty())
    {
      std::fprintf(stderr, "session save error: %s\n", failure.c_str());
      return false;
    }
    return true;
  }
  catch (const std::exception &e)
  {
    std::fprintf(stderr, "session save error: %s\n", e.what());
    return false;
  }
}

// [SECTION] Session file: reading

namespace
{

// A required key: the setter runs only when the key holds a T; false when
// the key is missing, of another type or refused.
template <typename T, typename Setter>
bool apply(const toml::table &t, const char *key, Setter set)
{
  if (const std::optional<T> value = t[key].value_exact<T>())
    return set(*value);
  return false;
}

// A required integer key that must also fit the setter's int.
template <typename Setter>
bool apply_int(const toml::table &t, const char *key, Setter set)
{
  const std::optional<int64_t> value = t[key].value_exact<int64_t>();
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return false;
  return set(int(*value));
}

// The layer count: an integer in 32 bits, a float with such an integral
// value, or a boolean; 16 otherwise.
int layer_count(const toml::node_view<const toml::node> &node)
{
  const double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  if (const std::optional<int64_t> i = node.value_exact<int64_t>())
    if (double(*i) >= lo && double(*i) <= hi)
      return int(*i);
  if (const std::optional<double> f = node.value_exact<double>())
    if (std::isfinite(*f) && std::floor(*f) == *f && *f >= lo && *f <= hi)
      return int(*f);
  if (const std::optional<bool> b = node.value_exact<bool>())
    return *b ? 1 : 0;
  return 16;
}

// An angle or axis component: a float, or an integer small enough to be
// exact as a float; 0 otherwise.
double real_number(const toml::node_view<const toml::node> &node)
{
  if (const std::optional<double> f = node.value_exact<double>())
    return *f;
  if (const std::optional<int64_t> i = node.value_exact<int64_t>())
  {
    const int64_t limit = int64_t(1) << 53;
    if (*i >= -limit && *i <= limit)
      return double(*i);
  }
  return 0.0;
}

bool load_audio(const toml::table &t, audio *au)
{
  bool ok = true;
  const std::optional<std::string> type = t["type"].value_exact<std::string>();
  if (type && *type == "silence")
    ok &= apply<double>(t, "duration", [&](double d) { return audio_set_silence(au, d); });
  else if (type && *type == "soundtrack")
    ok &= apply<std::string>(t, "path", [&](const std::string &p) { return audio_set_soundtrack(au, p); });
  else
    ok = false;
  ok &= apply<double>(t, "time", [&](double v) { return audio_set_time(au, v); });
  ok &= apply<double>(t, "speed", [&](double v) { return audio_set_speed(au, v); });
  ok &= apply<double>(t, "volume", [&](double v) { return audio_set_volume(au, v); });
  ok &= apply<bool>(t, "mute", [&](bool v) { return audio_set_mute(au, v); });
  ok &= apply<bool>(t, "loop", [&](bool v) { return audio_set_loop(au, v); });
  ok &= apply<bool>(t, "playing", [&](bool v) { return audio_set_playing(au, v); });
  return ok;
}

bool load_input(const toml::table &t, input *in)
{
  // Forget the old directory first: the setters below reload whenever their
  // value changes, and must not load from it.
  input_set_input(in, fs::path());
  bool ok = true;
  ok &= apply<bool>(t, "invert", [&](bool v) { return input_set_invert(in, v); });
  ok &= apply<bool>(t, "flip", [&](bool v) { return input_set_flip(in, v); });
  ok &= apply<bool>(t, "reverse", [&](bool v) { return input_set_reverse(in, v); });
  ok &= apply<bool>(t, "vram_override", [&](bool v) { return input_set_vram_override(in, v); });
  if (const toml::array *channels = t["channels"].as_array();
      channels && (channels->empty() || channels->is_homogeneous<std::string>()))
  {
    std::set<std::string> wanted;
    for (const toml::node &name : *channels)
      wanted.insert(*name.value_exact<std::string>());
    ok &= input_set_wanted_channels(in, wanted);
  }
  else
    ok = false;
  ok &= apply<std::string>(t, "input", [&](const std::string &dir) { return input_set_input(in, dir); });
  // A count the setter refuses (none, or more than the GL has) fails the
  // load: it would record a video of empty frames.
  ok &= input_set_layers(in, layer_count(t["layers"]));
  return ok;
}

bool load_colour(const toml::table &t, colour *clr)
{
  bool ok = true;
  ok &= apply<std::string>(t, "colour", [&](const std::string &p) { return colour_set_colour(clr, p); });
  ok &= apply<bool>(t, "watch", [&](bool v) { return colour_set_watch(clr, v); });
  ok &= apply_int(t, "samples", [&](int v) { return colour_set_samples(clr, v); });
  ok &= apply<double>(t, "shutter", [&](double v) { return colour_set_shutter(clr, v); });
  const std::optional<std::string> projection = t["projection"].value_exact<std::string>();
  colour_set_projection(clr, projection && *projection == "360" ? projection_equirectangular360
                                                                 : projection_rectangular2d);
  colour_set_rotation_angle(clr, real_number(t["angle"]));
  const toml::node_view<const toml::node> axis = t["axis"];
  colour_set_rotation_axis(clr, real_number(axis[0]), real_number(axis[1]), real_number(axis[2]));
  return ok;
}

// All or nothing: the loaded waypoints form a valid timeline, or the
// timeline is reset to its default.
bool load_timeline(const toml::table &t, timeline *tl)
{
  bool tl_ok = true;
  timeline_clear(tl);
  const toml::array *steps = t["timeline"].as_array();
  if (!steps || steps->empty() || !steps->is_homogeneous<toml::table>())
    tl_ok = false;
  else
  {
    for (const toml::node &node : *steps)
    {
      const toml::table &step = *node.as_table();
      const std::optional<double> fraction = step["t"].value_exact<double>();
      const std::optional<double> phase = step["Z"].value_exact<double>();
      const std::optional<std::string> name = step["interpolation"].value_exact<std::string>();
      tl_ok = tl_ok && fraction && phase && name;
      if (!tl_ok)
        break;
      int mode = -1;
      for (int m = interpolation_step; m <= interpolation_cubic; ++m)
        if (*name == interpolation_mode_string[m])
          mode = m;
      // A depth that is not a finite number is skipped like a position
      // outside the video: nothing downstream can draw it.
      // A depth the timeline refuses (beyond its limit) fails the part.
      if (mode >= 0 && 0 <= *fraction && *fraction <= 1 && std::isfinite(*phase))
        tl_ok = timeline_insert_timestep(tl, timestep{ *fraction, *phase, interpolation_mode(mode) });
    }
  }
  tl_ok = tl_ok && timeline_is_valid(tl);
  if (!tl_ok)
    timeline_reset(tl);
  return tl_ok;
}

bool load_output(const toml::table &t, ffmpeg *enc, session_programs programs)
{
  bool ok = true;
  ok &= apply<std::string>(t, "ffmpeg", [&](const std::string &p) {
    return programs == session_programs_run ? ffmpeg_set_ffmpeg(enc, p) : ffmpeg_hold_ffmpeg(enc, p);
  });
  ok &= apply_int(t, "width", [&](int v) { return ffmpeg_set_width(enc, v); });
  ok &= apply_int(t, "height", [&](int v) { return ffmpeg_set_height(enc, v); });
  ok &= apply<double>(t, "fps", [&](double v) { return ffmpeg_set_fps(enc, v); });
  const bool advanced =
    apply<bool>(t, "advanced", [&](bool v) { return ffmpeg_set_advanced(enc, v); }) && ffmpeg_get_advanced(enc);
  if (advanced)
  {
    ok &= apply<bool>(t, "twopass", [&](bool v) { return ffmpeg_set_twopass(enc, v); });
    ok &= apply<std::string>(t, "pass1", [&](const std::string &v) { return ffmpeg_set_pass_1(enc, v); });
    ok &= apply<std::string>(t, "pass2", [&](const std::string &v) { return ffmpeg_set_pass_2(enc, v); });
  }
  else
  {
    ok &= apply<std::string>(t, "output", [&](const std::string &p) { return ffmpeg_set_output(enc, p); });
    ok &= apply<bool>(t, "overwrite", [&](bool v) { return ffmpeg_set_overwrite(enc, v); });
    ok &= apply_int(t, "video_crf", [&](int v) { return ffmpeg_set_video_crf(enc, v); });
    ok &= apply<double>(t, "audio_kbps", [&](double v) { return ffmpeg_set_audio_kbps(enc, v); });
  }
  return ok;
}

} // namespace

bool session_load(const fs::path &file, audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc,
                  session_programs programs)
{
  // Only a regular file of a text's size: a directory reads as an empty
  // document, and a pipe or a device could block or never end.
  std::string text, error;
  if (!read_regular_file(file, text_file_limit, text, error))
  {
    std::fprintf(stderr, "parse error:\n%s\n", error.c_str());
    return false;
  }
  return session_load_text(text, file.string(), au, in, clr, tl, enc, programs);
}

bool session_load_text(const std::string &text, const std::string &source, audio *au, input *in, colour *clr,
                       timeline *tl, ffmpeg *enc, session_programs programs)
{
  toml::table doc;
  try
  {
    doc = toml::parse(text, source);
  }
  catch (const toml::parse_error &e)
  {
    std::ostringstream report;
    report << e;
    std::fprintf(stderr, "parse error:\n%s\n", report.str().c_str());
    return false;
  }
  bool ok = true;
  // Each part only when its table is there; a missing one fails the load
  // but does not stop the others.
  const toml::table *t = nullptr;
  ok = ((t = doc["audio"].as_table()) && load_audio(*t, au)) && ok;
  ok = ((t = doc["input"].as_table()) && load_input(*t, in)) && ok;
  ok = ((t = doc["colour"].as_table()) && load_colour(*t, clr)) && ok;
  ok = ((t = doc["timeline"].as_table()) && load_timeline(*t, tl)) && ok;
  // The waypoints' fractions keep their meaning against the new duration.
  ok = timeline_set_duration(tl, audio_get_duration(au)) && ok;
  ok = ((t = doc["output"].as_table()) && load_output(*t, enc, programs)) && ok;
  return ok;
}

// [SECTION] Version report

namespace
{

std::string dotted(int major, int minor, int patch)
{
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string compiler_version()
{
#if defined(__clang__)
  return dotted(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return dotted(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// OpenEXR's core library says which release is loaded.
std::string openexr_version()
{
  int major = 0, minor = 0, patch = 0;
  const char *extra = nullptr;
  exr_get_library_version(&major, &minor, &patch, &extra);
  return dotted(major, minor, patch) + (extra ? extra : "");
}

std::string sdl_version()
{
  SDL_version linked;
  SDL_GetVersion(&linked);
  return dotted(linked.major, linked.minor, linked.patch);
}

const char *text(const void *s)
{
  return s ? static_cast<const char *>(s) : "";
}

} // namespace

// Twelve lines, one per library, from the libraries actually loaded where
// they can say. Imath stands where IlmBase stood before OpenEXR 3; the file
// dialog is our own, and SDL with libsndfile plays the sound.
std::string pelmora_version(const std::string &glfw_version, const std::string &imgui_version)
{
  std::string report;
  report += "pelmora version " PELMORA_VERSION_STRING "\n";
  report += PELMORA_COMPILER_NAME " version " + compiler_version() + "\n";
  report += std::string("zlib version ") + zlibVersion() + "\n";
  report += "ilmbase version " IMATH_VERSION_STRING "\n";
  report += "openexr version " + openexr_version() + "\n";
  report += "glfw version " + glfw_version + "\n";
  report += "epoxy version " PELMORA_EPOXY_VERSION "\n";
  report += "imgui version " + imgui_version + "\n";
  report += "filebrowser version " PELMORA_VERSION_STRING "\n";
  report += "tomlplusplus version " + dotted(TOML_LANG_MAJOR, TOML_LANG_MINOR, TOML_LANG_PATCH) + " (v" +
            dotted(TOML_LIB_MAJOR, TOML_LIB_MINOR, TOML_LIB_PATCH) + ")\n";
  report += "sdl version " + sdl_version() + " (" + text(sf_version_string()) + ")\n";
  report += std::string("fftw version ") + fftw_version + "\n";
  return report;
}

// [SECTION] Source archive

bool pelmora_source(const std::filesystem::path &file)
{
  std::printf("writing '%s'... ", file.string().c_str());
  std::fflush(stdout);
  // "x": created exclusively, so an archive already there is never touched.
  std::FILE *f = std::fopen(file.string().c_str(), "wbx");
  if (!f)
  {
    std::printf("FAILED\n");
    return false;
  }
  const size_t bytes = size_t(pelmora_source_archive_end - pelmora_source_archive_begin);
  const bool written = std::fwrite(pelmora_source_archive_begin, 1, bytes, f) == bytes;
  const bool closed = std::fclose(f) == 0;
  if (!(written && closed))
  {
    // The file is ours and incomplete: leave nothing that looks like an archive.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::printf("FAILED\n");
    return false;
  }
  std::printf("ok\n");
  return true;
}
