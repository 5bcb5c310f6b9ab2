// Implemented: the cache folder after XDG_CACHE_HOME or HOME, loading that
// ignores a missing, unreadable or corrupt file, and saving through an
// exclusively created temporary file renamed into place.
// Issues: a file torn by a crash during saving is ignored like any corrupt
// one and replaced at the next save.
#include "wisdom.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include <fftw3.h>

namespace fs = std::filesystem;

namespace
{

// Wisdom for a few transforms is some kilobytes; a larger file is no
// wisdom of ours.
const std::uintmax_t largest_wisdom = std::uintmax_t(1) << 24;

bool absolute(const char *path) { return path && *path && fs::path(path).is_absolute(); }

} // namespace

fs::path wisdom_folder(const char *xdg_cache_home, const char *home)
{
  // A relative cache folder is to be ignored, as if it were not set.
  if (absolute(xdg_cache_home))
    return fs::path(xdg_cache_home) / "pelmora";
  if (absolute(home))
    return fs::path(home) / ".cache" / "pelmora";
  return fs::path();
}

fs::path wisdom_folder_from_environment()
{
  return wisdom_folder(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
}

fs::path wisdom_file(const fs::path &folder) { return folder / "fftw3.wisdom"; }

bool wisdom_load(const fs::path &folder)
{
  if (folder.empty())
    return false;
  const fs::path file = wisdom_file(folder);
  std::error_code ec;
  // Not a pipe, which would block the open, nor a directory.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > largest_wisdom || ec)
    return false;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof())
    return false;
  return fftw_import_wisdom_from_string(text.c_str()) == 1;
}

std::string wisdom_text()
{
  char *exported = fftw_export_wisdom_to_string();
  if (!exported)
    return std::string();
  std::string text(exported);
  fftw_free(exported);
  return text;
}

bool wisdom_save(const fs::path &folder, const std::string &text)
{
  if (folder.empty())
    return false;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec))
    return false;
  std::random_device entropy;
  std::mt19937_64 pick((std::uint64_t(entropy()) << 32) ^ entropy());
  for (int attempt = 0; attempt < 8; ++attempt)
  {
    char name[64];
    std::snprintf(name, sizeof(name), ".fftw3.wisdom.%016llx", (unsigned long long)pick());
    const fs::path temporary = folder / name;
    std::FILE *f = std::fopen(temporary.c_str(), "wbx");
    if (!f)
    {
      if (fs::exists(temporary, ec))
        continue; // taken: another name
      return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok)
      fs::rename(temporary, wisdom_file(folder), ec);
    if (!ok || ec)
    {
      fs::remove(temporary, ec);
      return false;
    }
    return true;
  }
  return false;
}
