// Secure messaging of the host library: libcrypto's AES as used here, the MAC input and MAC, padding,
// rotation, session key derivation, and secured frames checked whole and block by block.
#include <gtest/gtest.h>

#include <vector>

#include <zelktcp/host.h>

using namespace zelktcp_host;

namespace {

using bytes = std::vector<uint8_t>;

// Copies a view into a vector, because std::span has no operator== and EXPECT_EQ needs two values
// it can compare.
bytes of(std::span<const uint8_t> view) {
    return bytes(view.begin(), view.end());
}

// Takes at most 16 bytes: a longer vector would be copied past the end of the array. A shorter one
// leaves the remaining bytes zero.
aes_block block_of(const bytes &b) {
    aes_block out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

aes_block xored(const aes_block &a, const aes_block &b) {
    aes_block out{};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = a[i] ^ b[i];
    return out;
}

// Encrypts one block with no chaining, which lets the tests below rebuild CBC results by hand
// without calling cbc_encrypt. It uses EXPECT because gtest's ASSERT macros can't be used in a
// function that returns a value, so after a failure the caller still goes on with whatever is in
// out.
aes_block encrypted(const aes_key &key, const aes_block &in) {
    aes_block out{};
    EXPECT_TRUE(aes_encrypt_block(key, in, out));
    return out;
}

aes_block decrypted(const aes_key &key, const aes_block &in) {
    aes_block out{};
    EXPECT_TRUE(aes_decrypt_block(key, in, out));
    return out;
}

// The caller must make sure that offset + 16 bytes exist in the view, as nothing is checked here.
// The tests therefore assert the frame size before slicing a frame.
aes_block slice(std::span<const uint8_t> from, size_t offset) {
    aes_block out{};
    std::copy(from.begin() + offset, from.begin() + offset + aes_block_size, out.begin());
    return out;
}

// FIPS-197 Appendix C.1 (AES-128).
const aes_key fips_key = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const aes_block fips_plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const aes_block fips_cipher = {0x69, 0xC4, 0xE0, 0xD8, 0x6A, 0x7B, 0x04, 0x30,
                               0xD8, 0xCD, 0xB7, 0x80, 0x70, 0xB4, 0xC5, 0x5A};

TEST(host_secure_messaging_test, aes_block_matches_fips_197) {
    EXPECT_EQ(encrypted(fips_key, fips_plain), fips_cipher);
    EXPECT_EQ(decrypted(fips_key, fips_cipher), fips_plain);
}

// NIST SP 800-38A F.2.1 and F.2.2 (CBC-AES128).
const aes_key sp_key = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                        0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const aes_block sp_iv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const bytes sp_plain = {0x6B, 0xC1, 0xBE, 0xE2, 0x2E, 0x40, 0x9F, 0x96, 0xE9, 0x3D, 0x7E, 0x11, 0x73,
                        0x93, 0x17, 0x2A, 0xAE, 0x2D, 0x8A, 0x57, 0x1E, 0x03, 0xAC, 0x9C, 0x9E, 0xB7,
                        0x6F, 0xAC, 0x45, 0xAF, 0x8E, 0x51, 0x30, 0xC8, 0x1C, 0x46, 0xA3, 0x5C, 0xE4,
                        0x11, 0xE5, 0xFB, 0xC1, 0x19, 0x1A, 0x0A, 0x52, 0xEF, 0xF6, 0x9F, 0x24, 0x45,
                        0xDF, 0x4F, 0x9B, 0x17, 0xAD, 0x2B, 0x41, 0x7B, 0xE6, 0x6C, 0x37, 0x10};
const bytes sp_cipher = {0x76, 0x49, 0xAB, 0xAC, 0x81, 0x19, 0xB2, 0x46, 0xCE, 0xE9, 0x8E, 0x9B, 0x12,
                         0xE9, 0x19, 0x7D, 0x50, 0x86, 0xCB, 0x9B, 0x50, 0x72, 0x19, 0xEE, 0x95, 0xDB,
                         0x11, 0x3A, 0x91, 0x76, 0x78, 0xB2, 0x73, 0xBE, 0xD6, 0xB8, 0xE3, 0xC1, 0x74,
                         0x3B, 0x71, 0x16, 0xE6, 0x9E, 0x22, 0x22, 0x95, 0x16, 0x3F, 0xF1, 0xCA, 0xA1,
                         0x68, 0x1F, 0xAC, 0x09, 0x12, 0x0E, 0xCA, 0x30, 0x75, 0x86, 0xE1, 0xA7};

// Runs the same four blocks once in a single call and once in four calls that share iv. Both must
// agree, since a channel carries its chaining value from one frame to the next in the same way.
TEST(host_secure_messaging_test, cbc_matches_sp_80038a_whole_and_block_by_block) {
    bytes whole = sp_plain;
    aes_block iv = sp_iv;
    ASSERT_TRUE(cbc_encrypt(sp_key, iv, whole));
    EXPECT_EQ(whole, sp_cipher) << "got " << hex_text(whole);
    // The 64 bytes are four blocks at offsets 0, 16, 32 and 48, so the last ciphertext block
    // starts at 48.
    EXPECT_EQ(iv, slice(sp_cipher, 48)) << "the chaining value must end at the last ciphertext block";

    iv = sp_iv;
    for (size_t offset = 0; offset < sp_plain.size(); offset += aes_block_size) {
        SCOPED_TRACE("encrypting block at " + std::to_string(offset));
        aes_block one = slice(sp_plain, offset);
        ASSERT_TRUE(cbc_encrypt(sp_key, iv, one));
        EXPECT_EQ(one, slice(sp_cipher, offset));
        // The call encrypts in place, so one now holds ciphertext, and that is what the next block
        // has to be chained with.
        EXPECT_EQ(iv, one);
    }

    bytes back = sp_cipher;
    iv = sp_iv;
    ASSERT_TRUE(cbc_decrypt(sp_key, iv, back));
    EXPECT_EQ(back, sp_plain);
    EXPECT_EQ(iv, slice(sp_cipher, 48));

    iv = sp_iv;
    for (size_t offset = 0; offset < sp_cipher.size(); offset += aes_block_size) {
        SCOPED_TRACE("decrypting block at " + std::to_string(offset));
        aes_block one = slice(sp_cipher, offset);
        ASSERT_TRUE(cbc_decrypt(sp_key, iv, one));
        EXPECT_EQ(one, slice(sp_plain, offset));
        // When decrypting, the chaining value is the ciphertext that came in, not the plaintext
        // that replaced it in the buffer. An in-place implementation has to save that block before
        // overwriting it.
        EXPECT_EQ(iv, slice(sp_cipher, offset));
    }
}

// iv is not reset between the calls, so the single comparison at the end covers the two refused
// calls as well as the empty one. Empty input counts as success with nothing to do.
TEST(host_secure_messaging_test, cbc_refuses_partial_blocks_and_keeps_the_chain_for_nothing) {
    aes_block iv = sp_iv;
    bytes partial(15, 0x00);
    EXPECT_FALSE(cbc_encrypt(sp_key, iv, partial));
    EXPECT_FALSE(cbc_decrypt(sp_key, iv, partial));
    bytes empty;
    EXPECT_TRUE(cbc_encrypt(sp_key, iv, empty));
    EXPECT_EQ(iv, sp_iv);
}

TEST(host_secure_messaging_test, rotates_left_by_one_bit) {
    struct rotate_case {
        const char *name;
        aes_block in;
        aes_block out;
    };
    // In the first case byte 15 goes from 01 to 02 by the shift and then takes the bit that left
    // byte 0, giving 03. All ones tells a rotation from a plain shift, which would leave FE in the
    // last byte. Bytes not listed in an initializer are zero.
    const rotate_case cases[] = {
        {"top bit of byte 0 comes back as the low bit of byte 15",
         {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}},
        {"carry between bytes", {0x00, 0x80}, {0x01, 0x00}},
        {"all ones", block_of(bytes(16, 0xFF)), block_of(bytes(16, 0xFF))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rotate_left_1bit(c.in), c.out) << "got " << hex_text(rotate_left_1bit(c.in));
    }
}

TEST(host_secure_messaging_test, builds_the_mac_input) {
    struct input_case {
        const char *name;
        uint32_t counter;
        uint8_t type;
        bytes data;
        bytes input;
    };
    const bytes eight = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    const bytes nine = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19};
    const bytes twenty_four(24, 0x33);
    // Header for 9 bytes of type 20: counter 2, the type, the length, then their complements, ~20
    // = DF and ~09 = F6. With the data and the 80 marker that makes 8 + 9 + 1 = 18 bytes, filled
    // with zeros up to 32.
    bytes nine_input = {0x00, 0x00, 0x00, 0x02, 0x20, 0x09, 0xDF, 0xF6};
    nine_input.insert(nine_input.end(), nine.begin(), nine.end());
    nine_input.push_back(0x80);
    nine_input.resize(32, 0x00);
    // The length 24 is 0x18 and its complement E7. Header and data make 8 + 24 = 32 bytes, already
    // whole blocks, so not even the 80 marker is added.
    bytes twenty_four_input = {0x00, 0x00, 0x00, 0x03, 0xA0, 0x18, 0x5F, 0xE7};
    twenty_four_input.insert(twenty_four_input.end(), twenty_four.begin(), twenty_four.end());
    bytes eight_input = {0x00, 0x00, 0x00, 0x01, 0x20, 0x08, 0xDF, 0xF7};
    eight_input.insert(eight_input.end(), eight.begin(), eight.end());

    // The 8-byte header counts towards the block size, so it is 8 + data length that decides the
    // padding. Empty data still needs 80 and seven zeros to fill its block, while 8 bytes of data
    // fill one exactly.
    const input_case cases[] = {
        {.name = "3 bytes, counter 0, type A0",
         .counter = 0,
         .type = 0xA0,
         .data = {0x01, 0x02, 0x03},
         .input = {0x00, 0x00, 0x00, 0x00, /* counter */ 0xA0, 0x03, 0x5F,
                   0xFC, /* type, length, complements */
                   0x01, 0x02, 0x03, /* data */ 0x80, 0x00, 0x00, 0x00, 0x00 /* padding */}},
        {.name = "8 bytes, counter 1, type 20: one block, no padding",
         .counter = 1,
         .type = 0x20,
         .data = eight,
         .input = eight_input},
        {.name = "empty, counter 5, type A0",
         .counter = 5,
         .type = 0xA0,
         .data = {},
         .input = {0x00, 0x00, 0x00, 0x05, 0xA0, 0x00, 0x5F, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00}},
        {.name = "9 bytes: second block is the ninth byte, 80 and zeros",
         .counter = 2,
         .type = 0x20,
         .data = nine,
         .input = nine_input},
        {.name = "24 bytes: two blocks, no padding",
         .counter = 3,
         .type = 0xA0,
         .data = twenty_four,
         .input = twenty_four_input},
        {.name = "counter is big-endian",
         .counter = 0x01020304,
         .type = 0x50,
         .data = {},
         .input = {0x01, 0x02, 0x03, 0x04, 0x50, 0x00, 0xAF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mac_input_bytes input;
        ASSERT_TRUE(mac_input(c.counter, c.type, c.data, input));
        EXPECT_EQ(of(input.view()), c.input) << "got " << hex_text(input.view());
    }
    // Data that is too long has to be reported by the return value. Only the refusal at 81 bytes
    // is pinned here, not the largest length that is accepted.
    mac_input_bytes input;
    EXPECT_FALSE(mac_input(0, 0x20, bytes(81, 0x00), input));
}

const aes_key mac_key = {0x4D, 0x41, 0x43, 0x20, 0x6B, 0x65, 0x79, 0x20,
                         0x6F, 0x66, 0x20, 0x74, 0x65, 0x73, 0x74, 0x73};
// Differs from mac_key, so that code using one key in place of the other fails the comparisons
// below.
const aes_key cipher_key = {0x43, 0x69, 0x70, 0x68, 0x65, 0x72, 0x20, 0x6B,
                            0x65, 0x79, 0x20, 0x74, 0x65, 0x73, 0x74, 0x73};

// Keeps bytes 0, 2, 4 and so on up to 14 of the last CBC block, which gives the 8 bytes of the
// MAC.
std::array<uint8_t, mac_size> even_bytes(const aes_block &b) {
    std::array<uint8_t, mac_size> out{};
    for (size_t i = 0; i < mac_size; ++i)
        out[i] = b[2 * i];
    return out;
}

// Rebuilds the MAC from single AES blocks, so the expected value doesn't depend on the library's
// own chaining. The first block is encrypted without any XOR, which amounts to CBC from a zero
// start.
TEST(host_secure_messaging_test, mac_is_the_even_bytes_of_the_plain_cbc_mac) {
    const bytes three = {0x01, 0x02, 0x03};
    mac_input_bytes input;
    ASSERT_TRUE(mac_input(0, 0xA0, three, input));
    std::array<uint8_t, mac_size> mac{};
    ASSERT_TRUE(mac_compute(mac_key, 0, 0xA0, three, mac));
    EXPECT_EQ(mac, even_bytes(encrypted(mac_key, slice(input.view(), 0)))) << "one block: E(K, M)";

    // With the 8-byte header, 9 bytes need a second block, so this is the shortest data that
    // brings in the chaining step.
    const bytes nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(mac_input(7, 0x20, nine, input));
    ASSERT_TRUE(mac_compute(mac_key, 7, 0x20, nine, mac));
    const aes_block first = encrypted(mac_key, slice(input.view(), 0));
    EXPECT_EQ(mac, even_bytes(encrypted(mac_key, xored(first, slice(input.view(), 16)))))
        << "two blocks: E(K, E(K, M1) ^ M2)";

    // Each of the two calls changes one input against the MAC above, the counter from 7 to 8 or
    // the type from 20 to 21, so a difference can only come from that input.
    std::array<uint8_t, mac_size> other{};
    ASSERT_TRUE(mac_compute(mac_key, 8, 0x20, nine, other));
    EXPECT_NE(mac, other) << "the counter must change the MAC";
    ASSERT_TRUE(mac_compute(mac_key, 7, 0x21, nine, other));
    EXPECT_NE(mac, other) << "the type byte must change the MAC";
}

TEST(host_secure_messaging_test, pads_to_the_next_multiple_of_16) {
    struct pad_case {
        size_t length;
        bool fits;
        size_t padded;
        uint8_t pad_byte;
    };
    // Padding is added even when the length is already a multiple of 16: 16 becomes 32 with
    // sixteen bytes of 10. Each pad byte holds the number added, as in 72 + 8 = 80. A full block
    // of 80 bytes has no room left, so it is refused and its length stays as it was.
    const pad_case cases[] = {
        {.length = 0, .fits = true, .padded = 16, .pad_byte = 0x10},
        {.length = 15, .fits = true, .padded = 16, .pad_byte = 0x01},
        {.length = 16, .fits = true, .padded = 32, .pad_byte = 0x10},
        {.length = 72, .fits = true, .padded = 80, .pad_byte = 0x08},
        {.length = 79, .fits = true, .padded = 80, .pad_byte = 0x01},
        {.length = 80, .fits = false, .padded = 80, .pad_byte = 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        block b;
        b.length = static_cast<uint8_t>(c.length);
        // A filler that equals none of the expected pad values, so a byte that pad_block failed to
        // write shows up.
        b.payload.fill(0xEE);
        EXPECT_EQ(pad_block(b), c.fits);
        ASSERT_EQ(b.length, c.padded);
        for (size_t i = c.length; i < c.padded; ++i)
            EXPECT_EQ(b.payload[i], c.pad_byte) << "byte " << i;
    }
}

TEST(host_secure_messaging_test, removes_only_valid_padding) {
    struct unpad_case {
        const char *name;
        bytes payload;
        bool valid;
        size_t length_after;
    };
    // The last byte announces three bytes of padding, but the third from the end is 02. This fails
    // only if every announced byte is compared, not just the last one.
    bytes ends_02_03_03(16, 0x00);
    ends_02_03_03[13] = 0x02;
    ends_02_03_03[14] = 0x03;
    ends_02_03_03[15] = 0x03;
    bytes ends_03_03_03(16, 0x00);
    std::fill(ends_03_03_03.end() - 3, ends_03_03_03.end(), 0x03);
    // Accepted although 17 is not a multiple of 16: unpad_block doesn't insist on whole blocks.
    // That check belongs to unsecure_block, which refuses the same length in the last test.
    bytes seventeen(17, 0x00);
    seventeen[16] = 0x01;
    bytes ends_11(16, 0x11);
    // A refusal must leave the length untouched. Fifteen bytes of 01 end in what looks like valid
    // padding but are fewer than one block, 00 would mean no padding at all, and 11 is 17, more
    // than a block can add. Sixteen bytes of 10 are padding throughout and leave a length of 0.
    const unpad_case cases[] = {
        {.name = "15 bytes", .payload = bytes(15, 0x01), .valid = false, .length_after = 15},
        {.name = "ends in 00", .payload = bytes(16, 0x00), .valid = false, .length_after = 16},
        {.name = "ends in 11", .payload = ends_11, .valid = false, .length_after = 16},
        {.name = "ends in 02 03 03", .payload = ends_02_03_03, .valid = false, .length_after = 16},
        {.name = "ends in 03 03 03", .payload = ends_03_03_03, .valid = true, .length_after = 13},
        {.name = "sixteen bytes 10", .payload = bytes(16, 0x10), .valid = true, .length_after = 0},
        {.name = "17 bytes ending in 01", .payload = seventeen, .valid = true, .length_after = 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        block b;
        std::copy(c.payload.begin(), c.payload.end(), b.payload.begin());
        b.length = static_cast<uint8_t>(c.payload.size());
        EXPECT_EQ(unpad_block(b), c.valid);
        EXPECT_EQ(b.length, c.length_after);
    }
}

// Nonces whose bytes all differ, so every byte of a derivation block shows where it came from.
const aes_block reader_nonce = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const aes_block host_nonce = {0x0F, 0x1F, 0x2F, 0x3F, 0x4F, 0x5F, 0x6F, 0x7F,
                              0x8F, 0x9F, 0xAF, 0xBF, 0xCF, 0xDF, 0xEF, 0xFF};

TEST(host_secure_messaging_test, lays_out_the_key_derivation_blocks) {
    // Here A is the reader nonce and B the host nonce. The third group is their XOR, for example
    // 1F ^ 01 = 1E at index 1. The label in byte 15 completes the block.
    const aes_block mac_block = {0x7F,
                                 0x8F,
                                 0x9F,
                                 0xAF,
                                 0xBF, /* B[7..11] */
                                 0x07,
                                 0x08,
                                 0x09,
                                 0x0A,
                                 0x0B, /* A[7..11] */
                                 0x0F,
                                 0x1E,
                                 0x2D,
                                 0x3C,
                                 0x4B, /* (B^A)[0..4] */
                                 ZELKTCP_MAC_KEY_LABEL};
    // Same layout as the MAC block but with other ranges of the nonces and its own label. Index 11
    // of both nonces and index 4 of the XOR appear in both blocks, so an off-by-one in a range is
    // easy to miss by eye.
    const aes_block cipher_block = {0xBF,
                                    0xCF,
                                    0xDF,
                                    0xEF,
                                    0xFF, /* B[11..15] */
                                    0x0B,
                                    0x0C,
                                    0x0D,
                                    0x0E,
                                    0x0F, /* A[11..15] */
                                    0x4B,
                                    0x5A,
                                    0x69,
                                    0x78,
                                    0x87, /* (B^A)[4..8] */
                                    ZELKTCP_CIPHER_KEY_LABEL};
    EXPECT_EQ(mac_key_block(reader_nonce, host_nonce), mac_block)
        << "got " << hex_text(mac_key_block(reader_nonce, host_nonce));
    EXPECT_EQ(cipher_key_block(reader_nonce, host_nonce), cipher_block)
        << "got " << hex_text(cipher_key_block(reader_nonce, host_nonce));

    // Counters and chaining values start out dirty, so the zeros expected below prove that the
    // derivation resets them. Leftover values would put the two ends out of step from the first
    // frame on.
    secure_channel channel;
    channel.send_counter = 9;
    channel.receive_counter = 9;
    channel.send_iv.fill(0x99);
    channel.receive_iv.fill(0x99);
    ASSERT_TRUE(derive_session_keys(default_admin_key, reader_nonce, host_nonce, channel));
    // Each session key is one AES block: the static key encrypts the derivation block, with no
    // chaining between the two.
    EXPECT_EQ(channel.mac_key, encrypted(default_admin_key, mac_block));
    EXPECT_EQ(channel.cipher_key, encrypted(default_admin_key, cipher_block));
    EXPECT_EQ(channel.send_counter, 0u);
    EXPECT_EQ(channel.receive_counter, 0u);
    EXPECT_EQ(channel.send_iv, aes_block{});
    EXPECT_EQ(channel.receive_iv, aes_block{});
}

// The 32 bytes are CBC from a zero start over the host nonce followed by the rotated reader nonce.
// The first half is therefore a plain encryption, and it is XORed into the second before that is
// encrypted.
TEST(host_secure_messaging_test, builds_the_step_2_payload_as_cbc_of_b_and_rotated_a) {
    std::array<uint8_t, 32> payload{};
    ASSERT_TRUE(auth_step2_payload(default_operator_key, reader_nonce, host_nonce, payload));
    const aes_block first = encrypted(default_operator_key, host_nonce);
    EXPECT_EQ(slice(payload, 0), first) << "bytes 0-15 must be E(K, B)";
    EXPECT_EQ(slice(payload, 16),
              encrypted(default_operator_key, xored(first, rotate_left_1bit(reader_nonce))))
        << "bytes 16-31 must be E(K, E(K, B) ^ rot(A))";
}

// Sets only the keys and leaves counters and chaining values at their defaults, so two channels
// made here match as sender and receiver. A test that needs another starting point has to set it
// on both.
secure_channel test_channel() {
    secure_channel channel;
    channel.mac_key = mac_key;
    channel.cipher_key = cipher_key;
    return channel;
}

// Sends the frame through the frame buffer, as received bytes would go, instead of filling a block
// by hand. A fresh buffer on each call means nothing is left over from an earlier frame.
block block_of_frame(const wire_frame &frame) {
    frame_buffer buffer;
    EXPECT_TRUE(frame_buffer_append(buffer, frame.view()));
    block b;
    EXPECT_EQ(frame_buffer_take(buffer, b, nullptr), frame_take::frame);
    return b;
}

TEST(host_secure_messaging_test, secures_the_helo_ok_as_mac_then_padding_from_a_zero_start) {
    secure_channel channel = test_channel();
    wire_frame frame;
    ASSERT_TRUE(secure_frame(channel, type_helo_ok, {}, frame));
    // No data, 8 bytes of MAC and 8 of padding make one 16-byte block. The length byte and the
    // type byte bring it to 18, which is the 0x12 in the first byte: the length counts the whole
    // frame, itself included.
    ASSERT_EQ(frame.size, 18u) << "got " << hex_text(frame.view());
    EXPECT_EQ(frame.bytes[0], 0x12);
    EXPECT_EQ(frame.bytes[1], 0x50);

    const aes_block ciphertext = slice(frame.view(), 2);
    // A single block decryption gives the plaintext directly only because the chaining value
    // starts at zero. Otherwise the result would still have to be XORed with it.
    const aes_block plain = decrypted(cipher_key, ciphertext);
    std::array<uint8_t, mac_size> mac{};
    ASSERT_TRUE(mac_compute(mac_key, 0, 0x50, {}, mac));
    EXPECT_EQ(bytes(plain.begin(), plain.begin() + 8), of(mac)) << "MAC over counter 0 and type 50";
    EXPECT_EQ(bytes(plain.begin() + 8, plain.end()), bytes(8, 0x08)) << "eight padding bytes of value 8";
    // The MAC was made with counter 0 and the counter moved on afterwards, so the next frame uses
    // 1 and chains from this ciphertext.
    EXPECT_EQ(channel.send_counter, 1u);
    EXPECT_EQ(channel.send_iv, ciphertext);
}

TEST(host_secure_messaging_test, secured_blocks_chain_block_by_block) {
    secure_channel channel = test_channel();
    // Starts from a chaining value and a counter that are not zero, to show that secure_frame
    // continues from the channel's state instead of starting afresh for each frame.
    channel.send_iv.fill(0x5A);
    channel.send_counter = 3;
    const bytes data(20, 0x42);
    wire_frame frame;
    ASSERT_TRUE(secure_frame(channel, 0x2F, data, frame));
    ASSERT_EQ(frame.size, 2u + 32u) << "20 data + 8 MAC + 4 padding bytes";
    EXPECT_EQ(frame.bytes[1], 0x2F) << "the low nibble of the type byte is kept";

    std::array<uint8_t, mac_size> mac{};
    ASSERT_TRUE(mac_compute(mac_key, 3, 0x2F, data, mac));
    // The MAC is taken over the clear data and then encrypted along with it: 20 data, 8 MAC and 4
    // padding bytes give 32. The order matters, because the receiver has to strip the padding
    // before it can find the MAC.
    bytes plain = data;
    plain.insert(plain.end(), mac.begin(), mac.end());
    plain.insert(plain.end(), 4, 0x04);
    aes_block chain{};
    chain.fill(0x5A);
    for (size_t offset = 0; offset < plain.size(); offset += aes_block_size) {
        SCOPED_TRACE("block at " + std::to_string(offset));
        const aes_block expected = encrypted(cipher_key, xored(slice(plain, offset), chain));
        EXPECT_EQ(slice(frame.view(), 2 + offset), expected);
        chain = expected;
    }
    EXPECT_EQ(channel.send_iv, chain);
    EXPECT_EQ(channel.send_counter, 4u);
}

TEST(host_secure_messaging_test, unsecures_what_was_secured) {
    // The sizes sit around block edges. With the MAC, 7 bytes make 15 and fit one block, while 8
    // make 16 and need a second one just for padding. 71 is the largest that fits: 71 + 8 = 79,
    // plus one byte of padding, is 80.
    for (size_t size : {0, 1, 7, 8, 15, 16, 64, 71}) {
        SCOPED_TRACE("data of " + std::to_string(size) + " bytes");
        secure_channel sender = test_channel();
        sender.send_iv.fill(0x11);
        sender.send_counter = 41;
        secure_channel receiver = test_channel();
        // The receiver must hold the sender's chaining value from before the frame is secured,
        // because secure_frame replaces it. The counters have to match as well, since the counter
        // goes into the MAC but is not sent in the frame.
        receiver.receive_iv = sender.send_iv;
        receiver.receive_counter = 41;

        bytes data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(i * 7);
        wire_frame frame;
        ASSERT_TRUE(secure_frame(sender, 0xA3, data, frame));
        block b = block_of_frame(frame);
        ASSERT_EQ(unsecure_block(receiver, b), secure_check::ok);
        EXPECT_EQ(of(b.data()), data);
        // After a good frame both ends hold the same chaining value again, which the next frame
        // depends on.
        EXPECT_EQ(receiver.receive_iv, sender.send_iv);
        EXPECT_EQ(receiver.receive_counter, 42u);
    }
    // 72 + 8 is exactly 80, and padding is added even then, so the payload would grow to 96 bytes,
    // more than a block holds.
    secure_channel sender = test_channel();
    wire_frame frame;
    EXPECT_FALSE(secure_frame(sender, 0x20, bytes(72, 0x00), frame)) << "72 data bytes need 96 on the wire";
}

// Between the two calls the counter goes from 0 to 1 and the chaining value becomes the last
// ciphertext block, so equal data doesn't show as equal frames.
TEST(host_secure_messaging_test, the_same_data_twice_gives_different_frames) {
    secure_channel channel = test_channel();
    const bytes data = {0x00, 0x00};
    wire_frame first;
    wire_frame second;
    ASSERT_TRUE(secure_frame(channel, 0x20, data, first));
    ASSERT_TRUE(secure_frame(channel, 0x20, data, second));
    EXPECT_NE(of(first.view()), of(second.view()));
}

TEST(host_secure_messaging_test, refuses_every_flipped_bit_a_replay_and_a_bad_length) {
    secure_channel sender = test_channel();
    wire_frame frame;
    ASSERT_TRUE(secure_frame(sender, 0x20, bytes{0x01, 0x02, 0x03}, frame));

    // Every bit after the length byte: the type byte is covered by the MAC, the payload by CBC and the MAC.
    for (size_t bit = 8; bit < frame.size * 8; ++bit) {
        SCOPED_TRACE("bit " + std::to_string(bit) + " flipped");
        wire_frame altered = frame;
        // Bits are counted from the top of each byte: bit 8 is the mask 80 in byte 1, bit 15 the
        // mask 01. Starting at 8 leaves the length byte alone, as changing it would alter how the
        // frame is cut out of the stream.
        altered.bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        // Needs a new receiver each round. A checked MAC moves the counter on, so with a shared
        // receiver later frames would be refused for a stale counter and the flipped bit would
        // prove nothing.
        secure_channel receiver = test_channel();
        block b = block_of_frame(altered);
        EXPECT_NE(unsecure_block(receiver, b), secure_check::ok) << hex_text(altered.view());
    }

    secure_channel receiver = test_channel();
    block b = block_of_frame(frame);
    ASSERT_EQ(unsecure_block(receiver, b), secure_check::ok);
    // The block has to be built again from the frame, because unsecure_block works on it in place
    // and b now holds the decrypted data.
    b = block_of_frame(frame);
    EXPECT_NE(unsecure_block(receiver, b), secure_check::ok) << "a replayed frame must be refused";
    // With the chaining value put back to zero the frame decrypts to its original data, MAC and
    // valid padding, leaving the counter as the only mismatch. That is why bad_mac can be expected
    // exactly here, while the replay above may fail in more than one way.
    receiver.receive_iv = aes_block{};
    // Read from the channel rather than assumed, since whether the first replay moved the counter
    // depends on how far its check got.
    const uint32_t counter = receiver.receive_counter;
    b = block_of_frame(frame);
    EXPECT_EQ(unsecure_block(receiver, b), secure_check::bad_mac)
        << "replayed with the old chaining value, the counter alone must refuse it";
    EXPECT_EQ(receiver.receive_counter, counter + 1) << "a checked MAC counts the counter up, right or wrong";

    // None of these is a whole, nonzero number of AES blocks: 0 has no room for a MAC or padding,
    // and 15 and 17 cannot be decrypted with CBC. They must be reported as bad_length, whatever
    // the payload holds.
    for (uint8_t length : {0, 15, 17}) {
        SCOPED_TRACE("payload of " + std::to_string(length) + " bytes");
        block short_block;
        short_block.type = 0xA0;
        short_block.length = length;
        EXPECT_EQ(unsecure_block(receiver, short_block), secure_check::bad_length);
    }
}

} // namespace
