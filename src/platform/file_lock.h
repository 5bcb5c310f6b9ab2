// Files locked by the process that writes them, for as long as it lives:
// another process can tell a file in use from one left by a run that ended
// without cleaning up. One implementation per operating system:
// file_lock_posix.cc (flock, which the system releases when the holder
// ends) and file_lock_win32.cc (no locks: nothing is taken for a leftover).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// Creates file exclusively (nothing there, not even a link, is opened) and
// locks it; the stream to write it, with the lock in lock until
// file_lock_release. None, with errno set, when it cannot be created.
std::FILE *file_lock_create(const std::filesystem::path &file, int &lock);
// Lets go of a lock from file_lock_create (-1 does nothing).
void file_lock_release(int lock);
// Removes file when it is a regular file whose lock no live process holds;
// true when it did.
bool file_lock_remove_stale(const std::filesystem::path &file);

// Locks a range of a shared lock file, made when missing, without waiting:
// units first ... first + count - 1 (count 0: first and every unit after
// it). Runs that take ranges which do not meet hold them side by side; a
// range that meets one another run holds (in this process or another) is
// refused. The lock to give to file_lock_range_release, or -1 with errno
// set (EAGAIN while another holds a range that meets it).
int file_lock_range(const std::filesystem::path &file, long long first, long long count);
// Lets go of a range, and removes the lock file when no other run holds a
// range of it (-1 does nothing).
void file_lock_range_release(int lock, const std::filesystem::path &file);

// Locks the whole of a lock file, made when missing, without waiting:
// shared (any number of holders) or exclusive (one holder). The system
// lets go of it when the process ends, however it ends. The lock, or -1
// with errno set: EAGAIN while another process holds a lock that does not
// go with this one, and then holder is that process's number where the
// system tells it (else 0). The lock is the whole process's and is lost
// when the process closes any other descriptor of the file: the holder
// opens the file no other way.
int file_lock_whole(const std::filesystem::path &file, bool exclusive, long &holder);
// Replaces what a lock file of file_lock_whole holds with note (for the
// messages of other runs); false when it could not.
bool file_lock_note(int lock, const std::string &note);
// Lets go of a lock from file_lock_whole (-1 does nothing); the file stays.
void file_lock_whole_release(int lock);
