#include "file_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "file_lock.h"

namespace fs = std::filesystem;

struct file_replacement
{
  fs::path target;               // the file to replace, a link resolved
  fs::path temp;                 // created exclusively in the target's folder
  std::FILE *file = nullptr;     // open while this program writes the temporary file
  bool written = true;           // every write so far reached the file
  int write_error = 0;           // errno of the first failed write
  fs::file_status target_status; // of the target when the replacement began
  bool committed = false;
  int lock = -1;                 // holds the temporary file's lock while this record lives
};

namespace
{

// Attempts at a free name beside the target before giving up: stale
// temporary files of runs that crashed, or names planted there.
constexpr int name_attempts = 1000;

std::string in_quotes(const fs::path &p) { return "'" + p.string() + "'"; }

// ".movie.partial-3.mp4" for movie.mp4: hidden, and with the target's
// extension, which an encoder reads as the format to write.
fs::path temp_name(const fs::path &dir, const fs::path &target, int attempt)
{
  const std::string name =
    "." + target.stem().string() + ".partial-" + std::to_string(attempt) + target.extension().string();
  return dir / name;
}

} // namespace

int file_replacement_clean(const fs::path &target)
{
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The names are taken from the first free one on, so leftovers sit near
  // the start; a few free names in a row end the search.
  int removed = 0, free_in_a_row = 0;
  for (int attempt = 0; attempt < name_attempts && free_in_a_row < 8; ++attempt)
  {
    const fs::path temp = temp_name(dir, target.filename(), attempt);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(temp, ec)))
    {
      free_in_a_row += 1;
      continue;
    }
    free_in_a_row = 0;
    if (file_lock_remove_stale(temp))
      removed += 1;
  }
  return removed;
}

file_replacement *file_replacement_new(const fs::path &target, std::string &error)
{
  file_replacement *r = new (std::nothrow) file_replacement;
  if (!r)
  {
    error = "cannot write " + in_quotes(target) + ": " + std::strerror(ENOMEM);
    return nullptr;
  }
  // A link is kept a link: the file it points to is replaced.
  r->target = target;
  std::error_code ec;
  if (fs::is_symlink(target, ec))
  {
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec)
      r->target = resolved;
  }
  // Only a regular file is replaced: renaming over a device or a pipe would
  // put a file where they were.
  r->target_status = fs::status(r->target, ec);
  if (fs::exists(r->target_status) && !fs::is_regular_file(r->target_status))
  {
    error = in_quotes(r->target) + " is not a regular file";
    delete r;
    return nullptr;
  }
  const fs::path dir = r->target.has_parent_path() ? r->target.parent_path() : fs::path(".");
  // What runs that ended without cleaning up left of this target.
  file_replacement_clean(r->target);
  // Created exclusively, so that nothing already there (a file, or a link
  // to one) is opened.
  int reason = 0;
  for (int attempt = 0; attempt < name_attempts && !r->file; ++attempt)
  {
    r->temp = temp_name(dir, r->target.filename(), attempt);
    r->file = file_lock_create(r->temp, r->lock);
    reason = errno;
    if (!r->file && reason != EEXIST)
      break;
  }
  if (!r->file)
  {
    // The folder is what refuses: say which.
    error = "cannot write " + in_quotes(r->target) + ": cannot create a file in " + in_quotes(dir) + ": " +
            std::strerror(reason);
    delete r;
    return nullptr;
  }
  return r;
}

void file_replacement_delete(file_replacement *r)
{
  if (!r)
    return;
  if (r->file)
    std::fclose(r->file);
  if (!r->committed)
  {
    std::error_code ec;
    fs::remove(r->temp, ec);
  }
  file_lock_release(r->lock);
  delete r;
}

fs::path file_replacement_get_temp(const file_replacement *r) { return r ? r->temp : fs::path(); }

bool file_replacement_write(file_replacement *r, const void *data, size_t bytes, std::string &error)
{
  if (!r || !r->file)
  {
    error = "nothing open to write";
    return false;
  }
  // Nothing to append (an image with no header) never reaches fwrite,
  // whose data may not be a null pointer even for no bytes.
  if (r->written && bytes > 0 && std::fwrite(data, 1, bytes, r->file) != bytes)
  {
    r->written = false;
    r->write_error = errno;
  }
  if (!r->written)
    error = "cannot write " + in_quotes(r->target) + ": " + std::strerror(r->write_error);
  return r->written;
}

bool file_replacement_close(file_replacement *r, std::string &error)
{
  if (!r)
    return false;
  if (r->file)
  {
    const bool closed = std::fclose(r->file) == 0;
    if (!closed && r->written)
    {
      r->written = false;
      r->write_error = errno;
    }
    r->file = nullptr;
  }
  if (!r->written)
    error = "cannot write " + in_quotes(r->target) + ": " + std::strerror(r->write_error);
  return r->written;
}

bool file_replacement_commit(file_replacement *r, bool replace, std::string &error)
{
  if (!r || r->committed)
    return false;
  if (!file_replacement_close(r, error))
  {
    std::error_code ec;
    fs::remove(r->temp, ec);
    return false;
  }
  std::error_code ec;
  // A file that was there keeps its permissions.
  if (fs::exists(r->target_status))
    fs::permissions(r->temp, r->target_status.permissions(), ec);
  if (!replace)
  {
    // A hard link is made only where no file is: nothing that appeared
    // meanwhile is replaced. File systems without links fall back to a look.
    fs::create_hard_link(r->temp, r->target, ec);
    if (!ec)
    {
      r->committed = true;
      fs::remove(r->temp, ec);
      return true;
    }
    std::error_code look;
    if (ec == std::errc::file_exists || fs::exists(r->target, look))
    {
      error = in_quotes(r->target) + " already exists";
      fs::remove(r->temp, ec);
      return false;
    }
  }
  fs::rename(r->temp, r->target, ec);
  if (ec)
  {
    error = "cannot replace " + in_quotes(r->target) + ": " + ec.message();
    fs::remove(r->temp, ec);
    return false;
  }
  r->committed = true;
  return true;
}

bool file_replace(const fs::path &target, const std::string &bytes, std::string &error)
{
  file_replacement *r = file_replacement_new(target, error);
  if (!r)
    return false;
  const bool ok = file_replacement_write(r, bytes.data(), bytes.size(), error) &&
                  file_replacement_commit(r, true, error);
  file_replacement_delete(r);
  return ok;
}
