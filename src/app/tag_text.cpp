#include "app/tag_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zelktcp/zelktcp_wire.h"

namespace {

// The most bytes a tag carries, as the tag events hold them.
constexpr size_t tag_bytes_most = ZELKTCP_TAG_BYTES_MAX;
constexpr char literal_mark = '@';
constexpr char separators[] = " \t:";
constexpr char tag_form[] = "a tag is hex pairs such as 04A1B2C3, 04 A1 B2 or 04:a1:b2, or @ and characters";

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_separator(char c) {
    return c != '\0' && std::strchr(separators, c) != nullptr;
}

// Writes the refusal into `why` (when there is room for any of it) and returns false.
bool refuse(char *why, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

bool refuse(char *why, size_t size, const char *format, ...) {
    if (why == nullptr || size == 0) return false;
    va_list values;
    va_start(values, format);
    std::vsnprintf(why, size, format, values);
    va_end(values);
    return false;
}

} // namespace

bool tag_text_check(const char *text, char *why, size_t size) {
    if (text == nullptr || text[0] == '\0') return refuse(why, size, "the text is empty (%s)", tag_form);
    if (text[0] == literal_mark) {
        const size_t characters = std::strlen(text) - 1;
        if (characters == 0) return refuse(why, size, "@ must be followed by the tag's characters");
        if (characters > tag_bytes_most)
            return refuse(why, size, "the text has %zu characters after @, more than the %zu a tag holds",
                          characters, tag_bytes_most);
        return true;
    }
    size_t bytes = 0;
    const char *at = text;
    while (*at != '\0') {
        while (is_separator(*at))
            ++at;
        if (*at == '\0') break;
        const char *group = at;
        while (*at != '\0' && !is_separator(*at)) {
            if (!is_hex_digit(*at)) {
                const auto byte = static_cast<unsigned char>(*at);
                if (byte >= 0x20 && byte < 0x7F)
                    return refuse(why, size, "'%c' is not a hex digit (%s)", *at, tag_form);
                return refuse(why, size, "byte 0x%02X is not a hex digit (%s)", byte, tag_form);
            }
            ++at;
        }
        const auto digits = static_cast<size_t>(at - group);
        if (digits % 2 != 0)
            return refuse(why, size, "'%.*s' %s (%s)", static_cast<int>(digits), group,
                          digits == 1 ? "is a single hex digit" : "has an odd number of hex digits",
                          tag_form);
        bytes += digits / 2;
    }
    if (bytes == 0) return refuse(why, size, "the text has no hex digits (%s)", tag_form);
    if (bytes > tag_bytes_most)
        return refuse(why, size, "the text gives %zu bytes, more than the %zu a tag holds", bytes,
                      tag_bytes_most);
    return true;
}
