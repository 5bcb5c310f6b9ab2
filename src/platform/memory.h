// The machine's memory, for budgets of what a file may make the program
// allocate.
#pragma once

#include <cstdint>

// Bytes of physical memory, or 0 when the system does not say.
std::int64_t memory_physical_bytes();
