#include "output/sim_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// A line in the buffer: its length in two bytes, then its bytes.
constexpr size_t record_header = 2;
// The time in front of a line and "sim: 18446744073709551615 lines dropped\n" fit in these.
constexpr size_t stamp_capacity = 40;
constexpr size_t note_capacity = 48;
constexpr size_t record_most = stamp_capacity + output_piece_most;
static_assert(record_most < UINT16_MAX);
// The writer writes at most this much at once, so that a pipe that polls writable takes it whole and a
// line never mixes with another writer's; whole lines only.
constexpr size_t batch_capacity = output_batch_bytes;
static_assert(record_most <= batch_capacity && batch_capacity <= PIPE_BUF);
// While it waits for the output to take more, the writer looks this often whether it is to end.
constexpr int writer_poll_ms = 50;
constexpr int writer_retry_ms = 5;
// A reader's step puts several lines within a millisecond or so, and 64 busy readers take a step every few
// milliseconds: woken by a line, the writer lets the others gather this long, so that they go out with one
// wake-up and one write instead of one each.
constexpr auto writer_linger = std::chrono::milliseconds(10);
// How long a line of the console's own waits for room before it is dropped as a library thread's is: long
// enough for a reader of the output that pages (less), short enough for a signal to end the simulator.
constexpr auto console_room_wait = std::chrono::seconds(1);

constexpr long long milliseconds_per_second = 1000;
constexpr long long nanoseconds_per_millisecond = 1000000;
constexpr int first_year = 1900;

// A ring over the stream of records: bytes [tail, head) wait, each at its position modulo the size.
struct output_state {
    std::mutex lock;
    std::condition_variable wake_writer; // lines were put, the console gave them back, or the end came
    std::condition_variable batch_done;  // the writer finished writing a batch
    std::condition_variable room;        // lines were taken out
    char bytes[output_buffer_bytes];
    uint64_t head = 0;
    uint64_t tail = 0;
    uint64_t dropped = 0;        // lines dropped since the last note went into the stream
    bool writing = false;        // the writer writes a batch, without the lock
    bool writer_waiting = false; // the writer waits for lines: only then does a put wake it
    bool console_owns = false;   // the console's thread takes the lines
    bool ending = false;         // the session ends: write out until empty or `end_by`
    clock_type::time_point end_by{};
    int fd = -1;
    int own_fd = -1;          // a non-blocking description of `fd` of the writer's own, when `fd` is a pipe
    bool never_waits = false; // `fd` is a file or the null device, which take every write at once
    int wake_fd = -1;
    std::thread writer;
};

output_state state;
// Read by every thread that puts a line.
std::atomic<reader_set> shown_readers{every_reader};
std::atomic<output_clock> line_clock{output_clock::off};
std::atomic<bool> wake_pending{false};
clock_type::time_point started_at = clock_type::now();

size_t waiting() {
    return static_cast<size_t>(state.head - state.tail);
}

void ring_put(const char *text, size_t length) {
    const auto at = static_cast<size_t>(state.head % output_buffer_bytes);
    const size_t first = std::min(length, output_buffer_bytes - at);
    std::memcpy(state.bytes + at, text, first);
    std::memcpy(state.bytes, text + first, length - first);
    state.head += length;
}

void ring_get(char *text, size_t length) {
    const auto at = static_cast<size_t>(state.tail % output_buffer_bytes);
    const size_t first = std::min(length, output_buffer_bytes - at);
    std::memcpy(text, state.bytes + at, first);
    std::memcpy(text + first, state.bytes, length - first);
    state.tail += length;
}

void record_put(const char *stamp, size_t stamp_length, const char *text, size_t length) {
    const size_t total = stamp_length + length;
    const char header[record_header] = {static_cast<char>(total & 0xFF), static_cast<char>(total >> 8)};
    ring_put(header, record_header);
    ring_put(stamp, stamp_length);
    ring_put(text, length);
}

size_t record_length_at_tail() {
    const auto at = static_cast<size_t>(state.tail % output_buffer_bytes);
    const auto low = static_cast<unsigned char>(state.bytes[at]);
    const auto high = static_cast<unsigned char>(state.bytes[(at + 1) % output_buffer_bytes]);
    return low | (static_cast<size_t>(high) << 8);
}

// The time on a line put now, in `stamp`; its length, 0 without one.
size_t stamp_text(char (&stamp)[stamp_capacity]) {
    int length = 0;
    switch (line_clock.load(std::memory_order_relaxed)) {
    case output_clock::off: return 0;
    case output_clock::monotonic: {
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started_at);
        const long long milliseconds = since.count();
        length = std::snprintf(stamp, sizeof stamp, "[%5lld.%03lld] ", milliseconds / milliseconds_per_second,
                               milliseconds % milliseconds_per_second);
        break;
    }
    case output_clock::wall: {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        length = std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03lld] ",
                               local.tm_year + first_year, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                               local.tm_min, local.tm_sec,
                               static_cast<long long>(now.tv_nsec) / nanoseconds_per_millisecond);
        break;
    }
    }
    return length > 0 ? std::min(static_cast<size_t>(length), stamp_capacity - 1) : 0;
}

// The note of the lines dropped, in `note`; its length, 0 when none was dropped.
size_t note_text(char (&note)[note_capacity]) {
    if (state.dropped == 0) return 0;
    const int length = std::snprintf(note, sizeof note, "sim: %" PRIu64 " lines dropped\n", state.dropped);
    return length > 0 ? static_cast<size_t>(length) : 0;
}

// Queues the note, with the time, when lines were dropped and there is room for it and `also` more bytes.
// False when the note is still owed.
bool note_put(const char *stamp, size_t stamp_length, size_t also) {
    char note[note_capacity];
    const size_t note_length = note_text(note);
    if (note_length == 0) return true;
    if (waiting() + record_header + stamp_length + note_length + also > output_buffer_bytes) return false;
    record_put(stamp, stamp_length, note, note_length);
    state.dropped = 0;
    return true;
}

// Tells whoever writes the lines out that one waits; takes `guard` (on the state's lock) and lets it go.
// The writer is woken after the lock is let go, so that it does not wake only to wait for the lock.
void wake_taker(std::unique_lock<std::mutex> &guard) {
    if (!state.console_owns) {
        const bool wake = state.writer_waiting;
        guard.unlock();
        if (wake) state.wake_writer.notify_one();
        return;
    }
    if (state.wake_fd >= 0 && !wake_pending.exchange(true)) {
        const uint64_t one = 1;
        static_cast<void>(write(state.wake_fd, &one, sizeof one));
    }
}

// With `may_wait` (the console's own lines, never a library thread's) the piece waits up to
// console_room_wait for room, while the writer takes the lines out.
void put_piece(const char *text, size_t length, bool may_wait) {
    char stamp[stamp_capacity];
    const size_t stamp_length = stamp_text(stamp);
    std::unique_lock guard(state.lock);
    const size_t record = record_header + stamp_length + length;
    if (may_wait && !state.console_owns) {
        state.room.wait_for(guard, console_room_wait, [record] {
            return state.ending ||
                   waiting() + record_header + stamp_capacity + note_capacity + record <= output_buffer_bytes;
        });
    }
    if (state.ending) return;
    if (!note_put(stamp, stamp_length, record) || waiting() + record > output_buffer_bytes) {
        ++state.dropped;
        return;
    }
    record_put(stamp, stamp_length, text, length);
    wake_taker(guard);
}

// Moves whole records, at most `capacity` bytes of lines, into `batch`. Under the lock.
size_t take_records(char *batch, size_t capacity) {
    size_t length = 0;
    while (waiting() > 0) {
        const size_t record = record_length_at_tail();
        if (length + record > capacity) break;
        state.tail += record_header;
        ring_get(batch + length, record);
        length += record;
    }
    if (length > 0) {
        char stamp[stamp_capacity];
        note_put(stamp, stamp_text(stamp), 0);
        state.room.notify_all();
    }
    return length;
}

bool past_the_end() {
    const std::lock_guard guard(state.lock);
    return state.ending && clock_type::now() >= state.end_by;
}

// Writes the batch as the output takes it, giving up at the end's deadline; what the output refuses (a
// reader that has gone) is given up too.
void write_batch(int fd, const char *batch, size_t length) {
    size_t done = 0;
    while (done < length && !past_the_end()) {
        pollfd output{fd, POLLOUT, 0};
        if (!state.never_waits && poll(&output, 1, writer_poll_ms) <= 0) continue;
        const ssize_t written = write(fd, batch + done, length - done);
        if (written < 0 && errno == EAGAIN) {
            // The pipe has room, but not for the whole batch: wait for it to take more.
            poll(nullptr, 0, writer_retry_ms);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

void writer_run() {
    char batch[batch_capacity];
    std::unique_lock guard(state.lock);
    for (;;) {
        state.writer_waiting = true;
        state.wake_writer.wait(guard, [] { return state.ending || (waiting() > 0 && !state.console_owns); });
        state.writer_waiting = false;
        if (state.ending && (waiting() == 0 || state.console_owns || clock_type::now() >= state.end_by))
            return;
        if (!state.ending) {
            state.wake_writer.wait_for(guard, writer_linger,
                                       [] { return state.ending || state.console_owns; });
            if (state.console_owns) continue;
        }
        const size_t length = take_records(batch, sizeof batch);
        state.writing = true;
        guard.unlock();
        write_batch(state.fd, batch, length);
        guard.lock();
        state.writing = false;
        state.batch_done.notify_all();
    }
}

void put_pieces(std::string_view line, bool may_wait) {
    while (!line.empty()) {
        const size_t piece = std::min(line.size(), output_piece_most);
        put_piece(line.data(), piece, may_wait);
        line.remove_prefix(piece);
    }
}

} // namespace

const char *output_clock_name(output_clock clock) {
    switch (clock) {
    case output_clock::off: return "off";
    case output_clock::monotonic: return "monotonic";
    case output_clock::wall: return "wall";
    }
    return "off";
}

output_session::output_session(int fd, std::chrono::milliseconds drain_limit) : drain_limit_(drain_limit) {
    // The time zone is read here, once: localtime_r on a library thread then reads no file.
    tzset();
    started_at = clock_type::now();
    const std::lock_guard guard(state.lock);
    state.fd = fd;
    // A blocking write to a pipe that another writer fills meanwhile could wait for good. Opened again
    // through /proc, the pipe has a description whose O_NONBLOCK is the writer's alone, and a write of up
    // to PIPE_BUF bytes to it goes in whole or not at all.
    struct stat output {};
    const bool described = fstat(fd, &output) == 0;
    // The null device's numbers on Linux.
    constexpr unsigned null_major = 1;
    constexpr unsigned null_minor = 3;
    state.never_waits = described && (S_ISREG(output.st_mode) ||
                                      (S_ISCHR(output.st_mode) && major(output.st_rdev) == null_major &&
                                       minor(output.st_rdev) == null_minor));
    if (described && S_ISFIFO(output.st_mode)) {
        state.own_fd =
            open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (state.own_fd >= 0) state.fd = state.own_fd;
    }
    state.head = state.tail = state.dropped = 0;
    state.ending = false;
    state.console_owns = false;
    state.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Signals are for the threads that handle them (base/signals.h), however early the session starts: the
    // writer begins with every signal blocked, before its first instruction could take one.
    sigset_t every_signal;
    sigset_t kept;
    sigfillset(&every_signal);
    pthread_sigmask(SIG_BLOCK, &every_signal, &kept);
    state.writer = std::thread(writer_run);
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}

output_session::~output_session() {
    {
        const std::lock_guard guard(state.lock);
        state.ending = true;
        state.console_owns = false;
        state.end_by = clock_type::now() + drain_limit_;
        state.wake_writer.notify_one();
        state.room.notify_all();
    }
    state.writer.join();
    for (int *fd : {&state.wake_fd, &state.own_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void output_line(int reader, std::string_view line) {
    if (reader != output_no_reader && !reader_set_has(shown_readers.load(std::memory_order_relaxed), reader))
        return;
    put_pieces(line, false);
}

void output_text(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const size_t length = end == std::string_view::npos ? text.size() : end + 1;
        put_pieces(text.substr(0, length), true);
        text.remove_prefix(length);
    }
}

void output_show_readers(reader_set readers) {
    shown_readers.store(readers);
}

bool output_switch_clock(std::string_view word) {
    // Written by the console's thread only.
    static output_clock last_on = output_clock::monotonic;
    const output_clock now = line_clock.load();
    output_clock chosen = output_clock::off;
    if (word == "on" || (word.empty() && now == output_clock::off)) {
        chosen = last_on;
    } else if (word == "monotonic" || word == "wall") {
        chosen = word == "wall" ? output_clock::wall : output_clock::monotonic;
    } else if (word != "off" && !word.empty()) {
        return false;
    }
    if (chosen != output_clock::off) last_on = chosen;
    line_clock.store(chosen);
    return true;
}

output_clock output_current_clock() {
    return line_clock.load();
}

void output_to_console(bool on) {
    std::unique_lock guard(state.lock);
    state.console_owns = on;
    if (on) {
        state.batch_done.wait(guard, [] { return !state.writing; });
        return;
    }
    if (waiting() > 0) state.wake_writer.notify_one();
}

int output_console_wake() {
    return state.wake_fd;
}

// Read before the flag is cleared: a line put in between is taken by the output_take that follows, and
// every later one writes the descriptor again.
void output_console_woken() {
    uint64_t count = 0;
    static_cast<void>(read(state.wake_fd, &count, sizeof count));
    wake_pending.store(false);
}

size_t output_take(char (&batch)[output_batch_bytes]) {
    const std::lock_guard guard(state.lock);
    if (!state.console_owns) return 0;
    return take_records(batch, sizeof batch);
}
