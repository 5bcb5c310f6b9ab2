/*
 * Plans the rendering of a recording as separate runs over ranges of frames, and writes and reads
 * the texts that tie those runs together. Frame costs lead to a number of segments and to
 * inclusive frame ranges; a range's name then gives its output file, its progress file and its
 * line in the job list. Other functions build the argument lists for rendering, encoding the
 * soundtrack and joining, and turn what those programs report into plain messages. Stamps and
 * notes describe inputs and files as text, so that comparing an earlier text with a new one shows
 * whether finished work still fits. No state is kept between calls: values come in, and strings,
 * lists or flags go out.
 */
#include "farm.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include <toml++/toml.h>

#include "file_facts.h"
#include "image_file.h"
#include "process.h"
#include "session.h"
#include "utility.h"

// The ranges are contiguous and inclusive at both ends, and none is empty, as segments is first
// brought within 1 and frames. No frames give no ranges.
std::vector<frame_range> farm_split(int frames, int segments)
{
  std::vector<frame_range> ranges;
  if (frames <= 0)
    return ranges;
  if (segments < 1)
    segments = 1;
  if (segments > frames)
    segments = frames;
  // The remainder goes one frame each to the first ranges, so lengths differ by one at most: 10
  // frames in 3 segments give base 3 and longer 1, hence 0-3, 4-6 and 7-9.
  const int base = frames / segments, longer = frames % segments;
  int first = 0;
  for (int k = 0; k < segments; ++k)
  {
    const int length = base + (k < longer ? 1 : 0);
    ranges.push_back({ first, first + length - 1 });
    first += length;
  }
  return ranges;
}

// The cost of a frame is 1 for drawing it, half the weight of the strip it stands in, and the full
// weight of each strip that entered the window since the frame before. The first frame has none
// before it, so filling the window at the start is not counted here.
std::vector<double> farm_frame_costs(const std::vector<double> &phases, const std::vector<double> &strip_bytes,
                                     int layers)
{
  double total = 0;
  int counted = 0;
  for (const double b : strip_bytes)
    if (b > 0 && std::isfinite(b))
      total += b, ++counted;
  // Sizes that are zero, negative or not finite are left out of the mean and weigh nothing. With
  // no usable size at all every strip weighs 0 and each frame costs 1.
  const double mean = counted ? total / counted : 1;
  auto strip = [&](long long k) {
    if (k < 0 || k >= (long long)strip_bytes.size())
      return 0.0;
    const double b = strip_bytes[size_t(k)];
    // Divided by the mean, an average strip weighs 1, so the costs do not depend on how large the
    // files are overall.
    return b > 0 && std::isfinite(b) ? b / mean : 0.0;
  };
  // Depths far outside any video are clamped so the index stays a number.
  auto index = [](double phase) {
    return std::isfinite(phase) ? (long long)std::floor(std::clamp(phase, -1e9, 1e9)) : 0LL;
  };
  std::vector<double> costs;
  costs.reserve(phases.size());
  long long before = phases.empty() ? 0 : index(phases[0]);
  for (const double phase : phases)
  {
    const long long now = index(phase);
    double cost = 1 + 0.5 * strip(now);
    // The window slides one keyframe per boundary crossed: forward a strip
    // enters at its deep end, backward at its shallow end. A jump of more
    // than the window reads the window afresh.
    const long long crossed = std::min<long long>(std::llabs(now - before), std::max(layers, 1));
    // With 4 layers, going from index 10 to 12 moves the window from 10-13 to 12-15, and the loop
    // adds strips 15 and 14. Going back from 12 to 10 adds strips 10 and 11.
    for (long long c = 0; c < crossed; ++c)
      cost += now > before ? strip(now - c + layers - 1) : strip(now + c);
    costs.push_back(cost);
    before = now;
  }
  return costs;
}

namespace
{

// A cost of zero, below zero, infinite or NaN counts as one plain frame. The running sums of
// farm_split_by_cost therefore do not fall, which its binary search relies on.
double usable_cost(double c) { return c > 0 && std::isfinite(c) ? c : 1; }

} // namespace

// Two segments for each slot even out the finishing times but start up twice as often. They are
// chosen only when 5 % of the work of such a half-size segment covers the start-up, taken as one
// unit per layer: with 4 slots and 8 layers, from a total of about 1280.
int farm_default_segments(const std::vector<double> &costs, int layers, int slots)
{
  slots = std::max(slots, 1);
  if (slots == 1)
    return 1;
  double total = 0;
  for (const double c : costs)
    total += usable_cost(c);
  const double start_up = std::max(layers, 1);
  return total / (2.0 * slots) * 0.05 >= start_up ? 2 * slots : slots;
}

std::vector<frame_range> farm_split_by_cost(const std::vector<double> &costs, int segments)
{
  std::vector<frame_range> ranges;
  const int frames = int(costs.size());
  if (frames <= 0)
    return ranges;
  segments = std::clamp(segments, 1, frames);
  // Work that is even enough keeps the split by frame count, whose names an
  // earlier run's segments have.
  const std::vector<frame_range> even = farm_split(frames, segments);
  const std::vector<double> sums = farm_range_costs(costs, even);
  double whole = 0;
  for (const double c : sums)
    whole += c;
  // The even split stands while its heaviest range is at most 5 % above the mean. Sums of 100, 100
  // and 112 have a mean of 104 and a limit of 109.2, so they go on to the split by cost.
  if (*std::max_element(sums.begin(), sums.end()) <= 1.05 * whole / double(sums.size()))
    return even;
  // running[i] is the cost of all frames before i, hence one entry more than there are frames; the
  // difference of two entries is the cost of the frames between them.
  std::vector<double> running(size_t(frames) + 1, 0.0);
  for (int i = 0; i < frames; ++i)
    running[size_t(i) + 1] = running[size_t(i)] + usable_cost(costs[size_t(i)]);
  const double total = running.back();
  int first = 0;
  for (int k = 1; k < segments; ++k)
  {
    // The end (one past the last frame) whose sum is nearest the share,
    // leaving a frame at least for each range still to come.
    const double share = total * k / segments;
    // lower_bound finds the first end that reaches the share, and the end before it may lie
    // nearer. Costs 1, 1, 1, 7 in two segments have a share of 5 and sums 0, 1, 2, 3, 10: end 4 is
    // off by 5 and end 3 by 2, so the ranges are 0-2 and 3-3.
    int end = int(std::lower_bound(running.begin(), running.end(), share) - running.begin());
    if (end > first + 1 && share - running[size_t(end) - 1] < running[size_t(end)] - share)
      --end;
    // The upper bound cannot fall below the lower one: the clamp of the round before left a frame
    // for each range to come, and segments is at most frames. Without it one very costly frame
    // could leave later ranges empty.
    end = std::clamp(end, first + 1, frames - (segments - k));
    ranges.push_back({ first, end - 1 });
    first = end;
  }
  // The last range takes whatever is left, so rounding in the shares cannot drop a frame.
  ranges.push_back({ first, frames - 1 });
  return ranges;
}

// The sums come in the order of the ranges, and frames outside costs add nothing.
std::vector<double> farm_range_costs(const std::vector<double> &costs, const std::vector<frame_range> &ranges)
{
  std::vector<double> sums;
  for (const frame_range &r : ranges)
  {
    double sum = 0;
    for (int i = std::max(r.first, 0); i <= r.last && i < int(costs.size()); ++i)
      sum += usable_cost(costs[size_t(i)]);
    sums.push_back(sum);
  }
  return sums;
}

// The ending is added to the whole name, so film.mp4 gives film.mp4.segments and film.mkv beside
// it has a folder of its own.
std::filesystem::path farm_folder(const std::filesystem::path &output)
{
  std::filesystem::path folder = output;
  folder += ".segments";
  return folder;
}

// The name depends on the bounds alone, not on the segment's place in the split, so a later run
// that arrives at the same range finds the same file. Frames 0 to 249 give
// frames-00000000-00000249; the padding makes names sort in frame order up to eight digits.
std::string farm_segment_name(const frame_range &range)
{
  char name[64];
  std::snprintf(name, sizeof(name), "frames-%08d-%08d", range.first, range.last);
  return name;
}

bool farm_is_sequence(const std::filesystem::path &output) { return ffmpeg_is_image_sequence(output); }

// The segments of an image sequence all get the same path, the output's own file name within the
// folder; those of a movie get one file per range, in the container of the output.
std::filesystem::path farm_segment_output(const std::filesystem::path &output, const frame_range &range)
{
  const std::filesystem::path folder = farm_folder(output);
  if (farm_is_sequence(output))
    return folder / output.filename();
  return folder / (farm_segment_name(range) + output.extension().string());
}

// The stated duration, not the file's own timing, tells the demuxer where the next file starts:
// 250 frames at 25 per second give 10.000000000. The list ends with the shorter of files and
// frames.
std::string farm_concat_list(const std::vector<std::filesystem::path> &files, const std::vector<int> &frames,
                             double fps)
{
  std::string list = "ffconcat version 1.0\n";
  for (size_t k = 0; k < files.size() && k < frames.size(); ++k)
  {
    // Quoted for the demuxer: a quote inside ends the quoting, is escaped
    // and starts it again.
    std::string name;
    for (const char c : files[k].string())
      name += c == '\'' ? std::string("'\\''") : std::string(1, c);
    char duration[64];
    std::snprintf(duration, sizeof(duration), "%.9f", fps > 0 ? frames[k] / fps : 0.0);
    list += "file '" + name + "'\nduration " + duration + "\n";
  }
  return list;
}

namespace
{

// Only MP4 and QuickTime files keep their index at the end unless asked;
// Matroska's is where a player looks for it already.
bool needs_fast_start(const std::filesystem::path &file)
{
  const std::string container = file.extension().string();
  return container == ".mp4" || container == ".mov" || container == ".m4v";
}

} // namespace

// "-safe 0" is needed because the concat demuxer otherwise refuses a list that names absolute
// paths.
std::vector<std::string> farm_join_command(const farm_join &join)
{
  // The frames muxed are told on standard output, where the join's check
  // reads them.
  std::vector<std::string> argv = { join.ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-progress",
                                    "pipe:1", "-f", "concat", "-safe", "0", "-i", join.list.string() };
  // The soundtrack's file holds the audio already cut to the video: no
  // -shortest, which would cut it again by the last packet's timing.
  if (!join.soundtrack.empty())
    argv.insert(argv.end(), { "-i", join.soundtrack.string(), "-map", "0:v:0", "-map", "1:a:0" });
  else
    argv.insert(argv.end(), { "-map", "0:v:0" });
  // The packets are copied without encoding them again, so the segments have to agree in codec,
  // size and rate beforehand, which farm_movie_problem checks for each.
  argv.insert(argv.end(), { "-c", "copy" });
  if (needs_fast_start(join.output))
    argv.insert(argv.end(), { "-movflags", "+faststart" });
  argv.insert(argv.end(), { "-y", join.output.string() });
  return argv;
}

std::vector<std::string> farm_soundtrack_command(const farm_soundtrack &s)
{
  // A black 16x16 picture, ended by its frame count: exactly the frames
  // of the recording at its rate, as cheap as a video can be. The encoder
  // of the picture does not change where the audio is cut; x264 is one
  // that MP4, QuickTime and Matroska all hold.
  const std::string video =
    "color=c=black:s=16x16:r=" + ffmpeg_rate_text(s.fps) + ",trim=end_frame=" + std::to_string(s.frames);
  std::vector<std::string> argv = { s.ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin",
                                    "-f", "lavfi", "-i", video, "-i", s.sound.string(),
                                    "-map", "0:v:0", "-map", "1:a:0" };
  const std::string container = s.output.extension().string();
  // WebM does not hold H.264, so its placeholder picture is VP9 at fast settings. The quality does
  // not matter: farm_join_command takes the audio stream alone from this file.
  if (container == ".webm")
    argv.insert(argv.end(), { "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8" });
  else
    argv.insert(argv.end(), { "-c:v", "libx264", "-preset", "ultrafast" });
  ffmpeg_audio_arguments(argv, s.codec, container, s.audio_kbps);
  // The picture lasts frames / fps seconds, and a longer sound is ended with it here.
  argv.push_back("-shortest");
  // From this extension FFmpeg would choose another muxer than plain MP4, so the format is named.
  if (container == ".m4v")
    argv.insert(argv.end(), { "-f", "mp4" });
  // The file protocol, so that no name is taken for an FFmpeg URL.
  argv.insert(argv.end(), { "-y", "file:" + s.output.string() });
  return argv;
}

std::filesystem::path farm_soundtrack_file(const std::filesystem::path &output)
{
  return farm_folder(output) / ("soundtrack" + output.extension().string());
}

// Within single quotes a shell takes every character as it stands except the quote itself, which
// is closed, escaped and opened again: it's becomes 'it'\''s'. The stamps use the same quoting,
// and second_word undoes it, so the two have to change together.
std::string farm_shell_quote(const std::string &text)
{
  std::string quoted = "'";
  for (const char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string farm_job_lines(const std::vector<frame_range> &ranges, const std::vector<size_t> &todo)
{
  std::string lines;
  for (const size_t k : todo)
    if (k < ranges.size())
      lines += farm_segment_name(ranges[k]) + "\t" + std::to_string(k) + "\n";
  return lines;
}

// The prefix is joined on without a separator, so it has to bring its own.
std::string farm_progress_file(const std::string &prefix, const frame_range &range)
{
  return prefix + farm_segment_name(range) + ".progress";
}

std::vector<std::string> farm_parallel_command(const farm_parallel &p)
{
  std::vector<std::string> argv = { p.parallel };
  if (!p.jobs.empty())
    argv.insert(argv.end(), { "-j", p.jobs });
  if (!p.sshlogin.empty())
    argv.insert(argv.end(), { "--sshlogin", p.sshlogin });
  // The tab splits each line of farm_job_lines: the segment's name becomes {1}, which tags its
  // output, and the index becomes {2}. The job log named here has the form that farm_parse_joblog
  // reads.
  argv.insert(argv.end(), { "--colsep", "\t", "--line-buffer", "--tagstring", "{1}", "--joblog", p.joblog.string() });
  // GNU parallel hands the command to a shell, here or on the machine it
  // chooses; {2} is a number.
  argv.push_back(farm_shell_quote(p.farm) + (p.loudness.empty() ? "" : " " + p.loudness) +
                 " --in-run --segment {2} --segments " + std::to_string(p.segments) +
                 " --pelmora " + farm_shell_quote(p.pelmora) +
                 (p.progress.empty() ? "" : " --progress " + farm_shell_quote(p.progress)) + " " +
                 farm_shell_quote(p.session.string()));
  argv.insert(argv.end(), { "::::", p.jobs_file.string() });
  return argv;
}

std::vector<farm_job> farm_parse_joblog(const std::string &text)
{
  std::vector<farm_job> jobs;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
  {
    std::vector<std::string> fields;
    size_t start = 0;
    // Empty fields are kept, as the columns are found by position. A tab within the command makes
    // further fields at the end, which does no harm because the columns read all come before it.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    // Seq Host Starttime JobRuntime Send Receive Exitval Signal Command
    if (fields.size() < 9)
      continue;
    char *end = nullptr;
    const long seq = std::strtol(fields[0].c_str(), &end, 10);
    if (end == fields[0].c_str() || *end || seq < 1)
      continue; // the header line
    farm_job job;
    // The sequence number counts the lines of the jobs file from 1; it is not the segment's index
    // in the split.
    job.seq = int(seq);
    job.host = fields[1];
    job.runtime = std::strtod(fields[3].c_str(), nullptr);
    job.exit_status = std::atoi(fields[6].c_str());
    job.signal = std::atoi(fields[7].c_str());
    jobs.push_back(job);
  }
  return jobs;
}

// [SECTION] What the frames depend on

namespace
{

// FNV-1a: enough to tell an edited file from the one the segments were
// made from.
struct fnv
{
  // The starting value and the multiplier are those of 64-bit FNV-1a. Changing either makes stamps
  // and notes written earlier stop matching.
  uint64_t hash = 14695981039346656037ull;
  void add(const std::string &text)
  {
    for (const char c : text)
    {
      hash ^= uint64_t(uint8_t(c));
      hash *= 1099511628211ull;
    }
    // The end of each part counts, so that "ab" "c" differs from "a" "bc".
    hash ^= 0xff;
    hash *= 1099511628211ull;
  }
  std::string text() const
  {
    char out[24];
    std::snprintf(out, sizeof(out), "%016" PRIx64, hash);
    return out;
  }
};

// The count is in ticks of the file system clock, whose epoch the library chooses, so the text is
// fit for comparing and not for showing. A time that cannot be read gives "?".
std::string file_time_text(const std::filesystem::path &file)
{
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(file, ec);
  return ec ? "?" : std::to_string(time.time_since_epoch().count());
}

// The name, size and time of a file, hashed; "missing" when it is none.
std::string file_facts(const std::filesystem::path &file)
{
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    return "missing";
  // The content is not read, so large strips cost little to check. The path is part of the hash,
  // which makes a moved file count as changed.
  fnv h;
  h.add(file.string());
  h.add(std::to_string(std::filesystem::file_size(file, ec)));
  h.add(file_time_text(file));
  return h.text();
}

std::string quoted(const std::filesystem::path &p) { return farm_shell_quote(p.string()); }

// The session's record, read without a word: the farm tells its own
// refusals. False, with the first message, when the text is no session.
bool read_record(const std::string &text, const std::filesystem::path &session_file, session_settings &s,
                 std::string &error)
{
  // Anything but session_unreadable counts as success, and the messages gathered in lines are then
  // dropped.
  std::string lines;
  if (session_parse(text, session_file, s, nullptr, &lines) != session_unreadable)
    return true;
  error = lines.substr(0, lines.find('\n'));
  return false;
}

} // namespace

bool farm_read_inputs(const std::string &session_text, const std::filesystem::path &session_file,
                      farm_inputs &inputs, std::string &error)
{
  session_settings s;
  if (!read_record(session_text, session_file, s, error))
    return false;
  // Cleared only after the record has been read, so a refused text leaves the caller's inputs as
  // they were.
  inputs = farm_inputs();
  // The path is taken over only when the sound is a soundtrack; otherwise it stays empty, and
  // farm_stamp writes the soundtrack as unread.
  if (s.audio.sound == settings_sound_soundtrack)
    inputs.soundtrack = s.audio.soundtrack;
  inputs.strips = s.input.folder;
  inputs.colouring = s.colour.file;
  inputs.codec = s.output.codec;
  // The keys that shape the frames, their paths absolute; how they were
  // spelled in the file (25 or 25.0, a comment) changes nothing.
  return session_format(s, std::filesystem::path(), inputs.settings, error, settings_picture);
}

// ffprobe reports H.265 as hevc, and farm_movie_problem compares with ffprobe's codec_name.
std::string farm_stream_codec(ffmpeg_codec codec)
{
  return codec == ffmpeg_codec_h265 ? "hevc" : ffmpeg_codec_name(codec);
}

// A plain search of the text, so a name in a comment counts as well. Such a hit merely makes the
// soundtrack one of the inputs that the stamp covers.
bool farm_colouring_reads_audio(const std::string &text)
{
  return text.find("getAudio") != std::string::npos || text.find("Internal_audio") != std::string::npos ||
         text.find("Internal_Audio") != std::string::npos;
}

// Each line of the stamp starts with the name of its part, by which stamp_difference pairs the
// lines of two stamps. A new part needs an entry in farm_stamp_difference to be noticed there.
std::string farm_stamp(const farm_inputs &inputs, int frames, int width, int height, double fps)
{
  std::string stamp;
  fnv settings;
  settings.add(inputs.settings);
  stamp += "settings " + settings.text() + "\n";

  std::string colouring, error;
  const bool read = read_regular_file(inputs.colouring, text_file_limit, colouring, error);
  fnv text;
  text.add(colouring);
  stamp += "colouring " + quoted(inputs.colouring) + " " + (read ? text.text() : "missing") + "\n";

  // Every file of the folder, as the strips are what it holds.
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(inputs.strips, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A directory is listed in no particular order; unsorted, the same folder could give another
  // hash.
  std::sort(names.begin(), names.end());
  fnv strips;
  for (const std::string &name : names)
    strips.add(name + "\t" + file_facts(inputs.strips / name));
  stamp += "strips " + quoted(inputs.strips) + " " + std::to_string(names.size()) + " " + strips.text() + "\n";

  // The soundtrack counts when the colouring may read it, and a colouring file that cannot be read
  // is taken as one that may. Otherwise another soundtrack leaves the stamp as it is, and the
  // rendered frames stay usable.
  if (inputs.soundtrack.empty() || (read && !farm_colouring_reads_audio(colouring)))
    stamp += "soundtrack unread\n";
  else
    stamp += "soundtrack " + quoted(inputs.soundtrack) + " " + file_facts(inputs.soundtrack) + "\n";

  char video[128];
  // Seventeen significant digits tell any two doubles apart, so rates that differ slightly do not
  // pass as equal.
  std::snprintf(video, sizeof(video), "video %d %dx%d %.17g\n", frames, width, height, fps);
  return stamp + video;
}

namespace
{

// A stamp's part and the words that name it; words ending in a blank are
// followed by the part's path, its second word.
struct stamp_part
{
  const char *part, *words;
};

// The second word of a stamp line, a shell-quoted path read back plain.
std::string second_word(const std::string &line)
{
  size_t at = line.find(' ');
  if (at == std::string::npos)
    return "";
  ++at;
  // A word without quotes ends at the next blank or at the end of the line: "soundtrack unread"
  // gives unread.
  if (at >= line.size() || line[at] != '\'')
    return line.substr(at, line.find(' ', at) == std::string::npos ? std::string::npos : line.find(' ', at) - at);
  // 'it'\''s' reads as it's.
  std::string word;
  bool quoted = false;
  for (; at < line.size(); ++at)
  {
    const char c = line[at];
    if (c == '\'')
      quoted = !quoted;
    else if (!quoted && c == '\\' && at + 1 < line.size())
      word += line[++at];
    else if (!quoted && c == ' ')
      break;
    else
      word += c;
  }
  return word;
}

// The lines are paired by their first word, so their order does not matter. A part that just one
// stamp has counts as changed, one that neither has is passed over, and a line whose part is not
// in names is ignored. An empty result means that no named part differs.
std::string stamp_difference(const std::string &before, const std::string &now, const std::vector<stamp_part> &names)
{
  // The parts by their first word.
  const auto parts = [](const std::string &stamp) {
    std::map<std::string, std::string> p;
    std::istringstream in(stamp);
    std::string line;
    while (std::getline(in, line))
      p[line.substr(0, line.find(' '))] = line;
    return p;
  };
  const std::map<std::string, std::string> a = parts(before), b = parts(now);
  std::string changed;
  for (const stamp_part &n : names)
  {
    const auto x = a.find(n.part), y = b.find(n.part);
    if ((x != a.end() && y != b.end() && x->second == y->second) || (x == a.end() && y == b.end()))
      continue;
    std::string words = n.words;
    if (words.back() == ' ')
    {
      // The path comes from the new stamp, or from the old one when the new has no such line.
      // "unread" is no path, so the trailing blank is cut off and the words read "the soundtrack".
      const std::string &line = y != b.end() ? y->second : x != a.end() ? x->second : std::string();
      std::string where = line.empty() ? "" : second_word(line);
      if (where == "unread")
        where = "";
      words = where.empty() ? words.substr(0, words.size() - 1) : words + where;
    }
    changed += (changed.empty() ? "" : ", ") + words;
  }
  return changed;
}

} // namespace

std::string farm_stamp_difference(const std::string &before, const std::string &now)
{
  return stamp_difference(before, now,
                          { { "settings", "the session's settings" }, { "colouring", "the colouring file " },
                            { "strips", "the strips in " }, { "soundtrack", "the soundtrack " },
                            { "video", "the video's length, size or rate" } });
}

// The audio arguments come from the same call that farm_soundtrack_command makes, so whatever
// changes the encoding of the sound changes the stamp too.
std::string farm_soundtrack_stamp(const farm_soundtrack &s)
{
  std::vector<std::string> audio;
  ffmpeg_audio_arguments(audio, s.codec, s.output.extension().string(), s.audio_kbps);
  std::string arguments;
  for (const std::string &a : audio)
    arguments += (arguments.empty() ? "" : " ") + a;
  char video[128];
  std::snprintf(video, sizeof(video), "video %d %.17g\n", s.frames, s.fps);
  return "sound " + quoted(s.sound) + " " + file_facts(s.sound) + "\nencoder " + farm_shell_quote(s.ffmpeg) + "\naudio " +
         arguments + "\n" + video + "container " + s.output.extension().string() + "\n";
}

std::string farm_soundtrack_difference(const std::string &before, const std::string &now)
{
  // farm_soundtrack_stamp writes no "file" part; the entry takes effect only when a stamp has been
  // given such a line.
  return stamp_difference(before, now,
                          { { "sound", "the sound file " }, { "encoder", "the encoder " },
                            { "audio", "the audio codec or bitrate" }, { "video", "the video's length or rate" },
                            { "container", "the container" }, { "file", "the encoded file" } });
}

std::string farm_file_note(const std::filesystem::path &file)
{
  // file_facts_of is not the file_facts above. When it has nothing to tell, the note is empty, and
  // farm_movie_note passes that on as empty.
  const std::string facts = file_facts_of(file);
  if (facts.empty())
    return "";
  fnv h;
  h.add(file.string());
  // Part by part, so that a note of an earlier release still matches.
  std::istringstream parts(facts);
  for (std::string part; parts >> part;)
    h.add(part);
  return h.text();
}

std::filesystem::path farm_checked_file(const std::filesystem::path &segment)
{
  std::filesystem::path note = segment;
  note += ".checked";
  return note;
}

bool farm_frozen_session(const std::string &session_text, const std::filesystem::path &session_file,
                         std::string &frozen, std::string &error)
{
  session_settings s;
  // Written with no session file of its own, every path is absolute.
  return read_record(session_text, session_file, s, error) &&
         session_format(s, std::filesystem::path(), frozen, error);
}

std::string farm_seconds_text(double seconds)
{
  // The negated test turns NaN into 0 as well as negative times.
  if (!(seconds >= 0))
    seconds = 0;
  char text[48];
  if (seconds < 60)
    std::snprintf(text, sizeof(text), "%.1f s", seconds);
  else
  {
    // Rounded to whole seconds before it is divided, so that the parts agree: 3725.4 becomes 3725
    // and reads 1:02:05.
    const long long s = (long long)(seconds + 0.5);
    std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  }
  return text;
}

// [SECTION] How the farm's programs ended

std::string farm_ending_text(const farm_ending &e)
{
  // The order of the tests matters: a program ended for its silence or its time may also show a
  // signal, and the reason why it was ended is told first.
  if (!e.started)
    return "could not be started";
  if (e.timed_out && e.silent > 0)
    return "said nothing for " + farm_seconds_text(e.silent) + " and was ended";
  if (e.timed_out)
    return "did not end in its time and was ended";
  // A shell reports a child killed by signal n as status 128 + n, so 137 reads as signal 9.
  // Statuses above 192 are taken as ordinary ones.
  const int signal = e.signal ? e.signal : e.status > 128 && e.status <= 128 + 64 ? e.status - 128 : 0;
  if (signal)
    return "killed by signal " + std::to_string(signal) + " (" + process_signal_name(signal) + ")";
  if (e.status < 0)
    return "was ended by a signal";
  return "failed with exit status " + std::to_string(e.status);
}

// Blank lines are skipped and do not count. The text returned has no newline at its end, and fewer
// lines than count are all returned.
std::string farm_last_lines(const std::string &text, size_t count)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos)
      lines.push_back(line);
  std::string last;
  for (size_t k = lines.size() > count ? lines.size() - count : 0; k < lines.size(); ++k)
    last += (last.empty() ? "" : "\n") + lines[k];
  return last;
}

std::string farm_encoder_failure(const std::string &what, const farm_ending &e, const std::string &said)
{
  const std::string last = farm_last_lines(said, 3);
  // The encoders are run at log level error, so words from one that ended with status 0 still
  // count as a failure.
  if (e.started && e.status == 0 && last.empty())
    return "";
  return what + " failed" + (e.status != 0 ? " (the encoder " + farm_ending_text(e) + ")" : "") +
         (last.empty() ? "" : ":\n" + last);
}

std::string farm_joined_frames(const std::string &progress)
{
  // FFmpeg reports its progress in blocks of key=value lines, and the block that finishes the job
  // ends in progress=end. Without that mark the join did not finish, and no count is given.
  const size_t end = progress.rfind("progress=end");
  if (end == std::string::npos)
    return "";
  const size_t at = progress.rfind("\nframe=", end);
  if (at == std::string::npos)
    return "";
  // Seven is the length of "\nframe=", so the text from here to the end of the line is the count.
  const size_t from = at + 7;
  return progress.substr(from, progress.find('\n', from) - from);
}

// [SECTION] Segments' checks

namespace
{

// The values of "key=value" lines.
std::map<std::string, std::string> key_values(const std::string &text)
{
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
  {
    // The first equals sign splits the line, so a value may hold others. A key that comes again
    // replaces the earlier value.
    const size_t eq = line.find('=');
    if (eq != std::string::npos)
      values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// "25/1" as 25.
double rate_of(const std::string &text)
{
  // 30000/1001 gives about 29.97, a text without a slash is divided by 1, and 0/0 gives 0 rather
  // than NaN.
  const size_t slash = text.find('/');
  const double num = std::atof(text.c_str());
  const double den = slash == std::string::npos ? 1 : std::atof(text.c_str() + slash + 1);
  return den > 0 ? num / den : 0;
}

std::string number_text(double value)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

} // namespace

std::vector<std::string> farm_movie_probe_arguments(const std::filesystem::path &file)
{
  // Counting packets reads through the whole file without decoding it, which is far quicker than
  // counting decoded frames. "nw=1" leaves out the section lines, so what remains is the key=value
  // text that farm_movie_problem takes.
  return { "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
           "stream=codec_name,width,height,r_frame_rate,start_time,nb_read_packets", "-of", "default=nw=1",
           file.string() };
}

// The checks stop at the first mismatch and return its words; an empty text means that the movie
// is as wanted. A key that the probe lacks reads as empty, hence as 0 where a number is expected.
std::string farm_movie_problem(const std::string &probe, const farm_movie_wanted &w)
{
  const auto v = key_values(probe);
  const auto value = [&](const char *key) { return v.count(key) ? v.at(key) : std::string(); };
  const std::string codec = value("codec_name");
  if (codec != farm_stream_codec(w.codec))
    return "its video is " + (codec.empty() ? std::string("of no codec") : codec) + ", not " +
           farm_stream_codec(w.codec);
  if (std::atoi(value("width").c_str()) != w.width || std::atoi(value("height").c_str()) != w.height)
    return "its pictures are " + value("width") + "x" + value("height") + ", not " + std::to_string(w.width) + "x" +
           std::to_string(w.height);
  const double rate = rate_of(value("r_frame_rate"));
  // The tolerance is a millionth of the wanted rate, 0.000025 at 25 frames per second, which
  // absorbs rounding in the division. Written as a negation, the test refuses NaN too.
  if (!(std::abs(rate - w.fps) <= 1e-6 * w.fps))
    return "its frame rate is " + number_text(rate) + ", not " + number_text(w.fps);
  const int have = std::atoi(value("nb_read_packets").c_str());
  if (have != w.frames)
    return "it has " + std::to_string(have) + " of " + std::to_string(w.frames) + " frames";
  const double start = std::atof(value("start_time").c_str());
  // Up to half a frame of offset is accepted, so below 0.02 s at 25 frames per second. ffprobe
  // writes N/A when it knows no start, and that is no reason to refuse.
  if (value("start_time") != "N/A" && !(std::abs(start) < 0.5 / w.fps))
    return "it starts at " + number_text(start) + " s, not at 0";
  return "";
}

// The note ties the file's facts to what was asked of it, so a check made earlier stops counting
// when either the file or the wanted size, length, rate or codec changes.
std::string farm_movie_note(const std::string &file_note, const farm_movie_wanted &w)
{
  if (file_note.empty())
    return "";
  return "file " + file_note + "\nvideo " + std::to_string(w.frames) + " " + std::to_string(w.width) + "x" +
         std::to_string(w.height) + " " + number_text(w.fps) + " " + farm_stream_codec(w.codec) + "\n";
}

// PNG and EXR are judged by their first bytes alone, as their compressed size cannot be foretold.
// Any other ending is taken as PPM, whose size follows exactly from the picture.
bool farm_frame_is_whole(const std::string &ending, const std::string &start, std::uintmax_t size, int width,
                         int height, int depth)
{
  std::string lower = ending;
  for (char &c : lower)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower == ".png")
    return start.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
  if (lower == ".exr")
    return start.rfind(std::string("\x76\x2f\x31\x01", 4), 0) == 0;
  depth = depth == 16 ? 16 : 8;
  const std::string header = image_file_ppm_header(width, height, depth);
  // Three samples per pixel of one or two bytes: 1920x1080 at depth 8 needs 6220800 bytes after
  // the header. The product is made in uintmax_t because large pictures would overflow an int.
  // start has to hold at least the whole header for the comparison to succeed.
  const std::uintmax_t bytes =
    header.size() + std::uintmax_t(3 * depth / 8) * std::uintmax_t(width) * std::uintmax_t(height);
  return size == bytes && start.rfind(header, 0) == 0;
}

bool farm_is_leftover(const std::string &name)
{
  if (name.rfind(".joined-", 0) == 0 || name.rfind(".soundtrack-", 0) == 0 ||
      (name.rfind("segments-", 0) == 0 && name.find(".ffconcat") != std::string::npos))
    return true;
  // The digits must run to the end of the name: a.tmp123 is a leftover, while a.tmp and
  // a.tmp12.png are not.
  const size_t tmp = name.rfind(".tmp");
  return tmp != std::string::npos && tmp + 4 < name.size() &&
         name.find_first_not_of("0123456789", tmp + 4) == std::string::npos;
}

// [SECTION] Jobs

int farm_job_slots(const std::string &jobs, const std::string &sshlogin)
{
  // A count that is empty, zero or no number gives one slot. The slots are per machine: "4" with
  // two logins separated by a comma makes 8.
  int slots = jobs.empty() ? 1 : std::max(std::atoi(jobs.c_str()), 1);
  if (!sshlogin.empty())
    slots *= 1 + int(std::count(sshlogin.begin(), sshlogin.end(), ','));
  return slots;
}

std::vector<std::string> farm_segment_command(const farm_segment_job &job, const frame_range &range)
{
  std::vector<std::string> argv = { job.pelmora };
  // An empty option is left out altogether, since it would otherwise reach the program as an empty
  // argument of its own.
  if (!job.loudness.empty())
    argv.push_back(job.loudness);
  argv.insert(argv.end(), { "-G", "--record", "--frames", frame_range_text(range), "--output",
                            farm_segment_output(job.output, range).string() });
  if (!job.progress.empty())
    argv.insert(argv.end(), { "--progress", farm_progress_file(job.progress, range) });
  argv.push_back(job.session.string());
  return argv;
}

std::string farm_balance_text(const std::vector<double> &estimates, const std::vector<double> &seconds)
{
  std::vector<double> e, m;
  // A negative time marks a segment without a measurement. It is dropped together with its
  // estimate, so that both spreads describe the same segments.
  for (size_t k = 0; k < seconds.size() && k < estimates.size(); ++k)
    if (seconds[k] >= 0)
      e.push_back(estimates[k]), m.push_back(seconds[k]);
  if (m.empty())
    return "";
  auto spread = [](const std::vector<double> &v, double &mean) {
    mean = 0;
    for (const double x : v)
      mean += x;
    mean /= double(v.size());
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    char text[64];
    // The extremes are given as parts of the mean: times of 8, 10 and 12 seconds read 0.80-1.20. A
    // mean of 0 gives 1.00-1.00 instead of a division by zero.
    std::snprintf(text, sizeof text, "%.2f-%.2f", mean > 0 ? *low / mean : 1.0, mean > 0 ? *high / mean : 1.0);
    return std::string(text);
  };
  double mean_e = 0, mean_m = 0;
  const std::string se = spread(e, mean_e), sm = spread(m, mean_m);
  return "; segments estimated at " + se + " of their mean work, measured " + sm + " of their mean time (" +
         farm_seconds_text(mean_m) + ")";
}
