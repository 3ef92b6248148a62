#include "crypto/aes128.h"

#include <cstring>

#include "crypto/aes_tables.h"
#include "crypto/byte_order.h"

uint32_t aes_enc_round_keys[44];
uint32_t aes_dec_round_keys[44];
uint32_t aes_round_count;

namespace {

constexpr uint32_t aes128_rounds = 10;
constexpr int key_words = 4;
constexpr int round_key_words = 44;

// Rcon[i] of the key expansion, x^(i-1) in GF(2^8), in the top byte of the word.
constexpr uint8_t round_constants[aes128_rounds] = {0x01, 0x02, 0x04, 0x08, 0x10,
                                                    0x20, 0x40, 0x80, 0x1B, 0x36};

// Row r of a column word.
inline uint8_t row0(uint32_t column) {
    return static_cast<uint8_t>(column >> 24);
}
inline uint8_t row1(uint32_t column) {
    return static_cast<uint8_t>(column >> 16);
}
inline uint8_t row2(uint32_t column) {
    return static_cast<uint8_t>(column >> 8);
}
inline uint8_t row3(uint32_t column) {
    return static_cast<uint8_t>(column);
}

// SubWord(RotWord(w)): (S(w1), S(w2), S(w3), S(w0)).
inline uint32_t sub_rot_word(uint32_t word) {
    return aes_column(aes_sbox[row1(word)], aes_sbox[row2(word)], aes_sbox[row3(word)], aes_sbox[row0(word)]);
}

// InvMixColumns(w) = Td0[S(w0)] ^ Td1[S(w1)] ^ Td2[S(w2)] ^ Td3[S(w3)], since Td undoes S before mixing.
inline uint32_t inv_mix_column(uint32_t word) {
    return aes_td.row[0][aes_sbox[row0(word)]] ^ aes_td.row[1][aes_sbox[row1(word)]] ^
           aes_td.row[2][aes_sbox[row2(word)]] ^ aes_td.row[3][aes_sbox[row3(word)]];
}

// The state is the 16 bytes of FIPS-197, column c in bytes 4c to 4c + 3, row 0 first. Rounds read it
// byte by byte and write it a column at a time, which the compiler keeps in registers with fewer
// instructions than four column words.

// state := block ^ k[0..3], column by column.
[[gnu::always_inline]] inline void add_round_key(const uint8_t *block, const uint32_t *k, uint8_t *state) {
    store32_be(state, load32_be(block) ^ k[0]);
    store32_be(state + 4, load32_be(block + 4) ^ k[1]);
    store32_be(state + 8, load32_be(block + 8) ^ k[2]);
    store32_be(state + 12, load32_be(block + 12) ^ k[3]);
}

// T0[a] ^ T1[b] ^ T2[c] ^ T3[d] ^ k with the four round tables of one direction.
[[gnu::always_inline]] inline uint32_t table_column(const aes_round_tables &t, uint8_t a, uint8_t b,
                                                    uint8_t c, uint8_t d, uint32_t k) {
    return t.row[0][a] ^ t.row[1][b] ^ t.row[2][c] ^ t.row[3][d] ^ k;
}

// (S[a], S[b], S[c], S[d]) ^ k with one substitution box.
[[gnu::always_inline]] inline uint32_t box_column(const aes_byte_table &box, uint8_t a, uint8_t b, uint8_t c,
                                                  uint8_t d, uint32_t k) {
    return aes_column(box[a], box[b], box[c], box[d]) ^ k;
}

// c'_j = Te0[s(j, 0)] ^ Te1[s(j+1, 1)] ^ Te2[s(j+2, 2)] ^ Te3[s(j+3, 3)] ^ k_j, s(c, r) the byte at column c
// (mod 4), row r: SubBytes, ShiftRows, MixColumns and AddRoundKey in one step.
[[gnu::always_inline]] inline void encrypt_round(const uint8_t *s, uint8_t *out, const uint32_t *k) {
    store32_be(out, table_column(aes_te, s[0], s[5], s[10], s[15], k[0]));
    store32_be(out + 4, table_column(aes_te, s[4], s[9], s[14], s[3], k[1]));
    store32_be(out + 8, table_column(aes_te, s[8], s[13], s[2], s[7], k[2]));
    store32_be(out + 12, table_column(aes_te, s[12], s[1], s[6], s[11], k[3]));
}

// c'_j = (S(s(j, 0)), S(s(j+1, 1)), S(s(j+2, 2)), S(s(j+3, 3))) ^ k_j: the last round has no MixColumns.
[[gnu::always_inline]] inline void encrypt_last_round(const uint8_t *s, uint8_t *block, const uint32_t *k) {
    store32_be(block, box_column(aes_sbox, s[0], s[5], s[10], s[15], k[0]));
    store32_be(block + 4, box_column(aes_sbox, s[4], s[9], s[14], s[3], k[1]));
    store32_be(block + 8, box_column(aes_sbox, s[8], s[13], s[2], s[7], k[2]));
    store32_be(block + 12, box_column(aes_sbox, s[12], s[1], s[6], s[11], k[3]));
}

// c'_j = Td0[s(j, 0)] ^ Td1[s(j-1, 1)] ^ Td2[s(j-2, 2)] ^ Td3[s(j-3, 3)] ^ dk_j: InvSubBytes, InvShiftRows,
// InvMixColumns and AddRoundKey with a round key that went through InvMixColumns.
[[gnu::always_inline]] inline void decrypt_round(const uint8_t *s, uint8_t *out, const uint32_t *k) {
    store32_be(out, table_column(aes_td, s[0], s[13], s[10], s[7], k[0]));
    store32_be(out + 4, table_column(aes_td, s[4], s[1], s[14], s[11], k[1]));
    store32_be(out + 8, table_column(aes_td, s[8], s[5], s[2], s[15], k[2]));
    store32_be(out + 12, table_column(aes_td, s[12], s[9], s[6], s[3], k[3]));
}

// c'_j = (S^-1(s(j, 0)), S^-1(s(j-1, 1)), S^-1(s(j-2, 2)), S^-1(s(j-3, 3))) ^ dk_j.
[[gnu::always_inline]] inline void decrypt_last_round(const uint8_t *s, uint8_t *block, const uint32_t *k) {
    store32_be(block, box_column(aes_inverse_sbox, s[0], s[13], s[10], s[7], k[0]));
    store32_be(block + 4, box_column(aes_inverse_sbox, s[4], s[1], s[14], s[11], k[1]));
    store32_be(block + 8, box_column(aes_inverse_sbox, s[8], s[5], s[2], s[15], k[2]));
    store32_be(block + 12, box_column(aes_inverse_sbox, s[12], s[9], s[6], s[3], k[3]));
}

} // namespace

void aes_load_key(const uint8_t key[16]) {
    aes_round_count = aes_set_encrypt_key(key);
    if (aes_round_count == 0) return;
    std::memcpy(aes_dec_round_keys, aes_enc_round_keys, sizeof aes_dec_round_keys);
    aes_set_decrypt_key(aes_dec_round_keys, aes_round_count);
}

uint32_t aes_set_encrypt_key(const uint8_t *key) {
    if (key == nullptr) return 0;
    uint32_t *w = aes_enc_round_keys;
    for (int i = 0; i < key_words; ++i)
        w[i] = load32_be(key + 4 * i);
    // w[i] = w[i-4] ^ SubWord(RotWord(w[i-1])) ^ Rcon[i/4] every fourth word, else w[i-4] ^ w[i-1].
    for (uint32_t round = 0; round < aes128_rounds; ++round, w += key_words) {
        w[4] = w[0] ^ sub_rot_word(w[3]) ^ (uint32_t{round_constants[round]} << 24);
        w[5] = w[1] ^ w[4];
        w[6] = w[2] ^ w[5];
        w[7] = w[3] ^ w[6];
    }
    return aes128_rounds;
}

void aes_set_decrypt_key(uint32_t *round_keys, uint32_t round_count) {
    if (round_count != aes128_rounds) return;
    // dk_r = k_(10-r): the round keys in reverse order, four words each.
    for (int front = 0, back = round_key_words - key_words; front < back;
         front += key_words, back -= key_words) {
        for (int j = 0; j < key_words; ++j) {
            const uint32_t word = round_keys[front + j];
            round_keys[front + j] = round_keys[back + j];
            round_keys[back + j] = word;
        }
    }
    // dk_r = InvMixColumns(dk_r) for the nine inner rounds, so AddRoundKey can follow InvMixColumns.
    for (int i = key_words; i < round_key_words - key_words; ++i)
        round_keys[i] = inv_mix_column(round_keys[i]);
}

void aes_encrypt_block(uint8_t *block) {
    if (aes_round_count != aes128_rounds) return;
    const uint32_t *k = aes_enc_round_keys;
    uint8_t a[16], b[16];
    add_round_key(block, k, a);
    encrypt_round(a, b, k + 4);
    encrypt_round(b, a, k + 8);
    encrypt_round(a, b, k + 12);
    encrypt_round(b, a, k + 16);
    encrypt_round(a, b, k + 20);
    encrypt_round(b, a, k + 24);
    encrypt_round(a, b, k + 28);
    encrypt_round(b, a, k + 32);
    encrypt_round(a, b, k + 36);
    encrypt_last_round(b, block, k + 40);
}

void aes_decrypt_block(uint8_t *block) {
    if (aes_round_count != aes128_rounds) return;
    const uint32_t *k = aes_dec_round_keys;
    uint8_t a[16], b[16];
    add_round_key(block, k, a);
    decrypt_round(a, b, k + 4);
    decrypt_round(b, a, k + 8);
    decrypt_round(a, b, k + 12);
    decrypt_round(b, a, k + 16);
    decrypt_round(a, b, k + 20);
    decrypt_round(b, a, k + 24);
    decrypt_round(a, b, k + 28);
    decrypt_round(b, a, k + 32);
    decrypt_round(a, b, k + 36);
    decrypt_last_round(b, block, k + 40);
}
