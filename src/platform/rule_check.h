// Checks of the library's own rules: who holds the lock, what runs inside a reader's context, what changes
// only while the readers are stopped. A broken rule is a fault in the library's code, never in its input
// (outside input is refused with its documented result): the check writes the rule and the place where it
// broke to standard error and aborts, so that a change that breaks a rule fails its tests. Compiled in
// where ZELKTCP_RULE_CHECKS is defined (Debug and sanitizer builds); elsewhere a check is nothing at all.
#pragma once

#ifdef ZELKTCP_RULE_CHECKS
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void rule_broken(const char *rule, const char *file, int line, const char *function) {
    std::fprintf(stderr, "zelktcp_rdr_simul: rule broken: %s\n    at %s:%d, in %s\n", rule, file, line,
                 function);
    std::abort();
}

#define ZELKTCP_CHECK_RULE(holds, rule)                                                                      \
    ((holds) ? static_cast<void>(0) : rule_broken(rule, __FILE__, __LINE__, __func__))
#else
#define ZELKTCP_CHECK_RULE(holds, rule) static_cast<void>(0)
#endif
