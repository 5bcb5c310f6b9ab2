// Scratch directories and whole-file reads and writes for tests and
// benchmarks.
#pragma once

#include <filesystem>
#include <string>

// A new, empty directory of its own under the system's temporary directory,
// named prefix-XXXXXX; the empty path when none could be made.
std::filesystem::path scratch_dir_make(const std::string &prefix);
// Removes a directory with everything in it, quietly; an empty path is left
// alone.
void scratch_dir_remove(const std::filesystem::path &dir);
// One scratch directory of this process, made on first use and removed when
// the program ends, so that runs side by side never share a fixture.
const std::filesystem::path &scratch_dir_of_process();

// A scratch directory of one test, pelmora-name-XXXXXX, removed with
// everything in it when the test is done with it.
struct scratch
{
  std::filesystem::path dir;
  explicit scratch(const std::string &name) : dir(scratch_dir_make("pelmora-" + name)) {}
  ~scratch() { scratch_dir_remove(dir); }
  scratch(const scratch &) = delete;
  scratch &operator=(const scratch &) = delete;
};

// The bytes of a file; "" when it cannot be read.
std::string read_file(const std::filesystem::path &file);
// Replaces a file with the bytes.
void write_file(const std::filesystem::path &file, const std::string &bytes);
// A shell script of the body under a #!/bin/sh line, runnable by its owner;
// returns its path.
std::filesystem::path write_script(const std::filesystem::path &file, const std::string &body);
// A stand-in for FFmpeg: a script that answers the version probe with
// "ffmpeg version fake" and otherwise runs the body; returns its path.
std::filesystem::path write_fake_encoder(const std::filesystem::path &file, const std::string &body);
// A line for such a body: the real FFmpeg writes a tiny movie of its own
// where the encoder's last argument says, as an encoder that did its work
// leaves one.
extern const char fake_encoder_movie[];
