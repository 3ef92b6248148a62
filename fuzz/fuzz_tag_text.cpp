// The tag text path: the text as the export keeps it, through the checksum and the conversion, under
// any tag event registers. Input: register 0x60 (two bytes), register 0x6A, then the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/config_registers.h"
#include "app/tag_events.h"
#include "core/block_queue.h"
#include "core/context_switch.h"
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    fuzz_reader_begin(0xFFFF);
    tag_record record{};
    const size_t text_length = std::min<size_t>(size - 3, tag_text_limit);
    std::memcpy(record.text, data + 3, text_length);
    {
        reader_scope scope(0);
        config_write_register(reg_tag_control, data, 2);
        config_write_register(reg_tag_checksum, data + 2, 1);
        tag_present(record);
        tag_removed();
    }
    link_block event;
    while (fuzz_take_outbound(event)) {}
    fuzz_reader_end();
    return 0;
}
