/*
 * Makes and removes scratch directories and moves whole files in and out as raw bytes. Scripts are
 * written first and made executable afterwards.
 */
#include "scratch_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

fs::path scratch_dir_make(const std::string &prefix)
{
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the X's in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data()))
    return {};
  return pattern;
}

void scratch_dir_remove(const fs::path &dir)
{
  if (dir.empty())
    return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

const fs::path &scratch_dir_of_process()
{
  // The destructor runs at program end. If no directory could be made, dir is empty and removal
  // does nothing, so the shared temporary directory is never deleted.
  static const struct owned
  {
    fs::path dir = scratch_dir_make("pelmora-test");
    ~owned() { scratch_dir_remove(dir); }
  } made;
  // Without a directory of its own the shared one still serves.
  static const fs::path dir = made.dir.empty() ? fs::temp_directory_path() : made.dir;
  return dir;
}

std::string read_file(const fs::path &file)
{
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &file, const std::string &bytes)
{
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

fs::path write_script(const fs::path &file, const std::string &body)
{
  write_file(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// The empty loop leaves the final argument in last.
const char fake_encoder_movie[] =
  "for last; do :; done\nffmpeg -v error -f lavfi -i color=size=16x16:duration=0.04 -y \"$last\" </dev/null\n";

fs::path write_fake_encoder(const fs::path &file, const std::string &body)
{
  // The probe exits before the body, and only a first argument of -version counts.
  return write_script(file, "if [ \"$1\" = -version ]; then echo 'ffmpeg version fake'; exit 0; fi\n" + body);
}
