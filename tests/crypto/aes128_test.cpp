/*
 * Checks the AES-128 tables, key schedule and block functions against three independent sources: a
 * field arithmetic rebuilt here, published FIPS-197 values and OpenSSL. The library keeps its
 * round keys and round count in globals, so a test loads a key first and the cipher calls after it
 * use whatever was loaded last. The table tests need no key. Blocks are enciphered and deciphered
 * in place, which is why the tests work on copies of their vectors.
 */
#include "crypto/aes128.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <random>

#include "crypto/aes_tables.h"
#include "support/reference_aes.h"

namespace {

using block16 = std::array<uint8_t, 16>;

// The field rebuilt another way than the library does: powers of the generator 0x03 give log and
// antilog tables, products are sums of logs, the inverse is 3^(255 - log a), and the S-box applies the
// affine map bit by bit: b'_i = b_i ^ b_(i+4) ^ b_(i+5) ^ b_(i+6) ^ b_(i+7) ^ c_i, c = 0x63.
struct field_reference {
    // antilog[i] holds 3^i. The powers repeat after 255 steps, hence 255 entries and the
    // reductions modulo 255 below.
    uint8_t antilog[255];
    // Entry 0 has no meaning, because zero is not a power of 3; code that looks up a log handles
    // zero before it.
    uint8_t log[256];
    uint8_t sbox[256];
    uint8_t inverse_sbox[256];

    field_reference() {
        uint8_t power = 1;
        for (int i = 0; i < 255; ++i) {
            antilog[i] = power;
            log[power] = static_cast<uint8_t>(i);
            // Multiplies by 2 and folds an overflowing top bit back with 0x1B; the xor on the next
            // line adds power once more, which makes it times 3. From 1 this gives 2 ^ 1 = 3, then
            // 6 ^ 3 = 5.
            const uint8_t doubled = static_cast<uint8_t>((power << 1) ^ ((power & 0x80) ? 0x1B : 0));
            power = doubled ^ power;
        }
        for (int a = 0; a < 256; ++a) {
            // Zero has no inverse and is mapped to itself. For a = 1 the log is 0, and the modulo
            // turns index 255, one past the table, into 0, so 1 is its own inverse.
            const uint8_t b = a == 0 ? 0 : antilog[(255 - log[a]) % 255];
            uint8_t s = 0;
            for (int i = 0; i < 8; ++i) {
                // For a = 0 only the constant remains, which gives 0x63. For a = 1 the single set
                // bit of b flips result bits 0 to 4, so 0x63 ^ 0x1F = 0x7C.
                const int bit = ((b >> i) ^ (b >> ((i + 4) % 8)) ^ (b >> ((i + 5) % 8)) ^
                                 (b >> ((i + 6) % 8)) ^ (b >> ((i + 7) % 8)) ^ (0x63 >> i)) &
                                1;
                s = static_cast<uint8_t>(s | (bit << i));
            }
            sbox[a] = s;
            inverse_sbox[s] = static_cast<uint8_t>(a);
        }
    }

    uint8_t mul(uint8_t a, uint8_t b) const {
        if (a == 0 || b == 0) return 0;
        // The sum of two logs can reach 508, so it is reduced to stay in the table. Example: 3 * 5
        // has logs 1 and 2, and antilog[3] is 0x0F.
        return antilog[(log[a] + log[b]) % 255];
    }

    // Column (r0, r1, r2, r3) rotated right by 8 * row bits.
    static uint32_t column(uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3, int row) {
        const uint32_t word = (uint32_t{r0} << 24) | (uint32_t{r1} << 16) | (uint32_t{r2} << 8) | r3;
        // Row 0 is taken apart because a shift of a 32-bit word by 32 bits is undefined. Bytes 1,
        // 2, 3, 4 in row 1 give 0x04010203.
        return row == 0 ? word : (word >> (8 * row)) | (word << (32 - 8 * row));
    }

    uint32_t inv_mix_column(uint32_t word) const {
        // The conversion to uint8_t keeps the low byte of each shifted word, so no masks are
        // needed.
        const uint8_t a0 = word >> 24, a1 = word >> 16, a2 = word >> 8, a3 = word;
        return column(mul(a0, 14) ^ mul(a1, 11) ^ mul(a2, 13) ^ mul(a3, 9),
                      mul(a0, 9) ^ mul(a1, 14) ^ mul(a2, 11) ^ mul(a3, 13),
                      mul(a0, 13) ^ mul(a1, 9) ^ mul(a2, 14) ^ mul(a3, 11),
                      mul(a0, 11) ^ mul(a1, 13) ^ mul(a2, 9) ^ mul(a3, 14), 0);
    }
};

const field_reference field;

// Known-answer vectors of FIPS-197: Appendix B (cipher example) and Appendix C.1 (AES-128).
struct known_answer {
    const char *source;
    block16 key, plaintext, ciphertext;
};
const known_answer known_answers[] = {
    {.source = "FIPS-197 Appendix B",
     .key = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C},
     .plaintext = {0x32, 0x43, 0xF6, 0xA8, 0x88, 0x5A, 0x30, 0x8D, 0x31, 0x31, 0x98, 0xA2, 0xE0, 0x37, 0x07,
                   0x34},
     .ciphertext = {0x39, 0x25, 0x84, 0x1D, 0x02, 0xDC, 0x09, 0xFB, 0xDC, 0x11, 0x85, 0x97, 0x19, 0x6A, 0x0B,
                    0x32}},
    {.source = "FIPS-197 Appendix C.1",
     .key = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
     .plaintext = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                   0xFF},
     .ciphertext = {0x69, 0xC4, 0xE0, 0xD8, 0x6A, 0x7B, 0x04, 0x30, 0xD8, 0xCD, 0xB7, 0x80, 0x70, 0xB4, 0xC5,
                    0x5A}},
};

// Key expansion of FIPS-197 Appendix A.1 (key 2B7E1516...): a few of the 44 words.
struct expansion_word {
    // Position in the expanded key, four words to a round key, so 40 to 43 belong to the last
    // round.
    int index;
    uint32_t word;
};
const expansion_word appendix_a1_words[] = {
    {0, 0x2B7E1516}, {3, 0x09CF4F3C},  {4, 0xA0FAFE17},  {5, 0x88542CB1},  {8, 0xF2C295F2},
    {9, 0x7A96B943}, {36, 0xAC7766F3}, {39, 0x575C006E}, {40, 0xD014F9A8}, {43, 0xB6630CA6},
};

using ::hex;
// Overload for whole blocks. The using declaration above is needed: without it this function would
// hide the global hex that its own body calls.
std::string hex(const block16 &block) {
    return hex(block.data(), block.size());
}

TEST(aes_tables_test, sbox_is_the_field_inverse_under_the_affine_map) {
    for (int a = 0; a < 256; ++a) {
        SCOPED_TRACE(a);
        EXPECT_EQ(aes_sbox[a], field.sbox[a]);
        EXPECT_EQ(aes_inverse_sbox[a], field.inverse_sbox[a]);
    }
    // Entries printed in FIPS-197 Figure 7, including the worked S(0x53) = 0xED.
    EXPECT_EQ(aes_sbox[0x00], 0x63);
    EXPECT_EQ(aes_sbox[0x53], 0xED);
    EXPECT_EQ(aes_sbox[0xFF], 0x16);
}

TEST(aes_tables_test, round_tables_combine_substitution_and_mixing) {
    for (int row = 0; row < 4; ++row) {
        for (int a = 0; a < 256; ++a) {
            SCOPED_TRACE(testing::Message() << "row " << row << ", entry " << a);
            const uint8_t s = field.sbox[a];
            const uint8_t i = field.inverse_sbox[a];
            // An entry holds the substituted byte times 2, 1, 1 and 3. For a = 0 the byte is 0x63,
            // so row 0 has 0xC66363A5 and row 1 the same word rotated to 0xA5C66363.
            EXPECT_EQ(aes_te.row[row][a],
                      field_reference::column(field.mul(s, 2), s, s, field.mul(s, 3), row));
            EXPECT_EQ(aes_td.row[row][a], field_reference::column(field.mul(i, 14), field.mul(i, 9),
                                                                  field.mul(i, 13), field.mul(i, 11), row));
        }
    }
}

TEST(aes128_test, key_expansion_matches_fips_197_appendix_a1) {
    // The return value is the number of rounds. Ten rounds need eleven round keys, which makes the
    // 44 words that the index runs over.
    EXPECT_EQ(aes_set_encrypt_key(known_answers[0].key.data()), 10u);
    for (const auto &w : appendix_a1_words) {
        SCOPED_TRACE(w.index);
        EXPECT_EQ(aes_enc_round_keys[w.index], w.word);
    }
}

TEST(aes128_test, decryption_round_keys_are_reversed_and_inverse_mixed) {
    aes_load_key(known_answers[0].key.data());
    for (int round = 0; round <= 10; ++round) {
        for (int j = 0; j < 4; ++j) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", word " << j);
            // Decryption takes the round keys from the back: its round 0 is words 40 to 43 of the
            // encryption schedule and its round 10 is words 0 to 3. The outer two are plain
            // copies, the nine between them pass through the inverse column mix.
            const uint32_t forward = aes_enc_round_keys[4 * (10 - round) + j];
            const uint32_t expected = (round == 0 || round == 10) ? forward : field.inv_mix_column(forward);
            EXPECT_EQ(aes_dec_round_keys[4 * round + j], expected);
        }
    }
}

TEST(aes128_test, known_answers_both_ways) {
    for (const auto &v : known_answers) {
        SCOPED_TRACE(v.source);
        aes_load_key(v.key.data());
        EXPECT_EQ(aes_round_count, 10u);
        block16 block = v.plaintext;
        aes_encrypt_block(block.data());
        EXPECT_EQ(hex(block), hex(v.ciphertext));
        aes_decrypt_block(block.data());
        EXPECT_EQ(hex(block), hex(v.plaintext));
    }
}

TEST(aes128_test, no_key_returns_zero_and_keeps_the_previous_round_keys) {
    aes_load_key(known_answers[1].key.data());
    uint32_t before[44];
    std::memcpy(before, aes_enc_round_keys, sizeof before);
    EXPECT_EQ(aes_set_encrypt_key(nullptr), 0u);
    EXPECT_EQ(std::memcmp(before, aes_enc_round_keys, sizeof before), 0);
}

TEST(aes128_test, round_count_other_than_10_changes_nothing) {
    aes_load_key(known_answers[1].key.data());
    // A private copy, since aes_set_decrypt_key works in place on the array it is given; the
    // globals stay as the reference to compare with.
    uint32_t round_keys[44];
    std::memcpy(round_keys, aes_enc_round_keys, sizeof round_keys);
    aes_set_decrypt_key(round_keys, 0);
    EXPECT_EQ(std::memcmp(round_keys, aes_enc_round_keys, sizeof round_keys), 0);

    // The global stays 0 after this test. The other tests here that cipher a block begin with
    // aes_load_key, which sets it to 10 again.
    aes_round_count = 0;
    block16 block = known_answers[1].plaintext;
    aes_encrypt_block(block.data());
    EXPECT_EQ(hex(block), hex(known_answers[1].plaintext));
    aes_decrypt_block(block.data());
    EXPECT_EQ(hex(block), hex(known_answers[1].plaintext));
}

TEST(aes128_test, the_last_loaded_key_is_used_both_ways) {
    aes_load_key(known_answers[0].key.data());
    aes_load_key(known_answers[1].key.data());
    block16 block = known_answers[1].plaintext;
    aes_encrypt_block(block.data());
    EXPECT_EQ(hex(block), hex(known_answers[1].ciphertext));
    block = known_answers[1].ciphertext;
    aes_decrypt_block(block.data());
    EXPECT_EQ(hex(block), hex(known_answers[1].plaintext));
}

TEST(aes128_test, agrees_with_openssl_over_random_keys_and_blocks) {
    // A fixed seed, so each run tries the same 3000 keys and blocks and a failure can be repeated;
    // the trace prints the pair concerned.
    std::mt19937 random(0x5EC0DE);
    for (int trial = 0; trial < 3000; ++trial) {
        block16 key, plaintext;
        for (auto &b : key)
            b = static_cast<uint8_t>(random());
        for (auto &b : plaintext)
            b = static_cast<uint8_t>(random());
        SCOPED_TRACE("key " + hex(key) + ", block " + hex(plaintext));
        aes_load_key(key.data());

        block16 ours = plaintext, theirs;
        aes_encrypt_block(ours.data());
        reference_encrypt_block(key.data(), plaintext.data(), theirs.data());
        ASSERT_EQ(hex(ours), hex(theirs));

        // Deciphering a block the reference did not produce checks decryption on its own.
        block16 deciphered = plaintext;
        aes_decrypt_block(deciphered.data());
        reference_decrypt_block(key.data(), plaintext.data(), theirs.data());
        ASSERT_EQ(hex(deciphered), hex(theirs));

        // ours still holds the ciphertext from above, so this closes the circle back to the
        // plaintext.
        aes_decrypt_block(ours.data());
        ASSERT_EQ(hex(ours), hex(plaintext));
    }
}

} // namespace
