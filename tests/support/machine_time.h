// What the machine spent, for the benchmarks' figures.
#pragma once

// Processor seconds of this process and its waited-for children so far.
double cpu_seconds();

// Processor seconds this virtual machine's processors waited for other
// machines on the same host so far (0 where the system does not say).
double stolen_seconds();
