// The video formats of simple mode, apart from any process or file: the
// codecs and the depths they take, the endings of movies and image
// sequences, the encoder's arguments, the H.264 level, and the refusals
// that follow from the codec, the depth, the size and the ending alone.
//
// [SECTION] Codecs, levels and endings
// [SECTION] Encoder arguments
// [SECTION] Frames and depths
// [SECTION] Codecs
// [SECTION] Refusals
// [SECTION] Image sequences' names

#include "video_format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

// [SECTION] Codecs, levels and endings

namespace
{

struct avc_level
{
  const char *name;
  long long speed; // macroblocks per second
  long long size;  // macroblocks per frame
};

// H.264 level limits, in ascending order.
const avc_level avc_levels[] = {
  { "1", 1485, 99 },          { "1b", 1485, 99 },         { "1.1", 3000, 396 },
  { "1.2", 6000, 396 },       { "1.3", 11880, 396 },      { "2", 11880, 396 },
  { "2.1", 19800, 792 },      { "2.2", 20250, 1620 },     { "3", 40500, 1620 },
  { "3.1", 108000, 3600 },    { "3.2", 216000, 5120 },    { "4", 245760, 8192 },
  { "4.1", 245760, 8192 },    { "4.2", 522240, 8704 },    { "5", 589824, 22080 },
  { "5.1", 983040, 36864 },   { "5.2", 2073600, 36864 },  { "6", 4177920, 139264 },
  { "6.1", 8355840, 139264 }, { "6.2", 16711680, 139264 },
};

std::string format_g(double x)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%g", x);
  return text;
}

// What each codec is written with and into.
struct codec_info
{
  const char *name;
  const char *encoder;
  int depths[3];          // the bit depths it takes, 0 after the last
  const char *containers; // the endings of the files that hold it, each followed by a blank
  const char *depth_text; // the depths in words
  bool quality;           // whether it has a constant quality
};

const codec_info codecs[ffmpeg_codec_count] = {
  { "h264", "libx264", { 8, 0, 0 }, ".mp4 .m4v .mkv .mov ", "8 bits", true },
  { "h265", "libx265", { 8, 10, 0 }, ".mp4 .m4v .mkv .mov ", "8 or 10 bits", true },
  { "av1", "libsvtav1", { 8, 10, 0 }, ".mp4 .m4v .mkv .webm ", "8 or 10 bits", true },
  { "vp9", "libvpx-vp9", { 8, 10, 0 }, ".webm .mkv ", "8 or 10 bits", true },
  { "prores", "prores_ks", { 10, 0, 0 }, ".mov ", "10 bits only", false },
  { "ffv1", "ffv1", { 8, 16, 0 }, ".mkv ", "8 or 16 bits", false },
};

const char movie_endings[] = ".mp4 .m4v .mkv .mov .webm ";

std::string ending(const std::filesystem::path &file) { return ffmpeg_ending(file); }

bool listed(const char *list, const std::string &e) { return !e.empty() && std::strstr(list, (e + " ").c_str()); }

bool takes_depth(const codec_info &c, int depth)
{
  for (int d : c.depths)
    if (d != 0 && d == depth)
      return true;
  return false;
}

const codec_info &info_of(ffmpeg_codec codec)
{
  return codecs[codec >= 0 && codec < ffmpeg_codec_count ? codec : ffmpeg_codec_h264];
}

bool is_image_sequence(const std::filesystem::path &output) { return ffmpeg_is_image_sequence(output); }

std::string in_quotes(const std::filesystem::path &p) { return "'" + p.string() + "'"; }

} // namespace

std::string ffmpeg_ending(const std::filesystem::path &file)
{
  std::string e = file.extension().string();
  for (char &c : e)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

bool ffmpeg_is_image_sequence(const std::filesystem::path &output)
{
  const std::string e = ffmpeg_ending(output);
  return e == ".ppm" || e == ".png" || e == ".exr";
}

std::string ffmpeg_choose_level(int width, int height, double fps)
{
  const long long size = ((long long)width + 15) / 16 * (((long long)height + 15) / 16);
  const long long speed = (long long)std::ceil(double(size) * fps);
  for (const avc_level &level : avc_levels)
    if (level.speed >= speed && level.size >= size)
      return level.name;
  // Past every limit the highest level is the one to signal: no level
  // describes such a stream, and x264 itself marks it so. Nothing is wrong
  // with the recording, so nothing is said.
  return avc_levels[std::size(avc_levels) - 1].name;
}

// [SECTION] Encoder arguments

std::vector<std::string> ffmpeg_split_arguments(const std::string &arguments)
{
  std::vector<std::string> elements;
  size_t start = 0;
  for (;;)
  {
    const size_t blank = arguments.find(' ', start);
    if (blank == std::string::npos)
    {
      if (start < arguments.size())
        elements.push_back(arguments.substr(start));
      return elements;
    }
    elements.push_back(arguments.substr(start, blank - start));
    start = blank + 1;
  }
}

namespace
{

// Every movie of simple mode is converted to Y'CbCr with the BT.709 matrix
// into the limited range and tagged so, in the frames (some encoders take
// the tags from there) and in the stream; FFV1 keeps the RGB, tagged as
// full-range RGB of BT.709 primaries and the sRGB transfer.
const char yuv_tags[] = "range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709";
const char rgb_tags[] = "range=pc:color_primaries=bt709:color_trc=iec61966-2-1:colorspace=gbr";

// The pixel format the encoder is given.
std::string encoder_pixels(ffmpeg_codec codec, int depth, int crf)
{
  switch (codec)
  {
  case ffmpeg_codec_prores:
    return "yuv422p10le";
  case ffmpeg_codec_ffv1:
    return depth > 8 ? "gbrp16le" : "gbrp";
  case ffmpeg_codec_h264:
    // Quality 0 is x264's lossless mode, kept at full chroma.
    return crf == 0 ? "yuv444p" : "yuv420p";
  default:
    return depth > 8 ? "yuv420p10le" : "yuv420p";
  }
}

// FFmpeg's name of the raw frames of a format.
const char *raw_pixels(ffmpeg_format format)
{
  switch (format)
  {
  case ffmpeg_format_rgb10:
    return "x2bgr10le";
  default:
    return "rgb48le";
  }
}

void add(std::vector<std::string> &argv, std::initializer_list<std::string> more)
{
  argv.insert(argv.end(), more);
}

// The encoder, its quality and its pixels, converted and tagged.
void video_arguments(std::vector<std::string> &argv, ffmpeg_codec codec, int depth, int crf, int width, int height,
                     double fps)
{
  const codec_info &c = info_of(codec);
  const bool rgb = codec == ffmpeg_codec_ffv1;
  const std::string pixels = encoder_pixels(codec, depth, crf);
  // FFmpeg's own scaler gives the nominal 8-bit codes, but lands 10-bit
  // levels a few codes high (white 943 for 940); zimg gives the nominal
  // ones there, at about twice the scaler's cost, and is handed planar RGB
  // of the frames' own depth, which the scaler only unpacks.
  const std::string scale =
    rgb         ? ""
    : depth > 8 ? "format=gbrp10le,zscale=rangein=full:matrix=709:range=limited,format=" + pixels + ","
                : "scale=out_color_matrix=bt709:out_range=tv,format=" + pixels + ",";
  add(argv, { "-vf", scale + (rgb ? "format=" + pixels + "," : "") + "setparams=" + (rgb ? rgb_tags : yuv_tags), "-c:v",
              c.encoder });
  const std::string quality = std::to_string(crf);
  switch (codec)
  {
  case ffmpeg_codec_h264:
    if (crf > 0)
      add(argv, { "-profile:v", "high", "-level:v", ffmpeg_choose_level(width, height, fps) });
    add(argv, { "-crf:v", quality });
    break;
  case ffmpeg_codec_h265:
    // hvc1 rather than hev1, so that Apple's players open it.
    add(argv, { "-crf:v", quality, "-tag:v", "hvc1", "-x265-params", "log-level=warning" });
    break;
  case ffmpeg_codec_av1:
    // SVT-AV1 takes 0 for "no quality given".
    add(argv, { "-crf:v", std::to_string(std::max(crf, 1)) });
    break;
  case ffmpeg_codec_vp9:
    // Constant quality needs the bitrate 0; rows in parallel use the
    // processors.
    add(argv, { "-crf:v", quality, "-b:v", "0", "-row-mt", "1", "-deadline", "good", "-cpu-used", "2" });
    break;
  case ffmpeg_codec_prores:
    add(argv, { "-profile:v", "3", "-vendor", "apl0" });
    break;
  case ffmpeg_codec_ffv1:
    add(argv, { "-level:v", "3", "-g:v", "1", "-slicecrc", "1" });
    break;
  default:
    break;
  }
  if (rgb)
    add(argv, { "-color_primaries", "bt709", "-color_trc", "iec61966-2-1", "-colorspace", "rgb", "-color_range", "pc" });
  else
    add(argv, { "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv" });
}

} // namespace

void ffmpeg_audio_arguments(std::vector<std::string> &argv, ffmpeg_codec codec, const std::string &container,
                            double kbps)
{
  if (kbps <= 0)
  {
    add(argv, { "-codec:a", "copy" });
    return;
  }
  const std::string bitrate = format_g(kbps) + "k";
  if (codec == ffmpeg_codec_prores)
    add(argv, { "-codec:a", "pcm_s24le" });
  else if (codec == ffmpeg_codec_ffv1)
    add(argv, { "-codec:a", "flac" });
  else if (codec == ffmpeg_codec_vp9 || container == ".webm" || (codec == ffmpeg_codec_av1 && container == ".mkv"))
    add(argv, { "-codec:a", "libopus", "-b:a", bitrate });
  else
    add(argv, { "-b:a", bitrate });
}

std::string ffmpeg_rate_text(double fps) { return format_g(fps); }

std::vector<std::string> ffmpeg_movie_arguments(const ffmpeg_movie &movie, const std::filesystem::path &output,
                                                const std::filesystem::path &written,
                                                const std::filesystem::path &soundtrack)
{
  std::vector<std::string> argv;
  const bool with_sound = !soundtrack.empty();
  // 8-bit frames come as a stream of PPM images, deeper ones as raw frames
  // of their own layout.
  const ffmpeg_format format = ffmpeg_output_format(movie.bit_depth, output);
  if (format != ffmpeg_format_srgb8)
    add(argv, { "-f", "rawvideo", "-pix_fmt", raw_pixels(format), "-video_size",
                std::to_string(movie.width) + "x" + std::to_string(movie.height) });
  add(argv, { "-framerate", ffmpeg_rate_text(movie.fps), "-i", "-" });
  if (with_sound)
    add(argv, { "-i", soundtrack.string() });
  video_arguments(argv, movie.codec, movie.bit_depth, movie.video_crf, movie.width, movie.height, movie.fps);
  const std::string container = ending(output);
  if (with_sound)
  {
    ffmpeg_audio_arguments(argv, movie.codec, container, movie.audio_kbps);
    argv.push_back("-shortest");
  }
  // FFmpeg takes .m4v for the iPod's file, which holds H.264 only.
  if (container == ".m4v")
    add(argv, { "-f", "mp4" });
  if ((container == ".mp4" || container == ".m4v" || container == ".mov") && !movie.segment)
    add(argv, { "-movflags", "+faststart" });
  // The encoder writes a file of this program's own making while it
  // records (the temporary file beside the output), so it may always
  // replace it; whether the output itself may be replaced is decided when
  // the temporary file takes its place. The file protocol with the full
  // path makes every name a local file, never an FFmpeg URL or option.
  // The temporary file keeps the output's ending, from which the encoder
  // takes the container.
  argv.push_back("-y");
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(written, ec);
  argv.push_back("file:" + (ec ? written : full).string());
  return argv;
}

// [SECTION] Frames and depths

int ffmpeg_format_pixel_bytes(ffmpeg_format format)
{
  return format == ffmpeg_format_rgb16 || format == ffmpeg_format_linear_half ? 8 : 4;
}

size_t ffmpeg_format_frame_bytes(ffmpeg_format format, int width, int height)
{
  const size_t w = size_t(std::max(width, 0)), h = size_t(std::max(height, 0));
  return size_t(ffmpeg_format_pixel_bytes(format)) * w * h;
}

size_t ffmpeg_format_sent_bytes(ffmpeg_format format, int width, int height)
{
  const size_t read = ffmpeg_format_frame_bytes(format, width, height);
  return format == ffmpeg_format_srgb8 || format == ffmpeg_format_rgb16 ? read / 4 * 3 : read;
}

namespace
{

// Packs `count` RGBA pixels into RGB in place, four pixels at a time:
// each block is taken whole before its RGB is written over it, and the RGB
// never reaches a block not taken yet.
void rgba_to_rgb8(char *pixels, size_t count)
{
  size_t p = 0;
  for (; p + 4 <= count; p += 4)
  {
    char block[16];
    std::memcpy(block, pixels + 4 * p, 16);
    char *out = pixels + 3 * p;
    for (int k = 0; k < 4; ++k)
      std::memcpy(out + 3 * k, block + 4 * k, 3);
  }
  for (; p < count; ++p)
    std::memmove(pixels + 3 * p, pixels + 4 * p, 3);
}

// The same for 16-bit channels: each pixel is taken whole before its RGB
// is written, which reaches no pixel after it.
void rgba_to_rgb16(char *pixels, size_t count)
{
  for (size_t p = 0; p < count; ++p)
  {
    char pixel[8];
    std::memcpy(pixel, pixels + 8 * p, 8);
    std::memcpy(pixels + 6 * p, pixel, 6);
  }
}

} // namespace

void ffmpeg_pack_frame(ffmpeg_format format, char *pixels, size_t count)
{
  if (format == ffmpeg_format_srgb8)
    rgba_to_rgb8(pixels, count);
  else if (format == ffmpeg_format_rgb16)
    rgba_to_rgb16(pixels, count);
}

// [SECTION] Codecs

const char *ffmpeg_codec_name(ffmpeg_codec codec)
{
  return codec >= 0 && codec < ffmpeg_codec_count ? codecs[codec].name : "";
}

bool ffmpeg_codec_has_quality(ffmpeg_codec codec) { return info_of(codec).quality; }

int ffmpeg_codec_fit_depth(ffmpeg_codec codec, int depth)
{
  const codec_info &c = info_of(codec);
  return takes_depth(c, depth) ? depth : c.depths[0];
}

int ffmpeg_codec_depth(ffmpeg_codec codec, const std::filesystem::path &output)
{
  const std::string e = ending(output);
  if (e == ".exr")
    return 16;
  if (e == ".ppm" || e == ".png")
    return 8;
  // FFV1 is lossless: its own depth keeps what the frames hold.
  if (codec == ffmpeg_codec_ffv1)
    return 16;
  return info_of(codec).depths[0];
}

// [SECTION] Refusals

const char ffmpeg_output_endings[] = ".mp4, .m4v, .mkv, .mov, .webm, .ppm, .png or .exr";

std::string ffmpeg_output_problem(ffmpeg_codec codec, int depth, const std::filesystem::path &output)
{
  const std::string e = ending(output);
  const std::string name = in_quotes(output);
  if (e == ".ppm" || e == ".png")
    return depth == 8 || depth == 16 ? ""
                                     : "a " + e + " image sequence takes 8 or 16 bits a channel, not bit_depth " +
                                         std::to_string(depth);
  if (e == ".exr")
    return "";
  if (!listed(movie_endings, e))
    return "the output " + name + " does not end in " + ffmpeg_output_endings;
  const codec_info &c = info_of(codec);
  if (!listed(c.containers, e))
  {
    std::string holders = c.containers;
    holders.pop_back();
    return "the output " + name + " cannot hold " + c.name + " video: " + c.name + " is written into " + holders +
           " only";
  }
  if (!takes_depth(c, depth))
    return std::string("the codec ") + c.name + " cannot take bit_depth " + std::to_string(depth) + ": it takes " +
           c.depth_text;
  return "";
}

namespace
{

// "640 or 642" for 641; "2" for 1.
std::string even_neighbours(int n)
{
  return n > 1 ? std::to_string(n - 1) + " or " + std::to_string(n + 1) : std::to_string(n + 1);
}

// The smallest width and height an encoder takes; 1 for any.
int smallest_side(ffmpeg_codec codec)
{
  switch (codec)
  {
  case ffmpeg_codec_av1:
    return 64;
  case ffmpeg_codec_h265:
    return 16;
  default:
    return 1;
  }
}

} // namespace

std::string ffmpeg_size_problem(ffmpeg_codec codec, int crf, int width, int height,
                                const std::filesystem::path &output)
{
  if (is_image_sequence(output) || codec == ffmpeg_codec_ffv1 || width <= 0 || height <= 0)
    return "";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string name = info_of(codec).name;
  const int smallest = smallest_side(codec);
  if (width < smallest || height < smallest)
    return size + ": " + name + " needs a " +
           (width < smallest && height < smallest ? "width and height" : width < smallest ? "width" : "height") +
           " of at least " + std::to_string(smallest);
  const std::string pixels = encoder_pixels(codec, 8, crf);
  const bool halved_across = pixels.find("420") != std::string::npos || pixels.find("422") != std::string::npos;
  const bool halved_down = pixels.find("420") != std::string::npos;
  const bool odd_width = halved_across && width % 2 != 0, odd_height = halved_down && height % 2 != 0;
  if (odd_width && odd_height)
    return size + ": " + name + " needs an even width and height (" + std::to_string(width - 1) + "x" +
           std::to_string(height - 1) + " or " + std::to_string(width + 1) + "x" + std::to_string(height + 1) + ")";
  if (odd_width)
    return size + ": " + name + " needs an even width (" + even_neighbours(width) + ")";
  if (odd_height)
    return size + ": " + name + " needs an even height (" + even_neighbours(height) + ")";
  return "";
}

namespace
{

// The codings a copy of the soundtrack may put into each container, each
// followed by a blank: FFmpeg's MP4 writer takes no PCM and FLAC only as
// an experiment, QuickTime no FLAC or Opus, WebM only Vorbis and Opus.
struct copy_rule
{
  const char *container;
  const char *codings;
};
const copy_rule copy_rules[] = {
  { ".mp4", "vorbis opus mp3 " }, { ".m4v", "vorbis opus mp3 " },           { ".mov", "pcm vorbis mp3 " },
  { ".mkv", "flac pcm vorbis opus mp3 " }, { ".webm", "vorbis opus " },
};

// "FLAC", "PCM", "MP3", "Vorbis", "Opus"
std::string coding_name(const std::string &coding)
{
  const bool initials = coding == "flac" || coding == "pcm" || coding == "mp3";
  std::string name = coding;
  for (size_t k = 0; k < name.size(); ++k)
    if (k == 0 || initials)
      name[k] = char(std::toupper(static_cast<unsigned char>(name[k])));
  return name;
}

} // namespace

std::string ffmpeg_copy_problem(const std::filesystem::path &output, double kbps,
                                const std::filesystem::path &soundtrack, const std::string &coding)
{
  if (kbps > 0 || coding.empty() || soundtrack.empty())
    return "";
  const std::string e = ending(output);
  std::string takers;
  bool taken = true;
  for (const copy_rule &rule : copy_rules)
  {
    const bool takes = listed(rule.codings, coding);
    if (rule.container == e)
      taken = takes;
    else if (takes)
      takers += std::string(takers.empty() ? "" : ", ") + rule.container;
  }
  if (taken)
    return "";
  const size_t last = takers.rfind(", ");
  if (last != std::string::npos)
    takers.replace(last, 2, " or ");
  return "the soundtrack " + in_quotes(soundtrack) + " holds " + coding_name(coding) + " audio, which a " + e +
         " movie cannot hold as it is (audio_kbps " + format_g(kbps) +
         " copies it): give audio_kbps a bitrate to encode it" + (takers.empty() ? "" : ", or record into " + takers);
}


bool ffmpeg_size_allowed(int width, int height, int largest, std::string &reason)
{
  reason.clear();
  if (width <= 0 || height <= 0)
    reason = "the width and the height must be above 0";
  else if (largest > 0 && (width > largest || height > largest))
    reason = "this GL draws at most " + std::to_string(largest) + " pixels a side";
  // Three bytes a pixel, counted in the signed sizes of the readback.
  else if (3.0 * double(width) * double(height) > double(PTRDIFF_MAX) / 2)
    reason = "a frame of that size has more bytes than can be counted";
  return reason.empty();
}

ffmpeg_format ffmpeg_output_format(int depth, const std::filesystem::path &output)
{
  if (ending(output) == ".exr")
    return ffmpeg_format_linear_half;
  if (depth == 16)
    return ffmpeg_format_rgb16;
  if (depth == 10 && !is_image_sequence(output))
    return ffmpeg_format_rgb10;
  return ffmpeg_format_srgb8;
}

// [SECTION] Image sequences' names

std::string ffmpeg_ppm_header(int width, int height)
{
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
}

namespace
{

const char image_number_format[] = "%08d";

std::filesystem::path image_name(const std::filesystem::path &output, const std::string &number)
{
  std::filesystem::path name = output.stem();
  name += number;
  name += output.extension();
  return output.parent_path() / name;
}

} // namespace

std::filesystem::path ffmpeg_image_filename(const std::filesystem::path &output, int frame)
{
  char number[32];
  std::snprintf(number, sizeof(number), image_number_format, frame);
  return image_name(output, number);
}

std::filesystem::path ffmpeg_image_pattern(const std::filesystem::path &output)
{
  return image_name(output, image_number_format);
}
