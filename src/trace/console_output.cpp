#include "trace/console_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdio_ext.h>
#include <unistd.h>

#include "platform/socket.h"
#include "platform/thread.h"

namespace {

using clock_type = std::chrono::steady_clock;
using console_lock = std::unique_lock<std::mutex>;

// The largest write to standard output: a pipe that polls writable takes it without blocking.
constexpr size_t write_chunk_bytes = PIPE_BUF;

// How long an emitting thread goes on writing out the lines queued ahead of its own while standard output
// takes them.
constexpr auto emit_write_limit = std::chrono::milliseconds(5);

// While it waits for standard output, the writer looks at least this often whether it is to end.
constexpr auto writer_poll_step = std::chrono::milliseconds(10);

// A writer whose buffer has stayed empty this long ends: no thread is kept for a standard output that takes
// every line again.
constexpr auto writer_idle_limit = std::chrono::milliseconds(250);

// How long console_finish waits past its limit for the writer to notice that limit and end.
constexpr auto writer_end_margin = std::chrono::milliseconds(100);

// How long a finding that standard output never makes a write wait is trusted: the application may point
// standard output elsewhere at any time.
constexpr auto output_kind_lifetime = std::chrono::milliseconds(200);

constexpr size_t notice_capacity = 48;

// A ring over the stream of buffered bytes: bytes [tail, head) wait, each at its position modulo the size.
// tail <= head <= tail + console_buffer_bytes. Only the holder of `writing` writes to standard output, and
// always what comes first: a direct line only while nothing waits, otherwise the bytes at tail. Bytes being
// written stay inside [tail, head) until their write has returned, so nothing is queued over them.
struct console_buffer {
    char bytes[console_buffer_bytes];
    uint64_t head;    // bytes queued since the start
    uint64_t tail;    // of them, bytes written out (or given up on a failing standard output)
    bool writing;     // a thread writes to standard output, without the lock
    uint64_t dropped; // lines dropped since the last notice went into the stream
};

// none: no writer runs (the last one may still wait to be joined). running: the writer writes out the
// buffer and ends by itself once it has stayed empty for writer_idle_limit. ending: console_finish ends it
// and no other starts meanwhile. lost: it did not end in time and keeps its platform_thread, so no writer
// starts again.
enum writer_state : uint8_t { writer_none = 0, writer_running = 1, writer_ending = 2, writer_lost = 3 };

struct console_sync {
    std::mutex mutex;                     // guards the buffer and the writer's state
    std::condition_variable writing_done; // `writing` was released
    std::condition_variable writer_wake;  // bytes were left for the writer
};

// Never destroyed: a process may end with a writer still waiting, and destroying a condition variable that
// a thread waits on blocks for good.
union lasting_sync {
    console_sync parts;
    lasting_sync() : parts() {}
    ~lasting_sync() {}
    lasting_sync(const lasting_sync &) = delete;
    lasting_sync &operator=(const lasting_sync &) = delete;
};

lasting_sync sync_state;
std::mutex &console_mutex = sync_state.parts.mutex;
std::condition_variable &writing_done = sync_state.parts.writing_done;
std::condition_variable &writer_wake = sync_state.parts.writer_wake;

console_buffer buffer;
writer_state writer_at = writer_none;
clock_type::time_point writer_deadline; // unless running: the writer ends once empty or at this time
platform_thread writer;
// Guarded by the console's mutex: whether standard output, as last looked at, never makes a write wait.
bool output_never_waits = false;
clock_type::time_point output_looked_at;
// How many gatherings the thread is in (a listener's receive holds the step it runs); `gathered` once a line
// waits for the end of one. Only the thread's own lines gather: no line waits for another thread's step.
thread_local uint8_t gathering __attribute__((tls_model("initial-exec"))) = 0;
std::atomic<bool> gathered{false};

int output_fd() {
    return fileno(stdout);
}

size_t waiting() {
    return static_cast<size_t>(buffer.head - buffer.tail);
}

// True when standard output is a file or the null device, which take every write; looked at again now and
// then.
bool output_unbounded(int fd) {
    const auto now = clock_type::now();
    if (now - output_looked_at >= output_kind_lifetime) {
        output_never_waits = fd_writes_never_wait(fd);
        output_looked_at = now;
    }
    return output_never_waits;
}

// True when a write to standard output does not wait now. An unbounded output saves a poll per line on the
// path every trace line takes.
bool output_takes_now(int fd) {
    return output_unbounded(fd) || fd_wait_writable(fd, 0);
}

// Milliseconds until `deadline` for a poll, rounded up; 0 once it has passed.
int milliseconds_until(clock_type::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void buffer_put(const char *text, size_t length) {
    const auto at = static_cast<size_t>(buffer.head % console_buffer_bytes);
    const size_t first = std::min(length, console_buffer_bytes - at);
    std::memcpy(buffer.bytes + at, text, first);
    std::memcpy(buffer.bytes, text + first, length - first);
    buffer.head += length;
}

// The line that says how many lines were dropped, in `text`; its length, 0 when none was dropped.
size_t notice_text(char (&text)[notice_capacity]) {
    if (buffer.dropped == 0) return 0;
    const int length =
        std::snprintf(text, sizeof text, "Console: %llu line%s dropped\n",
                      static_cast<unsigned long long>(buffer.dropped), buffer.dropped == 1 ? "" : "s");
    return length > 0 ? static_cast<size_t>(length) : 0;
}

// Queues the line, behind the notice when lines were dropped; false, the line counted as dropped, when the
// buffer has no room for both.
bool buffer_queue(const char *text, size_t length) {
    char notice[notice_capacity];
    const size_t notice_length = notice_text(notice);
    if (waiting() + notice_length + length > console_buffer_bytes) {
        ++buffer.dropped;
        return false;
    }
    buffer_put(notice, notice_length);
    buffer.dropped = 0;
    buffer_put(text, length);
    return true;
}

// Queues the notice as soon as there is room for it, so that it comes out once output moves, whether or not
// another line follows.
void notice_queue() {
    char notice[notice_capacity];
    const size_t notice_length = notice_text(notice);
    if (notice_length == 0 || waiting() + notice_length > console_buffer_bytes) return;
    buffer_put(notice, notice_length);
    buffer.dropped = 0;
}

// Writes the line straight to standard output when nothing waits or is being written and standard output
// takes it at once, through stdio, the way the application's own lines go; false, nothing written, when not.
bool write_direct(console_lock &lock, const char *text, size_t length) {
    if (waiting() != 0 || buffer.writing || !output_takes_now(output_fd())) return false;
    // The application may hold the stream, and may be blocked in a write of its own.
    if (ftrylockfile(stdout) != 0) return false;
    char notice[notice_capacity];
    const size_t notice_length = notice_text(notice);
    // The flush writes out what the stream holds of the application's output too: it must fit in one chunk.
    if (__fpending(stdout) + notice_length + length > write_chunk_bytes) {
        funlockfile(stdout);
        return false;
    }
    buffer.dropped = 0;
    buffer.writing = true;
    lock.unlock();
    std::fwrite(notice, 1, notice_length, stdout);
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
    funlockfile(stdout);
    lock.lock();
    buffer.writing = false;
    writing_done.notify_all();
    return true;
}

// Writes the oldest waiting bytes, at most a chunk, when standard output takes them at once. True when the
// buffer moved: written, or given up on a standard output that fails, which could otherwise keep it full for
// good; false when standard output takes nothing now. Needs waiting bytes and `writing` free.
bool write_chunk(console_lock &lock) {
    const int fd = output_fd();
    if (!output_takes_now(fd)) return false;
    const auto at = static_cast<size_t>(buffer.tail % console_buffer_bytes);
    const size_t length = std::min({waiting(), console_buffer_bytes - at, write_chunk_bytes});
    buffer.writing = true;
    lock.unlock();
    ssize_t written = 0;
    int failure = 0;
    do {
        written = write(fd, buffer.bytes + at, length);
        failure = written < 0 ? errno : 0;
    } while (failure == EINTR);
    lock.lock();
    buffer.writing = false;
    writing_done.notify_all();
    if (failure == EAGAIN || failure == EWOULDBLOCK) return false;
    buffer.tail += written > 0 ? static_cast<uint64_t>(written) : length;
    notice_queue();
    return true;
}

// One step of writing out the buffer, back by `deadline`: a chunk written, or a wait for the thread that
// writes now or for standard output to take more.
void write_step(console_lock &lock, clock_type::time_point deadline) {
    if (buffer.writing) {
        writing_done.wait_until(lock, deadline);
        return;
    }
    if (write_chunk(lock)) return;
    lock.unlock();
    fd_wait_writable(output_fd(), milliseconds_until(deadline));
    lock.lock();
}

void writer_thread(void * /*unused*/) {
    console_lock lock(console_mutex);
    auto idle_end = clock_type::now() + writer_idle_limit;
    for (;;) {
        const auto now = clock_type::now();
        const bool running = writer_at == writer_running;
        if (!running && (waiting() == 0 || now >= writer_deadline)) break;
        if (waiting() == 0) {
            if (now >= idle_end) break;
            writer_wake.wait_until(lock, idle_end);
            continue;
        }
        idle_end = now + writer_idle_limit;
        const auto step_end = now + writer_poll_step;
        write_step(lock, running ? step_end : std::min(step_end, writer_deadline));
    }
    if (writer_at == writer_running) writer_at = writer_none;
}

// Makes sure a writer runs for the bytes left in the buffer. It is started by the thread whose line was left
// waiting, which pays for it once each time standard output stops taking lines: pthread_create takes the
// new thread's TLS vector from the starting thread's heap.
void writer_ensure() {
    if (writer_at == writer_running) {
        writer_wake.notify_one();
        return;
    }
    if (writer_at != writer_none) return;
    // A writer that ended by itself has let go of the lock for good: joining it here is quick.
    thread_join(writer);
    writer_at = writer_running;
    if (!thread_create(writer, writer_thread, nullptr)) writer_at = writer_none;
}

// Writes out the buffer up to `end` while standard output takes it, for at most emit_write_limit; what is
// left goes to the writer thread.
void write_out_to(console_lock &lock, uint64_t end) {
    const auto deadline = clock_type::now() + emit_write_limit;
    while (buffer.tail < end && clock_type::now() < deadline) {
        if (buffer.writing) {
            writing_done.wait_until(lock, deadline);
        } else if (!write_chunk(lock)) {
            break;
        }
    }
    if (buffer.tail < end) writer_ensure();
}

// Writes out every waiting byte through stdio, as write_direct writes a line, so that gathered lines come
// after what the application has put into the stream before them and not flushed yet (a file's stream is
// fully buffered). False, nothing written, while another thread writes or the application holds the
// stream. Only for an unbounded output, which takes the whole buffer without waiting.
bool write_through_stdio(console_lock &lock) {
    if (buffer.writing || waiting() == 0 || ftrylockfile(stdout) != 0) return false;
    const uint64_t end = buffer.head;
    const auto at = static_cast<size_t>(buffer.tail % console_buffer_bytes);
    const size_t total = waiting();
    const size_t first = std::min(total, console_buffer_bytes - at);
    buffer.writing = true;
    lock.unlock();
    std::fwrite(buffer.bytes + at, 1, first, stdout);
    std::fwrite(buffer.bytes, 1, total - first, stdout);
    std::fflush(stdout);
    funlockfile(stdout);
    lock.lock();
    buffer.writing = false;
    buffer.tail = end;
    notice_queue();
    writing_done.notify_all();
    return true;
}

} // namespace

void console_emit(const char *text, size_t length) {
    console_lock lock(console_mutex);
    if (gathering != 0 && output_unbounded(output_fd())) {
        if (buffer_queue(text, length)) {
            gathered.store(true, std::memory_order_relaxed);
        } else {
            writer_ensure();
        }
        return;
    }
    if (write_direct(lock, text, length)) return;
    if (!buffer_queue(text, length)) {
        writer_ensure();
        return;
    }
    write_out_to(lock, buffer.head);
}

void console_gather_begin() {
    ++gathering;
}

void console_gather_flush() {
    if (!gathered.load(std::memory_order_relaxed)) return;
    console_lock lock(console_mutex);
    gathered.store(false, std::memory_order_relaxed);
    if (!write_through_stdio(lock)) write_out_to(lock, buffer.head);
}

void console_gather_end() {
    if (--gathering == 0) console_gather_flush();
}

void console_finish(std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    console_lock lock(console_mutex);
    const writer_state was = writer_at;
    if (was == writer_ending) return;
    writer_at = writer_ending;
    writer_deadline = deadline;
    if (was == writer_running) {
        writer_wake.notify_all();
        lock.unlock();
        const bool ended = thread_join_until(writer, deadline + writer_end_margin);
        lock.lock();
        writer_at = ended ? writer_none : writer_lost;
        return;
    }
    while (waiting() != 0 && clock_type::now() < deadline)
        write_step(lock, deadline);
    if (was == writer_none) thread_join(writer);
    writer_at = was;
}
