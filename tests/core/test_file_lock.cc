// Whole-file locks between real processes: a forked child holds the lock,
// as another farm run would, and ends as a crash would end it.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "file_lock.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace
{

// A child process that takes the lock of file (and notes note in it when
// it gets it) and holds it until it is killed; its number once it holds
// the lock, or -1 when it could not take it.
pid_t holder_of(const fs::path &file, bool exclusive, const std::string &note)
{
  int told[2];
  if (pipe(told) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0)
  {
    close(told[0]);
    long other = 0;
    const int lock = file_lock_whole(file, exclusive, other);
    const char got = lock >= 0 && (note.empty() || file_lock_note(lock, note)) ? 'y' : 'n';
    if (write(told[1], &got, 1) != 1)
      _exit(1);
    for (;;)
      pause();
  }
  close(told[1]);
  char got = 'n';
  const bool heard = pid > 0 && read(told[0], &got, 1) == 1;
  close(told[0]);
  if (pid > 0 && !(heard && got == 'y'))
  {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void end(pid_t pid)
{
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(FileLockWhole, AnotherProcesssLockIsRefusedAndItsHolderNamed)
{
  const fs::path dir = scratch_dir_of_process();
  const struct
  {
    const char *name;
    bool held_exclusive, asked_exclusive, refused;
  } cases[] = {
    { "run-against-run", true, true, true },
    { "segment-against-run", true, false, true },
    { "run-against-segment", false, true, true },
    { "segment-beside-segment", false, false, false },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".lock");
    const pid_t pid = holder_of(file, c.held_exclusive, c.held_exclusive ? "the holder's note\n" : "");
    ASSERT_GT(pid, 0);
    long holder = -1;
    errno = 0;
    const int lock = file_lock_whole(file, c.asked_exclusive, holder);
    if (c.refused)
    {
      EXPECT_EQ(lock, -1);
      EXPECT_EQ(errno, EAGAIN);
      EXPECT_EQ(holder, long(pid));
    }
    else
      EXPECT_GE(lock, 0);
    file_lock_whole_release(lock);
    if (c.held_exclusive)
    {
      EXPECT_EQ(read_file(file), "the holder's note\n");
    }
    // Killed, as a crash ends it: the system lets go of its lock.
    end(pid);
    const int after = file_lock_whole(file, true, holder);
    EXPECT_GE(after, 0);
    EXPECT_EQ(holder, 0);
    file_lock_whole_release(after);
  }
}

TEST(FileLockWhole, ANoteReplacesWhatTheFileHeldAndAFolderIsNoLock)
{
  const fs::path dir = scratch_dir_of_process();
  const fs::path file = dir / "noted.lock";
  write_file(file, "12345 on an-earlier-machine-with-a-long-name\n");
  long holder = 0;
  const int lock = file_lock_whole(file, true, holder);
  ASSERT_GE(lock, 0);
  EXPECT_TRUE(file_lock_note(lock, "7 on here\n"));
  EXPECT_EQ(read_file(file), "7 on here\n");
  file_lock_whole_release(lock);
  EXPECT_FALSE(file_lock_note(-1, "x"));

  fs::create_directories(dir / "a-folder.lock");
  errno = 0;
  EXPECT_EQ(file_lock_whole(dir / "a-folder.lock", true, holder), -1);
  EXPECT_NE(errno, EAGAIN) << "not taken for another run's lock";
  EXPECT_EQ(file_lock_whole(dir / "no-such-folder" / "farm.lock", false, holder), -1);
  EXPECT_EQ(errno, ENOENT);
}

} // namespace
