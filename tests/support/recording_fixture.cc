#include "recording_fixture.h"

#include "run.h"

std::string make_zoom_and_tone(const std::string &strips_tool, const std::filesystem::path &dir)
{
  std::string error;
  const run_result made = run_program({ strips_tool, "--output", (dir / "strips").string(), "--keyframes", "6",
                                        "--width", "288", "--iterations", "300", "--quiet" });
  if (made.status != 0)
    error = "pelmora-strips failed: " + made.err + made.out;
  const run_result wav = run_program({ "ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=330:sample_rate=48000:duration=2", "-ac", "2", "-y",
                                       (dir / "tone.wav").string() });
  if (wav.status != 0)
    error += "no soundtrack: " + wav.err;
  return error;
}

std::string make_small_zoom(const std::string &strips_tool, const std::filesystem::path &dir)
{
  const run_result made = run_program({ strips_tool, "--output", (dir / "strips").string(), "--keyframes", "24",
                                        "--width", "64", "--iterations", "300", "--channels", "N,NF,R,G,B",
                                        "--quiet" });
  return made.status == 0 ? std::string() : "pelmora-strips failed: " + made.err;
}

std::filesystem::path copy_of_strips(const std::filesystem::path &dir, const std::string &name)
{
  const std::filesystem::path copy = dir / name;
  std::filesystem::remove_all(copy);
  std::filesystem::copy(dir / "strips", copy);
  return copy;
}

std::string probe_stream(const std::filesystem::path &file, const char *stream, const char *entries)
{
  const run_result r = run_program({ "ffprobe", "-v", "error", "-count_frames", "-select_streams", stream,
                                     "-show_entries", std::string("stream=") + entries, "-of", "default=nw=1",
                                     file.string() });
  return r.status == 0 ? r.out : "ffprobe failed: " + r.err;
}
