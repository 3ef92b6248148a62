#include "app/config_registers.h"

#include <algorithm>
#include <cstring>

#include "core/context_switch.h"
#include "core/reader_context.h"

namespace {

struct default_entry {
    uint8_t register_number;
    uint8_t value;
};

// The firmware's default table; entries without storage are walked over, and 0x71 is set after the walk.
constexpr default_entry default_table[] = {
    {0x60, 0x00}, {0x61, 0x05}, {0x62, 0x14}, {0x63, 0x0F}, {0x64, 0x12},
    {0x65, 0x0A}, {0x66, 0x02}, {0x67, 0xC5}, {0x6B, 0xAC}, {0x6C, 0x00},
    {0x6D, 0x00}, {0x6E, 0xC4}, {0x70, 0xC0}, {0x71, 0x19}, {0x00, 0x00},
};
constexpr uint16_t default_reg_71 = 25;

// The storage of a one-byte register, or null.
uint8_t *single_byte_register(config_block &config, uint8_t register_number) {
    switch (register_number) {
    case reg_61: return &config.reg_61;
    case reg_62: return &config.reg_62;
    case reg_led_mode: return &config.led_mode_register;
    case reg_buzzer: return &config.buzzer_register;
    case reg_tag_checksum: return &config.tag_checksum;
    case reg_6e: return &config.reg_6e;
    default: return nullptr;
    }
}

// A short value leaves the rest zero: three bytes fill storage[0] to storage[2]. Bytes past the
// eighth are dropped.
void write_eight_byte_register(uint8_t (&storage)[8], const uint8_t *value, uint8_t value_length) {
    std::memset(storage, 0, sizeof storage);
    // A null value is no bytes, and memcpy must not be given null even for a count of 0.
    if (value_length > 0) std::memcpy(storage, value, std::min<size_t>(value_length, sizeof storage));
}

} // namespace

void config_write_register(uint8_t register_number, const uint8_t *value, uint8_t value_length) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
    config_block &config = working_set.config;
    if (value == nullptr) value_length = 0;
    if (uint8_t *storage = single_byte_register(config, register_number)) {
        if (value_length >= 1) *storage = value[0];
        return;
    }
    switch (register_number) {
    case reg_tag_control:
        if (value_length >= 1) config.tag_control[0] = value[0];
        if (value_length >= 2) config.tag_control[1] = value[1];
        break;
    case reg_71:
        if (value_length >= 2) config.reg_71 = static_cast<uint16_t>(value[0] << 8 | value[1]);
        break;
    case reg_a2: write_eight_byte_register(config.reg_a2, value, value_length); break;
    case reg_a3: write_eight_byte_register(config.reg_a3, value, value_length); break;
    default: break;
    }
}

void config_load_defaults() {
    config_block &config = working_set.config;
    // Fields without a table entry, such as reg_a2, reg_a3 and the second tag_control byte, return
    // to their initial values here.
    config = config_block{};
    // Register number 0 ends the table, so it cannot carry a default of its own.
    for (const default_entry *entry = default_table; entry->register_number != 0; ++entry) {
        if (entry->register_number == reg_tag_control) {
            config.tag_control[0] = entry->value;
        } else if (uint8_t *storage = single_byte_register(config, entry->register_number)) {
            *storage = entry->value;
        }
    }
    config.reg_71 = default_reg_71;
}
