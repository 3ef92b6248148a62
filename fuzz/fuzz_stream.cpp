// The byte stream of one host connection into a reader: receives of any size and content, each
// followed by a scheduler visit. Input: trace switches byte, then records of a size byte and the bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    fuzz_reader_begin(static_cast<uint16_t>(data[0] << 1));
    size_t position = 1;
    while (position < size) {
        size_t count = data[position++];
        if (count > size - position) count = size - position;
        fuzz_receive(data + position, count);
        position += count;
        fuzz_scheduler_pass();
    }
    fuzz_reader_end();
    return 0;
}
