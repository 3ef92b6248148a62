#include "key_source.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "hex_bytes.h"
#include "secret_file.h"

namespace {

using namespace zelktcp_host;

constexpr char operator_variable[] = "ZELKTCP_OPERATOR_KEY";
constexpr char admin_variable[] = "ZELKTCP_ADMIN_KEY";
constexpr char key_format[] = "must hold 32 hex digits (16 bytes)";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

const char *key_variable(uint8_t key_number) {
    // Any number other than the administrator's maps to the operator, 0 included, so the caller
    // rules out a plain session first.
    return key_number == key_number_admin ? admin_variable : operator_variable;
}

const char *key_name(uint8_t key_number) {
    return key_number == key_number_admin ? "administrator key" : "operator key";
}

bool key_from_text(std::string_view text, aes_key &key) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    // Parsed into a scratch buffer, because `key` must stay unchanged when the digits are bad or
    // the length is wrong.
    std::vector<uint8_t> bytes;
    const bool parsed = parse_hex_bytes(text, bytes) && bytes.size() == key.size();
    if (parsed) std::memcpy(key.data(), bytes.data(), key.size());
    // Wiped on failure too: a rejected text may be a real key with one byte too many.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return parsed;
}

bool key_choose(uint8_t key_number, const std::string &file_path, const char *environment_value, aes_key &key,
                key_origin &origin, bool &file_readable_by_others, std::string &error) {
    file_readable_by_others = false;
    if (!file_path.empty()) {
        std::string text;
        std::string reason;
        // One byte past the limit, so that a longer file is refused rather than cut to a key.
        if (!secret_file_read(file_path, key_file_limit + 1, text, file_readable_by_others, reason)) {
            error = "key file " + file_path + " cannot be read: " + reason;
            return false;
        }
        const bool parsed = key_from_text(text, key);
        OPENSSL_cleanse(text.data(), text.size());
        if (!parsed) {
            error = "key file " + file_path + " " + key_format;
            return false;
        }
        origin = key_origin::file;
        return true;
    }
    // A variable that is set but empty is not null: it yields no 16 bytes and is refused, rather
    // than counting as unset.
    if (environment_value != nullptr) {
        if (!key_from_text(environment_value, key)) {
            error = std::string(key_variable(key_number)) + " " + key_format;
            return false;
        }
        origin = key_origin::environment;
        return true;
    }
    key = key_number == key_number_admin ? default_admin_key : default_operator_key;
    origin = key_origin::library_default;
    return true;
}
