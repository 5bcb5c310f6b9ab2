// The facts of a file on POSIX systems: stat's size, times to the
// nanosecond, device and inode.
#include "file_facts.h"

#include <sys/stat.h>

std::string file_facts_of(const std::filesystem::path &file)
{
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "";
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + " " + std::to_string(st.st_ino);
}
