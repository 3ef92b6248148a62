// The TLV interpreter on any payload. Input: admin flag byte, LED mode byte, buzzer register byte,
// then the payload (its first 82 bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "app/config_registers.h"
#include "app/reader_reset.h"
#include "app/tlv_commands.h"
#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_context.h"
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    fuzz_reader_begin(0xFFFF);
    link_block reply;
    fuzz_take_outbound(reply); // the HELO, so the replies have the whole queue
    {
        reader_scope scope(0);
        config_write_register(reg_led_mode, data + 1, 1);
        config_write_register(reg_buzzer, data + 2, 1);
        const auto length = static_cast<uint8_t>(std::min<size_t>(size - 3, block_payload_capacity));
        tlv_execute(data + 3, length, data[0] & 1);
        if (working_set.reset_pending != 0) reader_reboot();
    }
    while (fuzz_take_outbound(reply)) {}
    fuzz_reader_end();
    return 0;
}
