// Where this program is, and the files installed with it: its helper
// programs and its shared data (the presets, the demo). They are looked up
// from the running program's own folder, so an install under any prefix, or
// a package unpacked into any folder, finds its own files and never those
// of another install.
//
// An install of prefix P holds P/bin/pelmora, the helpers in
// P/lib/pelmora and the data in P/share/pelmora; in the build tree the
// helpers sit beside the program.
#pragma once

#include <filesystem>
#include <string>

// This program's own file (links resolved), or the empty path when the
// system does not say.
std::filesystem::path program_file();

// The helper program called name that belongs to this program: beside it,
// else in the helper folder of its install; the empty path when neither
// holds one.
std::filesystem::path program_helper(const std::string &name);

// A folder of the data installed with this program ("presets",
// "examples/demo"), or the empty path when its install has none.
std::filesystem::path program_data_folder(const std::string &name);
