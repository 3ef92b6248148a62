// Switching of the per-reader working set under the one library lock.
#pragma once
#include <cstdint>

#include "platform/fair_lock.h"
#include "platform/rule_check.h"

// The one lock of the reader logic: held from context_enter to context_leave, and handed over in turn, so
// that neither a busy listener nor the scheduler keeps the other threads waiting.
extern fair_lock library_lock;

// Takes library_lock and loads the saved context of `reader` (0..63, the caller checks) into working_set.
void context_enter(uint8_t reader);

// Saves working_set into the slot of current_reader and releases library_lock.
void context_leave();

// Enters a reader's context for the lifetime of the scope.
struct reader_scope {
    explicit reader_scope(uint8_t reader) { context_enter(reader); }
    ~reader_scope() { context_leave(); }
    reader_scope(const reader_scope &) = delete;
    reader_scope &operator=(const reader_scope &) = delete;
};

#ifdef ZELKTCP_RULE_CHECKS
// True on the thread that holds library_lock between its context_enter and context_leave.
[[nodiscard]] bool in_reader_context();

// The rule the entry points of link and app check with in_reader_context.
constexpr char reader_logic_rule[] =
    "reader logic runs only between context_enter and context_leave, on the thread that holds library_lock";
#endif
