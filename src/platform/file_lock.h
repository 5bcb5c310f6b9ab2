// Files locked by the process that writes them, for as long as it lives:
// another process can tell a file in use from one left by a run that ended
// without cleaning up. One implementation per operating system:
// file_lock_posix.cc (flock, which the system releases when the holder
// ends) and file_lock_win32.cc (no locks: nothing is taken for a leftover).
#pragma once

#include <cstdio>
#include <filesystem>

// Creates file exclusively (nothing there, not even a link, is opened) and
// locks it; the stream to write it, with the lock in lock until
// file_lock_release. None, with errno set, when it cannot be created.
std::FILE *file_lock_create(const std::filesystem::path &file, int &lock);
// Lets go of a lock from file_lock_create (-1 does nothing).
void file_lock_release(int lock);
// Removes file when it is a regular file whose lock no live process holds;
// true when it did.
bool file_lock_remove_stale(const std::filesystem::path &file);
