/*
 * Checks the padding, MAC, CBC and counter handling of link blocks against reference AES results
 * and written-out vectors. A block is sent by appending the MAC, padding and encrypting in place,
 * and received by decrypting, unpadding and verifying. A session carries the keys, chaining values
 * and counters from block to block, so sender and receiver must handle the same blocks in the same
 * order. Trace output depends on the global trace_flags, which the fixture clears before a test
 * and restores after it.
 */
#include "link/secure_messaging.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>

#include "crypto/aes128.h"
#include "support/console_capture.h"
#include "support/reference_aes.h"
#include "trace/console.h"

namespace {

// The MAC key and the cipher key differ, so code that took one for the other would give results
// that do not match the reference.
const uint8_t test_mac_key[16] = {0x6B, 0x2E, 0x91, 0x07, 0xC4, 0x5A, 0x13, 0xF8,
                                  0x3D, 0xA0, 0x76, 0xE9, 0x52, 0x1F, 0xB8, 0x44};
const uint8_t test_cipher_key[16] = {0xD3, 0x08, 0x6F, 0xA1, 0x35, 0xCE, 0x7B, 0x90,
                                     0x2C, 0xE4, 0x59, 0x17, 0x8A, 0xF2, 0x46, 0xBD};
const uint8_t test_iv[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// The block starts zeroed, so bytes past the length are 0 and later checks can tell whether
// something was written there. The payload must fit the block's array, as the copy has no bound of
// its own, and the length keeps only the low 8 bits of the size.
link_block make_block(uint8_t type, const bytes &payload) {
    link_block block{};
    block.type = type;
    block.length = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), block.payload);
    return block;
}

bytes payload_of(const link_block &block) {
    return bytes(block.payload, block.payload + block.length);
}

// Neighbouring bytes differ, so a shifted or swapped byte shows up in a comparison. Values wrap
// after 0xFF; counting_bytes(3, 0x41) is 41 42 43.
bytes counting_bytes(size_t count, uint8_t first) {
    bytes data(count);
    for (size_t i = 0; i < count; ++i)
        data[i] = static_cast<uint8_t>(first + i);
    return data;
}

// The reset comes first so that it cannot touch the keys copied after it. Tests that need a
// certain counter or chaining value set it after this call.
void set_test_keys(link_session &session) {
    session_reset(session);
    std::memcpy(session.mac_key, test_mac_key, 16);
    std::memcpy(session.cipher_key, test_cipher_key, 16);
}

// Last cipher output of a CBC-MAC with zero start over whole 16-byte blocks.
bytes reference_cbc_mac(const uint8_t *key, const bytes &input) {
    const uint8_t zero[16] = {};
    const bytes chained = reference_cbc_encrypt(key, zero, input);
    // The input must hold at least one block; with an empty one there would be no 16 bytes to step
    // back over.
    return bytes(chained.end() - 16, chained.end());
}

// The 8-byte MAC is made of bytes 0, 2, 4 and so on up to 14 of the 16-byte cipher output, not of
// its first half.
bytes even_bytes(const bytes &output) {
    bytes mac;
    for (size_t i = 0; i < output.size(); i += 2)
        mac.push_back(output[i]);
    return mac;
}

// The range must lie inside the data, since nothing is checked here; a count of 0 gives an empty
// result.
bytes slice(const bytes &data, size_t offset, size_t count) {
    return bytes(data.begin() + offset, data.begin() + offset + count);
}

// Secure messaging writes link trace on every call; tests that do not look at it switch it off.
class secure_messaging_test : public testing::Test {
  protected:
    void SetUp() override {
        saved_flags_ = trace_flags;
        trace_flags = 0;
    }
    // Restores the flags whatever the test left in them; the last test ends with link trace still
    // switched on and relies on this.
    void TearDown() override { trace_flags = saved_flags_; }

  private:
    uint16_t saved_flags_ = 0;
};

TEST_F(secure_messaging_test, pad_appends_the_padding_length) {
    // The number of added bytes is 16 - length % 16, so it lies between 1 and 16 and is never 0:
    // 72 gets 8 bytes of 0x08. A full block gets sixteen more, because unpadding reads the last
    // byte as a count and would otherwise take data for it.
    struct pad_case {
        const char *name;
        uint8_t length, added;
    };
    const pad_case cases[] = {
        {"empty payload, a whole block", 0, 16}, {"one short of a block", 15, 1},
        {"a whole block gets another", 16, 16},  {"longest the callers give", 72, 8},
        {"79 still fits the frame", 79, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes data = counting_bytes(c.length, 0x20);
        link_block block = make_block(0xA0, data);
        ASSERT_TRUE(sm_pad(block));
        // Asserted, not just expected, because the slices below reach as far as this length.
        ASSERT_EQ(block.length, c.length + c.added);
        EXPECT_EQ(hex(slice(payload_of(block), 0, c.length)), hex(data));
        EXPECT_EQ(hex(slice(payload_of(block), c.length, c.added)), hex(bytes(c.added, c.added)));
    }
}

TEST_F(secure_messaging_test, pad_refuses_a_result_longer_than_a_frame) {
    // 80 bytes are already a whole number of blocks, so padding would need 16 more and end at 96,
    // past the 80 bytes a frame takes.
    link_block block = make_block(0xA0, counting_bytes(80, 0));
    EXPECT_FALSE(sm_pad(block));
    EXPECT_EQ(block.length, 80);
    // make_block left this byte 0, so a padding byte written before the refusal would show here.
    EXPECT_EQ(block.payload[80], 0);
}

TEST_F(secure_messaging_test, unpad_accepts_only_valid_padding) {
    // Accepted padding needs a length from 16 to 80, a last byte n from 1 to 16, and n equal bytes
    // at the end. The length need not be a multiple of 16: 17 bytes ending in 0x01 shrink to 16. A
    // refusal leaves length and payload as they were.
    struct unpad_case {
        const char *name;
        bytes payload;
        bool accepted;
        uint8_t length_after;
    };
    // Builds a payload of exactly `length` bytes that ends in `tail`, which must not be longer
    // than that. The filler counts up from 0x41, so it cannot be mistaken for padding values.
    auto ending = [](size_t length, const bytes &tail) {
        bytes data = counting_bytes(length - tail.size(), 0x41);
        data.insert(data.end(), tail.begin(), tail.end());
        return data;
    };
    const unpad_case cases[] = {
        {.name = "15 bytes are too short",
         .payload = ending(15, {0x01}),
         .accepted = false,
         .length_after = 15},
        {.name = "last byte 0x00", .payload = ending(16, {0x00}), .accepted = false, .length_after = 16},
        {.name = "last byte 0x11", .payload = ending(16, {0x11}), .accepted = false, .length_after = 16},
        {.name = "02 03 03: a padding byte differs",
         .payload = ending(16, {0x02, 0x03, 0x03}),
         .accepted = false,
         .length_after = 16},
        {.name = "03 03 03", .payload = ending(16, {0x03, 0x03, 0x03}), .accepted = true, .length_after = 13},
        {.name = "sixteen 0x10", .payload = bytes(16, 0x10), .accepted = true, .length_after = 0},
        {.name = "17 bytes ending in 0x01",
         .payload = ending(17, {0x01}),
         .accepted = true,
         .length_after = 16},
        {.name = "last byte 0x10 over a 32-byte payload",
         .payload = ending(32, bytes(16, 0x10)),
         .accepted = true,
         .length_after = 16},
        {.name = "81 bytes, longer than a frame",
         .payload = ending(81, {0x01}),
         .accepted = false,
         .length_after = 81},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        link_block block = make_block(0x20, c.payload);
        EXPECT_EQ(sm_unpad(block), c.accepted);
        // Checked before the slice below, which takes its size from the expected length and must
        // stay inside the case's payload.
        ASSERT_EQ(block.length, c.length_after);
        EXPECT_EQ(hex(payload_of(block)), hex(slice(c.payload, 0, c.length_after)));
    }
}

// MAC input: counter (big-endian), type, length, ~type, ~length, payload, 0x80 and zeros to a multiple of 16.
// The first three are the worked examples of the secured block format; the last two add a padded and an
// unpadded second block.
struct mac_case {
    const char *name;
    uint32_t counter;
    uint8_t type;
    bytes payload;
    bytes input; // the whole MAC input, in 16-byte blocks
    // Blocks filled by header and payload alone, (8 + payload size) / 16: 3 bytes give 0, 8 and 9
    // give 1, 24 give 2. A block completed only by 0x80 and zeros does not count.
    int traced_blocks;
};
// For the 9-byte case the header is 01 02 03 04, 2F 09 and the complements D0 F6; 8 + 9 = 17
// bytes, then 0x80 and 14 zeros reach 32. Unlike the cipher padding, input that already ends on a
// block boundary gets nothing added, as with 8 and 24 bytes.
const mac_case mac_cases[] = {
    {.name = "3 bytes, counter 0, type A0",
     .counter = 0,
     .type = 0xA0,
     .payload = {0x01, 0x02, 0x03},
     .input = {0x00, 0x00, 0x00, 0x00, 0xA0, 0x03, 0x5F, 0xFC, 0x01, 0x02, 0x03, 0x80, 0x00, 0x00, 0x00,
               0x00},
     .traced_blocks = 0},
    {.name = "8 bytes, counter 1, type 20: one block, no padding",
     .counter = 1,
     .type = 0x20,
     .payload = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8},
     .input = {0x00, 0x00, 0x00, 0x01, 0x20, 0x08, 0xDF, 0xF7, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
               0xB8},
     .traced_blocks = 1},
    {.name = "empty, counter 5, type A0",
     .counter = 5,
     .type = 0xA0,
     .payload = {},
     .input = {0x00, 0x00, 0x00, 0x05, 0xA0, 0x00, 0x5F, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x00},
     .traced_blocks = 0},
    {.name = "9 bytes: the ninth byte starts a padded second block",
     .counter = 0x01020304,
     .type = 0x2F,
     .payload = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9},
     .input = {0x01, 0x02, 0x03, 0x04, 0x2F, 0x09, 0xD0, 0xF6, 0xC1, 0xC2, 0xC3,
               0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0x80, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     .traced_blocks = 1},
    {.name = "24 bytes: two blocks, no padding",
     .counter = 0xFFFFFFFF,
     .type = 0x50,
     .payload = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB,
                 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7},
     .input = {0xFF, 0xFF, 0xFF, 0xFF, 0x50, 0x18, 0xAF, 0xE7, 0xD0, 0xD1, 0xD2,
               0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD,
               0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7},
     .traced_blocks = 2},
};

TEST_F(secure_messaging_test, mac_is_the_cbc_mac_of_the_header_and_payload) {
    for (const auto &c : mac_cases) {
        SCOPED_TRACE(c.name);
        const link_block block = make_block(c.type, c.payload);
        uint8_t mac[8];
        // The counter is passed in and no session takes part, so computing a MAC does not count
        // anything up.
        ASSERT_TRUE(sm_mac_compute(test_mac_key, block, mac, c.counter));
        EXPECT_EQ(hex(mac, 8), hex(even_bytes(reference_cbc_mac(test_mac_key, c.input))));
    }
}

// Each completed block shows its cipher input W_i ^ C_(i-1); the padded last block is not shown.
TEST_F(secure_messaging_test, mac_trace_shows_every_completed_block_and_the_last_output) {
    for (const auto &c : mac_cases) {
        SCOPED_TRACE(c.name);
        const link_block block = make_block(c.type, c.payload);
        uint8_t mac[8];
        // Link trace is on only around the call, so the captured text holds nothing but its
        // output.
        trace_flags = trace_link;
        const std::string text =
            output_of([&] { EXPECT_TRUE(sm_mac_compute(test_mac_key, block, mac, c.counter)); });
        trace_flags = 0;

        std::string expected = "MAC(" + hex(c.payload) + ") -> ";
        const uint8_t zero[16] = {};
        const bytes chained = reference_cbc_encrypt(test_mac_key, zero, c.input);
        // Every completed block carries the same label, "bloc (1rst)", whatever its index. With 24
        // bytes of payload the second line shows bytes 16 to 31 of the input XORed with the first
        // cipher output.
        for (int i = 0; i < c.traced_blocks; ++i) {
            bytes cipher_input = slice(c.input, 16 * i, 16);
            // The `i > 0` condition skips the XOR for the first block, whose chaining value is
            // zero.
            for (int j = 0; i > 0 && j < 16; ++j)
                cipher_input[j] ^= chained[16 * (i - 1) + j];
            expected += "bloc (1rst) : " + hex(cipher_input) + "\r\n";
        }
        // The line ends in the whole 16-byte cipher output, not in the 8 bytes picked from it for
        // the MAC.
        expected += hex(slice(chained, chained.size() - 16, 16)) + "\r\n";
        EXPECT_EQ(text, expected);
    }
}

// Spells the cipher input out as text, independent of the loop in the test above. Three bytes fill
// only 11 of 16 bytes with the header, so no block line appears; eight bytes fill the block
// exactly and give one.
TEST_F(secure_messaging_test, worked_trace_lines_of_the_3_and_8_byte_payloads) {
    trace_flags = trace_link;
    uint8_t mac[8];
    const std::string three = output_of([&] {
        EXPECT_TRUE(sm_mac_compute(test_mac_key, make_block(0xA0, {0x01, 0x02, 0x03}), mac, 0));
    });
    // Uses the table row by index: row 1 must stay the 8-byte case with counter 1 and type 0x20,
    // as the expected text is fixed.
    const std::string eight = output_of(
        [&] { EXPECT_TRUE(sm_mac_compute(test_mac_key, make_block(0x20, mac_cases[1].payload), mac, 1)); });
    trace_flags = 0;
    EXPECT_EQ(three, "MAC(010203) -> " + hex(reference_cbc_mac(test_mac_key, mac_cases[0].input)) + "\r\n");
    EXPECT_EQ(eight, "MAC(B1B2B3B4B5B6B7B8) -> bloc (1rst) : 000000012008DFF7B1B2B3B4B5B6B7B8\r\n" +
                         hex(reference_cbc_mac(test_mac_key, mac_cases[1].input)) + "\r\n");
}

// C_i = E(K, P_i ^ C_(i-1)), checked whole against OpenSSL and block by block, then deciphered back.
TEST_F(secure_messaging_test, cbc_agrees_with_openssl_over_random_payloads) {
    // The fixed seed gives the same trials on every run, so a failure can be repeated.
    std::mt19937 random(0xCBC);
    for (int trial = 0; trial < 2000; ++trial) {
        uint8_t key[16], iv[16];
        for (auto &b : key)
            b = static_cast<uint8_t>(random());
        for (auto &b : iv)
            b = static_cast<uint8_t>(random());
        // One to five whole blocks, 16 to 80 bytes, which covers every unpadded size a frame can
        // hold.
        bytes plaintext(16 * (1 + random() % 5));
        for (auto &b : plaintext)
            b = static_cast<uint8_t>(random());
        SCOPED_TRACE("key " + hex(key, 16) + ", iv " + hex(iv, 16) + ", payload " + hex(plaintext));

        link_block block = make_block(0xA0, plaintext);
        uint8_t chain[16];
        // The call overwrites the chaining value it is given, so it works on a copy and `iv` stays
        // usable for the reference.
        std::memcpy(chain, iv, 16);
        ASSERT_TRUE(sm_encrypt_payload(key, block, chain));
        const bytes ciphertext = payload_of(block);
        ASSERT_EQ(hex(ciphertext), hex(reference_cbc_encrypt(key, iv, plaintext)));
        for (size_t offset = 0; offset < plaintext.size(); offset += 16) {
            uint8_t input[16], output[16];
            for (int j = 0; j < 16; ++j) {
                // The first block is mixed with the IV, each later one with the ciphertext block
                // before it: at offset 32 that is ciphertext bytes 16 to 31.
                input[j] = plaintext[offset + j] ^ (offset == 0 ? iv[j] : ciphertext[offset - 16 + j]);
            }
            reference_encrypt_block(key, input, output);
            ASSERT_EQ(hex(slice(ciphertext, offset, 16)), hex(output, 16)) << "block at " << offset;
        }
        // The last ciphertext block comes back as the chaining value for the next call.
        ASSERT_EQ(hex(chain, 16), hex(slice(ciphertext, ciphertext.size() - 16, 16)));

        // Encryption left the last ciphertext block here; deciphering has to start from the IV
        // again or the first plaintext block would come out wrong.
        std::memcpy(chain, iv, 16);
        ASSERT_TRUE(sm_decrypt_payload(key, block, chain));
        ASSERT_EQ(hex(payload_of(block)), hex(plaintext));
        // Decryption hands on the same value as encryption did, although the payload it came from
        // has been overwritten with plaintext by then. This keeps both ends of a link in step.
        ASSERT_EQ(hex(chain, 16), hex(slice(ciphertext, ciphertext.size() - 16, 16)));
    }
}

TEST_F(secure_messaging_test, without_iv_chaining_starts_from_zero_and_is_not_kept) {
    const bytes plaintext = counting_bytes(32, 0x70);
    const uint8_t zero[16] = {};
    const bytes expected = reference_cbc_encrypt(test_cipher_key, zero, plaintext);
    // The second call would give different ciphertext if the first had left a chaining value
    // behind.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        link_block block = make_block(0xF0, plaintext);
        ASSERT_TRUE(sm_encrypt_payload(test_cipher_key, block, nullptr));
        EXPECT_EQ(hex(payload_of(block)), hex(expected));
        ASSERT_TRUE(sm_decrypt_payload(test_cipher_key, block, nullptr));
        EXPECT_EQ(hex(payload_of(block)), hex(plaintext));
    }
}

// A partial last step takes in the bytes past the length; the outgoing chaining value is that whole step.
TEST_F(secure_messaging_test, decryption_of_a_partial_length_works_in_whole_steps) {
    const bytes plaintext = counting_bytes(32, 0x90);
    const bytes ciphertext = reference_cbc_encrypt(test_cipher_key, test_iv, plaintext);
    link_block block = make_block(0x20, ciphertext);
    // Only the length is cut; all 32 ciphertext bytes stay in the block. A length of 20 needs two
    // steps of 16, so the second one reads 12 bytes past the length.
    block.length = 20;
    uint8_t chain[16];
    std::memcpy(chain, test_iv, 16);
    ASSERT_TRUE(sm_decrypt_payload(test_cipher_key, block, chain));
    // The length is neither rounded up nor refused, though 32 bytes have been deciphered.
    EXPECT_EQ(block.length, 20);
    EXPECT_EQ(hex(block.payload, 32), hex(plaintext));
    EXPECT_EQ(hex(chain, 16), hex(slice(ciphertext, 16, 16)));
}

TEST_F(secure_messaging_test, cbc_trace_lines_show_payloads_and_chaining_values) {
    const bytes plaintext = counting_bytes(16, 0x01);
    const bytes ciphertext = reference_cbc_encrypt(test_cipher_key, test_iv, plaintext);
    const std::string iv_text = hex(test_iv, 16);
    // Each line shows the chaining value before and after the call. For one block the value after
    // is the ciphertext in both directions: the output of an encryption, the input of a
    // decryption. An empty payload runs no step, so both values are the IV.
    struct trace_case {
        const char *name;
        bool encrypt;
        bytes payload;
        std::string expected;
    };
    const trace_case cases[] = {
        {.name = "encrypt",
         .encrypt = true,
         .payload = plaintext,
         .expected = "Ek(" + hex(plaintext) + ", IV=" + iv_text + ") -> " + hex(ciphertext) +
                     ", IV=" + hex(ciphertext) + "\r\n"},
        {.name = "decrypt",
         .encrypt = false,
         .payload = ciphertext,
         .expected = "Dk(" + hex(ciphertext) + ", IV=" + iv_text + ") -> " + hex(plaintext) +
                     ", IV=" + hex(ciphertext) + "\r\n"},
        {.name = "encrypt empty",
         .encrypt = true,
         .payload = {},
         .expected = "Ek(, IV=" + iv_text + ") -> , IV=" + iv_text + "\r\n"},
        {.name = "decrypt empty",
         .encrypt = false,
         .payload = {},
         .expected = "Dk(, IV=" + iv_text + ") -> , IV=" + iv_text + "\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        link_block block = make_block(0xA0, c.payload);
        uint8_t chain[16];
        // Each case needs a fresh copy, since the call before it may have moved the chaining value
        // on.
        std::memcpy(chain, test_iv, 16);
        trace_flags = trace_link;
        const std::string text = output_of([&] {
            if (c.encrypt) {
                EXPECT_TRUE(sm_encrypt_payload(test_cipher_key, block, chain));
            } else {
                EXPECT_TRUE(sm_decrypt_payload(test_cipher_key, block, chain));
            }
        });
        trace_flags = 0;
        EXPECT_EQ(text, c.expected);
        if (c.payload.empty()) {
            EXPECT_EQ(block.length, 0);
            EXPECT_EQ(hex(chain, 16), iv_text);
        }
    }
}

// The MAC is computed over the counter as it stands before the call, and the counter then goes up
// by one modulo 2^32. A wrap is not refused: after 0xFFFFFFFF comes 0.
TEST_F(secure_messaging_test, mac_append_counts_the_send_counter_up_and_wraps) {
    struct append_case {
        const char *name;
        uint32_t counter_before, counter_after;
    };
    const append_case cases[] = {{"first block", 0, 1}, {"wraps to 0", 0xFFFFFFFF, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        link_session session;
        set_test_keys(session);
        session.send_counter = c.counter_before;
        link_block block = make_block(0xA0, {0x01, 0x02, 0x03});
        uint8_t expected[8];
        // Has to run before the append, which changes the length and the payload that go into the
        // MAC.
        EXPECT_TRUE(sm_mac_compute(test_mac_key, block, expected, c.counter_before));
        ASSERT_TRUE(sm_mac_append(session, block));
        EXPECT_EQ(session.send_counter, c.counter_after);
        ASSERT_EQ(block.length, 11);
        EXPECT_EQ(hex(block.payload, 3), "010203");
        EXPECT_EQ(hex(block.payload + 3, 8), hex(expected, 8));
    }
}

TEST_F(secure_messaging_test, mac_verify_checks_strips_and_counts) {
    struct verify_case {
        const char *name;
        uint8_t data_length;
        // With 20 data bytes the MAC lies at indexes 20 to 27, so the rows from 20 on change each
        // MAC byte in turn and show that a mismatch in any of them is caught.
        int flipped_byte; // index into the received payload, -1 for none
        // Counter the sender used; the receiver stands at 7, so 8 has to fail.
        uint32_t mac_counter;
        bool accepted;
    };
    const verify_case cases[] = {
        {.name = "keep-alive: the MAC of the empty payload",
         .data_length = 0,
         .flipped_byte = -1,
         .mac_counter = 7,
         .accepted = true},
        {.name = "data with its MAC",
         .data_length = 20,
         .flipped_byte = -1,
         .mac_counter = 7,
         .accepted = true},
        {.name = "MAC of the wrong counter",
         .data_length = 20,
         .flipped_byte = -1,
         .mac_counter = 8,
         .accepted = false},
        {.name = "data byte changed",
         .data_length = 20,
         .flipped_byte = 0,
         .mac_counter = 7,
         .accepted = false},
        {.name = "MAC byte 0 changed",
         .data_length = 20,
         .flipped_byte = 20,
         .mac_counter = 7,
         .accepted = false},
        {.name = "MAC byte 1 changed",
         .data_length = 20,
         .flipped_byte = 21,
         .mac_counter = 7,
         .accepted = false},
        {.name = "MAC byte 2 changed",
         .data_length = 20,
         .flipped_byte = 22,
         .mac_counter = 7,
         .accepted = false},
        {.name = "MAC byte 3 changed",
         .data_length = 20,
         .flipped_byte = 23,
         .mac_counter = 7,
         .accepted = false},
        {.name = "MAC byte 4 changed",
         .data_length = 20,
         .flipped_byte = 24,
         .mac_counter = 7,
         .accepted = false},
        {.name = "MAC byte 5 changed",
         .data_length = 20,
         .flipped_byte = 25,
         .mac_counter = 7,
         .accepted = false},
        {.name = "MAC byte 6 changed",
         .data_length = 20,
         .flipped_byte = 26,
         .mac_counter = 7,
         .accepted = false},
        {.name = "MAC byte 7 changed",
         .data_length = 20,
         .flipped_byte = 27,
         .mac_counter = 7,
         .accepted = false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        link_block block = make_block(0x20, counting_bytes(c.data_length, 0x30));
        uint8_t mac[8];
        EXPECT_TRUE(sm_mac_compute(test_mac_key, block, mac, c.mac_counter));
        std::memcpy(block.payload + block.length, mac, 8);
        block.length += 8;
        // Changed after the MAC was computed, so data and MAC no longer belong together.
        if (c.flipped_byte >= 0) block.payload[c.flipped_byte] ^= 0x01;

        link_session session;
        set_test_keys(session);
        session.receive_counter = 7;
        EXPECT_EQ(sm_mac_verify(session, block), c.accepted);
        // Holds for refused blocks too: once a MAC can be read, it is stripped and the counter
        // goes from 7 to 8, whether it matches or not. Callers must go by the return value, not by
        // the length or the counter.
        EXPECT_EQ(block.length, c.data_length);
        EXPECT_EQ(session.receive_counter, 8u);
    }
}

TEST_F(secure_messaging_test, mac_verify_of_fewer_than_8_bytes_changes_nothing) {
    link_session session;
    set_test_keys(session);
    session.receive_counter = 3;
    link_block block = make_block(0x20, counting_bytes(7, 0));
    // Seven bytes cannot hold a MAC, so the call stops before stripping or counting, unlike a MAC
    // that is present but wrong.
    EXPECT_FALSE(sm_mac_verify(session, block));
    EXPECT_EQ(block.length, 7);
    EXPECT_EQ(session.receive_counter, 3u);
}

TEST_F(secure_messaging_test, receive_counter_wraps) {
    link_session session;
    set_test_keys(session);
    session.receive_counter = 0xFFFFFFFF;
    link_block block = make_block(0x20, {});
    uint8_t mac[8];
    EXPECT_TRUE(sm_mac_compute(test_mac_key, block, mac, 0xFFFFFFFF));
    std::memcpy(block.payload, mac, 8);
    // Set only after the MAC was computed over the empty payload, because the length is part of
    // the MAC input.
    block.length = 8;
    EXPECT_TRUE(sm_mac_verify(session, block));
    EXPECT_EQ(session.receive_counter, 0u);
}

TEST_F(secure_messaging_test, lengths_past_their_limits_are_refused_unchanged) {
    link_session session;
    set_test_keys(session);
    session.send_counter = 4;
    session.receive_counter = 9;
    uint8_t chain[16];
    // Zeroed so that the check below can show that a refused computation wrote no MAC.
    uint8_t mac[8] = {};
    struct limit_case {
        const char *name;
        uint8_t length;
        // The lambdas hold `session`, `chain` and `mac` by reference, so the checks after each
        // call see any change made to them.
        std::function<bool(link_block &)> operation;
    };
    // Encrypting, decrypting, computing and verifying stop at 80 bytes. Appending stops at 64,
    // although 65 + 8 = 73 bytes would still fit a frame.
    const limit_case cases[] = {
        {"encrypt 81 bytes", 81,
         [&](link_block &b) { return sm_encrypt_payload(test_cipher_key, b, chain); }},
        {"decrypt 81 bytes", 81,
         [&](link_block &b) { return sm_decrypt_payload(test_cipher_key, b, chain); }},
        {"MAC of 81 bytes", 81, [&](link_block &b) { return sm_mac_compute(test_mac_key, b, mac, 0); }},
        {"append a MAC to 65 bytes", 65, [&](link_block &b) { return sm_mac_append(session, b); }},
        {"verify 81 bytes", 81, [&](link_block &b) { return sm_mac_verify(session, b); }},
        {"length byte 255", 255, [&](link_block &b) { return sm_mac_verify(session, b); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(chain, test_iv, 16);
        link_block block = make_block(0x20, counting_bytes(block_payload_capacity, 0x11));
        // Set directly because the length may lie beyond the bytes the block holds, as 255 does;
        // the operation must refuse by the length before it touches the payload.
        block.length = c.length;
        const link_block before = block;
        EXPECT_FALSE(c.operation(block));
        // Compares the whole block, including the bytes past the length that payload_of would
        // leave out.
        EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
        EXPECT_EQ(hex(chain, 16), hex(test_iv, 16));
        EXPECT_EQ(hex(mac, 8), "0000000000000000");
        EXPECT_EQ(session.send_counter, 4u);
        // An overlong block does not use up a counter value, in contrast to a wrong MAC.
        EXPECT_EQ(session.receive_counter, 9u);
    }
}

// The sender's and the receiver's sessions start alike, as after the secured HELO-OK.
TEST_F(secure_messaging_test, secured_blocks_come_back_through_the_receive_path) {
    link_session sender;
    set_test_keys(sender);
    link_session receiver;
    set_test_keys(receiver);
    // The sender's sending value and the receiver's receiving value must start equal, or the first
    // block would decipher wrongly and fail.
    std::memcpy(sender.send_iv, test_iv, 16);
    std::memcpy(receiver.receive_iv, test_iv, 16);
    std::mt19937 random(0x5EC);
    // The limit itself is included, so 0 to 64 makes 65 blocks, which the counters confirm at the
    // end. All of them run through the same two sessions, so an error in chaining or counting also
    // breaks the blocks that follow.
    for (uint8_t length = 0; length <= secured_data_limit; ++length) {
        SCOPED_TRACE(static_cast<int>(length));
        bytes data(length);
        for (auto &b : data)
            b = static_cast<uint8_t>(random());
        link_block block = make_block(0xA0, data);
        // The MAC covers the plain data, and both MAC and padding are encrypted. Empty data grows
        // to 8 and then 16 bytes, 64 bytes grow to 72 and then 80.
        ASSERT_TRUE(sm_mac_append(sender, block));
        ASSERT_TRUE(sm_pad(block));
        ASSERT_TRUE(sm_encrypt_payload(sender.cipher_key, block, sender.send_iv));
        ASSERT_EQ(block.length % 16, 0);

        // Undoes the steps in reverse. The padding has to go before the MAC is checked, because
        // the MAC is taken from the end of the payload.
        ASSERT_TRUE(sm_decrypt_payload(receiver.cipher_key, block, receiver.receive_iv));
        ASSERT_TRUE(sm_unpad(block));
        ASSERT_TRUE(sm_mac_verify(receiver, block));
        EXPECT_EQ(hex(payload_of(block)), hex(data));
    }
    EXPECT_EQ(sender.send_counter, 65u);
    EXPECT_EQ(receiver.receive_counter, 65u);
    // Both hold the last ciphertext block of the last frame.
    EXPECT_EQ(hex(sender.send_iv, 16), hex(receiver.receive_iv, 16));
}

// Two things differ between the rounds: the counter in the MAC input goes from 0 to 1, and the
// second block is chained from the ciphertext of the first. Both need the session to be kept
// across the blocks.
TEST_F(secure_messaging_test, equal_blocks_secure_differently) {
    link_session session;
    set_test_keys(session);
    bytes secured[2];
    for (auto &result : secured) {
        link_block block = make_block(0xA0, {0x01, 0x02, 0x03});
        EXPECT_TRUE(sm_mac_append(session, block));
        EXPECT_TRUE(sm_pad(block));
        EXPECT_TRUE(sm_encrypt_payload(session.cipher_key, block, session.send_iv));
        result = payload_of(block);
    }
    // 3 data bytes and 8 of MAC make 11, and 5 padding bytes fill the block.
    EXPECT_EQ(secured[0].size(), 16u);
    EXPECT_NE(hex(secured[0]), hex(secured[1]));
}

TEST_F(secure_messaging_test, trace_is_gated_and_never_shows_a_key) {
    // Builds new sessions on each run, so the silent and the traced run do the same work from the
    // same state.
    auto secure_and_check = [] {
        link_session sender;
        set_test_keys(sender);
        link_session receiver;
        set_test_keys(receiver);
        link_block block = make_block(0xA0, counting_bytes(40, 0x55));
        EXPECT_TRUE(sm_mac_append(sender, block));
        EXPECT_TRUE(sm_pad(block));
        EXPECT_TRUE(sm_encrypt_payload(sender.cipher_key, block, sender.send_iv));
        EXPECT_TRUE(sm_decrypt_payload(receiver.cipher_key, block, receiver.receive_iv));
        EXPECT_TRUE(sm_unpad(block));
        EXPECT_TRUE(sm_mac_verify(receiver, block));
    };
    // Every flag but link trace is set, so an empty output shows that this one bit decides.
    trace_flags = static_cast<uint16_t>(~trace_link);
    EXPECT_EQ(output_of(secure_and_check), "");
    trace_flags = trace_link;
    const std::string text = output_of(secure_and_check);
    // These three come first because the key checks below would also pass on empty text.
    EXPECT_NE(text.find("Ek("), std::string::npos);
    EXPECT_NE(text.find("Dk("), std::string::npos);
    EXPECT_NE(text.find("MAC("), std::string::npos);
    // hex writes bytes in the same form as the trace, as the exact comparisons above rely on, so a
    // key printed there would be found.
    EXPECT_EQ(text.find(hex(test_mac_key, 16)), std::string::npos);
    EXPECT_EQ(text.find(hex(test_cipher_key, 16)), std::string::npos);
}

} // namespace
