// The names and checks of injected faults, shared by the console's fault command and the configuration
// file's [[readers.faults]] tables, so that both speak of a fault in the same words.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zelktcp/zelktcp_rdr_simul.h>
#include <zelktcp/zelktcp_wire.h>

// The most faults a reader holds at once (the library's table).
constexpr size_t faults_per_reader = ZELKTCP_FAULTS_PER_READER;

// A fault as the console command or the file gives it; `delay_given` tells delay_ms=0 from no delay at all.
struct fault_setting {
    ZelkTcp_Fault fault;
    bool delay_given;
};

// The word lists the error messages offer.
extern const char fault_action_words[];    // "drop, delay, corrupt, duplicate, slice, close or reset"
extern const char fault_direction_words[]; // "to-host or to-reader"
extern const char fault_kind_words[];      // "I, IS, HELO, HELO-OK or AUTH"

// The fields of a fault, by the names the console (NAME=VALUE after the direction), the file's
// [[readers.faults]] tables and the HTTP API share.
enum class fault_field {
    none = 0,
    action = 1,
    direction = 2,
    permille = 3,
    count = 4,
    delay_ms = 5,
    kind = 6,
};

// The field of a name in any letter case: action, direction, permille, count, delay_ms (also delay, its
// older name) or kind; none for another word.
fault_field fault_field_named(std::string_view name);

// The name of a field ("delay_ms"), "" for none.
const char *fault_field_name(fault_field field);

// The field name nearest to a mistyped one (nearest_word.h), or "": among every field, or with
// `settings_only` among those that follow the direction in the console (permille, count, delay_ms, kind).
std::string_view fault_field_nearest(std::string_view typed, bool settings_only);

// A fault of `action` and `direction` on every frame of any kind, until cleared, with no delay.
fault_setting fault_default(int action, int direction);

// Sets the ZELKTCP_FAULT_* value of an action name ("drop"), in any letter case; false for another word.
bool fault_action_named(std::string_view name, int &action);

// Sets ZELKTCP_TO_HOST or ZELKTCP_TO_READER from "to-host" or "to-reader" (also "to_host", "to_reader"), in
// any letter case; false for another word.
bool fault_direction_named(std::string_view name, int &direction);

// Sets the block kind of a kind name, in any letter case: I 0x00, IS 0x20, HELO 0x40, HELO-OK 0x50,
// AUTH 0x70; false for another word.
bool fault_kind_named(std::string_view name, int &block_kind);

// The name of an action or direction value ("drop", "to-host"), "" for none.
const char *fault_action_name(int action);
const char *fault_direction_name(int direction);

// The action, direction or kind name nearest to a mistyped one (nearest_word.h), or "".
std::string_view fault_action_nearest(std::string_view typed);
std::string_view fault_direction_nearest(std::string_view typed);
std::string_view fault_kind_nearest(std::string_view typed);

// Checks what ties the fields together, which the library would refuse without a reason: a delay needs
// 1 to 60000 ms, a slice gap is 0 to 1000 ms and acts only to-host, delay goes with no other action, and
// HELO (sent only by the reader) and HELO-OK (only by the host) meet one direction. The ranges of single
// fields are the caller's. `suffix` completes the name "delay" in the message: "_ms=" for the console,
// "_ms" for the file and the HTTP API ("delay_ms= needs 1 to 60000 ms").
bool fault_check(const fault_setting &setting, std::string_view suffix, std::string &error);
