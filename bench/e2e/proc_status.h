// Reading a process's figures from /proc, for the benchmark programs: their own (pid 0), or those of a
// process they started and cannot question, such as the simulator.
#pragma once
#include <cstdint>
#include <sys/types.h>

// One "Name:   value kB" field of /proc/<pid>/status (VmRSS, VmHWM, VmSize, Threads), or -1; pid 0 is
// this process.
long status_field(const char *name, pid_t pid = 0);

// Inaccessible anonymous mappings of at least 1 MiB in /proc/<pid>/maps (pid 0: this process): the reserve
// of each malloc arena's heap. Their total in KiB and their number; both 0 when the maps cannot be read.
void reserved_regions(pid_t pid, long &kib, long &count);

// CPU time of every thread the process runs, on the scheduler's nanosecond clock (the first field of
// /proc/<pid>/task/*/schedstat); -1 when it cannot be read. Threads that have ended are not counted, so
// two readings compare only while the process keeps its threads.
int64_t process_cpu_ns(pid_t pid);
