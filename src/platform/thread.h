// Threads of the library: created running at once, with a stack sized to what the library needs.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

// Bytes of working room each library thread has for itself beside its stack (the console puts the line
// the thread writes together there).
constexpr size_t thread_scratch_size = 1040;

struct platform_thread {
    pthread_t handle;
    bool running; // set from a successful thread_create until thread_join
    void (*entry)(void *);
    void *argument;
    alignas(std::max_align_t) unsigned char scratch[thread_scratch_size]; // zeroed when the thread starts
};

// The library's thread-locals are small and in the initial-exec model: a library loaded with dlopen would
// otherwise allocate each thread's copy with malloc, and a thread that allocates takes a malloc arena of
// 64 MiB of address space.

// True on every thread that thread_create started.
extern thread_local bool on_library_thread __attribute__((tls_model("initial-exec")));

// True while the calling thread, the application's own included, runs on_led, on_buzzer, a tap or the
// console callback: these run inside the library's work, often with its lock held, so the exports refuse
// to be called from them.
extern thread_local bool in_application_callback __attribute__((tls_model("initial-exec")));

// Marks the calling thread as running one of those callbacks for the lifetime of the scope.
struct application_callback_scope {
    bool outer;
    application_callback_scope();
    ~application_callback_scope();
    application_callback_scope(const application_callback_scope &) = delete;
    application_callback_scope &operator=(const application_callback_scope &) = delete;
};

// The working room of the calling library thread, null on every other thread. Kept as thread-specific data
// rather than a thread-local pointer, which sanitizers misread in a library built for loading.
unsigned char *thread_scratch();

// Starts entry(argument) on a new thread; false (and thread.running false) when it cannot be created.
// `thread` holds the entry and argument for the new thread to read, so it stays in place until joined.
bool thread_create(platform_thread &thread, void (*entry)(void *), void *argument);

// Waits for the thread to end; does nothing for a thread that is not running.
void thread_join(platform_thread &thread);

// Waits for the thread to end until `deadline`; false (the thread still running) when it has not ended
// by then.
bool thread_join_until(platform_thread &thread, std::chrono::steady_clock::time_point deadline);
