#include "trace/console.h"

#include <cstdarg>
#include <cstdio>

uint16_t trace_flags = 0xFFFF;

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

void put_hex_byte(uint8_t value) {
    std::fputc(hex_digits[value >> 4], stdout);
    std::fputc(hex_digits[value & 0x0F], stdout);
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
    std::fputs(prefix, stdout);
    for (uint32_t i = 0; i < count; ++i)
        put_hex_byte(data[i]);
    put_line_end_lf();
}

void trace_text(const char *text) {
    if (text == nullptr) {
        put_line_end_crlf();
        return;
    }
    for (; *text != '\0'; ++text) {
        if (*text == '\n') {
            put_line_end_crlf();
        } else {
            std::fputc(*text, stdout);
        }
    }
}

void trace_newline() {
    put_line_end_crlf();
}

void trace_hex(uint16_t count, const uint8_t *data) {
    for (uint16_t i = 0; i < count; ++i)
        put_hex_byte(data[i]);
}

void trace_hex_byte(uint8_t value) {
    put_hex_byte(value);
}
