// The compile guard: a colouring is built first by pelmora-glsl-check, a
// process of its own under a stack, memory and time limit, so that a text
// that overflows the GLSL compiler's stack (a sum of tens of thousands of
// terms) or makes it allocate without bound (float big[200000000]) ends
// that process and not the program. Only a text the checker built, or
// refused with an ordinary compiler message, reaches the GL of the program.
#pragma once

#include <filesystem>
#include <string>

enum colour_guard_result
{
  colour_guard_built = 0,   // the checker built it: the program may too
  colour_guard_failed = 1,  // an ordinary compile or link failure, told by the GL's own log
  colour_guard_refused = 2, // it took the compiler down, or too long: reason says how
  colour_guard_unchecked = 3, // no checker could be run: reason says why
};

// The limits the checker runs under.
struct colour_guard_limits
{
  double memory_bytes = 0; // address space of the checker; 0: the default
  double stack_bytes = 0;  // the compiling thread's stack; 0: the default
  double seconds = 0;      // for the whole check; 0: the default
};

// The defaults: 4 GiB of address space (at most half the machine's
// memory, at least 1 GiB), this program's own main-thread stack less a
// margin of 1 MiB (so what passes there passes here), and 60 s.
colour_guard_limits colour_guard_default_limits();

// Where the checker is: beside the running program or in its install's
// helper folder, else in the build tree, else where this build installs
// it; empty when none is found.
std::filesystem::path colour_guard_program();

// Builds version + the shader library + fragment in the checker; reason
// says why when refused or unchecked.
colour_guard_result colour_guard_check(const std::string &version, const std::string &fragment,
                                       const colour_guard_limits &limits, std::string &reason);
