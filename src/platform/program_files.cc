// The helper and data folders of an install, relative to the program.
// The folder names are the install rules' own (PELMORA_HELPER_FOLDER,
// PELMORA_DATA_FOLDER: relative to the prefix), so the two never differ.
#include "program_files.h"

#include <system_error>

namespace fs = std::filesystem;

namespace
{

// P when the program is P/bin/pelmora; the program's folder's parent in
// general, which holds no such folders in the build tree.
fs::path install_prefix()
{
  const fs::path self = program_file();
  return self.empty() ? fs::path() : self.parent_path().parent_path();
}

} // namespace

fs::path program_helper(const std::string &name)
{
  const fs::path self = program_file();
  if (self.empty())
    return {};
  std::error_code ec;
  for (const fs::path &candidate :
       { self.parent_path() / name, install_prefix() / PELMORA_HELPER_FOLDER / name })
    if (fs::is_regular_file(candidate, ec))
      return candidate;
  return {};
}

fs::path program_data_folder(const std::string &name)
{
  const fs::path prefix = install_prefix();
  if (prefix.empty())
    return {};
  std::error_code ec;
  const fs::path folder = prefix / PELMORA_DATA_FOLDER / name;
  return fs::is_directory(folder, ec) ? folder : fs::path();
}
