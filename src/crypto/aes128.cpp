#include "crypto/aes128.h"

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

// The four columns of the state, row 0 in the top byte.
struct aes_state {
    uint32_t c0, c1, c2, c3;
};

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
    return aes_td0[aes_sbox[row0(word)]] ^ aes_td1[aes_sbox[row1(word)]] ^ aes_td2[aes_sbox[row2(word)]] ^
           aes_td3[aes_sbox[row3(word)]];
}

inline aes_state add_round_key(const uint8_t *block, const uint32_t *round_key) {
    return {load32_be(block) ^ round_key[0], load32_be(block + 4) ^ round_key[1],
            load32_be(block + 8) ^ round_key[2], load32_be(block + 12) ^ round_key[3]};
}

inline void store_state(uint8_t *block, const aes_state &s) {
    store32_be(block, s.c0);
    store32_be(block + 4, s.c1);
    store32_be(block + 8, s.c2);
    store32_be(block + 12, s.c3);
}

// c'_j = Te0[c_j row 0] ^ Te1[c_(j+1) row 1] ^ Te2[c_(j+2) row 2] ^ Te3[c_(j+3) row 3] ^ k_j:
// SubBytes, ShiftRows, MixColumns, AddRoundKey.
inline uint32_t encrypt_column(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t round_key) {
    return aes_te0[row0(a)] ^ aes_te1[row1(b)] ^ aes_te2[row2(c)] ^ aes_te3[row3(d)] ^ round_key;
}

inline aes_state encrypt_round(const aes_state &s, const uint32_t *k) {
    return {encrypt_column(s.c0, s.c1, s.c2, s.c3, k[0]), encrypt_column(s.c1, s.c2, s.c3, s.c0, k[1]),
            encrypt_column(s.c2, s.c3, s.c0, s.c1, k[2]), encrypt_column(s.c3, s.c0, s.c1, s.c2, k[3])};
}

// c'_j = (S(c_j row 0), S(c_(j+1) row 1), S(c_(j+2) row 2), S(c_(j+3) row 3)) ^ k_j: no MixColumns.
inline uint32_t encrypt_last_column(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t round_key) {
    return aes_column(aes_sbox[row0(a)], aes_sbox[row1(b)], aes_sbox[row2(c)], aes_sbox[row3(d)]) ^ round_key;
}

inline aes_state encrypt_last_round(const aes_state &s, const uint32_t *k) {
    return {
        encrypt_last_column(s.c0, s.c1, s.c2, s.c3, k[0]), encrypt_last_column(s.c1, s.c2, s.c3, s.c0, k[1]),
        encrypt_last_column(s.c2, s.c3, s.c0, s.c1, k[2]), encrypt_last_column(s.c3, s.c0, s.c1, s.c2, k[3])};
}

// c'_j = Td0[c_j row 0] ^ Td1[c_(j-1) row 1] ^ Td2[c_(j-2) row 2] ^ Td3[c_(j-3) row 3] ^ dk_j:
// InvSubBytes, InvShiftRows, InvMixColumns, AddRoundKey with an InvMixColumns-ed round key.
inline uint32_t decrypt_column(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t round_key) {
    return aes_td0[row0(a)] ^ aes_td1[row1(b)] ^ aes_td2[row2(c)] ^ aes_td3[row3(d)] ^ round_key;
}

inline aes_state decrypt_round(const aes_state &s, const uint32_t *k) {
    return {decrypt_column(s.c0, s.c3, s.c2, s.c1, k[0]), decrypt_column(s.c1, s.c0, s.c3, s.c2, k[1]),
            decrypt_column(s.c2, s.c1, s.c0, s.c3, k[2]), decrypt_column(s.c3, s.c2, s.c1, s.c0, k[3])};
}

// c'_j = (S^-1(c_j row 0), S^-1(c_(j-1) row 1), S^-1(c_(j-2) row 2), S^-1(c_(j-3) row 3)) ^ dk_j.
inline uint32_t decrypt_last_column(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t round_key) {
    return aes_column(aes_inverse_sbox[row0(a)], aes_inverse_sbox[row1(b)], aes_inverse_sbox[row2(c)],
                      aes_inverse_sbox[row3(d)]) ^
           round_key;
}

inline aes_state decrypt_last_round(const aes_state &s, const uint32_t *k) {
    return {
        decrypt_last_column(s.c0, s.c3, s.c2, s.c1, k[0]), decrypt_last_column(s.c1, s.c0, s.c3, s.c2, k[1]),
        decrypt_last_column(s.c2, s.c1, s.c0, s.c3, k[2]), decrypt_last_column(s.c3, s.c2, s.c1, s.c0, k[3])};
}

} // namespace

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
    aes_state s = add_round_key(block, k);
    s = encrypt_round(s, k + 4);
    s = encrypt_round(s, k + 8);
    s = encrypt_round(s, k + 12);
    s = encrypt_round(s, k + 16);
    s = encrypt_round(s, k + 20);
    s = encrypt_round(s, k + 24);
    s = encrypt_round(s, k + 28);
    s = encrypt_round(s, k + 32);
    s = encrypt_round(s, k + 36);
    s = encrypt_last_round(s, k + 40);
    store_state(block, s);
}

void aes_decrypt_block(uint8_t *block) {
    if (aes_round_count != aes128_rounds) return;
    const uint32_t *k = aes_dec_round_keys;
    aes_state s = add_round_key(block, k);
    s = decrypt_round(s, k + 4);
    s = decrypt_round(s, k + 8);
    s = decrypt_round(s, k + 12);
    s = decrypt_round(s, k + 16);
    s = decrypt_round(s, k + 20);
    s = decrypt_round(s, k + 24);
    s = decrypt_round(s, k + 28);
    s = decrypt_round(s, k + 32);
    s = decrypt_round(s, k + 36);
    s = decrypt_last_round(s, k + 40);
    store_state(block, s);
}
