// Files locked by their writer on Windows.
// Implemented: exclusive creation. Issues: no lock is taken, so no file is
// ever taken for a leftover and removed, and ranges and whole files are never
// refused.
#include "file_lock.h"

std::FILE *file_lock_create(const std::filesystem::path &file, int &lock)
{
  lock = -1;
  return _wfopen(file.c_str(), L"wbx");
}

void file_lock_release(int) {}

bool file_lock_remove_stale(const std::filesystem::path &) { return false; }

int file_lock_range(const std::filesystem::path &, long long, long long) { return 0; }

void file_lock_range_release(int, const std::filesystem::path &) {}

int file_lock_whole(const std::filesystem::path &, bool, long &holder)
{
  holder = 0;
  return 0;
}

bool file_lock_note(int, const std::string &) { return true; }

void file_lock_whole_release(int) {}
