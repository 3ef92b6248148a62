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

} // namespace

void context_enter(uint8_t reader) {
    library_lock.lock();
    console_gather_begin();
    working_set = reader_table[reader].saved_context;
    current_reader = reader;
    outer_line_reader = console_reader_swap(reader);
}

void context_leave() {
    reader_table[current_reader].saved_context = working_set;
    console_reader_swap(outer_line_reader);
    console_gather_end();
    library_lock.unlock();
}
