#include "api/lifecycle.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_table.h"
#include "net/listener.h"
#include "net/scheduler.h"
#include "trace/console_output.h"

namespace {

platform_thread scheduler;

// How long the end of the process waits for the library threads before it leaves them to the process's end.
constexpr auto exit_limit = std::chrono::seconds(1);

// How long the end of the library (shutdown, the end of the process) gives standard output to take the
// console lines still waiting for it.
constexpr auto console_drain_limit = std::chrono::milliseconds(500);

// Clears the started flag and hands back every host socket, shut down; under library_lock. Handed back
// before the shutdown wakes the listener, which then cannot mistake the wake-up for the host's own close.
void stop_locked() {
    readers_started.store(0);
    for (reader_slot &slot : reader_table) {
        if (slot.port == 0) continue;
        socket_shutdown(slot.host_socket.exchange(no_socket));
        // A listener pacing its receives waits for the scheduler, which is ending.
        slot.visits.fetch_add(1);
        slot.visits.notify_all();
    }
}

// Ends the library threads of a process that exits (or unloads the library) with the readers started,
// before the statics of the library and of the application are destroyed. No callback is made any more:
// the application is ending. Bounded, since a thread may be held in a callback or a send; such a thread is
// left to the end of the process, and nothing it uses is ever destroyed.
void end_readers_at_exit() {
    const auto deadline = std::chrono::steady_clock::now() + exit_limit;
    while (!library_lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    callbacks = library_callbacks{};
    stop_locked();
    library_lock.unlock();
    wake_signal(listener_wake);
    scheduler_wake();
    if (!thread_join_until(scheduler, deadline)) return;
    for (reader_slot &slot : reader_table) {
        if (!thread_join_until(slot.listener, deadline)) return;
    }
}

// The end of a process (or the unloading of the library) that did not shut the library down: the readers'
// threads end, then the console lines still waiting go out as far as standard output takes them.
void end_at_exit() {
    if (on_library_thread) return;
    if (readers_started.load() != 0) end_readers_at_exit();
    console_finish(console_drain_limit);
}

// Frees the queues of a reader whose threads have ended.
void release_queues(reader_slot &slot) {
    reader_context &saved = slot.saved_context;
    queue_destroy(saved.outbound_queue);
    queue_destroy(saved.inbound_queue);
    saved.outbound_queue = nullptr;
    saved.inbound_queue = nullptr;
}

// Queues, listening socket and listener thread of one enabled reader; false on failure.
bool start_reader(reader_slot &slot, uint8_t index) {
    reader_scope scope(index);
    working_set.outbound_queue = queue_create(outbound_capacity);
    working_set.inbound_queue = queue_create(inbound_capacity);
    if (working_set.outbound_queue == nullptr || working_set.inbound_queue == nullptr) return false;
    platform_socket listen_socket = no_socket;
    if (!listen_socket_open(slot.port, slot.port_from_system, listen_socket)) {
        socket_close(listen_socket);
        return false;
    }
    slot.index = index;
    slot.listen_socket = listen_socket;
    return thread_create(slot.listener, listener_thread, &slot);
}

} // namespace

void end_at_exit_register() {
    static bool registered = false;
    if (registered) return;
    registered = std::atexit(end_at_exit) == 0;
}

#ifdef ZELKTCP_RULE_CHECKS
bool readers_at_rest() {
    if (readers_started.load() != 0 || scheduler.running) return false;
    for (const reader_slot &slot : reader_table) {
        if (slot.listener.running) return false;
    }
    return true;
}
#endif

void readers_release() {
    ZELKTCP_CHECK_RULE(readers_started.load() == 0 && !on_library_thread,
                       "the threads of a start are joined only once the readers are stopped, and never by a "
                       "library thread");
    wake_signal(listener_wake);
    scheduler_wake();
    thread_join(scheduler);
    for (reader_slot &slot : reader_table) {
        thread_join(slot.listener);
        socket_close(slot.listen_socket);
        slot.listen_socket = no_socket;
        release_queues(slot);
    }
    wake_clear(listener_wake);
    scheduler_rearm();
}

bool readers_start() {
    if (readers_started.load() != 0) return false;
    readers_release();
    if (listener_wake.read_end == no_socket && !wake_open(listener_wake)) return false;
    readers_started.store(1);
    unsigned started = 0;
    for (uint8_t index = 0; index < reader_count; ++index) {
        reader_slot &slot = reader_table[index];
        slot.host_socket.store(no_socket);
        if (!slot_enabled(slot)) continue;
        if (!start_reader(slot, index)) {
            readers_stop();
            readers_release();
            return false;
        }
        ++started;
    }
    if (started == 0) {
        readers_started.store(0);
        return false;
    }
    if (!thread_create(scheduler, scheduler_thread, nullptr)) {
        readers_stop();
        readers_release();
        return false;
    }
    return true;
}

bool readers_stop() {
    if (readers_started.load() == 0) return false;
    {
        std::lock_guard<fair_lock> guard(library_lock);
        stop_locked();
    }
    wake_signal(listener_wake);
    scheduler_wake();
    return true;
}

void library_shutdown() {
    readers_stop();
    readers_release();
    wake_close(listener_wake);
    console_finish(console_drain_limit);
}
