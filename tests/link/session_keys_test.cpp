/*
 * Checks the session key derivation from the bit rotation up to a whole secured exchange. The
 * expected keys come from derivation blocks enciphered by a reference AES or from bytes fixed in
 * the test, so the derivation is not compared with itself. The last test puts derived keys into a
 * session and passes two host blocks through decryption, unpadding and the MAC check. These steps
 * share the session's receive chaining value and counter, so their order and the order of the
 * blocks matter.
 */
#include "link/session_keys.h"

#include <cstring>
#include <gtest/gtest.h>

#include "core/link_session.h"
#include "link/secure_messaging.h"
#include "support/reference_aes.h"
#include "trace/console.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

TEST(rotate_left_1bit_test, rotates_the_128_bit_number) {
    struct rotate_case {
        const char *name;
        uint8_t in[16], out[16];
    };
    // In the first row the top bit of 0x80 leaves byte 0 and returns as bit 0 of the last byte,
    // where 0x01 has become 0x02, giving 0x03. Byte 0 is therefore the most significant byte of
    // the number.
    const rotate_case cases[] = {
        {"top bit comes back at the bottom",
         {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}},
        {"carries cross every byte",
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10},
         {0x02, 0x46, 0x8A, 0xCF, 0x13, 0x57, 0x9B, 0xDF, 0xFD, 0xB9, 0x75, 0x30, 0xEC, 0xA8, 0x64, 0x20}},
        {"all ones stay",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[16];
        rotate_left_1bit(c.in, out);
        EXPECT_EQ(hex(out, 16), hex(c.out, 16));
    }
}

// Derivation blocks written out by hand for these nonces:
// MAC key block    = B[7..11] | A[7..11] | (B ^ A)[0..4] | 0x4D
// cipher key block = B[11..15] | A[11..15] | (B ^ A)[4..8] | 0x43
TEST(session_keys_test, each_key_enciphers_its_derivation_block_under_the_given_key) {
    const uint8_t auth_key[16] = ZELKTCP_DEFAULT_ADMIN_KEY;
    const uint8_t a[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                           0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    const uint8_t b[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    // Byte 0 is B[7] = 0xA7, byte 5 is A[7] = 0x78, and byte 10 is B[0] ^ A[0] = 0xA0 ^ 0x0F =
    // 0xAF. Three runs of five bytes and the closing constant fill the 16 bytes.
    const uint8_t mac_block[16] = {0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0x78, 0x87, 0x96,
                                   0xA5, 0xB4, 0xAF, 0xBF, 0x8F, 0x9F, 0xEF, 0x4D};
    const uint8_t cipher_block[16] = {0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB4, 0xC3, 0xD2,
                                      0xE1, 0xF0, 0xEF, 0xFF, 0xCF, 0xDF, 0x2F, 0x43};
    uint8_t expected_mac_key[16], expected_cipher_key[16];
    reference_encrypt_block(auth_key, mac_block, expected_mac_key);
    reference_encrypt_block(auth_key, cipher_block, expected_cipher_key);

    uint8_t mac_key[16], cipher_key[16];
    derive_mac_key(auth_key, a, b, mac_key);
    derive_cipher_key(auth_key, a, b, cipher_key);
    EXPECT_EQ(hex(mac_key, 16), hex(expected_mac_key, 16));
    EXPECT_EQ(hex(cipher_key, 16), hex(expected_cipher_key, 16));
}

// The worked secure session of docs/PROTOCOL.md, whose bytes the host library computed on OpenSSL: session
// keys from its two nonces under the administrator key, then its first two host blocks checked in turn.
TEST(session_keys_test, worked_session_of_the_protocol_document) {
    const uint8_t admin_key[16] = ZELKTCP_DEFAULT_ADMIN_KEY;
    const uint8_t a[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    const uint8_t b[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                           0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
    const uint8_t expected_mac_key[16] = {0x0E, 0x1E, 0x8E, 0xBE, 0x23, 0xDD, 0x1E, 0x09,
                                          0x33, 0x8E, 0xD4, 0xAE, 0xC6, 0xE6, 0x58, 0xFA};
    const uint8_t expected_cipher_key[16] = {0xEE, 0x55, 0x5C, 0x73, 0x38, 0x5A, 0x28, 0x47,
                                             0xFC, 0x87, 0x3D, 0xD7, 0x08, 0xD1, 0xB6, 0x38};
    struct host_block {
        const char *name;
        uint8_t type;
        uint8_t secured[16];
        const char *data; // hex of the data left after the MAC
    };
    // The second block was enciphered with the first one's ciphertext as its chaining value and
    // MACed with counter 1, so it passes only after the first. Swapping or dropping a row breaks
    // the check.
    const host_block blocks[] = {
        {.name = "secured HELO-OK, counter 0",
         .type = 0x50,
         .secured = {0xFE, 0x9D, 0x26, 0x45, 0xDB, 0x18, 0xBE, 0xBC, 0x51, 0xC1, 0x09, 0xBF, 0x83, 0x76, 0x72,
                     0x36},
         .data = ""},
        {.name = "identity request 01 00, counter 1",
         .type = 0x20,
         .secured = {0x97, 0xD4, 0x34, 0x5C, 0x41, 0xBB, 0x31, 0xB0, 0x6E, 0x35, 0xA5, 0xE8, 0xE2, 0xA7, 0x02,
                     0x4C},
         .data = "0100"},
    };

    // The flags are global to the program, so their value is kept before this test clears them.
    const uint16_t saved_flags = trace_flags;
    trace_flags = 0;
    link_session session;
    session_reset(session);
    // The keys go in after the reset, so they stand whatever the reset clears.
    derive_mac_key(admin_key, a, b, session.mac_key);
    derive_cipher_key(admin_key, a, b, session.cipher_key);
    EXPECT_EQ(hex(session.mac_key, 16), hex(expected_mac_key, 16));
    EXPECT_EQ(hex(session.cipher_key, 16), hex(expected_cipher_key, 16));
    for (const auto &c : blocks) {
        SCOPED_TRACE(c.name);
        link_block block{};
        block.type = c.type;
        block.length = 16;
        std::memcpy(block.payload, c.secured, 16);
        // Decryption works in place and leaves the ciphertext just received in receive_iv, ready
        // as the chaining value of the next block.
        EXPECT_TRUE(sm_decrypt_payload(session.cipher_key, block, session.receive_iv));
        EXPECT_EQ(hex(session.receive_iv, 16), hex(c.secured, 16));
        // Padding comes off before the MAC is checked, and afterwards the length covers the data
        // alone: nothing for HELO-OK, two bytes for the identity request.
        ASSERT_TRUE(sm_unpad(block));
        ASSERT_TRUE(sm_mac_verify(session, block));
        EXPECT_EQ(hex(block.payload, block.length), c.data);
    }
    trace_flags = saved_flags;
}

} // namespace
