// Runs a program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct run_result
{
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

// argv[0] is the program; env entries ("NAME=value") are added to the
// child's environment; dir is its working directory when not empty.
run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                       const std::string &dir = "", double timeout_seconds = 120);
