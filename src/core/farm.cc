#include "farm.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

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
    char kbps[64];
    std::snprintf(kbps, sizeof(kbps), "%gk", join.audio_kbps);
    argv.insert(argv.end(), { "-i", join.soundtrack.string(), "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy" });
    if (join.audio_kbps > 0)
      argv.insert(argv.end(), { "-b:a", kbps });
    else
      argv.insert(argv.end(), { "-codec:a", "copy" });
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

std::string farm_job_lines(const std::filesystem::path &output, const std::vector<frame_range> &segments)
{
  std::string lines;
  for (const frame_range &r : segments)
  {
    const std::string file = farm_segment_output(output, r).string();
    if (file.find_first_of("\t\n") != std::string::npos)
      return "";
    lines += farm_segment_name(r) + "\t" + frame_range_text(r) + "\t" + file + "\n";
  }
  return lines;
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
  // chooses, and quotes only what it puts in for {2} and {3}.
  argv.push_back("echo \"runs on $(uname -n)\" >&2; " + farm_shell_quote(p.pelmora) +
                 " -G --record --frames {2} --output {3} " + farm_shell_quote(p.session.string()));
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

std::string farm_stamp(const std::string &session_text, int frames, int width, int height, double fps)
{
  // FNV-1a: enough to tell an edited session from the one the segments
  // were made from.
  uint64_t hash = 14695981039346656037ull;
  for (const char c : session_text)
  {
    hash ^= uint64_t(uint8_t(c));
    hash *= 1099511628211ull;
  }
  char text[160];
  std::snprintf(text, sizeof(text), "session %016" PRIx64 "\nframes %d\nsize %dx%d\nfps %.17g\n", hash, frames,
                width, height, fps);
  return text;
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
