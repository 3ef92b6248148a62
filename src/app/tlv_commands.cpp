#include "app/tlv_commands.h"

#include <algorithm>

#include "app/config_registers.h"
#include "app/indication.h"
#include "app/outbound.h"
#include "core/context_switch.h"
#include "core/reader_context.h"
#include "trace/console.h"
#include "zelktcp/zelktcp_rdr_simul.h"
#include "zelktcp/zelktcp_wire.h"

namespace {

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
    // Stays 0 for a one-byte tag.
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
    // The trace setting decides only whether the line is written; the refusal stands either way.
    if (trace_on(trace_application)) {
        trace_text("# T=");
        trace_hex_byte(item.tag1);
        trace_text(" !admin\n");
    }
    return false;
}

// The handlers run once a command's rights and value have been checked; each returns false when the rest
// of the block is not to be executed (an accepted reset).

bool reply_identity_long(const tlv_item & /*item*/) {
    push_reply_tlv2(sizeof identity, identity, identity_long_tag1, identity_long_tag2);
    return true;
}

bool reply_identity(const tlv_item &item) {
    push_reply_tlv(sizeof identity, identity, item.tag1);
    return true;
}

bool reply_version(const tlv_item &item) {
    push_reply_tlv(sizeof version, version, item.tag1);
    return true;
}

bool reply_reader_id(const tlv_item &item) {
    push_reply_tlv(static_cast<uint8_t>(working_set.reader_id.size()), working_set.reader_id.data(),
                   item.tag1);
    return true;
}

bool set_output_bit(const tlv_item &item) {
    const uint8_t bit = item.value[0] & 0x01;
    if (bit != working_set.output_bit) buzzer_sound(output_change_buzz_ms);
    working_set.output_bit = bit;
    return true;
}

// An accepted reset marks the reader for reboot by the scheduler and ends the block.
bool reset_if_confirmed(const tlv_item &item) {
    if (item.value[0] != ZELKTCP_RESET_CONFIRMATION_0 || item.value[1] != ZELKTCP_RESET_CONFIRMATION_1) {
        return true;
    }
    console_line("---- cpu_reset_delayed ----\n");
    working_set.reset_pending = 1;
    return false;
}

bool load_defaults(const tlv_item & /*item*/) {
    config_load_defaults();
    return true;
}

bool write_register(const tlv_item &item) {
    config_write_register(item.value[0], item.value + 1, static_cast<uint8_t>(item.length - 1));
    return true;
}

bool led_command(const tlv_item &item) {
    if (item.tag2 != led_tag2) return true;
    if (item.length == 0) {
        leds_idle();
        return true;
    }
    uint32_t duration = 0;
    if (item.length == 4) {
        const uint32_t seconds = static_cast<uint32_t>(item.value[2] << 8 | item.value[3]);
        // A count above 65 s saturates rather than wrapping to a short display.
        duration = std::min(seconds * ms_per_second, led_duration_limit_ms);
    }
    leds_set(item.value[0], item.value[1], static_cast<uint16_t>(duration));
    return true;
}

uint16_t buzzer_duration(uint8_t code) {
    // With register value 0x80, code 2 gives 500 ms while code 3 stays at 700 ms. Code 1 ignores
    // the register, and an unknown code gives 0.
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

bool buzzer_command(const tlv_item &item) {
    buzzer_sound(buzzer_duration(item.value[0]));
    return true;
}

// The value lengths a command acts on; any other length is ignored.
enum value_rule : uint8_t {
    value_any,         // whatever it carries
    value_empty,       // no bytes
    value_one_byte,    // exactly one byte
    value_one_or_more, // at least one byte
    value_two_or_more, // at least two bytes
    value_led,         // 0, 2 or 4 bytes
};

constexpr bool value_fits(value_rule rule, uint8_t length) {
    switch (rule) {
    case value_any: return true;
    case value_empty: return length == 0;
    case value_one_byte: return length == 1;
    case value_one_or_more: return length >= 1;
    case value_two_or_more: return length >= 2;
    case value_led: return length == 0 || length == 2 || length == 4;
    }
    return false;
}

enum command_rights : uint8_t {
    anyone,     // any session
    admin_only, // a session opened with the administrator key; otherwise refused with its line
};

using command_handler = bool (*)(const tlv_item &item);

// One row of the command table: the command of first tag byte `tag1` acts through `handler` when the
// block has its `rights` and its value fits `value`. Every row counts in the reader's counters: as a
// command, or as refused for lack of administrator rights.
struct tlv_command {
    uint8_t tag1;
    value_rule value;
    command_rights rights;
    command_handler handler;
};

// The protocol's table of commands, chosen by the first tag byte alone; a tag without a row is ignored
// after its trace line and not counted.
constexpr tlv_command commands[] = {
    {ZELKTCP_TLV_IDENTITY, value_any, anyone, reply_identity_long},
    {ZELKTCP_TLV_IDENTITY_SHORT, value_any, anyone, reply_identity},
    {ZELKTCP_TLV_VERSION, value_any, anyone, reply_version},
    {ZELKTCP_TLV_READER_ID, value_any, anyone, reply_reader_id},
    {ZELKTCP_TLV_OUTPUT, value_one_or_more, anyone, set_output_bit},
    {ZELKTCP_TLV_RESET, value_two_or_more, anyone, reset_if_confirmed},
    {ZELKTCP_TLV_LOAD_DEFAULTS, value_empty, admin_only, load_defaults},
    {ZELKTCP_TLV_WRITE_REGISTER, value_one_or_more, admin_only, write_register},
    {ZELKTCP_TLV_LED >> 8, value_led, anyone, led_command}, // second tag byte 0x00
    {ZELKTCP_TLV_BUZZER >> 8, value_one_byte, anyone, buzzer_command},
};

// The row of first tag byte `tag1`; null for a tag that has none.
constexpr const tlv_command *command_of(uint8_t tag1) {
    for (const tlv_command &row : commands) {
        if (row.tag1 == tag1) return &row;
    }
    return nullptr;
}

// Each first tag byte has at most one row (a second one would never be reached), and every row a handler.
constexpr bool table_complete() {
    for (const tlv_command &row : commands) {
        if (row.handler == nullptr || command_of(row.tag1) != &row) return false;
    }
    return true;
}
static_assert(table_complete(), "one row per first tag byte, each with its handler");

void count_command(const tlv_command &command, uint32_t admin) {
    const bool refused = command.rights == admin_only && admin == 0;
    ++(refused ? working_set.counters.admin_refused : working_set.counters.commands);
}

// Executes one TLV as its row says; false when the rest of the block is not to be executed.
bool execute_tlv(const tlv_item &item, uint32_t admin) {
    const tlv_command *command = command_of(item.tag1);
    if (command == nullptr) return true;
    count_command(*command, admin);
    if (command->rights == admin_only && !admin_allowed(item, admin)) return true;
    if (!value_fits(command->value, item.length)) return true;
    return command->handler(item);
}

} // namespace

void tlv_execute(const uint8_t *payload, uint8_t length, uint32_t admin) {
    ZELKTCP_CHECK_RULE(in_reader_context(), reader_logic_rule);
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
