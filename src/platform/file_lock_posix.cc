// Files locked by their writer on POSIX systems.
// Implemented: flock on a second descriptor of the file, so that closing the
// stream (for another program to write the file by its name) keeps the
// lock; the system releases it when the process ends, however it ends.
// Ranges are open-file-description locks (fcntl F_OFD_SETLK), which two
// descriptors of one process also see, and which closing another
// descriptor of the file leaves alone.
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

namespace
{

// A write lock of the range of fd, taken without waiting.
bool lock_range(int fd, long long first, long long count)
{
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = off_t(first);
  range.l_len = off_t(count);
  return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

} // namespace

int file_lock_range(const std::filesystem::path &file, long long first, long long count)
{
  // The last holder of a range removes the file as it leaves: a range
  // taken on the removed file is let go, and the new file is locked.
  for (int tries = 0; tries < 10; ++tries)
  {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
      return -1;
    if (!lock_range(fd, first, count))
    {
      const int reason = errno == EACCES ? EAGAIN : errno;
      close(fd);
      errno = reason;
      return -1;
    }
    if (still_named(fd, file))
      return fd;
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

void file_lock_range_release(int lock, const std::filesystem::path &file)
{
  if (lock < 0)
    return;
  // The whole file is free of other holders only when all of it can be
  // taken; the file goes while it is held, so no run locks it meanwhile.
  if (lock_range(lock, 0, 0) && still_named(lock, file))
    unlink(file.c_str());
  close(lock);
}

// The whole file is locked with a classic record lock (fcntl F_SETLK), whose
// holder another process can be told (F_GETLK), which the open-file
// locks of the ranges cannot.
int file_lock_whole(const std::filesystem::path &file, bool exclusive, long &holder)
{
  holder = 0;
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return -1;
  struct flock whole {};
  whole.l_type = short(exclusive ? F_WRLCK : F_RDLCK);
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &whole) == 0)
    return fd;
  int reason = errno;
  if (reason == EACCES || reason == EAGAIN)
  {
    reason = EAGAIN;
    struct flock held = whole;
    if (fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK && held.l_pid > 0)
      holder = long(held.l_pid);
  }
  close(fd);
  errno = reason;
  return -1;
}

bool file_lock_note(int lock, const std::string &note)
{
  return lock >= 0 && ftruncate(lock, 0) == 0 && pwrite(lock, note.data(), note.size(), 0) == ssize_t(note.size());
}

void file_lock_whole_release(int lock)
{
  if (lock >= 0)
    close(lock);
}
