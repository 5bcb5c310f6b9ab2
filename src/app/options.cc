/*
 * Keeps the command line's options in one table and derives from it what getopt_long needs and
 * what the help prints. The process entry asks for the short and long forms, parses with them, and
 * looks a message up by id when a value is missing or empty. The usage text walks the same rows in
 * the same order, so an option added to the table is parsed and documented together. The table is
 * built during static initialisation and only read afterwards.
 */
#include "options.h"

#include "session.h"

namespace
{

// A row holds the short letters, the long name, the value's placeholder (null when the option
// takes none), the id, the help and the message for a missing value. A long name yields the id,
// but a short letter yields itself, so -V needs its own case in main's switch beside 'v'. A row
// without a case there falls to the default, which prints the usage and exits with 0.
const std::vector<program_option> options = {
  { "?hH", "help", nullptr, 'h', "this message\n" },
  { "vV", "version", nullptr, 'v', "output version string\n" },
  { "", "beats", "SOUNDTRACK", option_beats,
    "print the soundtrack's tempo, a line where it changes (\"tempo 123.4 bpm\n"
    "from 0.000\"), and then its beats, one a line in seconds; of an\n"
    "Audacity label file (.txt) its beats, of a session (.toml) the beats\n"
    "it uses\n",
    "--beats needs a soundtrack file" },
  { "S", "source", nullptr, 'S', "output {program}'s source code to the current working directory\n"
                                 "files written: {archive}\n" },
  { "f", "fullscreen", nullptr, 'f', "start in fullscreen mode (on primary monitor)\n" },
  { "F", "no-fullscreen", nullptr, 'F', "start in windowed mode (default)\n" },
  { "g", "gui", nullptr, 'g', "start with GUI display visible (default)\n" },
  { "G", "no-gui", nullptr, 'G', "start with GUI display hidden\n" },
  { "r", "record", nullptr, 'r', "start recording and exit when done\n"
                                 "(without a window with -G, or when no display is available)\n" },
  { "R", "no-record", nullptr, 'R', "start in normal interactive mode (default)\n" },
  { "", "frames", "FIRST-LAST", option_frames,
    "with --record: record only frames FIRST to LAST (from 0, inclusive)\n"
    "of the video, without the soundtrack, as one segment of it\n",
    "--frames needs a range of frames, such as 0-249" },
  { "", "output", "PATH", option_output, "with --record: record into PATH instead of the session's output\n",
    "--output needs a file name" },
  { "y", "overwrite", nullptr, 'y', "with --record: replace the output if it exists, whatever the session says\n" },
  { "n", "no-overwrite", nullptr, 'n', "with --record: never replace the output, whatever the session says\n" },
  { "", "keep-partial", nullptr, option_keep_partial,
    "with --record: a recording ended by SIGINT or SIGTERM keeps the frames\n"
    "recorded so far as the output (by default the output is left as it was)\n" },
  { "", "progress", "FILE", option_progress,
    "with --record: write key=value blocks of the progress to FILE\n"
    "(- for standard output), each ending progress=continue, the last\n"
    "progress=end\n",
    "--progress needs a file name, or - for standard output" },
  { "", "quiet", nullptr, option_quiet, "show only errors on standard error\n" },
  { "", "verbose", nullptr, option_verbose, "show debugging messages too\n" },
};

const char keys_text[] = "Keys:\n"
                         "    Space          toggle playback\n"
                         "    Backspace      reverse playback\n"
                         "    Return, Enter  add timeline waypoint\n"
                         "    Ctrl+Z         undo the last timeline edit\n"
                         "    Ctrl+Y         redo it (also Ctrl+Shift+Z)\n"
                         "    F9             toggle GUI transparency\n"
                         "    F10            toggle GUI display\n"
                         "    F11            toggle fullscreen\n";

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty: it would match at every position and the
// loop would not end.
void replace_all(std::string &text, const std::string &from, const std::string &to)
{
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

} // namespace

const std::vector<program_option> &program_options() { return options; }

const char *program_value_needed(int id)
{
  for (const program_option &o : options)
    if (o.id == id)
      return o.needs;
  // Empty rather than null, because main reads the first character to tell a missing value from an
  // unknown option.
  return "";
}

// Gives "hHvVSfFgGrRyn" for the present table. The '?' is left out because getopt also returns it
// for errors; main recognises "-?" by optopt instead.
std::string program_short_options()
{
  std::string shorts;
  for (const program_option &o : options)
    for (const char *c = o.shorts; *c; ++c)
      if (*c != '?')
        shorts += std::string(1, *c) + (o.argument ? ":" : "");
  return shorts;
}

std::vector<option> program_long_options()
{
  std::vector<option> longs;
  for (const program_option &o : options)
    if (o.name)
      longs.push_back({ o.name, o.argument ? required_argument : no_argument, nullptr, o.id });
  // getopt_long takes no length and stops at this zeroed entry, so it must stay last.
  longs.push_back({ nullptr, 0, nullptr, 0 });
  return longs;
}

std::string program_usage(const std::string &program)
{
  std::string text = "pelmora -- zoom video assembler\n\nUsage:\n    " + program + " [options...] [session.toml]\n\n"
                     "Options:\n";
  for (const program_option &o : options)
  {
    // The row "?hH" with the name "help" becomes "-?,-h,-H,--help".
    std::string names;
    for (const char *c = o.shorts; *c; ++c)
      names += std::string(names.empty() ? "" : ",") + "-" + *c;
    if (o.name)
      names += std::string(names.empty() ? "" : ",") + "--" + o.name;
    if (o.argument)
      names += std::string(" ") + o.argument;
    text += "    " + names + "\n";
    std::string help = o.help;
    replace_all(help, "{program}", program);
    replace_all(help, "{archive}", pelmora_source_7z);
    // Each help text must end in a newline: without one, find gives npos, and npos + 1 wraps to 0
    // and starts the text over without end.
    for (size_t start = 0; start < help.size();)
    {
      const size_t end = help.find('\n', start);
      text += "        " + help.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  return text + "\n" + keys_text;
}
