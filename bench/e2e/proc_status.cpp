/*
 * Turns text from /proc into numbers. Each function opens its own file or directory by pid, parses
 * it and closes it again, with no shared state, so every call is a fresh reading. A failed open
 * ends the call early with -1 or, for the mappings, with both totals at 0.
 */
#include "proc_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>

namespace {

constexpr long region_threshold_kib = 1024;

std::string proc_path(pid_t pid, const char *file) {
    return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + file;
}

} // namespace

long status_field(const char *name, pid_t pid) {
    FILE *file = std::fopen(proc_path(pid, "status").c_str(), "r");
    if (file == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // The colon must follow at once, so asking for "Vm" does not match "VmRSS:". The index is
        // in range because the first `length` characters have already matched.
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            // strtol skips the blanks and stops at the unit: "VmRSS:    5120 kB" gives 5120.
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return value;
}

void reserved_regions(pid_t pid, long &kib, long &count) {
    kib = 0;
    count = 0;
    FILE *file = std::fopen(proc_path(pid, "maps").c_str(), "r");
    if (file == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[8] = {};
        unsigned long offset = 0;
        char device[16] = {};
        unsigned long inode = 1;
        if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu", &start, &end, permissions, &offset, device,
                        &inode) != 6) {
            continue;
        }
        const long size_kib = static_cast<long>((end - start) / 1024);
        // Inode 0 means no file behind the mapping. For example 7f0000021000-7f0004000000 with
        // "---p" spans 65404 KiB and is counted.
        if (inode == 0 && std::strcmp(permissions, "---p") == 0 && size_kib >= region_threshold_kib) {
            kib += size_kib;
            ++count;
        }
    }
    std::fclose(file);
}

int64_t process_cpu_ns(pid_t pid) {
    const std::string tasks = proc_path(pid, "task");
    DIR *folder = opendir(tasks.c_str());
    if (folder == nullptr) return -1;
    int64_t total = 0;
    while (const dirent *entry = readdir(folder)) {
        // Skips "." and ".."; the other entries are thread ids.
        if (entry->d_name[0] == '.') continue;
        FILE *file = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        if (file == nullptr) continue; // the thread has just ended
        long long on_cpu = 0;
        if (std::fscanf(file, "%lld", &on_cpu) == 1) total += on_cpu;
        std::fclose(file);
    }
    closedir(folder);
    return total;
}
