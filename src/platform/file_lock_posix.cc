// Files locked by their writer on POSIX systems.
// Implemented: flock on a second descriptor of the file, so that closing the
// stream (for another program to write the file by its name) keeps the
// lock; the system releases it when the process ends, however it ends.
#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace
{

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the descriptor still is the file of that name (not one removed,
// or made anew, meanwhile).
bool still_named(int fd, const std::filesystem::path &file)
{
  struct stat held {}, named {};
  return fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && lstat(file.c_str(), &named) == 0 &&
         same_file(held, named);
}

} // namespace

std::FILE *file_lock_create(const std::filesystem::path &file, int &lock)
{
  lock = -1;
  // A cleaner of another run may take the new file for a leftover between
  // its creation and the lock: then it is made again.
  for (int tries = 0; tries < 10; ++tries)
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
      return nullptr;
    if (flock(fd, LOCK_EX) == 0 && still_named(fd, file))
    {
      lock = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      std::FILE *stream = lock >= 0 ? fdopen(fd, "wb") : nullptr;
      if (stream)
        return stream;
      const int reason = errno;
      file_lock_release(lock);
      lock = -1;
      close(fd);
      unlink(file.c_str());
      errno = reason;
      return nullptr;
    }
    close(fd);
  }
  errno = EAGAIN;
  return nullptr;
}

void file_lock_release(int lock)
{
  if (lock >= 0)
    close(lock);
}

bool file_lock_remove_stale(const std::filesystem::path &file)
{
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return false;
  const bool removed = flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, file) && unlink(file.c_str()) == 0;
  close(fd);
  return removed;
}
