// Where zelktcp-host takes the key of an authenticated session from: a key file, the environment or the
// library's default. Never from the command line, which every user of the machine can read, and never into
// a message.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <zelktcp/host.h>

enum class key_origin : uint8_t {
    file = 0,
    environment = 1,
    library_default = 2, // known to every host: worth a warning
};

// Bytes read from a key file at most; a key file is a few dozen bytes.
constexpr size_t key_file_limit = 256;

// "ZELKTCP_OPERATOR_KEY" for key number 1, "ZELKTCP_ADMIN_KEY" for 2.
const char *key_variable(uint8_t key_number);

// "operator key" for key number 1, "administrator key" for 2.
const char *key_name(uint8_t key_number);

// Reads 32 hex digits (16 bytes) into `key`: blanks or colons between byte pairs, and blanks and line ends
// around the whole, are allowed. False, `key` unchanged, for anything else.
bool key_from_text(std::string_view text, zelktcp_host::aes_key &key);

// The key for `key_number` (1 or 2): from the file `file_path` when it is not empty, else from
// `environment_value` (the variable's value, or null when it is not set), else the library's default.
// Only a regular file is read, without waiting on a FIFO or device. `file_readable_by_others` is set when
// the key came from a file that its group or other users may read. False with a message in `error` that
// names the file or variable but never shows its content.
bool key_choose(uint8_t key_number, const std::string &file_path, const char *environment_value,
                zelktcp_host::aes_key &key, key_origin &origin, bool &file_readable_by_others,
                std::string &error);
