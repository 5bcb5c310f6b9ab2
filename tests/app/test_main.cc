// The program's command line, run as a real child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "run.h"

namespace
{

// The usage as the program prints it for --help.
std::string usage() { return run_program({ PELMORA_BINARY, "--help" }).out; }

} // namespace

// Every option of the table is in the usage, in the table's order, with
// its help under it; each spelling of help prints the same.
TEST(CommandLine, HelpOptionsPrintUsage)
{
  const std::string text = usage();
  EXPECT_EQ(text.rfind("pelmora -- zoom video assembler\n\nUsage:\n    " + std::string(PELMORA_BINARY) +
                         " [options...] [session.toml]\n\nOptions:\n    -?,-h,-H,--help\n        this message\n",
                       0),
            0u)
    << text;
  EXPECT_NE(text.find("    --frames FIRST-LAST\n        with --record: record only frames FIRST to LAST"),
            std::string::npos)
    << text;
  EXPECT_NE(text.find("        files written: pelmora-3.1.7z\n"), std::string::npos) << text;
  size_t at = 0;
  for (const program_option &o : program_options())
  {
    SCOPED_TRACE(o.name ? o.name : o.shorts);
    const std::string name = o.name ? std::string("--") + o.name : std::string("-") + o.shorts[0];
    const size_t line = text.find(name, at);
    ASSERT_NE(line, std::string::npos) << "in order after " << at;
    const std::string first_help = std::string(o.help).substr(0, std::string(o.help).find_first_of("{\n"));
    EXPECT_NE(text.find("        " + first_help, line), std::string::npos);
    at = line;
  }
  EXPECT_NE(text.find("\nKeys:\n    Space          toggle playback\n"), std::string::npos) << text;
  for (const char *option : { "-h", "-?", "-H", "--help" })
  {
    const run_result r = run_program({ PELMORA_BINARY, option });
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, text) << option;
  }
}

// Every option of the table is taken: none is refused as unknown. (The
// source archive's option writes a file and has tests of its own.)
TEST(CommandLine, EveryOptionOfTheTableIsTaken)
{
  for (const program_option &o : program_options())
  {
    if (!o.name || o.id == 'S')
      continue;
    std::vector<std::string> argv = { PELMORA_BINARY, std::string("--") + o.name };
    if (o.argument)
      argv.push_back("0-1");
    argv.push_back("no-such-session.toml");
    const run_result r = run_program(argv, { "DISPLAY=" });
    EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << o.name << ": " << r.err;
  }
}

TEST(CommandLine, UnknownOptionPrintsDiagnosticAndUsageAndFails)
{
  // A script that misspells an option must notice: status 1, the usage on
  // standard error, nothing on standard output, no recording.
  for (const std::vector<std::string> &args :
       { std::vector<std::string>{ "--frobnicate" }, { "--recrod", "x.toml" }, { "-x" }, { "-r", "-q", "x.toml" } })
  {
    std::vector<std::string> argv = { PELMORA_BINARY };
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_program(argv, { "DISPLAY=" });
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    const std::string name = args[0] == "-r" ? "q" : args[0].substr(args[0].find_first_not_of('-'));
    EXPECT_NE(r.err.find(name), std::string::npos) << "getopt names the option: " << r.err;
    const std::string text = usage();
    ASSERT_GE(r.err.size(), text.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - text.size()), text) << args[0];
  }
}

// The README's Command line block lists the options the program's own
// usage text has, in its order: a user who reads one meets the other.
TEST(CommandLine, TheReadmeListsTheOptionsOfTheUsage)
{
  // Picks lines with exactly four blanks before a dash, which leaves out the descriptions,
  // indented by eight. The option runs up to the next blank: "    --beats SOUNDTRACK" has it at
  // index 11, so 7 characters are taken, "--beats". Without a blank the count is huge and substr
  // stops at the line's end, which keeps "-S,--source" whole.
  auto options_in = [](const std::string &text)
  {
    std::vector<std::string> options;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("    -", 0) == 0)
        options.push_back(line.substr(4, line.find(' ', 4) - 4));
    return options;
  };
  std::ifstream readme(std::string(PELMORA_SOURCE_DIR) + "/README.md");
  std::ostringstream all;
  all << readme.rdbuf();
  const std::string text = all.str();
  const size_t section = text.find("\n## Command line\n");
  ASSERT_NE(section, std::string::npos);
  const size_t start = text.find("```text\n", section);
  // The search for the closing fence starts 8 characters on, just behind the opening "```text" and
  // its line end.
  const size_t end = text.find("```\n", start + 8);
  ASSERT_NE(end, std::string::npos);
  const run_result r = run_program({ PELMORA_BINARY, "--help" });
  // Holds what the program really printed, up to the Keys heading; in this body the name hides the
  // function usage().
  const std::string usage = r.out.substr(0, r.out.find("\nKeys:"));
  EXPECT_EQ(options_in(text.substr(start, end - start)), options_in(usage));
}

TEST(CommandLine, VersionActsBeforeArgumentsAreCounted)
{
  // Two plain arguments would be one too many for a normal start, as the next test shows. Status 0
  // proves that -v is acted on before that check.
  const run_result r = run_program({ PELMORA_BINARY, "-v", "a", "b" });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("pelmora"), std::string::npos);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(CommandLine, TwoSessionFilesAreTooMany)
{
  // No display is needed: the program stops before it opens a window.
  const run_result r = run_program({ PELMORA_BINARY, "a.toml", "b.toml" }, { "DISPLAY=" });
  EXPECT_EQ(r.status, 1);
  // Equality, not a search: the usage text must not follow this error, unlike after an unknown
  // option.
  EXPECT_EQ(r.err, std::string(PELMORA_BINARY) + ": error: too many arguments\n");
  EXPECT_TRUE(r.out.empty());
}

TEST(CommandLine, FramesAndOutputAreRefusedBeforeAnythingStarts)
{
  // Neither a display nor a session is needed: the command line alone is
  // wrong.
  struct
  {
    std::vector<std::string> args;
    // A message that starts with a colon gets the program's path put in front before it is
    // compared.
    const char *message;
  } cases[] = {
    { { "-G", "--record", "--frames", "10", "s.toml" }, ": error: --frames '10': expected FIRST-LAST" },
    { { "-G", "--record", "--frames", "a-b", "s.toml" }, ": error: --frames 'a-b': expected FIRST-LAST" },
    { { "-G", "--record", "--frames", "-1-5", "s.toml" }, ": error: --frames '-1-5': expected FIRST-LAST" },
    { { "-G", "--record", "--frames", "9-3", "s.toml" }, ": error: --frames '9-3': the range is empty" },
    { { "-G", "--record", "--output", "", "s.toml" }, ": error: --output needs a file name" },
    { { "--frames", "0-9", "s.toml" }, ": error: --frames, --output, --keep-partial, -y and -n work only with --record" },
    { { "--output", "x.mp4", "s.toml" }, ": error: --frames, --output, --keep-partial, -y and -n work only with --record" },
    { { "-y", "s.toml" }, ": error: --frames, --output, --keep-partial, -y and -n work only with --record" },
    { { "--no-overwrite", "s.toml" }, ": error: --frames, --output, --keep-partial, -y and -n work only with --record" },
    { { "-G", "--record" }, ": error: --record needs a session file: " PELMORA_BINARY " --record session.toml" },
    { { "--record", "-y" }, ": error: --record needs a session file: " PELMORA_BINARY " --record session.toml" },
    { { "--keep-partial", "s.toml" }, ": error: --frames, --output, --keep-partial, -y and -n work only with --record" },
  };
  for (const auto &c : cases)
  {
    std::vector<std::string> argv = { PELMORA_BINARY };
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A bare name, without an equals sign, takes the variable out of the child's environment
    // instead of setting it.
    const run_result r = run_program(argv, { "DISPLAY", "WAYLAND_DISPLAY" });
    EXPECT_EQ(r.status, 1) << c.args[0];
    const std::string expected = c.message[0] == ':' ? std::string(PELMORA_BINARY) + c.message : c.message;
    // rfind with position 0 can match only at the very start, so this asks whether standard error
    // begins with the message. The next check allows one line end, so nothing may follow that
    // line.
    EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(CommandLine, BrokenSessionFileFailsBeforeTheFirstFrame)
{
  const std::string file = std::string(PELMORA_BINARY_DIR) + "/test_main_broken.toml";
  // The stream is a temporary that is closed at the end of this statement, so the whole file is on
  // disk before the program reads it. The table header lacks its closing bracket, which makes the
  // TOML invalid.
  std::ofstream(file) << "[audio\nsilence = \n";
  const run_result r = run_program({ PELMORA_BINARY, file }, { "SDL_AUDIODRIVER=dummy" });
  EXPECT_EQ(r.status, 1);
  // "load settings error" and its line end are 20 characters; a shorter text would make the
  // subtraction below wrap around.
  ASSERT_GE(r.err.size(), 20u);
  EXPECT_EQ(r.err.substr(r.err.size() - 20), "load settings error\n") << r.err;
}

TEST(Window, FrameLoopRunsUntilClosed)
{
  // Under Xvfb the program opens its window and keeps drawing frames; it
  // ends only when told to, here by timeout's signal (exit status 124).
  const run_result r = run_program({ "timeout", "-s", "TERM", "3", PELMORA_BINARY },
                                   { "SDL_AUDIODRIVER=dummy" });
  // timeout gives 124 only when the time ran out. Had the program ended by itself within the 3
  // seconds, its own status would show here instead.
  EXPECT_EQ(r.status, 124) << r.err;
  EXPECT_EQ(r.err.find("OpenGL error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("glew error"), std::string::npos) << r.err;
}
