// A lock handed over in the order it was asked for (a ticket lock): a thread that takes it again and again
// cannot keep another waiting, whatever the scheduling of the platform's mutex would do.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/rule_check.h"

#ifdef ZELKTCP_RULE_CHECKS
#include <thread>
#endif

struct fair_lock {
    std::atomic<uint32_t> next_ticket{0}; // ticket of the next thread that asks
    std::atomic<uint32_t> now_serving{0}; // ticket of the thread that holds or may take the lock

#ifdef ZELKTCP_RULE_CHECKS
    // The thread that holds the lock, set and cleared only by that thread: another thread never reads its
    // own id here.
    std::atomic<std::thread::id> holder{};

    [[nodiscard]] bool held_by_caller() const {
        return holder.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
#endif

    void lock() {
        ZELKTCP_CHECK_RULE(!held_by_caller(), "a thread never takes the lock it holds: it is not re-entrant");
        const uint32_t ticket = next_ticket.fetch_add(1, std::memory_order_relaxed);
        for (uint32_t serving = now_serving.load(std::memory_order_acquire); serving != ticket;
             serving = now_serving.load(std::memory_order_acquire)) {
            now_serving.wait(serving, std::memory_order_acquire);
        }
#ifdef ZELKTCP_RULE_CHECKS
        holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
    }

    // Takes the lock only when nobody holds it or waits for it.
    bool try_lock() {
        const uint32_t serving = now_serving.load(std::memory_order_acquire);
        uint32_t free_ticket = serving;
        const bool taken = next_ticket.compare_exchange_strong(
            free_ticket, serving + 1, std::memory_order_acquire, std::memory_order_relaxed);
#ifdef ZELKTCP_RULE_CHECKS
        if (taken) holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
        return taken;
    }

    void unlock() {
        ZELKTCP_CHECK_RULE(held_by_caller(), "only the thread that holds the lock releases it");
#ifdef ZELKTCP_RULE_CHECKS
        holder.store(std::thread::id{}, std::memory_order_relaxed);
#endif
        now_serving.fetch_add(1, std::memory_order_release);
        now_serving.notify_all();
    }
};
