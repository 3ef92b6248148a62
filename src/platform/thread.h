// Threads of the library: created running at once, with a stack sized to what the library needs.
#pragma once
#include <chrono>
#include <cstdint>
#include <pthread.h>

struct platform_thread {
    pthread_t handle;
    bool running; // set from a successful thread_create until thread_join
    void (*entry)(void *);
    void *argument;
};

// True on every thread that thread_create started. Initial-exec, here and at the definition: in a library
// loaded with dlopen a thread_local of the default model is allocated with malloc by each thread on its first
// use, and that malloc gives the thread an arena of 64 MiB of address space; glibc keeps a little static TLS
// spare for libraries loaded that way, and a bool fits in it.
extern thread_local bool on_library_thread __attribute__((tls_model("initial-exec")));

// Starts entry(argument) on a new thread; false (and thread.running false) when it cannot be created.
// `thread` holds the entry and argument for the new thread to read, so it stays in place until joined.
bool thread_create(platform_thread &thread, void (*entry)(void *), void *argument);

// Waits for the thread to end; does nothing for a thread that is not running.
void thread_join(platform_thread &thread);

// Waits for the thread to end until `deadline`; false (the thread still running) when it has not ended
// by then.
bool thread_join_until(platform_thread &thread, std::chrono::steady_clock::time_point deadline);
