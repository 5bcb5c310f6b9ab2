// pelmora --beats: the tempo lines and one beat a line, and the exit status
// for a file that cannot be read.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <regex>
#include <sstream>

#include "click_track.h"
#include "run.h"
#include "scratch_dir.h"
#include "sound_file.h"

// Clicks at 120 beats a minute from 0.5 s, at 90 from 15 s: a tempo line
// for each, then the beats.
TEST(BeatsProgram, PrintsTheTempoOfEachStretchThenOneBeatALine)
{
  const std::filesystem::path file = scratch_dir_of_process() / "clicks.flac";
  ASSERT_EQ(write_sound(file, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100,
                        click_track(ramp_times(0.5, 120, 90, 15, 15, 30), 44100, 30)),
            "");
  const run_result r = run_program({ PELMORA_BINARY, "--beats", file.string() });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream out(r.out);
  std::string line;
  const struct
  {
    double bpm, from;
  } stretches[] = { { 120, 0.5 }, { 90, 15.0 } };
  for (const auto &expected : stretches)
  {
    ASSERT_TRUE(std::getline(out, line));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("tempo ([0-9]+\\.[0-9]) bpm from ([0-9]+\\.[0-9]{3})"))) << line;
    EXPECT_NEAR(std::stod(m[1]), expected.bpm, 1.0) << line;
    EXPECT_NEAR(std::stod(m[2]), expected.from, 0.02) << line;
  }
  int beats = 0;
  double last = -1;
  while (std::getline(out, line))
  {
    ASSERT_TRUE(std::regex_match(line, std::regex("[0-9]+\\.[0-9]{3}"))) << line;
    EXPECT_GT(std::stod(line), last);
    last = std::stod(line);
    beats += 1;
  }
  EXPECT_EQ(beats, 30 + 22); // 0.5 to 15 every 0.5 s, then 15.667 to 29.667 every 2/3 s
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
