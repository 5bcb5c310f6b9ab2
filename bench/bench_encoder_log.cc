// How an encoder that floods its log costs the recording: a stand-in
// encoder writes 50 MB to standard error without a line end, then takes 50
// frames of 640 × 360; the figures are the time from the start of the pass
// to its end and the growth of this program's peak memory.

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ffmpeg.h"
#include "scratch_dir.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

long peak_kib()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

} // namespace

int main()
{
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path dir = scratch_dir_make("pelmora-bench-encoder-log");
  if (dir.empty())
    return 1;
  ffmpeg *enc = ffmpeg_new();
  const fs::path program = write_fake_encoder(
    dir / "chatty", "head -c 50000000 /dev/zero | tr '\\000' x >&2\ncat > /dev/null\nexit 0\n");
  const int width = 640, height = 360, frames = 50;
  const ffmpeg_video video{ width, height, 25 };
  bool ok = configure_change(enc, [&](session_settings::output_part &o) { o.ffmpeg = program; }) && configure_change(enc, [&](session_settings::output_part &o) { o.advanced = true; });
  const std::string frame(size_t(4) * width * height, '\x40'); // RGBA, as read back
  const long peak_before = peak_kib();
  const auto start = std::chrono::steady_clock::now();
  ok = ok && ffmpeg_record(enc, video, "", 1) == 0;
  for (int k = 0; ok && k < frames; ++k)
    ok = ffmpeg_write_rgba(enc, frame.data(), frame.size()) == 0;
  ok = ffmpeg_stop(enc) == 0 && ok;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t unfinished = ffmpeg_get_log_parts(enc).unfinished[1].size();
  std::printf("encoder log of 50 MB without a line end, %d frames of %dx%d: %.2f s, peak memory +%.1f MiB, "
              "unfinished line %zu bytes%s\n",
              frames, width, height, seconds, double(peak_kib() - peak_before) / 1024, unfinished,
              ok ? "" : " (FAILED)");
  ffmpeg_delete(enc);
  scratch_dir_remove(dir);
  return ok ? 0 : 1;
}
