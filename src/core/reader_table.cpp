/*
 * Defines the global reader state and resets it slot by slot, leaving the callbacks and the
 * started flag untouched.
 */
#include "core/reader_table.h"

#include <cstring>

reader_slot reader_table[reader_count];
library_callbacks callbacks;
thread_local bool in_connection_callback __attribute__((tls_model("initial-exec"))) = false;
std::atomic<uint32_t> readers_started{0};

void reader_table_clear() {
    for (uint8_t i = 0; i < reader_count; ++i) {
        // Fields are reset one by one because the slot's atomics make it non-assignable.
        reader_slot &slot = reader_table[i];
        slot.index = i;
        slot.port = 0;
        slot.port_from_system = false;
        slot.listen_socket = no_socket;
        slot.listener = platform_thread{};
        slot.host_socket.store(no_socket);
        std::memset(slot.client_address, 0, sizeof slot.client_address);
        slot.client_port = 0;
        slot.hold_reported = false;
        // A zero count alone empties the unsent buffer; its bytes stay stale.
        slot.unsent_count = 0;
        session_reset(slot.session);
        slot.saved_context = reader_context{};
    }
}
