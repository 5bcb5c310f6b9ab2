// Writes that replace a file whole: the new content goes to a temporary file
// created exclusively beside the target (same folder, same extension), which
// is moved over the target only once it is complete. A write that fails
// never touches the file that was there, and a link planted at the
// temporary's name is never followed. The temporary file is locked while
// its record lives, so that a later run can tell it from a leftover. Session saves, the CSV export, movies
// and PPM frames are all written this way.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

struct file_replacement;

// Creates the temporary file for target, open for file_replacement_write.
// A target that is a link stands for the file it points to; a target that
// exists but is no regular file is refused. None, with the reason in error,
// when nothing could be created.
file_replacement *file_replacement_new(const std::filesystem::path &target, std::string &error);
// Removes the temporary file unless it was committed.
void file_replacement_delete(file_replacement *r);

// The temporary file that takes the new content until the commit; empty
// for a missing record.
std::filesystem::path file_replacement_get_temp(const file_replacement *r);

// Appends bytes to the temporary file; false, with the reason, on failure.
bool file_replacement_write(file_replacement *r, const void *data, size_t bytes, std::string &error);
// Closes this program's handle of the temporary file, so that another
// program can write it by its name; false when what was written did not
// reach the file.
bool file_replacement_close(file_replacement *r, std::string &error);
// Moves the finished temporary file over the target (keeping the
// permissions of a target that was there); with replace false only when no
// target exists (atomically where the file system has hard links). On
// failure the temporary file is removed and the target is as it was.
bool file_replacement_commit(file_replacement *r, bool replace, std::string &error);

// The temporary files of target that runs which ended without cleaning up
// (a crash, a second interrupt) left: each is locked by the process that
// writes it, for as long as it lives, and one whose lock is free is removed.
// Runs by itself in file_replacement_new; the count removed.
int file_replacement_clean(const std::filesystem::path &target);

// The whole cycle for bytes in memory: the target holds exactly them
// afterwards, or it is as it was and error says why.
bool file_replace(const std::filesystem::path &target, const std::string &bytes, std::string &error);
