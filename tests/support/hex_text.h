// Bytes as text for the tests' expectations and failure messages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Upper-case hex pairs without separators, the way the reader's trace writes them: "08C00000".
std::string hex_of(const uint8_t *data, size_t size);
inline std::string hex_of(const std::vector<uint8_t> &bytes) {
    return hex_of(bytes.data(), bytes.size());
}
