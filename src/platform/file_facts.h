// The facts of a file that a rewrite, a copy or a damage changes, so that
// a file checked once is known again without reading it. One
// implementation per operating system: file_facts_posix.cc (stat) and
// file_facts_win32.cc (the file's information by handle).
#pragma once

#include <filesystem>
#include <string>

// Its size, modification and change times and file number, as one line
// of text; "" when it is no regular file or cannot be looked at.
std::string file_facts_of(const std::filesystem::path &file);
