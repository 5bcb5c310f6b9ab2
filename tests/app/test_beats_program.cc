// pelmora --beats: the tempo line and one beat a line, and the exit status
// for a file that cannot be read.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <regex>
#include <sstream>

#include "click_track.h"
#include "run.h"
#include "scratch_dir.h"
#include "sound_file.h"

TEST(BeatsProgram, PrintsTheTempoThenOneBeatALine)
{
  const std::filesystem::path file = scratch_dir_of_process() / "clicks.flac";
  ASSERT_EQ(write_sound(file, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100,
                        click_track(click_times(0.5, 120, 30), 44100, 30)),
            "");
  const run_result r = run_program({ PELMORA_BINARY, "--beats", file.string() });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream out(r.out);
  std::string line;
  ASSERT_TRUE(std::getline(out, line));
  EXPECT_TRUE(std::regex_match(line, std::regex("tempo 1[12][0-9]\\.[0-9] bpm"))) << line;
  int beats = 0;
  double last = -1;
  while (std::getline(out, line))
  {
    ASSERT_TRUE(std::regex_match(line, std::regex("[0-9]+\\.[0-9]{3}"))) << line;
    EXPECT_GT(std::stod(line), last);
    last = std::stod(line);
    beats += 1;
  }
  EXPECT_GE(beats, 50);
}

TEST(BeatsProgram, AFileThatCannotBeReadExitsOneWithTheReason)
{
  const std::filesystem::path dir = scratch_dir_of_process();
  write_file(dir / "text.wav", "not a sound file\n");
  for (const std::filesystem::path &file : { dir / "missing.wav", dir / "text.wav", std::filesystem::path("/dev/zero") })
  {
    const run_result r = run_program({ PELMORA_BINARY, "--beats", file.string() });
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(": error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'" + file.string() + "'"), std::string::npos) << r.err;
  }
}
