#include "trace/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

uint16_t trace_flags = 0xFFFF;

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// Hex text is built in chunks and written with one call each: a trace line of a frame is a few hundred
// characters, and one library call per character would dominate the cost of tracing.
constexpr size_t hex_chunk_bytes = 128;

void put_hex(const uint8_t *data, size_t count) {
    char text[2 * hex_chunk_bytes];
    while (count > 0) {
        const size_t chunk = count < hex_chunk_bytes ? count : hex_chunk_bytes;
        for (size_t i = 0; i < chunk; ++i) {
            text[2 * i] = hex_digits[data[i] >> 4];
            text[2 * i + 1] = hex_digits[data[i] & 0x0F];
        }
        std::fwrite(text, 1, 2 * chunk, stdout);
        data += chunk;
        count -= chunk;
    }
}

void put_line_end_lf() {
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void put_line_end_crlf() {
    std::fputc('\r', stdout);
    put_line_end_lf();
}

} // namespace

void console_line(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stdout, format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

void console_hex_line(const char *prefix, const uint8_t *data, uint32_t count) {
    // Written whole, as a console_line is: another thread's line waits instead of splitting it.
    flockfile(stdout);
    std::fputs(prefix, stdout);
    put_hex(data, count);
    put_line_end_lf();
    funlockfile(stdout);
}

void trace_text(const char *text) {
    if (text == nullptr) {
        put_line_end_crlf();
        return;
    }
    while (*text != '\0') {
        const size_t span = std::strcspn(text, "\n");
        std::fwrite(text, 1, span, stdout);
        text += span;
        if (*text == '\n') {
            put_line_end_crlf();
            ++text;
        }
    }
}

void trace_newline() {
    put_line_end_crlf();
}

void trace_hex(uint16_t count, const uint8_t *data) {
    put_hex(data, count);
}

void trace_hex_byte(uint8_t value) {
    put_hex(&value, 1);
}
