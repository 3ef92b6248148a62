#include "core/context_switch.h"

#include "core/reader_table.h"
#include "trace/console.h"
#include "trace/console_output.h"

fair_lock library_lock;
reader_context working_set;
uint8_t current_reader = 0;

namespace {

// The reader of the lines the lock holder wrote before it entered the context, given back at the leave.
// Only the holder of the lock uses it.
int outer_line_reader = console_no_reader;

#ifdef ZELKTCP_RULE_CHECKS
// A context is loaded: set and cleared by the holder of the lock, read only by it (in_reader_context).
bool context_loaded = false;
#endif

} // namespace

#ifdef ZELKTCP_RULE_CHECKS
bool in_reader_context() {
    return library_lock.held_by_caller() && context_loaded;
}
#endif

void context_enter(uint8_t reader) {
    ZELKTCP_CHECK_RULE(reader < reader_count, "context_enter takes a reader of the table, 0 to 63");
    library_lock.lock();
    console_gather_begin();
    working_set = reader_table[reader].saved_context;
    current_reader = reader;
    outer_line_reader = console_reader_swap(reader);
#ifdef ZELKTCP_RULE_CHECKS
    context_loaded = true;
#endif
}

void context_leave() {
    ZELKTCP_CHECK_RULE(in_reader_context(),
                       "context_leave follows context_enter, on the thread that entered");
#ifdef ZELKTCP_RULE_CHECKS
    context_loaded = false;
#endif
    reader_table[current_reader].saved_context = working_set;
    console_reader_swap(outer_line_reader);
    console_gather_end();
    library_lock.unlock();
}
