#include "app/tlv_commands.h"

#include <algorithm>
#include <cstring>

#include "app/config_registers.h"
#include "app/indication.h"
#include "app/supervision.h"
#include "core/block_queue.h"
#include "core/link_block.h"
#include "core/reader_context.h"
#include "trace/console.h"
#include "zelktcp/zelktcp_rdr_simul.h"
#include "zelktcp/zelktcp_wire.h"

namespace {

// Commands, chosen by the first tag byte alone.
enum tlv_command : uint8_t {
    command_identity_long = ZELKTCP_TLV_IDENTITY,
    command_identity = ZELKTCP_TLV_IDENTITY_SHORT,
    command_version = ZELKTCP_TLV_VERSION,
    command_reader_id = ZELKTCP_TLV_READER_ID,
    command_output_bit = ZELKTCP_TLV_OUTPUT,
    command_reset = ZELKTCP_TLV_RESET,
    command_load_defaults = ZELKTCP_TLV_LOAD_DEFAULTS,
    command_write_register = ZELKTCP_TLV_WRITE_REGISTER,
    command_led = ZELKTCP_TLV_LED >> 8,
    command_buzzer = ZELKTCP_TLV_BUZZER >> 8,
};

constexpr uint8_t two_byte_tag_bit = ZELKTCP_TLV_TWO_BYTE_TAG_BIT; // in the first tag byte
constexpr uint8_t identity_long_tag1 = ZELKTCP_TLV_IDENTITY_REPLY >> 8;
constexpr uint8_t identity_long_tag2 = ZELKTCP_TLV_IDENTITY_REPLY & 0xFF;
constexpr uint8_t led_tag2 = ZELKTCP_TLV_LED & 0xFF;

constexpr uint8_t identity[] = {'t', 'q', '4', '8', '/', 'R', 'D', 'R'};
constexpr uint8_t version[] = {0x01, 0x00, 0x00};

constexpr uint16_t output_change_buzz_ms = 20;

// Buzzer codes of command 0xD1 and their durations; bits of register 0x64 lengthen codes 2 and 3.
constexpr uint8_t buzzer_code_long = 1;
constexpr uint8_t buzzer_code_short = 2;
constexpr uint8_t buzzer_code_medium = 3;
constexpr uint16_t buzzer_long_ms = 5000;
constexpr uint16_t buzzer_short_ms = 200;
constexpr uint16_t buzzer_short_lengthened_ms = 500;
constexpr uint16_t buzzer_medium_ms = 700;
constexpr uint16_t buzzer_medium_lengthened_ms = 1200;
constexpr uint8_t buzzer_short_lengthen_bit = 0x80;
constexpr uint8_t buzzer_medium_lengthen_bit = 0x40;

constexpr uint32_t ms_per_second = 1000;
constexpr uint32_t led_duration_limit_ms = ZELKTCP_LED_TIME_LONGEST; // the duration passed on is 16 bits wide

// One TLV of a walked payload; `value` points into the payload.
struct tlv_item {
    uint8_t tag1;
    uint8_t tag2;
    bool two_byte_tag;
    uint8_t length;
    const uint8_t *value;
};

void trace_tlv(const tlv_item &item) {
    trace_text("# T=");
    trace_hex_byte(item.tag1);
    if (item.two_byte_tag) trace_hex_byte(item.tag2);
    trace_text(" L=");
    trace_hex_byte(item.length);
    trace_text(" V=");
    trace_hex(item.length, item.value);
    trace_newline();
}

// True when the block carries administrator rights; otherwise writes the refusal line.
bool admin_allowed(const tlv_item &item, uint32_t admin) {
    if (admin != 0) return true;
    if (trace_on(trace_application)) {
        trace_text("# T=");
        trace_hex_byte(item.tag1);
        trace_text(" !admin\n");
    }
    return false;
}

void set_output_bit(const tlv_item &item) {
    if (item.length < 1) return;
    const uint8_t bit = item.value[0] & 0x01;
    if (bit != working_set.output_bit) buzzer_sound(output_change_buzz_ms);
    working_set.output_bit = bit;
}

// True when the reset was accepted: the reader is marked for reboot by the scheduler.
bool reset_requested(const tlv_item &item) {
    if (item.length < 2) return false;
    if (item.value[0] != ZELKTCP_RESET_CONFIRMATION_0 || item.value[1] != ZELKTCP_RESET_CONFIRMATION_1) {
        return false;
    }
    console_line("---- cpu_reset_delayed ----\n");
    working_set.reset_pending = 1;
    return true;
}

void led_command(const tlv_item &item) {
    if (item.tag2 != led_tag2) return;
    switch (item.length) {
    case 0: leds_idle(); break;
    case 2: leds_set(item.value[0], item.value[1], 0); break;
    case 4: {
        const uint32_t seconds = static_cast<uint32_t>(item.value[2] << 8 | item.value[3]);
        // A count above 65 s saturates rather than wrapping to a short display.
        const uint32_t duration = std::min(seconds * ms_per_second, led_duration_limit_ms);
        leds_set(item.value[0], item.value[1], static_cast<uint16_t>(duration));
        break;
    }
    default: break;
    }
}

uint16_t buzzer_duration(uint8_t code) {
    const uint8_t config = working_set.config.buzzer_register;
    switch (code) {
    case buzzer_code_long: return buzzer_long_ms;
    case buzzer_code_short:
        return (config & buzzer_short_lengthen_bit) ? buzzer_short_lengthened_ms : buzzer_short_ms;
    case buzzer_code_medium:
        return (config & buzzer_medium_lengthen_bit) ? buzzer_medium_lengthened_ms : buzzer_medium_ms;
    default: return 0;
    }
}

// Counts a command the reader knows: handled, or refused for lack of administrator rights.
void count_command(const tlv_item &item, uint32_t admin) {
    switch (item.tag1) {
    case command_load_defaults:
    case command_write_register:
        ++(admin != 0 ? working_set.counters.commands : working_set.counters.admin_refused);
        break;
    case command_identity_long:
    case command_identity:
    case command_version:
    case command_reader_id:
    case command_output_bit:
    case command_reset:
    case command_led:
    case command_buzzer: ++working_set.counters.commands; break;
    default: break;
    }
}

// Executes one TLV; false when the rest of the block is not to be executed (an accepted reset).
bool execute_tlv(const tlv_item &item, uint32_t admin) {
    count_command(item, admin);
    switch (item.tag1) {
    case command_identity_long:
        push_reply_tlv2(sizeof identity, identity, identity_long_tag1, identity_long_tag2);
        break;
    case command_identity: push_reply_tlv(sizeof identity, identity, command_identity); break;
    case command_version: push_reply_tlv(sizeof version, version, command_version); break;
    case command_reader_id:
        push_reply_tlv(static_cast<uint8_t>(working_set.reader_id.size()), working_set.reader_id.data(),
                       command_reader_id);
        break;
    case command_output_bit: set_output_bit(item); break;
    case command_reset: return !reset_requested(item);
    case command_load_defaults:
        if (admin_allowed(item, admin) && item.length == 0) config_load_defaults();
        break;
    case command_write_register:
        if (admin_allowed(item, admin) && item.length >= 1) {
            config_write_register(item.value[0], item.value + 1, static_cast<uint8_t>(item.length - 1));
        }
        break;
    case command_led: led_command(item); break;
    case command_buzzer:
        if (item.length == 1) buzzer_sound(buzzer_duration(item.value[0]));
        break;
    default: break;
    }
    return true;
}

bool push_reply(const uint8_t *tag, uint8_t tag_length, uint8_t value_length, const uint8_t *value) {
    if (value == nullptr) value_length = 0;
    const uint32_t payload_length = tag_length + 1u + value_length;
    if (payload_length > reply_payload_limit) return false;
    link_block block{};
    block.type = kind_i_block;
    block.length = static_cast<uint8_t>(payload_length);
    std::memcpy(block.payload, tag, tag_length);
    block.payload[tag_length] = value_length;
    if (value_length != 0) std::memcpy(block.payload + tag_length + 1, value, value_length);
    return push_outbound_block(block);
}

} // namespace

void tlv_execute(const uint8_t *payload, uint8_t length, uint32_t admin) {
    if (payload == nullptr) return;
    uint16_t position = 0;
    while (position < length) {
        tlv_item item{};
        item.tag1 = payload[position++];
        item.two_byte_tag = (item.tag1 & two_byte_tag_bit) != 0;
        if (item.two_byte_tag) {
            if (position >= length) return;
            item.tag2 = payload[position++];
        }
        if (position >= length) return;
        item.length = payload[position++];
        if (position + item.length > length) return;
        item.value = payload + position;
        if (trace_on(trace_application)) trace_tlv(item);
        if (!execute_tlv(item, admin)) return;
        position = static_cast<uint16_t>(position + item.length);
    }
}

bool push_reply_tlv(uint8_t value_length, const uint8_t *value, uint8_t tag) {
    const uint8_t tags[] = {tag};
    return push_reply(tags, sizeof tags, value_length, value);
}

bool push_reply_tlv2(uint8_t value_length, const uint8_t *value, uint8_t tag1, uint8_t tag2) {
    const uint8_t tags[] = {tag1, tag2};
    return push_reply(tags, sizeof tags, value_length, value);
}
