// What every export checks first, and the library-wide state of the exports.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/reader_table.h"

#define ZELKTCP_EXPORT extern "C" __attribute__((visibility("default")))

// True from ZelkTcp_InitReaderLibrary until ZelkTcp_ShutdownReaderLibrary: before, the table holds no
// readers, the callbacks are unset and the counter frequency is not known.
extern std::atomic<bool> library_initialised;

// The seed of the faults' chance draws, kept for the next initialisation.
extern uint32_t fault_seed_value;

// A call from inside a callback of the application, on any thread: on a library thread every call is one,
// on the application's own thread those from on_led, on_buzzer, a tap or the console callback run by an
// export. `allowed_without_lock` lets through the calls from on_connect and on_disconnect, which run
// without the lock, unless they come from a callback run within such a call.
bool from_callback(bool allowed_without_lock = false);

// A call refused whatever its arguments: before initialisation, or from a callback (from_callback).
bool call_refused(bool allowed_without_lock = false);

inline bool valid_reader(unsigned char reader) {
    return reader < reader_count;
}
