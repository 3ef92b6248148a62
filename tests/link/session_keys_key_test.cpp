// The key derivation takes its key explicitly: the session keys do not depend on what the AES state held.
#include <cstring>

#include <gtest/gtest.h>

#include "crypto/aes128.h"
#include "link/session_keys.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

const uint8_t operator_default[16] = ZELKTCP_DEFAULT_OPERATOR_KEY;
const uint8_t admin_default[16] = ZELKTCP_DEFAULT_ADMIN_KEY;
const uint8_t a[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                       0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const uint8_t b[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                       0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

struct derived {
    uint8_t mac_key[16];
    uint8_t cipher_key[16];
};

// Both session keys under `key`, with `loaded` in the AES state beforehand (null: no key loaded).
derived derive_after(const uint8_t *loaded, const uint8_t *key) {
    aes_load_key(loaded);
    derived keys{};
    derive_mac_key(key, a, b, keys.mac_key);
    derive_cipher_key(key, a, b, keys.cipher_key);
    return keys;
}

bool same(const uint8_t *x, const uint8_t *y) {
    return std::memcmp(x, y, 16) == 0;
}

} // namespace

TEST(session_keys_key, derivation_ignores_the_key_loaded_before) {
    const derived reference = derive_after(admin_default, admin_default);
    for (const uint8_t *loaded : {operator_default, static_cast<const uint8_t *>(nullptr)}) {
        SCOPED_TRACE(loaded == nullptr ? "no key loaded" : "operator key loaded");
        const derived keys = derive_after(loaded, admin_default);
        EXPECT_TRUE(same(keys.mac_key, reference.mac_key));
        EXPECT_TRUE(same(keys.cipher_key, reference.cipher_key));
    }
    const derived other = derive_after(admin_default, operator_default);
    EXPECT_FALSE(same(other.mac_key, reference.mac_key)) << "the given key makes the session keys";
    EXPECT_FALSE(same(other.cipher_key, reference.cipher_key));
}
