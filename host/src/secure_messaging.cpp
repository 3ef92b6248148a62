// AES through libcrypto, the MAC, padding, session key derivation and secured frames.
#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <zelktcp/host.h>

namespace zelktcp_host {

namespace {

using cipher_context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

constexpr uint8_t mac_padding_start = 0x80;
constexpr size_t mac_header_size = 8;

// One libcrypto pass over `data` in place, without libcrypto's own padding: ECB when `iv` is null.
bool aes_run(const aes_key &key, const uint8_t *iv, uint8_t *data, size_t size, bool encrypt) {
    // Owned by the unique_ptr, so each early return below frees the context.
    cipher_context context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) return false;
    const EVP_CIPHER *cipher = iv != nullptr ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    if (EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) return false;
    if (EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) return false;
    int written = 0;
    if (EVP_CipherUpdate(context.get(), data, &written, data, static_cast<int>(size)) != 1) return false;
    int final_written = 0;
    if (EVP_CipherFinal_ex(context.get(), data + written, &final_written) != 1) return false;
    // With padding off, a size that is no multiple of the block makes EVP_CipherFinal_ex fail, so
    // callers pass whole blocks. The sum confirms that the output filled data exactly.
    return static_cast<size_t>(written) + static_cast<size_t>(final_written) == size;
}

// Carries the chain in iv: after success it holds the last ciphertext block, so the next call
// continues where this one ended. Empty data succeeds and leaves iv alone. On failure iv is
// unchanged, though data may already be partly overwritten.
bool cbc_run(const aes_key &key, aes_block &iv, std::span<uint8_t> data, bool encrypt) {
    if (data.size() % aes_block_size != 0) return false;
    if (data.empty()) return true;
    aes_block last_ciphertext{};
    const size_t last_offset = data.size() - aes_block_size;
    // Decryption works in place and overwrites the ciphertext, so the last block is saved before
    // the pass. When encrypting, that block exists only after the pass.
    if (!encrypt) std::memcpy(last_ciphertext.data(), data.data() + last_offset, aes_block_size);
    if (!aes_run(key, iv.data(), data.data(), data.size(), encrypt)) return false;
    if (encrypt) std::memcpy(last_ciphertext.data(), data.data() + last_offset, aes_block_size);
    iv = last_ciphertext;
    return true;
}

} // namespace

bool aes_encrypt_block(const aes_key &key, const aes_block &in, aes_block &out) {
    // Working on a copy leaves out unchanged on failure and lets in and out be the same block.
    aes_block work = in;
    if (!aes_run(key, nullptr, work.data(), work.size(), true)) return false;
    out = work;
    return true;
}

bool aes_decrypt_block(const aes_key &key, const aes_block &in, aes_block &out) {
    aes_block work = in;
    if (!aes_run(key, nullptr, work.data(), work.size(), false)) return false;
    out = work;
    return true;
}

bool cbc_encrypt(const aes_key &key, aes_block &iv, std::span<uint8_t> data) {
    return cbc_run(key, iv, data, true);
}

bool cbc_decrypt(const aes_key &key, aes_block &iv, std::span<uint8_t> data) {
    return cbc_run(key, iv, data, false);
}

// Rotates the 16 bytes as one big-endian number, so the top bit of byte 0 wraps into the lowest
// bit of byte 15. For example 80 00 ... 00 becomes 00 ... 00 01.
aes_block rotate_left_1bit(const aes_block &in) {
    aes_block out{};
    for (size_t i = 0; i < aes_block_size; ++i) {
        const uint8_t next = in[(i + 1) % aes_block_size];
        out[i] = static_cast<uint8_t>((in[i] << 1) | (next >> 7));
    }
    return out;
}

// Lays out the counter with its high byte first, then type, length and the complements of both,
// then the data. Three data bytes give 11 bytes, so 80 goes to offset 11 and the size becomes 16.
bool mac_input(uint32_t counter, uint8_t type, std::span<const uint8_t> data, mac_input_bytes &out) {
    if (data.size() > max_payload_size) return false;
    const uint8_t length = static_cast<uint8_t>(data.size());
    out.bytes.fill(0);
    out.bytes[0] = static_cast<uint8_t>(counter >> 24);
    out.bytes[1] = static_cast<uint8_t>(counter >> 16);
    out.bytes[2] = static_cast<uint8_t>(counter >> 8);
    out.bytes[3] = static_cast<uint8_t>(counter);
    out.bytes[4] = type;
    out.bytes[5] = length;
    out.bytes[6] = static_cast<uint8_t>(~type);
    out.bytes[7] = static_cast<uint8_t>(~length);
    std::copy(data.begin(), data.end(), out.bytes.begin() + mac_header_size);
    out.size = mac_header_size + data.size();
    // A message that already fills whole blocks gets no padding: 8 data bytes make exactly 16.
    // This stays unambiguous because the length is part of the header. The zeros after 80 come
    // from the fill above.
    if (out.size % aes_block_size != 0) {
        out.bytes[out.size] = mac_padding_start;
        out.size += aes_block_size - out.size % aes_block_size;
    }
    return true;
}

// A CBC-MAC with a zero start: cbc_encrypt leaves the last ciphertext block in chain, and the MAC
// takes its bytes at even offsets 0, 2, 4 and so on. The layout needs mac_size to be at most 8.
bool mac_compute(const aes_key &mac_key, uint32_t counter, uint8_t type, std::span<const uint8_t> data,
                 std::array<uint8_t, mac_size> &mac) {
    mac_input_bytes input;
    if (!mac_input(counter, type, data, input)) return false;
    aes_block chain{};
    if (!cbc_encrypt(mac_key, chain, {input.bytes.data(), input.size})) return false;
    for (size_t i = 0; i < mac_size; ++i)
        mac[i] = chain[2 * i];
    return true;
}

// Adds 1 to 16 bytes that each hold their own count. Length 13 gets three bytes of 03, while
// length 16 gets a full extra block of 10 hex, so unpad_block can rely on padding being there.
bool pad_block(block &b) {
    const size_t count = aes_block_size - b.length % aes_block_size;
    if (b.length + count > max_payload_size) return false;
    std::memset(b.payload.data() + b.length, static_cast<int>(count), count);
    b.length = static_cast<uint8_t>(b.length + count);
    return true;
}

// Changes the length only once all padding bytes have matched. The minimum of one block and the
// limit on count keep length - count from going below zero.
bool unpad_block(block &b) {
    if (b.length < aes_block_size) return false;
    const uint8_t count = b.payload[b.length - 1];
    if (count == 0 || count > aes_block_size) return false;
    for (size_t i = b.length - count; i < b.length; ++i) {
        if (b.payload[i] != count) return false;
    }
    b.length = static_cast<uint8_t>(b.length - count);
    return true;
}

// Takes bytes 7 to 11 of the host nonce, the same bytes of the reader nonce, then the XOR of bytes
// 0 to 4 of both. The label in the last byte sets this block apart from the cipher key's. Both
// sides must build it identically or their keys differ.
aes_block mac_key_block(const aes_block &reader_nonce, const aes_block &host_nonce) {
    aes_block out{};
    for (size_t i = 0; i < 5; ++i) {
        out[i] = host_nonce[7 + i];
        out[5 + i] = reader_nonce[7 + i];
        out[10 + i] = host_nonce[i] ^ reader_nonce[i];
    }
    out[15] = ZELKTCP_MAC_KEY_LABEL;
    return out;
}

// Same layout as mac_key_block, but with bytes 11 to 15 of each nonce and the XOR of bytes 4 to 8.
aes_block cipher_key_block(const aes_block &reader_nonce, const aes_block &host_nonce) {
    aes_block out{};
    for (size_t i = 0; i < 5; ++i) {
        out[i] = host_nonce[11 + i];
        out[5 + i] = reader_nonce[11 + i];
        out[10 + i] = host_nonce[4 + i] ^ reader_nonce[4 + i];
    }
    out[15] = ZELKTCP_CIPHER_KEY_LABEL;
    return out;
}

bool derive_session_keys(const aes_key &auth_key, const aes_block &reader_nonce, const aes_block &host_nonce,
                         secure_channel &channel) {
    secure_channel derived;
    if (!aes_encrypt_block(auth_key, mac_key_block(reader_nonce, host_nonce), derived.mac_key)) return false;
    if (!aes_encrypt_block(auth_key, cipher_key_block(reader_nonce, host_nonce), derived.cipher_key))
        return false;
    // Assigned only after both keys exist, so a failure keeps the old channel. The whole structure
    // is replaced, which also puts counters and chaining values back to those of a new
    // secure_channel.
    channel = derived;
    OPENSSL_cleanse(&derived, sizeof derived);
    return true;
}

bool auth_step2_payload(const aes_key &auth_key, const aes_block &reader_nonce, const aes_block &host_nonce,
                        std::array<uint8_t, 2 * aes_block_size> &out) {
    // Returning the reader's nonce rotated shows that the host could decrypt it. It follows the
    // host nonce in the same CBC run, which starts from zero.
    const aes_block rotated = rotate_left_1bit(reader_nonce);
    std::memcpy(out.data(), host_nonce.data(), aes_block_size);
    std::memcpy(out.data() + aes_block_size, rotated.data(), aes_block_size);
    aes_block chain{};
    return cbc_encrypt(auth_key, chain, out);
}

// MACs the clear data, appends the MAC, pads, encrypts and frames, in that order; unsecure_block
// undoes the steps in reverse. Empty data still yields a body of MAC and padding.
bool secure_frame(secure_channel &channel, uint8_t type, std::span<const uint8_t> data, wire_frame &out) {
    if (data.size() > max_probe_data_size) return false;
    block secured;
    secured.type = type;
    std::array<uint8_t, mac_size> mac{};
    if (!mac_compute(channel.mac_key, channel.send_counter, type, data, mac)) return false;
    std::copy(data.begin(), data.end(), secured.payload.begin());
    std::memcpy(secured.payload.data() + data.size(), mac.data(), mac_size);
    secured.length = static_cast<uint8_t>(data.size() + mac_size);
    if (!pad_block(secured)) return false;
    aes_block chain = channel.send_iv;
    if (!cbc_encrypt(channel.cipher_key, chain, {secured.payload.data(), secured.length})) return false;
    if (!frame_encode(type, secured.data(), out)) return false;
    // Counter and chain move on together and only after the frame is complete, so a failure above
    // leaves the channel ready for another try. From here the frame counts as used and must reach
    // the reader in order.
    channel.send_counter += 1;
    channel.send_iv = chain;
    return true;
}

// Expects b.type as received, because the MAC covers it. A bad length leaves the channel
// untouched, but decryption already advances receive_iv, so after a later failure the channel no
// longer matches its state before the call. The caller ends the session then.
secure_check unsecure_block(secure_channel &channel, block &b) {
    if (b.length == 0 || b.length % aes_block_size != 0) return secure_check::bad_length;
    if (!cbc_decrypt(channel.cipher_key, channel.receive_iv, {b.payload.data(), b.length}))
        return secure_check::crypto_failed;
    if (!unpad_block(b)) return secure_check::bad_padding;
    if (b.length < mac_size) return secure_check::bad_mac;
    // Cutting the MAC off first makes b.data() the clear data alone, while the MAC bytes remain in
    // the payload right behind it for the comparison below.
    b.length = static_cast<uint8_t>(b.length - mac_size);
    const uint32_t counter = channel.receive_counter;
    channel.receive_counter += 1;
    std::array<uint8_t, mac_size> mac{};
    if (!mac_compute(channel.mac_key, counter, b.type, b.data(), mac)) return secure_check::crypto_failed;
    // Compared over all bytes, so the time taken does not tell where a forged MAC first differs.
    if (CRYPTO_memcmp(mac.data(), b.payload.data() + b.length, mac_size) != 0) return secure_check::bad_mac;
    return secure_check::ok;
}

} // namespace zelktcp_host
