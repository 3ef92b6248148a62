#include "trace/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/thread.h"
#include "trace/console_output.h"

uint16_t trace_flags = 0xFFFF;

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// The longest line put together whole; a longer one goes out in pieces of this size.
constexpr size_t line_capacity = 1024;

// The line the calling thread is putting together from its calls.
struct line_under_way {
    char text[line_capacity];
    size_t length; // bytes of `text` in use
};

thread_local line_under_way line;

void line_emit() {
    if (line.length == 0) return;
    console_emit(line.text, line.length);
    line.length = 0;
}

void line_add(const char *text, size_t count) {
    while (count > 0) {
        if (line.length == line_capacity) line_emit();
        const size_t room = line_capacity - line.length;
        const size_t part = count < room ? count : room;
        std::memcpy(line.text + line.length, text, part);
        line.length += part;
        text += part;
        count -= part;
    }
}

void line_add_hex(const uint8_t *data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (line.length + 2 > line_capacity) line_emit();
        line.text[line.length] = hex_digits[data[i] >> 4];
        line.text[line.length + 1] = hex_digits[data[i] & 0x0F];
        line.length += 2;
    }
}

// Adds printf output to the line; false, with nothing added, when it does not fit in the room left.
bool line_add_formatted(const char *format, va_list arguments) {
    const size_t room = line_capacity - line.length;
    const int length = std::vsnprintf(line.text + line.length, room, format, arguments);
    if (length < 0) return true;
    if (static_cast<size_t>(length) >= room) return false;
    line.length += static_cast<size_t>(length);
    return true;
}

void line_end_lf() {
    line_add("\n", 1);
    line_emit();
}

void line_end_crlf() {
    line_add("\r\n", 2);
    line_emit();
}

// The end of a call that may leave its line open. A library thread ends each line it starts within the same
// function, so its line waits for its end and goes out whole. Another thread (the application's) may write
// output of its own right after the call, so what it has given so far goes out now, as it did unbuffered.
void call_end() {
    if (!on_library_thread) line_emit();
}

} // namespace

void console_line(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    if (!line_add_formatted(format, arguments)) {
        line_emit();
        if (!line_add_formatted(format, again)) {
            // Longer than a line can be: cut, keeping the line end.
            line.length = line_capacity - 1;
            line.text[line.length - 1] = '\n';
        }
    }
    va_end(again);
    va_end(arguments);
    line_emit();
}

void console_hex_line(const char *prefix, const uint8_t *data, uint32_t count) {
    line_add(prefix, std::strlen(prefix));
    line_add_hex(data, count);
    line_end_lf();
}

void trace_text(const char *text) {
    if (text == nullptr) {
        line_end_crlf();
        return;
    }
    while (*text != '\0') {
        const size_t span = std::strcspn(text, "\n");
        line_add(text, span);
        text += span;
        if (*text == '\n') {
            line_end_crlf();
            ++text;
        }
    }
    call_end();
}

void trace_newline() {
    line_end_crlf();
}

void trace_hex(uint16_t count, const uint8_t *data) {
    line_add_hex(data, count);
    call_end();
}

void trace_hex_byte(uint8_t value) {
    line_add_hex(&value, 1);
    call_end();
}
