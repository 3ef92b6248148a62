// The readers' side of the benchmark's questions, shared by the readers' programs: commands arrive one per
// line on descriptor 3, each answered by one line on descriptor 4.
//   usage     -> "usage <user_us> <system_us> <wall_ns> <rss_kib> <hwm_kib> <vm_kib> <threads>
//                 <reserved_kib> <reserved_regions>" (reserved: inaccessible anonymous mappings of 1 MiB
//                 or more, which is what a malloc arena keeps in reserve)
//   baseline  -> "baseline <vm_kib>": the virtual size at the start of main, before the program called the
//                library (or, loading it with dlopen, loaded it)
//   stop      -> the program stops its readers, answers "stopped" and exits
// End of file on descriptor 3 is a stop too.
#pragma once
#include <string>

// The two arguments of a readers' program, READERS and BASE_PORT: readers 0 to count - 1 on base_port +
// index. False, with a usage line on standard error naming `program`, when they are missing or out of range.
bool readers_arguments(int argc, char **argv, const char *program, int &count, int &base_port);

// Notes the virtual size for "baseline"; called first thing in main.
void note_baseline();

// Writes one answer line.
void report(const std::string &line);

// Answers commands until "stop" or the end of descriptor 3. `other` answers a command the shared set does
// not know and returns false for one it does not know either.
void serve_commands(bool (*other)(const std::string &command));
