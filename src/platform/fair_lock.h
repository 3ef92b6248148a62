// A lock handed over in the order it was asked for (a ticket lock): a thread that takes it again and again
// cannot keep another waiting, whatever the scheduling of the platform's mutex would do.
#pragma once
#include <atomic>
#include <cstdint>

struct fair_lock {
    std::atomic<uint32_t> next_ticket{0}; // ticket of the next thread that asks
    std::atomic<uint32_t> now_serving{0}; // ticket of the thread that holds or may take the lock

    void lock() {
        const uint32_t ticket = next_ticket.fetch_add(1, std::memory_order_relaxed);
        for (uint32_t serving = now_serving.load(std::memory_order_acquire); serving != ticket;
             serving = now_serving.load(std::memory_order_acquire)) {
            now_serving.wait(serving, std::memory_order_acquire);
        }
    }

    // Takes the lock only when nobody holds it or waits for it.
    bool try_lock() {
        const uint32_t serving = now_serving.load(std::memory_order_acquire);
        uint32_t free_ticket = serving;
        return next_ticket.compare_exchange_strong(free_ticket, serving + 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed);
    }

    void unlock() {
        now_serving.fetch_add(1, std::memory_order_release);
        now_serving.notify_all();
    }
};
