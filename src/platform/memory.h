// The machine's memory, for budgets of what a file may make the program
// allocate, and the processors this process may run on, for its pools.
#pragma once

#include <cstdint>

// Bytes of physical memory, or 0 when the system does not say.
std::int64_t memory_physical_bytes();

// The processors this process may run on: those of its affinity mask (a
// run pinned by taskset to 5 of 15 processors has 5), at least 1. Pools
// sized for the whole machine would only crowd the pinned ones.
int processors_available();
