/*
 * Turns each byte into two upper-case digits, high half first: 0x0A gives 0A.
 */
#include "support/hex_text.h"

std::string hex_of(const uint8_t *data, size_t size) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}
