// What the recording tests record from and look at: a small zoom and a
// soundtrack (slow to make, so a suite makes them once), and ffprobe's view
// of what came out.
#pragma once

#include <filesystem>
#include <string>

// Six keyframes of 288-pixel strips in dir/strips, made by the strips tool,
// and two seconds of a 330 Hz stereo tone at 48 kHz in dir/tone.wav, made
// by FFmpeg; "" when both were made, else what failed.
std::string make_zoom_and_tone(const std::string &strips_tool, const std::filesystem::path &dir);

// Twenty-four small strips of a real zoom (64 texels wide, the channels N,
// NF, R, G and B) in dir/strips, made by the strips tool; "" when they were
// made, else what failed.
std::string make_small_zoom(const std::string &strips_tool, const std::filesystem::path &dir);
// A recording of those strips: silence at 10 fps through four resident
// layers, zooming linearly from depth 0 to z_end, coloured as the strips
// are.
struct small_zoom_recording
{
  std::filesystem::path strips;
  double seconds = 2;
  double z_end = 18;
  int width = 64, height = 36, depth = 8;
  std::filesystem::path output;
  bool overwrite = true;
  std::string ffmpeg = "ffmpeg";
};
// Writes its session to file; file.
std::filesystem::path write_small_zoom_session(const std::filesystem::path &file, const small_zoom_recording &r);
// A copy of dir/strips as dir/name, replacing what was there, so that a
// test may break a strip of its own; its path.
std::filesystem::path copy_of_strips(const std::filesystem::path &dir, const std::string &name);

// ffprobe's view of one stream ("v:0", "a:0"), frames counted: lines such
// as "width=..." for the entries asked for ("width,height,nb_read_frames"),
// or "ffprobe failed: " and its message.
std::string probe_stream(const std::filesystem::path &file, const char *stream, const char *entries);

// A colouring that shows each frame's zoom depth as its red (a quarter of
// the depth, linear), with no green and full blue, so that each image
// tells where in the zoom it was drawn.
extern const char depth_as_red_colouring[];
// "" when a binary PPM of width x height shows that colouring at depth in
// its first pixel (the red within one level of the sRGB encoding); else
// what differs.
std::string depth_as_red_problem(const std::string &ppm, int width, int height, double depth);

// ffprobe's view of a movie with its soundtrack: the video's size, frame
// rate and frames counted, then the kind of its first sound stream, as
// "width=320\nheight=180\nr_frame_rate=25/1\nnb_read_frames=50\ncodec_type=audio\n"
// (the last line missing when it holds no sound).
std::string probe_movie_with_sound(const std::filesystem::path &file);

// The two passes of libx264 at kbps, the first keeping its statistics in
// passlog (passlog-0.log) and the second writing movie, from frames of 25
// a second on standard input: the advanced arguments of a two-pass
// recording.
struct two_pass_arguments
{
  std::string pass1, pass2;
};
two_pass_arguments x264_two_pass(const std::filesystem::path &passlog, const std::filesystem::path &movie, int kbps);
