/*
 * Keeps one reader's list of injected faults and works out what they do to a frame. Settings are
 * range-checked on entry, so the code that runs them relies on valid values. For each frame the
 * list is walked in order, chance draws advance the table's own generator, and the combined result
 * is returned for the caller to carry out; nothing here touches a socket or a frame's bytes.
 */
#include "core/faults.h"

#include "trace/console.h"

namespace {

constexpr int permille_all = ZELKTCP_FAULT_PERMILLE_MAX;
constexpr int delay_shortest_ms = ZELKTCP_FAULT_DELAY_MIN_MS;
constexpr int delay_limit_ms = ZELKTCP_FAULT_DELAY_MAX_MS;
constexpr int slice_gap_limit_ms = ZELKTCP_FAULT_SLICE_GAP_MAX_MS;
constexpr int kind_any = ZELKTCP_FAULT_KIND_ANY;
constexpr int kind_step = 0x10; // the lowest bit of the kind
constexpr int kind_last = ZELKTCP_TYPE_KIND_MASK;

// Indexed by the action value, so the order must follow the ZELKTCP_FAULT_ constants.
const char *const action_names[] = {"", "drop", "delay", "corrupt", "duplicate", "slice", "close", "reset"};

bool valid(const ZelkTcp_Fault &fault) {
    if (fault.direction != ZELKTCP_TO_HOST && fault.direction != ZELKTCP_TO_READER) return false;
    if (fault.action < ZELKTCP_FAULT_DROP || fault.action > ZELKTCP_FAULT_RESET) return false;
    // The reader already reassembles frames cut across receives: slicing what it receives would show nothing.
    if (fault.action == ZELKTCP_FAULT_SLICE && fault.direction != ZELKTCP_TO_HOST) return false;
    // A count of 0 is accepted and means no limit.
    if (fault.permille < 1 || fault.permille > permille_all || fault.count < 0) return false;
    if (fault.action == ZELKTCP_FAULT_DELAY &&
        (fault.param_ms < delay_shortest_ms || fault.param_ms > delay_limit_ms))
        return false;
    if (fault.action == ZELKTCP_FAULT_SLICE && (fault.param_ms < 0 || fault.param_ms > slice_gap_limit_ms))
        return false;
    if (fault.block_kind == kind_any) return true;
    // Only whole kinds pass: 0x20 does, 0x25 leaves remainder 5 and is refused.
    return fault.block_kind >= 0 && fault.block_kind <= kind_last && fault.block_kind % kind_step == 0;
}

// xorshift64*: cheap, and the same sequence for the same seed.
uint32_t next_draw(uint64_t &state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
}

bool matches(const ZelkTcp_Fault &fault, int direction, uint8_t type) {
    if (fault.direction != direction) return false;
    return fault.block_kind == kind_any || fault.block_kind == (type & ZELKTCP_TYPE_KIND_MASK);
}

// Shifts the later faults down one place, which keeps the order they were added in; `at` must be
// below count.
void remove_at(fault_table &table, uint8_t at) {
    for (uint8_t i = at; i + 1 < table.count; ++i)
        table.faults[i] = table.faults[i + 1];
    --table.count;
}

} // namespace

bool fault_add(fault_table &table, const ZelkTcp_Fault &fault) {
    if (!valid(fault) || table.count >= faults_per_reader) return false;
    table.faults[table.count++] = reader_fault{fault, 0};
    return true;
}

void fault_clear(fault_table &table) {
    table.count = 0;
}

void fault_seed(fault_table &table, uint32_t seed, uint8_t reader) {
    // A state of 0 would stay 0; the reader index keeps the readers' sequences apart.
    table.draws = (static_cast<uint64_t>(seed) << 8 | reader) * 0x9E3779B97F4A7C15ULL | 1;
}

fault_effects fault_apply(fault_table &table, int direction, uint8_t type, uint8_t reader,
                          unsigned long long &faults_applied) {
    fault_effects effects{};
    for (uint8_t i = 0; i < table.count;) {
        reader_fault &fault = table.faults[i];
        // A draw is taken only for a matching fault below full chance, so other frames leave the
        // sequence unmoved. A permille of 250 acts on remainders 0 to 249.
        if (!matches(fault.setting, direction, type) ||
            (fault.setting.permille < permille_all &&
             next_draw(table.draws) % permille_all >= static_cast<uint32_t>(fault.setting.permille))) {
            ++i;
            continue;
        }
        console_line("RDR%02d:Fault %s %s\n", reader, action_names[fault.setting.action],
                     direction == ZELKTCP_TO_HOST ? "H>R" : "R<H");
        ++faults_applied;
        switch (fault.setting.action) {
        case ZELKTCP_FAULT_DROP: effects.drop = true; break;
        // Delays add up: 100 and 50 hold the frame 150 ms.
        case ZELKTCP_FAULT_DELAY: effects.delay_ms += static_cast<uint32_t>(fault.setting.param_ms); break;
        // Toggled because inverting the last byte twice restores it.
        case ZELKTCP_FAULT_CORRUPT: effects.corrupt = !effects.corrupt; break;
        case ZELKTCP_FAULT_DUPLICATE: effects.duplicate = true; break;
        case ZELKTCP_FAULT_SLICE:
            effects.slice = true;
            effects.slice_gap_ms = static_cast<uint32_t>(fault.setting.param_ms);
            break;
        case ZELKTCP_FAULT_CLOSE: effects.close = true; break;
        // Only reset is left here, since valid() refuses values outside the range.
        default: effects.reset = true; break;
        }
        // With count 2, the second hit removes the fault; `i` then stays, as the next fault has
        // moved into its place.
        if (fault.setting.count > 0 && ++fault.acted >= fault.setting.count) {
            remove_at(table, i);
        } else {
            ++i;
        }
        // Tested after the bookkeeping, so the fault that ends the walk still uses up its count.
        if (effects.drop || effects.close || effects.reset) break;
    }
    return effects;
}
