// Constant tables of the table-driven AES, computed at compile time from the field
// GF(2^8) = GF(2)[x] / (x^8 + x^4 + x^3 + x + 1). Round words are columns, row 0 in the top byte.
#pragma once
#include <array>
#include <cstdint>

using aes_byte_table = std::array<uint8_t, 256>;
using aes_word_table = std::array<uint32_t, 256>;

// a * b in GF(2^8), by shift and add with reduction by 0x11B.
constexpr uint8_t aes_field_mul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (b & 1) product ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0x00));
        b >>= 1;
    }
    return product;
}

// a^-1 = a^254, since a^255 = 1 for every nonzero a; 0 maps to 0.
constexpr uint8_t aes_field_inverse(uint8_t a) {
    uint8_t result = 1;
    uint8_t power = a;
    for (int exponent = 254; exponent != 0; exponent >>= 1) {
        if (exponent & 1) result = aes_field_mul(result, power);
        power = aes_field_mul(power, power);
    }
    return result;
}

constexpr uint8_t aes_rotl8(uint8_t b, int count) {
    return static_cast<uint8_t>((b << count) | (b >> (8 - count)));
}

// S(a) = M * a^-1 + 0x63, the affine map written as b ^ rotl(b,1) ^ rotl(b,2) ^ rotl(b,3) ^ rotl(b,4).
constexpr aes_byte_table aes_make_sbox() {
    aes_byte_table sbox{};
    for (int a = 0; a < 256; ++a) {
        const uint8_t b = aes_field_inverse(static_cast<uint8_t>(a));
        sbox[a] = static_cast<uint8_t>(b ^ aes_rotl8(b, 1) ^ aes_rotl8(b, 2) ^ aes_rotl8(b, 3) ^
                                       aes_rotl8(b, 4) ^ 0x63);
    }
    return sbox;
}

constexpr aes_byte_table aes_make_inverse(const aes_byte_table &sbox) {
    aes_byte_table inverse{};
    for (int a = 0; a < 256; ++a)
        inverse[sbox[a]] = static_cast<uint8_t>(a);
    return inverse;
}

constexpr uint32_t aes_column(uint8_t row0, uint8_t row1, uint8_t row2, uint8_t row3) {
    return (uint32_t{row0} << 24) | (uint32_t{row1} << 16) | (uint32_t{row2} << 8) | row3;
}

constexpr uint32_t aes_rotr32(uint32_t word, int count) {
    return count == 0 ? word : (word >> count) | (word << (32 - count));
}

// Te_r[a] = rotr((2*S(a), S(a), S(a), 3*S(a)), 8r): SubBytes and MixColumns of the byte that ShiftRows
// brings into row r of a column.
constexpr aes_word_table aes_make_encrypt_table(const aes_byte_table &sbox, int row) {
    aes_word_table table{};
    for (int a = 0; a < 256; ++a) {
        const uint8_t s = sbox[a];
        table[a] = aes_rotr32(aes_column(aes_field_mul(s, 2), s, s, aes_field_mul(s, 3)), 8 * row);
    }
    return table;
}

// Td_r[a] = rotr((14*S^-1(a), 9*S^-1(a), 13*S^-1(a), 11*S^-1(a)), 8r): InvSubBytes and InvMixColumns.
constexpr aes_word_table aes_make_decrypt_table(const aes_byte_table &inverse_sbox, int row) {
    aes_word_table table{};
    for (int a = 0; a < 256; ++a) {
        const uint8_t s = inverse_sbox[a];
        table[a] = aes_rotr32(
            aes_column(aes_field_mul(s, 14), aes_field_mul(s, 9), aes_field_mul(s, 13), aes_field_mul(s, 11)),
            8 * row);
    }
    return table;
}

inline constexpr aes_byte_table aes_sbox = aes_make_sbox();
inline constexpr aes_byte_table aes_inverse_sbox = aes_make_inverse(aes_sbox);

// The four tables of one direction side by side, row r at index r, so that one base address reaches
// all sixteen look-ups of a round.
struct aes_round_tables {
    aes_word_table row[4];
};

constexpr aes_round_tables aes_make_encrypt_tables() {
    return {{aes_make_encrypt_table(aes_sbox, 0), aes_make_encrypt_table(aes_sbox, 1),
             aes_make_encrypt_table(aes_sbox, 2), aes_make_encrypt_table(aes_sbox, 3)}};
}

constexpr aes_round_tables aes_make_decrypt_tables() {
    return {{aes_make_decrypt_table(aes_inverse_sbox, 0), aes_make_decrypt_table(aes_inverse_sbox, 1),
             aes_make_decrypt_table(aes_inverse_sbox, 2), aes_make_decrypt_table(aes_inverse_sbox, 3)}};
}

alignas(64) inline constexpr aes_round_tables aes_te = aes_make_encrypt_tables();
alignas(64) inline constexpr aes_round_tables aes_td = aes_make_decrypt_tables();
