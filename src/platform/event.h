// Manual-reset event: stays signalled from set until reset; tested without waiting.
#pragma once
#include <atomic>

struct platform_event {
    std::atomic<bool> signalled;
};

inline void event_init(platform_event &event, bool signalled) {
    event.signalled.store(signalled);
}
inline void event_set(platform_event &event) {
    event.signalled.store(true);
}
inline void event_reset(platform_event &event) {
    event.signalled.store(false);
}
inline bool event_test(const platform_event &event) {
    return event.signalled.load();
}
