// Recording through the real program: a pelmora-strips zoom, a WAV
// soundtrack, a session on the command line with --record, Debian's ffmpeg,
// and ffprobe to look at what came out.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "scratch_dir.h"
#include "recording_fixture.h"

namespace fs = std::filesystem;

namespace
{

const std::string strips_tool = std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips";

// One zoom and one soundtrack for every test of the program (they are slow
// to make), in a directory of their own.
class Recording : public ::testing::Test
{
protected:
  static fs::path dir;
  static fs::path strips;
  static fs::path soundtrack;
  static std::string setup_error;

  static void SetUpTestSuite()
  {
    dir = scratch_dir_make("pelmora-record");
    if (dir.empty())
    {
      setup_error = "no temporary directory";
      return;
    }
    strips = dir / "strips";
    soundtrack = dir / "tone.wav";
    setup_error = make_zoom_and_tone(strips_tool, dir);
  }
  static void TearDownTestSuite() { scratch_dir_remove(dir); }

  void SetUp() override { ASSERT_EQ(setup_error, ""); }

  // A session that records the zoom; output holds the [output] table's keys.
  fs::path session(const std::string &name, const std::string &audio, const std::string &output)
  {
    const fs::path file = dir / (name + ".toml");
    std::ofstream(file) << "[audio]\n" << audio
                        << "time = 0.0\nspeed = 1.0\nvolume = 1.0\nmute = true\nloop = false\nplaying = false\n"
                           "[input]\ninput = '"
                        << strips.string()
                        << "'\nvram_override = false\n"
                           "channels = ['B', 'DEX', 'DEY', 'G', 'N', 'NF', 'R', 'T']\n"
                           "reverse = true\nflip = false\ninvert = false\nlayers = 8\n"
                           "[colour]\ncolour = '"
                        << PELMORA_SOURCE_DIR
                        << "/presets/rgb-passthrough.glsl'\nwatch = false\nsamples = 1\nshutter = 0.5\n"
                           "[[timeline.timeline]]\nt = 0.0\nZ = 0.0\ninterpolation = 'Linear'\n"
                           "[[timeline.timeline]]\nt = 1.0\nZ = 4.0\ninterpolation = 'Linear'\n"
                           "[output]\n"
                        << output;
    return file;
  }

  std::string soundtrack_audio() { return "type = 'soundtrack'\npath = '" + soundtrack.string() + "'\n"; }

  static std::string simple_output(const fs::path &movie, int width, int height, double fps)
  {
    std::ostringstream text;
    text << "ffmpeg = 'ffmpeg'\nwidth = " << width << "\nheight = " << height << "\nfps = " << fps
         << (fps == int(fps) ? ".0" : "") << "\nadvanced = false\ntwopass = false\npass1 = ''\npass2 = ''\n"
         << "output = '" << movie.string() << "'\noverwrite = true\nvideo_crf = 20\naudio_kbps = 192.0\n";
    return text.str();
  }

  run_result record(const fs::path &session_file)
  {
    return run_program({ PELMORA_BINARY, "--record", session_file.string() }, { "SDL_AUDIODRIVER=dummy" },
                       dir.string(), 300);
  }
};

fs::path Recording::dir;
fs::path Recording::strips;
fs::path Recording::soundtrack;
std::string Recording::setup_error;

TEST_F(Recording, MoviesWithTheSoundtrackInEveryContainer)
{
  struct
  {
    const char *container;
    int width, height;
    double fps;
    const char *rate;
    int frames; // duration × fps
  } cases[] = {
    { "mp4", 320, 180, 25, "25/1", 50 },
    { "mkv", 256, 144, 30, "30/1", 60 },
    { "mov", 320, 240, 12.5, "25/2", 25 },
  };
  for (const auto &c : cases)
  {
    const fs::path movie = dir / (std::string("zoom.") + c.container);
    const run_result r = record(session(c.container, soundtrack_audio(), simple_output(movie, c.width, c.height, c.fps)));
    ASSERT_EQ(r.status, 0) << c.container << "\n" << r.err;
    std::ostringstream expected;
    expected << "width=" << c.width << "\nheight=" << c.height << "\nr_frame_rate=" << c.rate
             << "\nnb_read_frames=" << c.frames << "\n";
    EXPECT_EQ(probe_stream(movie, "v:0", "width,height,r_frame_rate,nb_read_frames"), expected.str()) << c.container;
    EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "codec_type=audio\n") << c.container;
  }
}

TEST_F(Recording, TwoPassAdvanced)
{
  const fs::path movie = dir / "twopass.mp4";
  const std::string common = "-v error -framerate 25 -i - -c:v libx264 -b:v 200k -passlogfile " + (dir / "passlog").string();
  const std::string output = "ffmpeg = 'ffmpeg'\nwidth = 256\nheight = 144\nfps = 25.0\nadvanced = true\ntwopass = true\n"
                             "pass1 = '" + common + " -pass 1 -f null -'\n"
                             "pass2 = '" + common + " -pass 2 -y " + movie.string() + "'\n"
                             "output = ''\noverwrite = false\nvideo_crf = 20\naudio_kbps = 192.0\n";
  const run_result r = record(session("twopass", "type = 'silence'\nduration = 1.0\n", output));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe_stream(movie, "v:0", "width,height,nb_read_frames"), "width=256\nheight=144\nnb_read_frames=25\n");
  EXPECT_TRUE(fs::exists(dir / "passlog-0.log")) << "pass 1 ran";
}

TEST_F(Recording, ImageSequenceOfOddWidth)
{
  const fs::path pattern = dir / "seq" / "zoom.ppm";
  fs::create_directories(pattern.parent_path());
  const run_result r = record(session("sequence", "type = 'silence'\nduration = 0.2\n", simple_output(pattern, 1001, 9, 25)));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = "P6\n1001 9\n255\n";
  int files = 0;
  for (const auto &entry : fs::directory_iterator(pattern.parent_path()))
  {
    files += 1;
    EXPECT_EQ(fs::file_size(entry.path()), header.size() + 3u * 1001 * 9) << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string start(header.size(), '\0');
    in.read(start.data(), std::streamsize(start.size()));
    EXPECT_EQ(start, header);
  }
  EXPECT_EQ(files, 5); // 0.2 s at 25 fps
  for (int k = 0; k < 5; ++k)
    EXPECT_TRUE(fs::exists(dir / "seq" / ("zoom0000000" + std::to_string(k) + ".ppm")));
}

TEST_F(Recording, FailingEncoderEndsTheRecordingWithStatusOne)
{
  struct
  {
    const char *name;
    const char *body; // after answering the probe
    const char *message;
  } cases[] = {
    { "dies-mid-recording", "head -c 200000 >/dev/null\necho 'dying: no more' >&2\nexit 1\n",
      "FFMPEG ERROR: could not record frame\n" },
    { "fails-at-the-end", "cat >/dev/null\necho 'no space left' >&2\nexit 1\n", "FFMPEG ERROR: encoder failed\n" },
  };
  for (const auto &c : cases)
  {
    const fs::path program = write_fake_encoder(dir / c.name, c.body);
    std::string output = simple_output(dir / "never.mp4", 320, 180, 25);
    output.replace(output.find("'ffmpeg'"), 8, "'" + program.string() + "'");
    const run_result r = record(session(c.name, soundtrack_audio(), output));
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
  }
}

} // namespace
