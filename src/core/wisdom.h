// FFTW's wisdom kept between runs in the user's cache folder, so that a
// soundtrack opens without measuring its transforms afresh every start.
#pragma once

#include <filesystem>
#include <string>

// The folder the wisdom is kept in: xdg_cache_home/pelmora when that is an
// absolute path, else home/.cache/pelmora when home is one; empty (keep
// none) when neither is. Either argument may be null.
std::filesystem::path wisdom_folder(const char *xdg_cache_home, const char *home);
// The same from XDG_CACHE_HOME and HOME.
std::filesystem::path wisdom_folder_from_environment();

// The wisdom file in a folder.
std::filesystem::path wisdom_file(const std::filesystem::path &folder);

// Adds the folder's wisdom to the process's. False when there is none, or
// it is not a regular file, cannot be read or does not parse; the process's
// wisdom is then left as it was.
bool wisdom_load(const std::filesystem::path &folder);

// The process's wisdom as text.
std::string wisdom_text();

// Writes text as the folder's wisdom, creating the folder when missing. A
// temporary file created exclusively in the folder is renamed over the old
// one, so that a reader never meets half a file. False when it cannot be.
bool wisdom_save(const std::filesystem::path &folder, const std::string &text);
