// Files replaced whole through a temporary file beside them: names planted
// at the temporary's place, refusals, and the writers that use it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "file_replace.h"
#include "scratch_dir.h"
#include "timeline.h"

namespace fs = std::filesystem;

namespace
{

class FileReplace : public ::testing::Test
{
protected:
  fs::path dir;
  void SetUp() override
  {
    dir = scratch_dir_make("pelmora-file-replace");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { scratch_dir_remove(dir); }

  std::set<std::string> names() const
  {
    std::set<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir))
      found.insert(entry.path().filename().string());
    return found;
  }
};

TEST_F(FileReplace, LinksPlantedAtTheTemporaryNamesAreNeverFollowed)
{
  // A file elsewhere that an attacker wants overwritten, and links to it at
  // the names the temporary files take first, a dangling one among them.
  const fs::path victim = dir / "victim";
  write_file(victim, "precious");
  fs::create_symlink(victim, dir / ".out.partial-0.csv");
  fs::create_symlink(dir / "nowhere", dir / ".out.partial-1.csv");
  const fs::path target = dir / "out.csv";
  write_file(target, "old");
  std::string error;
  ASSERT_TRUE(file_replace(target, "new", error)) << error;
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(dir / ".out.partial-0.csv")) << "what was planted is left alone";
  EXPECT_EQ(names(), (std::set<std::string>{ "victim", ".out.partial-0.csv", ".out.partial-1.csv", "out.csv" }));
}

TEST_F(FileReplace, TheTemporaryFileHasTheTargetsFolderAndExtension)
{
  std::string error;
  file_replacement *r = file_replacement_new(dir / "zoom.mp4", error);
  ASSERT_NE(r, nullptr) << error;
  EXPECT_EQ(file_replacement_get_temp(r), dir / ".zoom.partial-0.mp4");
  EXPECT_TRUE(fs::is_regular_file(dir / ".zoom.partial-0.mp4"));
  // A second one beside it takes the next name.
  file_replacement *second = file_replacement_new(dir / "zoom.mp4", error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_EQ(file_replacement_get_temp(second), dir / ".zoom.partial-1.mp4");
  file_replacement_delete(second);
  file_replacement_delete(r);
  EXPECT_TRUE(fs::is_empty(dir)) << "deleting without a commit leaves nothing";
}

TEST_F(FileReplace, WithoutReplaceAnExistingTargetStays)
{
  const fs::path target = dir / "frame.ppm";
  std::string error;
  file_replacement *r = file_replacement_new(target, error);
  ASSERT_NE(r, nullptr) << error;
  ASSERT_TRUE(file_replacement_write(r, "new", 3, error));
  // Someone else's file appears before the commit.
  write_file(target, "theirs");
  EXPECT_FALSE(file_replacement_commit(r, false, error));
  EXPECT_EQ(error, "'" + target.string() + "' already exists");
  file_replacement_delete(r);
  EXPECT_EQ(read_file(target), "theirs");
  EXPECT_EQ(names(), (std::set<std::string>{ "frame.ppm" }));

  // Where nothing is, it is made.
  r = file_replacement_new(dir / "other.ppm", error);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(file_replacement_write(r, "new", 3, error));
  EXPECT_TRUE(file_replacement_commit(r, false, error)) << error;
  file_replacement_delete(r);
  EXPECT_EQ(read_file(dir / "other.ppm"), "new");
  EXPECT_EQ(names(), (std::set<std::string>{ "frame.ppm", "other.ppm" }));
}

TEST_F(FileReplace, TimelineExportDoesNotWriteThroughAPlantedLink)
{
  // The names the export once wrote to, and the first name it takes now.
  const fs::path victim = dir / "victim";
  write_file(victim, "precious");
  const fs::path file = dir / "waypoints.csv";
  fs::create_symlink(victim, file.string() + ".partial-" + std::to_string(getpid()));
  fs::create_symlink(victim, dir / ".waypoints.partial-0.csv");
  timeline *tl = timeline_new();
  std::string error;
  ASSERT_TRUE(timeline_export_csv(tl, file, false, true, 60, error)) << error;
  timeline_delete(tl);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(file), "0.000000,0.000000,Cubic\r\n1.000000,0.000000,Cubic\r\n");
}

} // namespace
