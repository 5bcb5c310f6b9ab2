/*
 * Prepares what recording tests need by running the strips tool and FFmpeg as child processes,
 * then looks at results through ffprobe or straight from image bytes. The makers fill a strips
 * folder under the caller's directory, so one of them must run before copy_of_strips and before a
 * session that points there is recorded. Problems come back as text, an empty string meaning
 * success for the makers and the pixel check.
 */
#include "recording_fixture.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "run.h"
#include "session_template.h"
#include "srgb.h"

std::string make_zoom_and_tone(const std::string &strips_tool, const std::filesystem::path &dir)
{
  std::string error;
  const run_result made = run_program({ strips_tool, "--output", (dir / "strips").string(), "--keyframes", "6",
                                        "--width", "288", "--iterations", "300", "--quiet" });
  if (made.status != 0)
    error = "pelmora-strips failed: " + made.err + made.out;
  // The tone is made even when the strips failed, so that error can carry both messages; it stays
  // empty only when both programs exit with 0.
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
  // Each entry names a template key and gives TOML text, so numbers need toml_number and paths
  // toml_text. Keys not listed keep the template's values, such as the first waypoint's depth of
  // 0.
  return write_session_template(file, { { "audio.duration", toml_number(r.seconds) },
                                       { "input.input", toml_text(r.strips) },
                                       { "input.channels", "['B', 'G', 'N', 'NF', 'R']" },
                                       { "input.layers", "4" },
                                       { "colour.projection", "'2D'" },
                                       { "colour.angle", "0.0" },
                                       { "timeline.1.Z", toml_number(r.z_end) },
                                       { "output.ffmpeg", toml_text(r.ffmpeg) },
                                       { "output.width", std::to_string(r.width) },
                                       { "output.height", std::to_string(r.height) },
                                       { "output.fps", "10.0" },
                                       { "output.output", toml_text(r.output) },
                                       { "output.overwrite", r.overwrite ? "true" : "false" },
                                       { "output.audio_kbps", "128.0" },
                                       { "output.bit_depth", std::to_string(r.depth) } });
}

std::filesystem::path copy_of_strips(const std::filesystem::path &dir, const std::string &name)
{
  const std::filesystem::path copy = dir / name;
  // Copying without options fails on a file that already exists, so the old copy goes first.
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

const char depth_as_red_colouring[] = "vec3 colour(void)\n{\n  return vec3(getZoomLog2() / 4.0, 0.0, 1.0);\n}\n";

std::string depth_as_red_problem(const std::string &ppm, int width, int height, double depth)
{
  std::ostringstream header;
  header << "P6\n" << width << " " << height << "\n255\n";
  // Pixels start right after the header: for 64 by 36 it takes 13 bytes and the whole image 13 + 3
  // * 2304 = 6925. That size is checked before any pixel is read.
  const size_t start = header.str().size();
  if (ppm.compare(0, start, header.str()) != 0 || ppm.size() != start + size_t(3) * width * height)
    return "not a " + std::to_string(width) + "x" + std::to_string(height) + " PPM of " + std::to_string(ppm.size()) +
           " bytes";
  // Read through unsigned char, since a plain char may be signed and would turn 255 into -1.
  const int red = (unsigned char)ppm[start], green = (unsigned char)ppm[start + 1], blue = (unsigned char)ppm[start + 2];
  // Depth 2 gives 2 / 4 = 0.5 linear, which srgb8 encodes as 188; reds from 187 to 189 then pass.
  const int want = srgb8(depth / 4);
  if (std::abs(red - want) > 1 || green != 0 || blue != 255)
  {
    std::ostringstream problem;
    problem << "the first pixel is " << red << " " << green << " " << blue << ", not " << want
            << " 0 255 of depth " << depth;
    return problem.str();
  }
  return "";
}

std::string probe_movie_with_sound(const std::filesystem::path &file)
{
  return probe_stream(file, "v:0", "width,height,r_frame_rate,nb_read_frames") +
         probe_stream(file, "a:0", "codec_type");
}

two_pass_arguments x264_two_pass(const std::filesystem::path &passlog, const std::filesystem::path &movie, int kbps)
{
  // Both passes share the bitrate and the statistics file, which the second reads, so pass1 must
  // finish before pass2 starts.
  const std::string common = "-v error -framerate 25 -i - -c:v libx264 -b:v " + std::to_string(kbps) +
                             "k -passlogfile " + passlog.string();
  return { common + " -pass 1 -f null -", common + " -pass 2 -y " + movie.string() };
}
