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

// A label file's beats, and the beats a session uses: its label file's,
// else its soundtrack's, else none for silence.
TEST(BeatsProgram, ALabelFileAndASessionGiveTheirBeats)
{
  const std::filesystem::path dir = scratch_dir_of_process();
  write_file(dir / "labels.txt", "2.0\t2.0\tb\n1.0\t1.0\ta\n3.0\t3.5\tc\n");
  ASSERT_EQ(write_sound(dir / "steady.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100,
                        click_track(click_times(0.5, 120, 20), 44100, 20)),
            "");
  const std::string needed = "[input]\ninput = 'strips'\n[colour]\ncolour = 'colour.glsl'\n";
  write_file(dir / "labelled.toml", needed + "[audio]\ntype = 'silence'\nduration = 5.0\nbeats = 'labels.txt'\n");
  write_file(dir / "music.toml", needed + "[audio]\ntype = 'soundtrack'\npath = 'steady.wav'\n");
  write_file(dir / "silent.toml", needed + "[audio]\ntype = 'silence'\nduration = 5.0\n");
  const std::string labelled = "tempo 60.0 bpm from 1.000\n1.000\n2.000\n3.000\n";
  const struct
  {
    const char *file, *starts;
    bool whole; // starts is the whole output
  } cases[] = {
    { "labels.txt", labelled.c_str(), true },
    { "labelled.toml", labelled.c_str(), true },
    { "music.toml", "tempo 120.", false },
    { "silent.toml", "tempo 0.0 bpm from 0.000\n", true },
  };
  for (const auto &c : cases)
  {
    const run_result r = run_program({ PELMORA_BINARY, "--beats", (dir / c.file).string() });
    EXPECT_EQ(r.status, 0) << c.file << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.file;
    if (c.whole)
    {
      EXPECT_EQ(r.out, c.starts) << c.file;
    }
    else
    {
      EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << c.file << "\n" << r.out;
    }
  }
  // A label file that is none is named at its line.
  write_file(dir / "broken.txt", "1.0\t1.0\n2.0 2.0\n");
  const run_result r = run_program({ PELMORA_BINARY, "--beats", (dir / "broken.txt").string() });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find((dir / "broken.txt").string() + ":2: not a label"), std::string::npos) << r.err;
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
