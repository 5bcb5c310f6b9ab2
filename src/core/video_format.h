// The video formats of simple mode, apart from any process or file: the
// codecs and the depths they take, the endings of movies and image
// sequences, the encoder's arguments, the H.264 level, and the refusals
// that follow from the codec, the depth, the size and the ending alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// The frames as the readback hands them over (ffmpeg_write_rgba), which
// follows from the codec, the bit depth and the output: rows top first,
// tightly packed.
enum ffmpeg_format
{
  ffmpeg_format_srgb8 = 0,       // RGBA, 8 bits a channel, 4 bytes a pixel; the alpha is dropped
  ffmpeg_format_rgb10 = 1,       // 10 bits a channel packed in 32 bits, blue lowest (x2rgb10le), 4 bytes
  ffmpeg_format_rgb16 = 2,       // RGBA, 16 bits a channel in this machine's order, 8 bytes
  ffmpeg_format_linear_half = 3, // RGBA half floats in linear light (before the sRGB step), 8 bytes
};
// Bytes of one pixel of a format.
int ffmpeg_format_pixel_bytes(ffmpeg_format format);
// Bytes of one width x height frame of a format.
size_t ffmpeg_format_frame_bytes(ffmpeg_format format, int width, int height);
// Bytes of one frame as the encoder and the image files take it: RGB,
// without the alpha of 8- and 16-bit frames.
size_t ffmpeg_format_sent_bytes(ffmpeg_format format, int width, int height);
// Packs a frame of `count` pixels as read into that layout in place; packed
// 10-bit pixels and half floats stay as they are.
void ffmpeg_pack_frame(ffmpeg_format format, char *pixels, size_t count);

// The video codecs of simple mode.
enum ffmpeg_codec
{
  ffmpeg_codec_h264 = 0, // x264, 8-bit 4:2:0
  ffmpeg_codec_h265,     // x265, 8 or 10 bits, tagged hvc1
  ffmpeg_codec_av1,      // SVT-AV1, 8 or 10 bits
  ffmpeg_codec_vp9,      // libvpx-vp9, 8 or 10 bits, Opus audio
  ffmpeg_codec_prores,   // prores_ks 422 HQ, 10 bits, PCM audio
  ffmpeg_codec_ffv1,     // FFV1 lossless RGB, 8 or 16 bits, FLAC audio
  ffmpeg_codec_count
};
// "h264", "h265", "av1", "vp9", "prores", "ffv1"; "" for no codec.
const char *ffmpeg_codec_name(ffmpeg_codec codec);
// The soundtrack's encoding arguments for a movie of the codec in the
// container (".mkv"): copied at kbps 0 or less, else what the codec's
// containers expect (PCM beside ProRes, FLAC beside FFV1, Opus beside VP9
// and in WebM, the container's own at kbps otherwise).
void ffmpeg_audio_arguments(std::vector<std::string> &argv, ffmpeg_codec codec, const std::string &container,
                            double kbps);
// The frame rate as the encoder is given it ("25", "29.97"), from which it
// takes the rational rate of the video's timestamps.
std::string ffmpeg_rate_text(double fps);
// Whether the quality setting (video_crf) means anything for the codec:
// ProRes and FFV1 have no constant quality.
bool ffmpeg_codec_has_quality(ffmpeg_codec codec);
// depth when the codec takes it, else the first depth it takes.
int ffmpeg_codec_fit_depth(ffmpeg_codec codec, int depth);
// The depth a recording into output takes when none is given: the codec's
// own (8 for h264, h265, av1 and vp9, 10 for prores, 16 for ffv1), 8 for
// PPM and PNG sequences, 16 (half floats) for OpenEXR ones.
int ffmpeg_codec_depth(ffmpeg_codec codec, const std::filesystem::path &output);
// The endings accepted for an output, without regard to case.
extern const char ffmpeg_output_endings[]; // ".mp4, .m4v, .mkv, .mov, .webm, .ppm, .png or .exr"
// Why a simple-mode recording of codec at depth bits into output cannot
// be made (an ending that is no movie or sequence, a container that cannot
// hold the codec, a depth the codec or the image files cannot take), in
// one line; "" when it can. Image sequences take no codec: PPM and PNG 8
// or 16 bits, OpenEXR is always half float.
std::string ffmpeg_output_problem(ffmpeg_codec codec, int depth, const std::filesystem::path &output);
// Why a simple-mode movie of codec at width x height cannot be encoded, in
// one line: an odd width or height where the codec halves the chroma
// ("641x360: h264 needs an even width (640 or 642)"; ProRes halves it
// across only, H.264's lossless quality 0 not at all), or a size below
// the encoder's smallest (av1 64 pixels, h265 16). "" when it can; image
// sequences and FFV1 take any size.
std::string ffmpeg_size_problem(ffmpeg_codec codec, int crf, int width, int height,
                                const std::filesystem::path &output);
// Why the soundtrack cannot be copied into the output as it is stored
// (audio_kbps of 0 or less copies it): the container does not hold its
// coding (audio_get_coding), as a .mp4 holds no FLAC. "" when it can, when
// the sound is encoded, and for a coding not known.
std::string ffmpeg_copy_problem(const std::filesystem::path &output, double kbps,
                                const std::filesystem::path &soundtrack, const std::string &coding);
// Whether an output names an image sequence: it ends in .ppm, .png or
// .exr, in any case.
bool ffmpeg_is_image_sequence(const std::filesystem::path &output);
// The frames the readback delivers for those settings (image sequences by
// their ending, movies by their depth).
ffmpeg_format ffmpeg_output_format(int depth, const std::filesystem::path &output);

// The highest frame rate taken: the level search and the frame counts of a
// recording stay within their integers.
constexpr double ffmpeg_fps_limit = 1000;

// Whether width x height may be drawn and encoded; otherwise false with the
// reason in words.
bool ffmpeg_size_allowed(int width, int height, int largest, std::string &reason);

// The ending of a file name in lower case, with its dot; "" without one.
std::string ffmpeg_ending(const std::filesystem::path &file);

// The H.264 level of a stream of that size and rate.
std::string ffmpeg_choose_level(int width, int height, double fps);
std::vector<std::string> ffmpeg_split_arguments(const std::string &arguments);

// A simple-mode movie as its encoder arguments need it.
struct ffmpeg_movie
{
  ffmpeg_codec codec = ffmpeg_codec_h264;
  int bit_depth = 8;
  int video_crf = 20;
  double audio_kbps = 384; // 0 or less: the soundtrack copied
  int width = 640;
  int height = 360;
  double fps = 25;
  bool segment = false; // a segment of a video: no fast-start rewrite
};
// The encoder's arguments after the program's name for a movie into
// output, whose ending gives the container: the frames on its standard
// input as ffmpeg_output_format says, the soundtrack when one is named,
// and the file written ("file:" and its full path), which is the output's
// temporary file while it records.
std::vector<std::string> ffmpeg_movie_arguments(const ffmpeg_movie &movie, const std::filesystem::path &output,
                                                const std::filesystem::path &written,
                                                const std::filesystem::path &soundtrack);

// The files of an image sequence.
std::string ffmpeg_ppm_header(int width, int height);
std::filesystem::path ffmpeg_image_filename(const std::filesystem::path &output, int frame);
// The files of a sequence as a pattern: "dir/zoom%08d.exr" for "dir/zoom.exr".
std::filesystem::path ffmpeg_image_pattern(const std::filesystem::path &output);
