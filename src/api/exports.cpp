// The exports of the reader lifecycle and the readers' set-up: argument and state checks, then the work
// inside the reader's context.
#include <atomic>
#include <cstring>
#include <mutex>

#include "api/export_checks.h"
#include "api/lifecycle.h"
#include "app/config_registers.h"
#include "app/tag_events.h"
#include "core/context_switch.h"
#include "core/reader_table.h"
#include "link/security_settings.h"
#include "platform/counter.h"
#include "platform/thread.h"
#include "trace/console.h"

// Every export refuses a call from a callback, on a library thread or the application's own: on_led,
// on_buzzer, the taps and often the console callback run with the library lock held, which is not
// re-entrant, and the stopped-state exports wait for the library threads to end. The status and tag
// exports take the lock only for their own work, so on_connect and on_disconnect, which run without it,
// may call them.

namespace {

// The one register number that ZelkTcp_ReaderPushConfig refuses by itself.
constexpr uint8_t register_refused = 0xFF;

bool started() {
    return readers_started.load() != 0;
}

// A reader that can take a tag event now: started, enabled and with a host connected.
bool tag_reader_ready(unsigned char reader) {
    // The order matters: valid_reader must hold before the table is indexed. A reader set to a
    // free port has port 0 until the system has given it one.
    return started() && valid_reader(reader) && reader_table[reader].port != 0 &&
           reader_table[reader].host_socket.load() != no_socket;
}

} // namespace

std::atomic<bool> library_initialised{false};
uint32_t fault_seed_value = 0;

bool from_callback(bool allowed_without_lock) {
    if (in_application_callback) return true;
    return on_library_thread && !(allowed_without_lock && in_connection_callback);
}

bool call_refused(bool allowed_without_lock) {
    return from_callback(allowed_without_lock) || !library_initialised.load();
}

ZELKTCP_EXPORT int ZelkTcp_InitReaderLibrary(void) {
    if (from_callback()) return 0;
    // Called while started, it stops first: clearing the table under running threads would be unsafe.
    readers_stop();
    readers_release();
    ZELKTCP_CHECK_RULE(readers_at_rest(), stopped_settings_rule);
    counter_frequency = counter_frequency_read();
    trace_flags = 0xFFFF;
    trace_detail.store(trace_detail_all);
    console_route_lines(nullptr);
    callbacks = library_callbacks{};
    current_reader = 0;
    reader_table_clear();
    end_at_exit_register();
    for (uint8_t index = 0; index < reader_count; ++index)
        fault_seed(reader_table[index].faults, fault_seed_value, index);
    library_initialised.store(true);
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_SetReaderCallbacks(ZelkTcp_ConnectCallback on_connect,
                                              ZelkTcp_DisconnectCallback on_disconnect,
                                              ZelkTcp_LedCallback on_led, ZelkTcp_BuzzerCallback on_buzzer) {
    if (call_refused()) return 0;
    if (started()) return 0;
    readers_release();
    ZELKTCP_CHECK_RULE(readers_at_rest(), stopped_settings_rule);
    callbacks.on_connect = on_connect;
    callbacks.on_disconnect = on_disconnect;
    callbacks.on_led = on_led;
    callbacks.on_buzzer = on_buzzer;
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_EnableReader(unsigned char reader, unsigned short port) {
    if (call_refused()) return 0;
    if (started() || !valid_reader(reader) || port == 0) return 0;
    for (uint8_t other = 0; other < reader_count; ++other) {
        if (other != reader && reader_table[other].port == port) return 0;
    }
    readers_release();
    ZELKTCP_CHECK_RULE(readers_at_rest(), stopped_settings_rule);
    reader_table[reader].port = port;
    reader_table[reader].port_from_system = false;
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_EnableReaderOnFreePort(unsigned char reader) {
    if (call_refused()) return 0;
    if (started() || !valid_reader(reader)) return 0;
    readers_release();
    ZELKTCP_CHECK_RULE(readers_at_rest(), stopped_settings_rule);
    reader_table[reader].port = 0;
    reader_table[reader].port_from_system = true;
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_DisableReader(unsigned char reader) {
    if (call_refused()) return 0;
    if (started() || !valid_reader(reader)) return 0;
    readers_release();
    ZELKTCP_CHECK_RULE(readers_at_rest(), stopped_settings_rule);
    reader_table[reader].port = 0;
    reader_table[reader].port_from_system = false;
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_ReaderPushConfig(unsigned char reader, unsigned char reg,
                                            const unsigned char *data, unsigned char length) {
    if (call_refused()) return 0;
    // slot_enabled is asked instead of testing the port, since a reader waiting for a free port is
    // enabled with port 0.
    if (started() || !valid_reader(reader) || !slot_enabled(reader_table[reader]) ||
        reg == register_refused || data == nullptr) {
        return 0;
    }
    // The scope makes this reader the current one until the function returns;
    // config_write_register takes no reader argument and works on the current one.
    reader_scope scope(reader);
    config_write_register(reg, data, length);
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_ReaderSendTag(unsigned char reader, const char *text) {
    if (call_refused(true)) return 0;
    if (!tag_reader_ready(reader) || text == nullptr) return 0;
    tag_record record{};
    std::strncpy(record.text, text, tag_text_limit);
    {
        const console_reader_scope line_of(reader);
        console_line("RDR%02d:Sending Tag %s\n", reader, record.text);
    }
    reader_scope scope(reader);
    tag_present(record);
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_ReaderSendTagRemoved(unsigned char reader) {
    if (call_refused(true)) return 0;
    if (!tag_reader_ready(reader)) return 0;
    // Needed before tag_removed, which is not told the reader and acts on the current one.
    reader_scope scope(reader);
    tag_removed();
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_ReadersStart(void) {
    if (call_refused()) return 0;
    // Whether the readers are already started, or none is enabled, is left to readers_start; its
    // answer is passed on.
    return readers_start() ? 1 : 0;
}

ZELKTCP_EXPORT int ZelkTcp_ReadersStop(void) {
    if (call_refused()) return 0;
    return readers_stop() ? 1 : 0;
}

ZELKTCP_EXPORT int ZelkTcp_SetSecuritySettings(const unsigned char *new_operator_key,
                                               const unsigned char *new_admin_key, unsigned char policy) {
    if (from_callback()) return 0;
    if (started()) return 0;
    readers_release();
    ZELKTCP_CHECK_RULE(readers_at_rest(), stopped_settings_rule);
    if (new_operator_key != nullptr) std::memcpy(operator_key, new_operator_key, sizeof operator_key);
    if (new_admin_key != nullptr) std::memcpy(admin_key, new_admin_key, sizeof admin_key);
    security_policy = policy;
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_SetReaderId(unsigned char reader, const unsigned char *reader_id) {
    if (call_refused()) return 0;
    if (started() || !valid_reader(reader) || reader_id == nullptr) return 0;
    readers_release();
    ZELKTCP_CHECK_RULE(readers_at_rest(), stopped_settings_rule);
    std::memcpy(reader_table[reader].saved_context.reader_id.data(), reader_id, 6);
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_GetReaderStatus(unsigned char reader, ZelkTcp_ReaderStatus *status) {
    if (call_refused(true)) return 0;
    if (!valid_reader(reader) || status == nullptr) return 0;
    const reader_slot &slot = reader_table[reader];
    // Held while the fields are read, so that they belong together. The null and index checks come
    // first and need no lock.
    std::lock_guard<fair_lock> guard(library_lock);
    *status = ZelkTcp_ReaderStatus{};
    status->port = slot.port;
    status->connected = slot.host_socket.load() != no_socket ? 1 : 0;
    // Without a host the address, port and link state stay at the zeros set above, so details of
    // an earlier connection are not reported.
    if (status->connected != 0) {
        std::memcpy(status->client_address, slot.client_address, sizeof status->client_address);
        status->client_port = slot.client_port;
        status->link_state = slot.session.state;
    }
    // Filled in whether or not a host is connected, as presence is tracked apart from the socket.
    status->host_present = slot.saved_context.host_link_state == host_present ? 1 : 0;
    return 1;
}

ZELKTCP_EXPORT int ZelkTcp_ShutdownReaderLibrary(void) {
    if (from_callback()) return 0;
    if (!library_initialised.load()) return 1;
    library_shutdown();
    library_initialised.store(false);
    return 1;
}
