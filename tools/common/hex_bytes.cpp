/*
 * Turns text into bytes by skipping separators and reading digits two at a time, and takes back a
 * partial append when the text turns out bad.
 */
#include "hex_bytes.h"

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool hex_pair_separator(char c) {
    return c == ' ' || c == '\t' || c == ':';
}

bool parse_hex_bytes(std::string_view text, std::vector<uint8_t> &out) {
    const size_t kept = out.size();
    size_t at = 0;
    while (at < text.size()) {
        if (hex_pair_separator(text[at])) {
            at += 1;
            continue;
        }
        const int high = hex_digit_value(text[at]);
        // A last digit without a partner gets -1 here, not a read past the end.
        const int low = at + 1 < text.size() ? hex_digit_value(text[at + 1]) : -1;
        if (high < 0 || low < 0) {
            out.resize(kept);
            return false;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        at += 2;
    }
    return true;
}
