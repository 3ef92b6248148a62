#include "trace/console.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/thread.h"
#include "trace/console_output.h"

uint16_t trace_flags = 0xFFFF;
std::atomic<int> trace_detail{trace_detail_all};

namespace {

// The one route of the lines, when set; a line callback without the reader is reached through
// to_line_callback. Atomic: set by the application's thread, read by every thread that writes a line.
std::atomic<ZelkTcp_ConsoleReaderCallback> line_route{nullptr};
std::atomic<ZelkTcp_ConsoleCallback> line_callback{nullptr};

void to_line_callback(int /*reader*/, const char *line, int length) {
    if (ZelkTcp_ConsoleCallback on_line = line_callback.load()) on_line(line, length);
}

// Initial-exec, for the reason on_library_thread is (platform/thread.h).
thread_local int line_reader __attribute__((tls_model("initial-exec"))) = console_no_reader;

constexpr char hex_digits[] = "0123456789ABCDEF";

// The longest line put together whole; a longer one goes out in pieces of this size.
constexpr size_t line_capacity = 1024;

// A line being put together from one or more calls.
struct line_under_way {
    size_t length; // bytes of `text` in use
    char text[line_capacity];
    bool shows_bytes; // bytes received or sent were written into it as hex
};
static_assert(sizeof(line_under_way) <= thread_scratch_size, "a library thread's line fits its scratch");
static_assert(alignof(line_under_way) <= alignof(std::max_align_t), "and is aligned there");

// The line of the calling thread: a library thread's lives in its scratch (zeroed when it started) across
// its calls; another thread's lives for one call, in `call_local`, and goes out at the call's end.
line_under_way &thread_line(line_under_way &call_local) {
    unsigned char *scratch = thread_scratch();
    if (scratch == nullptr) {
        call_local.length = 0;
        call_local.shows_bytes = false;
        return call_local;
    }
    return *std::launder(reinterpret_cast<line_under_way *>(scratch));
}

void line_emit(line_under_way &line) {
    if (line.length == 0) return;
    const int detail = trace_detail.load();
    if (detail == trace_detail_all || (detail == trace_detail_no_bytes && !line.shows_bytes)) {
        if (ZelkTcp_ConsoleReaderCallback on_line = line_route.load()) {
            const application_callback_scope in_callback;
            on_line(line_reader, line.text, static_cast<int>(line.length));
        } else {
            console_emit(line.text, line.length);
        }
    }
    line.length = 0;
    line.shows_bytes = false;
}

void line_add(line_under_way &line, const char *text, size_t count) {
    while (count > 0) {
        if (line.length == line_capacity) line_emit(line);
        const size_t room = line_capacity - line.length;
        const size_t part = count < room ? count : room;
        std::memcpy(line.text + line.length, text, part);
        line.length += part;
        text += part;
        count -= part;
    }
}

void line_add_hex(line_under_way &line, const uint8_t *data, size_t count) {
    line.shows_bytes = true;
    for (size_t i = 0; i < count; ++i) {
        if (line.length + 2 > line_capacity) line_emit(line);
        line.text[line.length] = hex_digits[data[i] >> 4];
        line.text[line.length + 1] = hex_digits[data[i] & 0x0F];
        line.length += 2;
    }
}

// Adds printf output to the line; false, with nothing added, when it does not fit in the room left.
bool line_add_formatted(line_under_way &line, const char *format, va_list arguments) {
    const size_t room = line_capacity - line.length;
    const int length = std::vsnprintf(line.text + line.length, room, format, arguments);
    if (length < 0) return true;
    if (static_cast<size_t>(length) >= room) return false;
    line.length += static_cast<size_t>(length);
    return true;
}

void line_end_lf(line_under_way &line) {
    line_add(line, "\n", 1);
    line_emit(line);
}

void line_end_crlf(line_under_way &line) {
    line_add(line, "\r\n", 2);
    line_emit(line);
}

// The end of a call that may leave its line open. A library thread ends each line it starts within the same
// function, so its line waits for its end and goes out whole. Another thread (the application's) may write
// output of its own right after the call, so what it has given so far goes out now, as it did unbuffered.
void call_end(line_under_way &line) {
    if (!on_library_thread) line_emit(line);
}

} // namespace

void console_route_lines(ZelkTcp_ConsoleCallback on_line) {
    line_callback.store(on_line);
    line_route.store(on_line != nullptr ? to_line_callback : nullptr);
}

void console_route_reader_lines(ZelkTcp_ConsoleReaderCallback on_line) {
    line_route.store(on_line);
}

int console_reader_swap(int reader) {
    const int outer = line_reader;
    line_reader = reader;
    return outer;
}

void console_line(const char *format, ...) {
    line_under_way call_local;
    line_under_way &line = thread_line(call_local);
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    if (!line_add_formatted(line, format, arguments)) {
        line_emit(line);
        if (!line_add_formatted(line, format, again)) {
            // Longer than a line can be: cut, keeping the line end.
            line.length = line_capacity - 1;
            line.text[line.length - 1] = '\n';
        }
    }
    va_end(again);
    va_end(arguments);
    line_emit(line);
}

void console_hex_line(const char *prefix, const uint8_t *data, uint32_t count) {
    line_under_way call_local;
    line_under_way &line = thread_line(call_local);
    line_add(line, prefix, std::strlen(prefix));
    line_add_hex(line, data, count);
    line_end_lf(line);
}

void trace_text(const char *text) {
    line_under_way call_local;
    line_under_way &line = thread_line(call_local);
    if (text == nullptr) {
        line_end_crlf(line);
        return;
    }
    while (*text != '\0') {
        const size_t span = std::strcspn(text, "\n");
        line_add(line, text, span);
        text += span;
        if (*text == '\n') {
            line_end_crlf(line);
            ++text;
        }
    }
    call_end(line);
}

void trace_newline() {
    line_under_way call_local;
    line_end_crlf(thread_line(call_local));
}

void trace_hex(uint16_t count, const uint8_t *data) {
    line_under_way call_local;
    line_under_way &line = thread_line(call_local);
    line_add_hex(line, data, count);
    call_end(line);
}

void trace_hex_byte(uint8_t value) {
    line_under_way call_local;
    line_under_way &line = thread_line(call_local);
    // One byte is a code (a TLV's tag, its length), not data: a refusal naming it stays in a shared log.
    const bool showed_bytes = line.shows_bytes;
    line_add_hex(line, &value, 1);
    line.shows_bytes = showed_bytes;
    call_end(line);
}
