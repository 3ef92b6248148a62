// The library's checks of its own rules, each rule broken on purpose in a child process: the check names
// the rule and the place where it broke, and the process ends. The checks are compiled into Debug and
// sanitizer builds only (platform/rule_check.h).
#include "platform/rule_check.h"

#include <gtest/gtest.h>

#ifdef ZELKTCP_RULE_CHECKS
#include <cstdint>
#include <thread>

#include "api/lifecycle.h"
#include "app/supervision.h"
#include "core/context_switch.h"
#include "core/reader_table.h"
#include "link/frame_codec.h"
#endif

namespace {

#ifdef ZELKTCP_RULE_CHECKS

void tick_outside_a_context() {
    reader_tick();
}

void frame_on_a_thread_that_does_not_hold_the_lock() {
    const reader_scope scope(0);
    std::thread other([] {
        uint8_t frame[255];
        static_cast<void>(link_next_outbound(frame, reader_table[0].session));
    });
    other.join();
}

void leave_without_entering() {
    context_leave();
}

void enter_while_inside_a_context() {
    const reader_scope outer(1);
    const reader_scope inner(2);
}

void release_a_lock_another_thread_holds() {
    std::thread holder([] { library_lock.lock(); });
    holder.join();
    library_lock.unlock();
}

void release_the_readers_while_started() {
    readers_started.store(1);
    readers_release();
}

struct broken_rule_case {
    const char *name;
    void (*break_rule)();
    const char *reported; // a regular expression of what standard error shows
};

const broken_rule_case broken_rules[] = {
    {.name = "reader logic outside a context",
     .break_rule = tick_outside_a_context,
     .reported = "rule broken: reader logic runs only between context_enter and context_leave, on the thread "
                 "that holds library_lock.*at .*src/app/supervision.cpp:[0-9]+, in reader_tick"},
    {.name = "reader logic on a thread that does not hold the lock",
     .break_rule = frame_on_a_thread_that_does_not_hold_the_lock,
     .reported = "rule broken: reader logic runs only between.*at .*src/link/frame_codec.cpp:[0-9]+, in "
                 "link_next_outbound"},
    {.name = "a context left that was never entered",
     .break_rule = leave_without_entering,
     .reported = "rule broken: context_leave follows context_enter, on the thread that entered.*at "
                 ".*src/core/context_switch.cpp:[0-9]+, in context_leave"},
    {.name = "a context entered inside another",
     .break_rule = enter_while_inside_a_context,
     .reported = "rule broken: a thread never takes the lock it holds.*at .*src/platform/fair_lock.h:[0-9]+, "
                 "in lock"},
    {.name = "the lock released by a thread that does not hold it",
     .break_rule = release_a_lock_another_thread_holds,
     .reported = "rule broken: only the thread that holds the lock releases it.*at "
                 ".*src/platform/fair_lock.h:[0-9]+, in unlock"},
    {.name = "the threads joined while the readers are started",
     .break_rule = release_the_readers_while_started,
     .reported = "rule broken: the threads of a start are joined only once the readers are stopped.*at "
                 ".*src/api/lifecycle.cpp:[0-9]+, in readers_release"},
};

TEST(rule_check_death_test, each_broken_rule_is_named_with_its_place_and_ends_the_process) {
    // The child runs the test again from its start: the threads of this process are not copied into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const broken_rule_case &c : broken_rules) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.break_rule(), c.reported);
    }
}

#else

TEST(rule_check_death_test, each_broken_rule_is_named_with_its_place_and_ends_the_process) {
    GTEST_SKIP() << "the rule checks are compiled into Debug and sanitizer builds only";
}

#endif

} // namespace
