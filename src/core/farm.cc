#include "farm.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include <toml++/toml.h>

#include "session.h"
#include "utility.h"

std::vector<frame_range> farm_split(int frames, int segments)
{
  std::vector<frame_range> ranges;
  if (frames <= 0)
    return ranges;
  if (segments < 1)
    segments = 1;
  if (segments > frames)
    segments = frames;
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

std::filesystem::path farm_folder(const std::filesystem::path &output)
{
  std::filesystem::path folder = output;
  folder += ".segments";
  return folder;
}

std::string farm_segment_name(const frame_range &range)
{
  char name[64];
  std::snprintf(name, sizeof(name), "frames-%08d-%08d", range.first, range.last);
  return name;
}

bool farm_is_sequence(const std::filesystem::path &output) { return ends_with(output.string(), ".ppm"); }

std::filesystem::path farm_segment_output(const std::filesystem::path &output, const frame_range &range)
{
  const std::filesystem::path folder = farm_folder(output);
  if (farm_is_sequence(output))
    return folder / output.filename();
  return folder / (farm_segment_name(range) + output.extension().string());
}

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

std::vector<std::string> farm_join_command(const farm_join &join)
{
  std::vector<std::string> argv = { join.ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin",
                                    "-f", "concat", "-safe", "0", "-i", join.list.string() };
  if (!join.soundtrack.empty())
  {
    argv.insert(argv.end(), { "-i", join.soundtrack.string(), "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy" });
    ffmpeg_audio_arguments(argv, join.codec, join.container, join.audio_kbps);
    argv.push_back("-shortest");
  }
  else
    argv.insert(argv.end(), { "-map", "0:v:0", "-c:v", "copy" });
  argv.insert(argv.end(), { "-movflags", "+faststart", "-y", join.output.string() });
  return argv;
}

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
  argv.insert(argv.end(), { "--colsep", "\t", "--line-buffer", "--tagstring", "{1}", "--joblog", p.joblog.string() });
  // GNU parallel hands the command to a shell, here or on the machine it
  // chooses; {2} is a number.
  argv.push_back(farm_shell_quote(p.farm) + " --in-run --segment {2} --segments " + std::to_string(p.segments) +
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
  fnv h;
  h.add(file.string());
  h.add(std::to_string(std::filesystem::file_size(file, ec)));
  h.add(file_time_text(file));
  return h.text();
}

std::string quoted(const std::filesystem::path &p) { return farm_shell_quote(p.string()); }

// A path key of a table, resolved from the session's folder; none when the
// key is missing or holds no text.
std::optional<std::filesystem::path> path_of(const toml::table *t, const char *key,
                                             const std::filesystem::path &session_file, bool program = false)
{
  if (!t)
    return std::nullopt;
  const std::optional<std::string> text = (*t)[key].value<std::string>();
  if (!text)
    return std::nullopt;
  return program ? session_resolve_program(session_file, *text) : session_resolve_path(session_file, *text);
}

bool parse(const std::string &text, toml::table &table, std::string &error)
{
  try
  {
    table = toml::parse(text);
    return true;
  }
  catch (const toml::parse_error &e)
  {
    error = std::string(e.description());
    return false;
  }
}

// Every path key made absolute, in place.
void absolute_paths(toml::table &doc, const std::filesystem::path &session_file)
{
  struct
  {
    const char *table, *key;
    bool program;
  } keys[] = { { "audio", "path", false }, { "input", "input", false }, { "colour", "colour", false },
               { "output", "ffmpeg", true }, { "output", "output", false } };
  for (const auto &k : keys)
  {
    toml::table *t = doc[k.table].as_table();
    if (const std::optional<std::filesystem::path> p = path_of(t, k.key, session_file, k.program))
      t->insert_or_assign(k.key, p->string());
  }
}

} // namespace

bool farm_read_inputs(const std::string &session_text, const std::filesystem::path &session_file,
                      farm_inputs &inputs, std::string &error)
{
  toml::table doc;
  if (!parse(session_text, doc, error))
    return false;
  inputs = farm_inputs();
  if (const auto p = path_of(doc["audio"].as_table(), "path", session_file))
    if ((doc["audio"]["type"].value<std::string>().value_or("") == "soundtrack"))
      inputs.soundtrack = *p;
  if (const auto p = path_of(doc["input"].as_table(), "input", session_file))
    inputs.strips = *p;
  if (const auto p = path_of(doc["colour"].as_table(), "colour", session_file))
    inputs.colouring = *p;
  if (const std::optional<std::string> name = doc["output"]["codec"].value<std::string>())
    ffmpeg_codec_from_name(*name, inputs.codec);
  absolute_paths(doc, session_file);
  doc.erase("audio");
  if (toml::table *t = doc["colour"].as_table())
    t->erase("watch");
  if (toml::table *t = doc["output"].as_table())
    for (const char *key : { "audio_kbps", "overwrite", "output" })
      t->erase(key);
  std::ostringstream out;
  out << doc;
  inputs.settings = out.str();
  return true;
}

std::string farm_stream_codec(ffmpeg_codec codec)
{
  return codec == ffmpeg_codec_h265 ? "hevc" : ffmpeg_codec_name(codec);
}

bool farm_colouring_reads_audio(const std::string &text)
{
  return text.find("getAudio") != std::string::npos || text.find("Internal_audio") != std::string::npos ||
         text.find("Internal_Audio") != std::string::npos;
}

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
  std::sort(names.begin(), names.end());
  fnv strips;
  for (const std::string &name : names)
    strips.add(name + "\t" + file_facts(inputs.strips / name));
  stamp += "strips " + quoted(inputs.strips) + " " + std::to_string(names.size()) + " " + strips.text() + "\n";

  if (inputs.soundtrack.empty() || (read && !farm_colouring_reads_audio(colouring)))
    stamp += "soundtrack unread\n";
  else
    stamp += "soundtrack " + quoted(inputs.soundtrack) + " " + file_facts(inputs.soundtrack) + "\n";

  char video[128];
  std::snprintf(video, sizeof(video), "video %d %dx%d %.17g\n", frames, width, height, fps);
  return stamp + video;
}

std::string farm_stamp_difference(const std::string &before, const std::string &now)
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
  const auto second_word = [](const std::string &line) {
    const size_t start = line.find(' ') + 1;
    const size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  struct
  {
    const char *part, *words;
  } names[] = { { "settings", "the session's settings" }, { "colouring", "the colouring file " },
                { "strips", "the strips in " }, { "soundtrack", "the soundtrack " },
                { "video", "the video's length, size or rate" } };
  std::string changed;
  for (const auto &n : names)
  {
    const auto x = a.find(n.part), y = b.find(n.part);
    if (x != a.end() && y != b.end() && x->second == y->second)
      continue;
    std::string words = n.words;
    if (words.back() == ' ')
    {
      const std::string &line = y != b.end() ? y->second : x != a.end() ? x->second : std::string();
      std::string where = line.empty() ? "" : second_word(line);
      if (where == "unread")
        where = "";
      // Shell-quoted in the stamp; shown as the plain path.
      if (where.size() >= 2 && where.front() == '\'' && where.back() == '\'')
        where = where.substr(1, where.size() - 2);
      words = where.empty() ? words.substr(0, words.size() - 1) : words + where;
    }
    changed += (changed.empty() ? "" : ", ") + words;
  }
  return changed;
}

bool farm_frozen_session(const std::string &session_text, const std::filesystem::path &session_file,
                         std::string &frozen, std::string &error)
{
  toml::table doc;
  if (!parse(session_text, doc, error))
    return false;
  absolute_paths(doc, session_file);
  std::ostringstream out;
  out << doc << "\n";
  frozen = out.str();
  return true;
}

std::string farm_seconds_text(double seconds)
{
  if (!(seconds >= 0))
    seconds = 0;
  char text[48];
  if (seconds < 60)
    std::snprintf(text, sizeof(text), "%.1f s", seconds);
  else
  {
    const long long s = (long long)(seconds + 0.5);
    std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  }
  return text;
}
