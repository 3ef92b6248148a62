// The exports that make the readers a tool for testing hosts: faults, busy readers, counters, taps, and
// the texts of cards in the standard formats.
#include <mutex>

#include "api/export_checks.h"
#include "app/card_formats.h"
#include "app/tag_text.h"
#include "core/context_switch.h"
#include "core/faults.h"
#include "core/reader_table.h"
#include "trace/console.h"

namespace {

// Runs `change` on reader `reader`'s slot, or on every slot for ZELKTCP_ALL_READERS, under the lock;
// false for another reader index past the table.
template <typename change_type> bool change_slots(unsigned char reader, change_type change) {
    // ZELKTCP_ALL_READERS is 255, past the table, so it has to be let through before the index is
    // tested.
    if (reader != ZELKTCP_ALL_READERS && !valid_reader(reader)) return false;
    // Held over the whole loop, so other holders of the lock see a change to all readers as one
    // step. `change` runs with the lock held.
    std::lock_guard<fair_lock> guard(library_lock);
    for (uint8_t index = 0; index < reader_count; ++index) {
        if (reader == ZELKTCP_ALL_READERS || reader == index) change(reader_table[index]);
    }
    return true;
}

} // namespace

ZELKTCP_EXPORT int ZelkTcp_AddReaderFault(unsigned char reader, const ZelkTcp_Fault *fault) {
    // Tested before the lock is taken: a callback that runs with the lock held would otherwise ask
    // for it a second time.
    if (call_refused()) return 0;
    if (!valid_reader(reader) || fault == nullptr) return 0;
    std::lock_guard<fair_lock> guard(library_lock);
    // Only the index and the pointer are checked here; fault_add judges the fault's values, and
    // its refusal becomes 0.
    return fault_add(reader_table[reader].faults, *fault) ? 1 : 0;
}

ZELKTCP_EXPORT int ZelkTcp_ClearReaderFaults(unsigned char reader) {
    if (call_refused()) return 0;
    return change_slots(reader, [](reader_slot &slot) { fault_clear(slot.faults); }) ? 1 : 0;
}

ZELKTCP_EXPORT int ZelkTcp_SetFaultSeed(unsigned int seed) {
    if (call_refused()) return 0;
    // Kept outside the reader table because ZelkTcp_InitReaderLibrary clears the table and then
    // seeds the faults again from this value.
    fault_seed_value = seed;
    std::lock_guard<fair_lock> guard(library_lock);
    for (uint8_t index = 0; index < reader_count; ++index)
        fault_seed(reader_table[index].faults, seed, index);
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_SetReaderBusy(unsigned char reader, int busy) {
    if (call_refused()) return 0;
    // Values other than 0 and 1 are refused, not taken as true.
    if (!valid_reader(reader) || (busy != 0 && busy != 1)) return 0;
    // A single atomic flag, so the library lock is not needed.
    reader_table[reader].busy.store(busy == 1);
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_GetReaderCounters(unsigned char reader, ZelkTcp_ReaderCounters *counters) {
    if (call_refused()) return 0;
    if (!valid_reader(reader) || counters == nullptr) return 0;
    // Copying under the lock keeps the counters consistent with each other with respect to code
    // that updates them under it.
    std::lock_guard<fair_lock> guard(library_lock);
    *counters = reader_table[reader].saved_context.counters;
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_ResetReaderCounters(unsigned char reader) {
    if (call_refused()) return 0;
    // Goes through change_slots, so one call can zero a single reader or the whole table.
    return change_slots(reader,
                        [](reader_slot &slot) { slot.saved_context.counters = ZelkTcp_ReaderCounters{}; })
               ? 1
               : 0;
}

ZELKTCP_EXPORT int ZelkTcp_SetTapCallbacks(ZelkTcp_FrameCallback on_frame, ZelkTcp_BlockCallback on_block) {
    if (call_refused()) return 0;
    // Both taps change under one lock, so a thread holding it never finds one new and one old.
    std::lock_guard<fair_lock> guard(library_lock);
    callbacks.on_frame = on_frame;
    callbacks.on_block = on_block;
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_SetConsoleCallback(ZelkTcp_ConsoleCallback on_line) {
    if (call_refused()) return 0;
    console_route_lines(on_line);
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_SetConsoleReaderCallback(ZelkTcp_ConsoleReaderCallback on_line) {
    if (call_refused()) return 0;
    console_route_reader_lines(on_line);
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_SetTraceDetail(int detail) {
    if (call_refused()) return 0;
    if (detail < trace_detail_none || detail > trace_detail_all) return 0;
    trace_detail.store(detail);
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_FormatCard(const char *format, unsigned long facility, unsigned long number,
                                      char *text, int size) {
    // Needs no reader: allowed from on_connect and on_disconnect, like the tag exports.
    if (from_callback(true)) return 0;
    if (size <= 0) return 0;
    return card_format(format, facility, number, text, static_cast<size_t>(size)) ? 1 : 0;
}

ZELKTCP_EXPORT int ZelkTcp_CheckTagText(const char *text, char *why, int size) {
    // Needs no reader, like ZelkTcp_FormatCard.
    if (from_callback(true)) return 0;
    return tag_text_check(text, why, size > 0 ? static_cast<size_t>(size) : 0) ? 1 : 0;
}
