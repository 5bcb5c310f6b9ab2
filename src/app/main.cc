// pelmora -- zoom video assembler: process entry and command line. The
// program then runs with its window (windowed.cc) or, to record without
// one, headless (headless.cc).

#include <SDL.h>

#include <getopt.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "beats.h"
#include "frame_range.h"
#include "ffmpeg.h"
#include "interrupt.h"
#include "memory.h"
#include "options.h"
#include "program.h"
#include "report.h"
#include "session.h"
#include "session_window.h"

namespace
{

void print_usage(std::FILE *to, const char *program)
{
  std::fputs(program_usage(program).c_str(), to);
}

// Seconds from the environment for a time limit of the encoder, so that the
// tests need not wait out the defaults; 0 (the default stays) when unset or
// not a number above 0.
double seconds_from_environment(const char *name)
{
  const char *value = std::getenv(name);
  if (!value || !*value)
    return 0;
  char *end = nullptr;
  const double seconds = std::strtod(value, &end);
  if (*end != '\0' || !(seconds > 0) || !std::isfinite(seconds))
  {
    report_line(REPORT_PROGRAM, REPORT_WARNING,
                "warning: %s = '%s' is not a number of seconds above 0; the default is kept", name, value);
    return 0;
  }
  return seconds;
}

bool display_available()
{
  for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY" })
  {
    const char *value = std::getenv(name);
    if (value && *value)
      return true;
  }
  return false;
}

// The beats --beats prints: a label file's (.txt), a session's (.toml: its
// label file, else its soundtrack's, else none for silence), or a
// soundtrack's.
bool beats_of(const std::filesystem::path &file, beat_list &found, std::string &error)
{
  const std::string ending = file.extension().string();
  if (ending == ".txt")
    return beats_read_labels(file, found, error);
  if (ending != ".toml")
    return beats_analyse_file(file, found, error);
  session_settings s;
  if (session_parse_file(file, s) == session_unreadable)
  {
    error = "cannot read the beats of the session " + file.string();
    return false;
  }
  if (!s.audio.beats.empty())
    return beats_read_labels(s.audio.beats, found, error);
  if (s.audio.sound == settings_sound_soundtrack)
    return beats_analyse_file(s.audio.soundtrack, found, error);
  found = beat_list();
  return true;
}

// --beats: the tempo lines, then one beat a line.
int print_beats(const char *program, const char *file)
{
  if (!*file)
    return program_error(program, program_value_needed(option_beats));
  beat_list found;
  std::string error;
  if (!beats_of(file, found, error))
    return program_error(program, error);
  // One line for each stretch of steady tempo, where it starts.
  if (found.stretches.empty())
    std::printf("tempo 0.0 bpm from 0.000\n");
  for (const tempo_stretch &stretch : found.stretches)
    std::printf("tempo %.1f bpm from %.3f\n", stretch.bpm, stretch.from);
  for (double t : found.beats)
    std::printf("%.3f\n", t);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
  start_settings settings;
  settings.program = argv[0];

  const std::vector<option> long_options = program_long_options();
  const std::string short_options = program_short_options();

  // getopt's own messages are off: "-?" is help, which getopt cannot tell
  // from an unknown option, and only an unknown option is an error.
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) != -1)
  {
    switch (opt)
    {
    case 'v':
    case 'V':
      std::printf("%s", pelmora_version().c_str());
      return 0;
    case option_beats:
      return print_beats(argv[0], optarg);
    case 'S':
      return pelmora_source(pelmora_source_7z).empty() ? 0 : 1;
    case 'f': settings.start_fullscreen = true; break;
    case 'F': settings.start_fullscreen = false; break;
    case 'g': settings.show_gui = true; break;
    case 'G': settings.show_gui = false; break;
    case 'r': settings.do_record = true; break;
    case 'R': settings.do_record = false; break;
    case 'y': settings.overwrite = start_overwrite_always; break;
    case 'n': settings.overwrite = start_overwrite_never; break;
    case option_frames:
    {
      std::string error;
      if (!frame_range_parse(optarg, settings.frames, error))
      {
        return program_error(argv[0], "--" + error);
      }
      settings.has_frames = true;
      break;
    }
    case option_output:
      if (!*optarg)
        return program_error(argv[0], program_value_needed(option_output));
      settings.output = optarg;
      settings.has_output = true;
      break;
    case option_progress:
      if (!*optarg)
        return program_error(argv[0], program_value_needed(option_progress));
      settings.progress = optarg;
      break;
    case option_keep_partial: settings.keep_partial = true; break;
    case option_quiet: report_set_stderr_level(REPORT_ERROR); break;
    case option_verbose: report_set_stderr_level(REPORT_DEBUG); break;
    case '?':
      if (optopt == '?')
      {
        print_usage(stdout, argv[0]);
        return 0;
      }
      // An option whose value is missing says what it needs.
      if (*program_value_needed(optopt))
        return program_error(argv[0], program_value_needed(optopt));
      // A script that calls us wrongly must notice.
      if (optind > 1 && std::strncmp(argv[optind - 1], "--", 2) == 0)
        program_error(argv[0], std::string("unknown option '") + argv[optind - 1] + "'");
      else
        program_error(argv[0], std::string("unknown option '-") + char(optopt) + "'");
      print_usage(stderr, argv[0]);
      return 1;
    default: // -h, -H, --help
      print_usage(stdout, argv[0]);
      return 0;
    }
  }
  if (argc - optind > 1)
    return program_error(argv[0], "too many arguments");
  if (argc - optind == 1)
  {
    settings.load_settings = argv[optind];
    settings.do_load_settings = true;
  }
  // These shape a recording only; in the interface they would be forgotten
  // the moment a setting changes, or saved into the session.
  if ((settings.has_frames || settings.has_output || settings.keep_partial ||
       settings.overwrite != start_overwrite_session) &&
      !settings.do_record)
    return program_error(argv[0], "--frames, --output, --keep-partial, -y and -n work only with --record");
  if (!settings.progress.empty() && !settings.do_record)
    return program_error(argv[0], "--progress works only with --record");
  // Without a session there is nothing to record: say what is missing, not
  // that the empty video is 0 s long.
  if (settings.do_record && !settings.do_load_settings)
    return program_error(argv[0], std::string("--record needs a session file: ") + argv[0] + " --record session.toml");
  settings.probe_seconds = seconds_from_environment("PELMORA_PROBE_SECONDS");
  settings.stall_seconds = seconds_from_environment("PELMORA_STALL_SECONDS");

  // Mesa's software GL starts a render thread for every processor online,
  // not for those this process may run on: pinned to 5 of 15 processors it
  // would crowd 15 threads onto them. A count the user set stays.
  const char *render_threads = std::getenv("LP_NUM_THREADS");
  if (!render_threads || !*render_threads)
  {
#ifdef _WIN32
    _putenv_s("LP_NUM_THREADS", std::to_string(processors_available()).c_str());
#else
    setenv("LP_NUM_THREADS", std::to_string(processors_available()).c_str(), 1);
#endif
  }

  // A write to an encoder that has exited must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM end the program in order; the sound library would
  // otherwise take them over whenever a soundtrack is open, and swallow them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  interrupt_install();

  // A recording without the tool windows, or without a display to show
  // them on, needs no window at all.
  if (settings.do_record && (!settings.show_gui || !display_available()))
    return headless_run(settings);
  const int status = windowed_run(settings);
  if (status != status_no_window)
    return status;
  if (settings.do_record)
    return headless_run(settings);
  return program_error(argv[0], std::string("no window could be opened") + (display_available() ? "" : " (no display)") +
                                  "; --record renders a session without a display: " + argv[0] + " --record " +
                                  (settings.do_load_settings ? settings.load_settings : std::string("session.toml")));
}
