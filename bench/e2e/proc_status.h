// Reading this process's own figures from /proc, for both benchmark programs.
#pragma once

// One "Name:   value kB" field of /proc/self/status (VmRSS, VmHWM, VmSize, Threads), or -1.
long status_field(const char *name);
