// What the conversion to Y'CbCr costs the encoder at 1920x1080: for each
// depth (8 bits as H.264 takes it, 10 bits as H.265 and ProRes take it)
// FFmpeg runs video filters over FRAMES frames of a drawn-looking picture
// and throws the result away: the tags alone (what reading the frames
// costs), FFmpeg's own scaler and zimg (zscale), each followed by the
// tags. The row marked "*" is the recording's: its filters are taken from
// the command line the program builds, and the bench says so when they are
// neither. The difference of a row from the first is the conversion's
// cost. Each figure is the median of ROUNDS runs (5), interleaved.
//
//   build/bench/bench_conversion [FRAMES]   (120 by default)

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ffmpeg.h"
#include "machine_time.h"
#include "run.h"
#include "scratch_dir.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

const int width = 1920, height = 1080;

struct depth_case
{
  const char *name;
  ffmpeg_codec codec;
  int depth;
  const char *ending;
};

// The recording's -vf text and the frames' pixel format, as the program
// builds them for the codec.
bool program_filters(const depth_case &c, std::string &filters, std::string &pixels)
{
  ffmpeg *enc = ffmpeg_new();
  configure_change(enc, [&](session_settings::output_part &o) { o.output = std::string("bench") + c.ending; });
  configure_change(enc, [&](session_settings::output_part &o) { o.codec = c.codec; });
  configure_change(enc, [&](session_settings::output_part &o) { o.bit_depth = c.depth; });
  const std::vector<std::string> argv = ffmpeg_command_line(enc, { width, height, 25 }, "", 1);
  ffmpeg_delete(enc);
  pixels = "rgb24"; // what the 8-bit PPM stream decodes to
  for (size_t k = 0; k + 1 < argv.size(); ++k)
  {
    if (argv[k] == "-pix_fmt")
      pixels = argv[k + 1];
    if (argv[k] == "-vf")
      filters = argv[k + 1];
  }
  return !filters.empty();
}

// One frame of a smooth picture with some detail, so that no filter meets
// only flat colour: 3 bytes a pixel (rgb24) or 4 (x2bgr10le).
std::string frame_bytes(const std::string &pixels)
{
  const bool ten = pixels == "x2bgr10le";
  std::string frame(size_t(width) * height * (ten ? 4 : 3), '\0');
  size_t at = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
    {
      const unsigned r = unsigned(x * 1023 / (width - 1)), g = unsigned(y * 1023 / (height - 1)),
                     b = unsigned(((x * 7) ^ (y * 13)) & 1023);
      if (ten)
      {
        const unsigned v = r | g << 10 | b << 20;
        for (int k = 0; k < 4; ++k)
          frame[at++] = char(v >> (8 * k));
      }
      else
      {
        frame[at++] = char(r >> 2);
        frame[at++] = char(g >> 2);
        frame[at++] = char(b >> 2);
      }
    }
  return frame;
}

struct figure
{
  double wall = 0, cpu = 0; // seconds for all the frames
};

// FFmpeg over the frame file read frames times, through the filters.
bool time_filters(const fs::path &file, const std::string &pixels, const std::string &filters, int frames,
                  figure &f)
{
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const run_result r = run_program({ "ffmpeg", "-v", "error", "-nostdin", "-stream_loop", std::to_string(frames - 1),
                                     "-f", "rawvideo", "-pix_fmt", pixels, "-video_size",
                                     std::to_string(width) + "x" + std::to_string(height), "-framerate", "25", "-i",
                                     file.string(), "-vf", filters, "-f", "null", "-" },
                                   {}, "", 600);
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu = cpu_seconds() - cpu_before;
  if (r.status != 0)
    std::fprintf(stderr, "ffmpeg failed (%s): %s\n", filters.c_str(), r.err.c_str());
  return r.status == 0;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The filters with the conversion replaced by another, or by none.
std::string with_conversion(const std::string &filters, const std::string &conversion)
{
  const size_t tags = filters.find("setparams=");
  return conversion + (tags == std::string::npos ? filters : filters.substr(tags));
}

} // namespace

int main(int argc, char **argv)
{
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
  const char *rounds_text = std::getenv("ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 5;
  const fs::path dir = scratch_dir_make("pelmora-bench-conversion");
  if (dir.empty())
    return 1;
  const depth_case cases[] = {
    { "8 bits, h264 (yuv420p)", ffmpeg_codec_h264, 8, ".mp4" },
    { "10 bits, h265 (yuv420p10le)", ffmpeg_codec_h265, 10, ".mp4" },
    { "10 bits, prores (yuv422p10le)", ffmpeg_codec_prores, 10, ".mov" },
  };
  double load[3] = {};
  if (std::ifstream in("/proc/loadavg"); in)
    in >> load[0] >> load[1] >> load[2];
  std::printf("conversion to Y'CbCr at %dx%d, %d frames, median of %d rounds; load average %.2f %.2f %.2f, %ld "
              "processors\n",
              width, height, frames, rounds, load[0], load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-32s   %-20s %12s %12s\n", "depth", "filters", "wall ms/frame", "cpu ms/frame");
  int status = 0;
  for (const depth_case &c : cases)
  {
    std::string filters, pixels;
    if (!program_filters(c, filters, pixels))
    {
      std::fprintf(stderr, "no filters for %s\n", c.name);
      status = 1;
      continue;
    }
    const fs::path file = dir / (pixels + ".raw");
    if (!fs::exists(file))
      std::ofstream(file, std::ios::binary) << frame_bytes(pixels);
    // The format the encoder takes, from the program's own filters.
    const size_t f = filters.rfind("format=", filters.find("setparams="));
    const std::string encoder_pixels = filters.substr(f + 7, filters.find(',', f) - f - 7);
    const std::string tags = with_conversion(filters, "");
    const std::string chains[3] = {
      tags,
      "scale=out_color_matrix=bt709:out_range=tv,format=" + encoder_pixels + "," + tags,
      std::string("format=") + (c.depth > 8 ? "gbrp10le" : "gbrp") +
        ",zscale=rangein=full:matrix=709:range=limited,format=" + encoder_pixels + "," + tags,
    };
    const char *names[3] = { "none (reading only)", "FFmpeg's scaler", "zimg (zscale)" };
    if (std::find(std::begin(chains), std::end(chains), filters) == std::end(chains))
      std::printf("%-32s the recording's filters are none of these: %s\n", c.name, filters.c_str());
    std::vector<double> wall[3], cpu[3];
    for (int round = 0; round < rounds; ++round)
      for (int k = 0; k < 3; ++k)
      {
        figure fig;
        if (!time_filters(file, pixels, chains[k], frames, fig))
        {
          status = 1;
          continue;
        }
        wall[k].push_back(fig.wall);
        cpu[k].push_back(fig.cpu);
      }
    for (int k = 0; k < 3; ++k)
      std::printf("%-32s %c %-20s %12.2f %12.2f\n", k == 0 ? c.name : "", chains[k] == filters ? '*' : ' ', names[k],
                  1000 * median(wall[k]) / frames, 1000 * median(cpu[k]) / frames);
  }
  scratch_dir_remove(dir);
  return status;
}
