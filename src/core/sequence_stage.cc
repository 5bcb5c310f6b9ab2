// Implemented: the frames of a run in ".NAME.partial-FIRST-LAST" beside the
// sequence, a range lock of ".NAME.lock" over the run's frame numbers
// (file_lock.h), the renames on success, and the removal of frames an
// earlier, longer run of the whole video left.
// Issues: the renames of the commit are one per frame; a run killed with
// SIGKILL while they go on (milliseconds for thousands of frames) leaves
// the sequence part old, part new.
#include "sequence_stage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "ffmpeg.h"
#include "file_lock.h"

namespace fs = std::filesystem;

struct sequence_stage
{
  fs::path output;     // names the sequence's files
  fs::path folder;     // the hidden folder that takes the frames until the commit
  fs::path lock_file;  // shared by every run of the sequence
  int first = 0;       // the run's frames: first ... last
  int last = -1;       // -1: the whole video from first on
  bool overwrite = false;
  bool committed = false;
  int lock = -1;       // the range of lock_file held while the record lives
};

namespace
{

// The digits of a frame number in a file's name, as ffmpeg_image_filename
// writes them below a hundred million.
constexpr int number_digits = 8;

fs::path folder_of(const fs::path &output) { return output.has_parent_path() ? output.parent_path() : fs::path("."); }

std::string partial_prefix(const fs::path &output) { return "." + output.filename().string() + ".partial-"; }

// The frame number of a file of the sequence by its name; -1 for another
// file.
int frame_of(const fs::path &output, const std::string &name)
{
  const std::string stem = output.stem().string(), extension = output.extension().string();
  if (name.size() != stem.size() + number_digits + extension.size() || name.compare(0, stem.size(), stem) != 0 ||
      name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
    return -1;
  int number = 0;
  for (size_t k = stem.size(); k < stem.size() + number_digits; ++k)
  {
    if (name[k] < '0' || name[k] > '9')
      return -1;
    number = number * 10 + (name[k] - '0');
  }
  return number;
}

// The frame numbers of the files of the sequence that are there, from
// first on.
std::vector<int> frames_there(const fs::path &output, int first)
{
  std::vector<int> frames;
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(output), ec), end; !ec && it != end; it.increment(ec))
  {
    const int frame = frame_of(output, it->path().filename().string());
    if (frame >= first)
      frames.push_back(frame);
  }
  return frames;
}

// A folder of a run that ended without cleaning up, found by its name: one
// whose frames lie within the range held now, which no live run can hold.
bool leftover_within(const std::string &name, const std::string &prefix, int first, int last)
{
  if (name.compare(0, prefix.size(), prefix) != 0)
    return false;
  long long from = 0, to = 0;
  char end[8] = "";
  const std::string range = name.substr(prefix.size());
  if (std::sscanf(range.c_str(), "%lld-%lld", &from, &to) == 2)
    return from >= first && (last < 0 || to <= last);
  if (std::sscanf(range.c_str(), "%lld-%7s", &from, end) == 2 && std::strcmp(end, "end") == 0)
    return from >= first && last < 0;
  return false;
}

// A folder that takes no file, told in the words a movie's would be, with
// the run's first frame.
std::string cannot_create(const fs::path &output, int first, const fs::path &dir, const std::string &reason)
{
  return "cannot write '" + ffmpeg_image_filename(output, first).string() + "': cannot create a file in '" +
         dir.string() + "': " + reason;
}

// What may not be replaced by a frame: anything but a file (a folder, a
// device); a link is replaced itself.
bool in_the_way(const fs::path &file)
{
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  return fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status);
}

std::string range_name(int first, int last)
{
  return std::to_string(first) + "-" + (last < 0 ? std::string("end") : std::to_string(last));
}

} // namespace

sequence_stage *sequence_stage_new(const fs::path &output, int first, int last, bool overwrite, std::string &error)
{
  const std::string pattern = ffmpeg_image_pattern(output).string();
  if (first < 0 || (last >= 0 && last < first))
  {
    error = "the image sequence " + pattern + " has no frames " + range_name(first, last);
    return nullptr;
  }
  sequence_stage *s = new (std::nothrow) sequence_stage;
  if (!s)
  {
    error = "cannot write the image sequence " + pattern + ": " + std::strerror(ENOMEM);
    return nullptr;
  }
  s->output = output;
  s->first = first;
  s->last = last;
  s->overwrite = overwrite;
  const fs::path dir = folder_of(output);
  s->lock_file = dir / ("." + output.filename().string() + ".lock");
  s->lock = file_lock_range(s->lock_file, first, last < 0 ? 0 : (long long)last - first + 1);
  if (s->lock < 0)
  {
    const int reason = errno;
    error = reason == EAGAIN ? "the image sequence " + pattern + " is being recorded by another run, which holds " +
                                 s->lock_file.string()
                             : cannot_create(output, first, dir, std::strerror(reason));
    delete s;
    return nullptr;
  }
  for (int frame : frames_there(output, first))
    if (last < 0 || frame <= last)
    {
      const fs::path file = ffmpeg_image_filename(output, frame);
      if (in_the_way(file))
        error = "'" + file.string() + "' is not a regular file, so no frame can take its place";
      else if (!overwrite)
        error = "the output " + file.string() + " exists and overwrite is off";
      else
        continue;
      sequence_stage_delete(s);
      return nullptr;
    }
  // What runs over these frames that ended without cleaning up left.
  const std::string prefix = partial_prefix(output);
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (leftover_within(it->path().filename().string(), prefix, first, last))
      leftovers.push_back(it->path());
  for (const fs::path &leftover : leftovers)
    fs::remove_all(leftover, ec);
  s->folder = dir / (prefix + range_name(first, last));
  if (!fs::create_directory(s->folder, ec))
  {
    error = cannot_create(output, first, dir, ec ? ec.message() : std::string("something is there"));
    s->folder.clear();
    sequence_stage_delete(s);
    return nullptr;
  }
  return s;
}

void sequence_stage_delete(sequence_stage *s)
{
  if (!s)
    return;
  std::error_code ec;
  if (!s->folder.empty())
    fs::remove_all(s->folder, ec);
  file_lock_range_release(s->lock, s->lock_file);
  delete s;
}

fs::path sequence_stage_file(const sequence_stage *s, int frame)
{
  return s ? s->folder / ffmpeg_image_filename(s->output, frame).filename() : fs::path();
}

bool sequence_stage_commit(sequence_stage *s, int end, std::string &removed, std::string &error)
{
  removed.clear();
  if (!s || s->committed || s->folder.empty())
  {
    error = "no image sequence is being written";
    return false;
  }
  // Everything is looked at before anything moves, so that a commit
  // refused leaves the sequence as it was.
  std::error_code ec;
  for (int frame = s->first; frame < end; ++frame)
    if (!fs::is_regular_file(sequence_stage_file(s, frame), ec))
    {
      error = "frame " + std::to_string(frame) + " of the image sequence " + ffmpeg_image_pattern(s->output).string() +
              " was never written, so the sequence was left as it was";
      return false;
    }
  for (int frame = s->first; frame < end; ++frame)
  {
    const fs::path file = ffmpeg_image_filename(s->output, frame);
    if (in_the_way(file))
      error = "'" + file.string() + "' is not a regular file, so no frame can take its place";
    else if (!s->overwrite && fs::exists(fs::symlink_status(file, ec)))
      error = "the output " + file.string() + " exists and overwrite is off";
    else
      continue;
    return false;
  }
  for (int frame = s->first; frame < end; ++frame)
  {
    const fs::path from = sequence_stage_file(s, frame), to = ffmpeg_image_filename(s->output, frame);
    // Without overwrite a link is made only where no file is.
    if (s->overwrite)
      fs::rename(from, to, ec);
    else
      fs::create_hard_link(from, to, ec);
    if (ec)
    {
      error = "cannot move frame " + std::to_string(frame) + " into " + to.string() + ": " + ec.message();
      return false;
    }
  }
  s->committed = true;
  if (s->last >= 0)
    return true;
  // A run of the whole video leaves exactly its own frames.
  std::vector<int> stale;
  for (int frame : frames_there(s->output, end))
    if (fs::remove(ffmpeg_image_filename(s->output, frame), ec))
      stale.push_back(frame);
  if (!stale.empty())
  {
    int low = INT_MAX, high = 0;
    for (int frame : stale)
    {
      low = std::min(low, frame);
      high = std::max(high, frame);
    }
    removed = "removed " + std::to_string(stale.size()) + (stale.size() == 1 ? " frame" : " frames") +
              " that an earlier, longer recording left: " + ffmpeg_image_filename(s->output, low).string() +
              (stale.size() == 1 ? std::string() : " ... " + ffmpeg_image_filename(s->output, high).filename().string());
  }
  return true;
}
