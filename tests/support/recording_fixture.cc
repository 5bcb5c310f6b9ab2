#include "recording_fixture.h"

#include <fstream>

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

std::filesystem::path write_small_zoom_session(const std::filesystem::path &file, const small_zoom_recording &r)
{
  std::ofstream(file) << "[audio]\ntype = 'silence'\nduration = " << std::fixed << r.seconds
                      << "\ntime = 0.0\nspeed = 1.0\nvolume = 1.0\nmute = true\nloop = false\nplaying = false\n"
                         "[input]\ninput = '"
                      << r.strips.string()
                      << "'\nvram_override = false\nchannels = ['B', 'G', 'N', 'NF', 'R']\n"
                         "reverse = true\nflip = false\ninvert = false\nlayers = 4\n"
                         "[colour]\ncolour = '"
                      << PELMORA_SOURCE_DIR
                      << "/presets/rgb-passthrough.glsl'\nwatch = false\nsamples = 1\nshutter = 0.5\n"
                         "projection = '2D'\nangle = 0.0\n"
                         "[[timeline.timeline]]\nt = 0.0\nZ = 0.0\ninterpolation = 'Linear'\n"
                         "[[timeline.timeline]]\nt = 1.0\nZ = "
                      << r.z_end << "\ninterpolation = 'Linear'\n[output]\nffmpeg = '" << r.ffmpeg << "'\nwidth = " << r.width
                      << "\nheight = " << r.height
                      << "\nfps = 10.0\nadvanced = false\ntwopass = false\npass1 = ''\npass2 = ''\noutput = '"
                      << r.output.string() << "'\noverwrite = " << (r.overwrite ? "true" : "false")
                      << "\nvideo_crf = 20\naudio_kbps = 128.0\nbit_depth = " << r.depth << "\n";
  return file;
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
