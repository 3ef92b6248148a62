#include "platform/thread.h"

#include <cstring>
#include <ctime>

thread_local bool on_library_thread __attribute__((tls_model("initial-exec"))) = false;
thread_local bool in_application_callback __attribute__((tls_model("initial-exec"))) = false;

// Out of line, beside the definition: an inline store through the extern declaration is misread as a
// store to null by the undefined-behaviour sanitizer in a library built for loading.
application_callback_scope::application_callback_scope() : outer(in_application_callback) {
    in_application_callback = true;
}

application_callback_scope::~application_callback_scope() {
    in_application_callback = outer;
}

namespace {

pthread_once_t scratch_key_once = PTHREAD_ONCE_INIT;
pthread_key_t scratch_key;
bool scratch_key_made = false;

void make_scratch_key() {
    scratch_key_made = pthread_key_create(&scratch_key, nullptr) == 0;
}

// The deepest library path (a host session with its trace lines) uses a few KiB; 128 KiB leaves room
// for the embedding application's callbacks, which run on these threads.
constexpr size_t thread_stack_bytes = 128 * 1024;

// The entry is read from the caller's platform_thread rather than from a heap record: freeing such a
// record here would be the thread's first call into malloc, and glibc gives each thread that calls it an
// arena of its own, 64 MiB of address space each.
void *thread_trampoline(void *raw) {
    platform_thread &thread = *static_cast<platform_thread *>(raw);
    on_library_thread = true;
    std::memset(thread.scratch, 0, sizeof thread.scratch);
    // One of the first keys of a process: glibc keeps its value in the thread itself, without the heap.
    if (scratch_key_made) pthread_setspecific(scratch_key, thread.scratch);
    thread.entry(thread.argument);
    return nullptr;
}

} // namespace

unsigned char *thread_scratch() {
    if (!on_library_thread || !scratch_key_made) return nullptr;
    return static_cast<unsigned char *>(pthread_getspecific(scratch_key));
}

bool thread_create(platform_thread &thread, void (*entry)(void *), void *argument) {
    pthread_once(&scratch_key_once, make_scratch_key);
    thread.running = false;
    thread.entry = entry;
    thread.argument = argument;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, thread_stack_bytes);
    const int result = pthread_create(&thread.handle, &attributes, thread_trampoline, &thread);
    pthread_attr_destroy(&attributes);
    if (result != 0) return false;
    thread.running = true;
    return true;
}

void thread_join(platform_thread &thread) {
    if (!thread.running) return;
    pthread_join(thread.handle, nullptr);
    thread.running = false;
}

bool thread_join_until(platform_thread &thread, std::chrono::steady_clock::time_point deadline) {
    if (!thread.running) return true;
    // The timed join takes a wall-clock time (it is the one that thread checkers know as a join): the time
    // left until the deadline, from now.
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    timespec limit{};
    clock_gettime(CLOCK_REALTIME, &limit);
    const long long nanoseconds = limit.tv_nsec + (left.count() > 0 ? left.count() : 0);
    limit.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    limit.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    if (pthread_timedjoin_np(thread.handle, nullptr, &limit) != 0) return false;
    thread.running = false;
    return true;
}
