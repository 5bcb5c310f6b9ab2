// The command line's options as one table: getopt's short and long options
// and the usage text are made from the same rows, so the help can never
// drift from what is parsed.
#pragma once

#include <getopt.h>

#include <string>
#include <vector>

// Options with a value and no short form.
enum program_option_id
{
  option_frames = 256,
  option_output,
  option_keep_partial,
  option_progress,
  option_quiet,
  option_verbose,
  option_beats,
};

struct program_option
{
  const char *shorts;   // the short letters, each one "-x" ("?hH"); "" for none
  const char *name;     // the long name ("help"); null for none
  const char *argument; // the value's name in the usage ("FIRST-LAST"); null for an option without one
  int id;               // what getopt gives back: the first short letter or an option_* id
  const char *help;     // the usage's lines, each ended by a line feed; {program} and {archive} are filled in
  const char *needs = ""; // what an option with a value says when it is given none, or an empty one
};

// Every option, in the order of the usage.
const std::vector<program_option> &program_options();
// getopt_long's short option string and its long options, ended by a row
// of zeros. "-?" is help, which getopt tells apart from an unknown option
// by optopt, so '?' is not in the string.
std::string program_short_options();
std::vector<option> program_long_options();
// What the option of that id says when it is given no value, or an empty
// one; "" for an option that takes none.
const char *program_value_needed(int id);
// The whole usage text: the options, then the keys of the window.
std::string program_usage(const std::string &program);
