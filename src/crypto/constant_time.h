// Comparison of secret-dependent bytes.
#pragma once
#include <cstddef>
#include <cstdint>

// True when the `count` bytes at a and b are equal. The differences are accumulated over all bytes, so
// the time taken does not show where the first difference lies.
[[nodiscard]] inline bool equal_in_constant_time(const uint8_t *a, const uint8_t *b, size_t count) {
    uint8_t difference = 0;
    for (size_t i = 0; i < count; ++i)
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}
