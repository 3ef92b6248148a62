// The simulator's configuration: which readers serve on which ports, with which reader IDs, registers,
// keys and security policy. Read from a TOML file, or the built-in default when there is none.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelktcp/zelktcp_wire.h>

#include "config/fault_settings.h"

constexpr size_t reader_id_length = ZELKTCP_READER_ID_SIZE;
constexpr size_t key_length = 16;

using reader_id_bytes = std::array<uint8_t, reader_id_length>;
using key_bytes = std::array<uint8_t, key_length>;

// One configuration register value, pushed into its reader before the readers start.
struct register_setting {
    uint8_t number;
    std::vector<uint8_t> value;
};

// One enabled reader. `registers` is sorted by register number, each number at most once. `faults` are
// added to the reader before the readers start, in the file's order; at most the library's 8, each one
// the library accepts.
struct reader_setting {
    uint8_t index;
    uint16_t port;
    reader_id_bytes reader_id;
    std::vector<register_setting> registers;
    std::vector<fault_setting> faults{};
};

// Invariant after a successful parse: at least one reader, sorted by index, indexes and ports distinct.
struct sim_config {
    std::vector<reader_setting> readers;
    key_bytes operator_key;
    key_bytes admin_key;
    uint8_t security_policy;              // ZELKTCP_POLICY_* bits
    std::optional<uint32_t> fault_seed{}; // for ZelkTcp_SetFaultSeed; the library's own when not given
};

// Number of readers, and the first port, of the configuration used without a file.
constexpr uint8_t default_reader_count = 4;
constexpr uint16_t default_first_port = 4001;

// Readers 0 to 3 on ports 4001 to 4004 with reader IDs 00 00 00 00 00 01 to 04, no register written,
// the library's default keys and security policy 0.
sim_config config_default();

// The reader ID of a reader that has none configured: five zero bytes, then index + 1.
reader_id_bytes default_reader_id(uint8_t index);

// Parses TOML `text` into `config`, which starts from the default keys and policy 0. `source_name` names
// the file in errors. On failure returns false with one line "SOURCE:LINE: what" in `error`;
// `config` may then hold part of the file.
bool config_parse(std::string_view text, const std::string &source_name, sim_config &config,
                  std::string &error);

// Reads the file at `path` and parses it as config_parse does. Only a regular file is read, without
// waiting on a FIFO or device. `secret_readable_by_others` is set when the file gives a key in [keys] (of
// any value: the file is then a secret) and its group or other users may read it.
bool config_load_file(const std::string &path, sim_config &config, bool &secret_readable_by_others,
                      std::string &error);

// Sets `key` from `text`: 32 hex digits, blanks or colons allowed between byte pairs. On failure `key` is
// unchanged and `error` names `name` but never repeats the text, which may be a secret.
bool config_key_from_text(const char *name, std::string_view text, key_bytes &key, std::string &error);

// What the start-up warning names: the keys in use that are still the library's defaults and not refused
// by the security policy ("operator key", "administrator key", both joined by "and"), or "" for none.
std::string default_keys_in_use(const sim_config &config);

// True when the security policy refuses the plain session and authentication with either key, so that no
// host can open a session at all.
bool policy_refuses_every_session(uint8_t security_policy);
