/*
 * Protects a block's payload in place with AES in CBC mode and a shortened CBC-MAC that takes in a
 * message counter. A received block goes through sm_decrypt_payload, sm_unpad and sm_mac_verify in
 * that order, so a sender has to append the MAC first, then pad, then encrypt. The session's
 * counters and chaining values carry over from one block to the next, so both ends must process
 * the same blocks in the same order. The length checks come before a payload, chain or counter is
 * changed.
 */
#include "link/secure_messaging.h"

#include <cstring>

#include "crypto/aes128.h"
#include "crypto/byte_order.h"
#include "crypto/constant_time.h"
#include "trace/console.h"

namespace {

constexpr uint8_t aes_block_size = 16;
constexpr uint8_t mac_size = 8;
constexpr uint8_t mac_header_size = 8;     // counter, type, length, ~type, ~length
constexpr uint8_t mac_padding_mark = 0x80; // first byte of the MAC padding, zeros follow

void xor_block(uint8_t *target, const uint8_t *source) {
    for (uint8_t i = 0; i < aes_block_size; ++i)
        target[i] ^= source[i];
}

// First half of a CBC trace line: label, input payload, ", IV=", incoming chaining value, ") -> ".
void trace_cbc_input(const char *label, const link_block &block, const uint8_t *chain) {
    if (!trace_on(trace_link)) return;
    trace_text(label);
    trace_hex(block.length, block.payload);
    trace_text(", IV=");
    trace_hex(aes_block_size, chain);
    trace_text(") -> ");
}

// Second half: output payload, ", IV=", outgoing chaining value, end of line.
void trace_cbc_output(const link_block &block, const uint8_t *chain) {
    if (!trace_on(trace_link)) return;
    trace_hex(block.length, block.payload);
    trace_text(", IV=");
    trace_hex(aes_block_size, chain);
    trace_newline();
}

// The MAC of sm_mac_compute, for a payload of at most frame_payload_limit bytes.
void compute_mac(const uint8_t *mac_key, const link_block &block, uint8_t *mac, uint32_t counter) {
    if (trace_on(trace_link)) {
        trace_text("MAC(");
        trace_hex(block.length, block.payload);
        trace_text(") -> ");
    }
    // MAC input: counter (big-endian), type, length, ~type, ~length, payload, then 0x80 and zeros up to a
    // multiple of 16 unless it already is one. C_i = E(K, W_i ^ C_(i-1)), C_(-1) = 0.
    uint8_t work[aes_block_size];
    // With counter 1 and 5 data bytes, work starts 00 00 00 01, type, 05, ~type, FA; 8 payload
    // bytes still fit in this first block.
    store32_be(work, counter);
    work[4] = block.type;
    work[5] = block.length;
    work[6] = static_cast<uint8_t>(~block.type);
    work[7] = static_cast<uint8_t>(~block.length);
    uint8_t chain[aes_block_size] = {};
    aes_load_key(mac_key);
    uint8_t filled = mac_header_size;
    for (uint8_t i = 0; i < block.length; ++i) {
        work[filled++] = block.payload[i];
        // At 16 waiting bytes the block is chained and encrypted, and filling restarts at index 0.
        // A 20-byte payload completes one block after 8 bytes and leaves 12 waiting.
        if (filled < aes_block_size) continue;
        xor_block(work, chain);
        if (trace_on(trace_link)) {
            trace_text("bloc (1rst) : ");
            trace_hex(aes_block_size, work);
            trace_newline();
        }
        aes_encrypt_block(work);
        std::memcpy(chain, work, aes_block_size);
        filled = 0;
    }
    // filled is 0 only when header and payload ended exactly on a block, as with 8 or 24 payload
    // bytes; chain then already holds the result. An empty payload leaves filled at 8, so the
    // header gets the mark and seven zeros.
    if (filled != 0) {
        work[filled] = mac_padding_mark;
        std::memset(work + filled + 1, 0, aes_block_size - filled - 1);
        xor_block(work, chain);
        aes_encrypt_block(work);
        std::memcpy(chain, work, aes_block_size);
    }
    if (trace_on(trace_link)) {
        trace_hex(aes_block_size, chain);
        trace_newline();
    }
    // MAC = the even-numbered bytes of the last cipher output.
    for (uint8_t i = 0; i < mac_size; ++i)
        mac[i] = chain[2 * i];
}

} // namespace

bool sm_encrypt_payload(const uint8_t *key, link_block &block, uint8_t *iv) {
    // Bounds the loop too: offset is a uint8_t, and a length above 240 would wrap it from 240 to 0
    // without end.
    if (block.length > frame_payload_limit) return false;
    aes_load_key(key);
    uint8_t zero_chain[aes_block_size] = {};
    // With an iv the loop writes the chain straight into the caller's buffer, which lets the next
    // block continue it.
    uint8_t *chain = iv != nullptr ? iv : zero_chain;
    // Traced before the loop, which overwrites both payload and chain.
    trace_cbc_input("Ek(", block, chain);
    // C_i = E(K, P_i ^ C_(i-1)), C_(-1) = IV
    for (uint8_t offset = 0; offset < block.length; offset += aes_block_size) {
        uint8_t *step = block.payload + offset;
        xor_block(step, chain);
        aes_encrypt_block(step);
        std::memcpy(chain, step, aes_block_size);
    }
    trace_cbc_output(block, chain);
    return true;
}

bool sm_decrypt_payload(const uint8_t *key, link_block &block, uint8_t *iv) {
    if (block.length > frame_payload_limit) return false;
    aes_load_key(key);
    uint8_t zero_chain[aes_block_size] = {};
    uint8_t *chain = iv != nullptr ? iv : zero_chain;
    trace_cbc_input("Dk(", block, chain);
    // P_i = D(K, C_i) ^ C_(i-1), C_(-1) = IV
    for (uint8_t offset = 0; offset < block.length; offset += aes_block_size) {
        uint8_t *step = block.payload + offset;
        uint8_t ciphertext[aes_block_size];
        // Decryption overwrites the ciphertext, yet the next block is XORed with it, so it is
        // copied first.
        std::memcpy(ciphertext, step, aes_block_size);
        aes_decrypt_block(step);
        xor_block(step, chain);
        std::memcpy(chain, ciphertext, aes_block_size);
    }
    trace_cbc_output(block, chain);
    return true;
}

bool sm_pad(link_block &block) {
    // 5 bytes give 11, 16 bytes give 16: a full block is added at a multiple of 16, so the last
    // byte of a padded payload is its count.
    const uint8_t count = aes_block_size - block.length % aes_block_size;
    if (block.length + count > frame_payload_limit) return false;
    std::memset(block.payload + block.length, count, count);
    block.length += count;
    return true;
}

bool sm_unpad(link_block &block) {
    if (block.length < aes_block_size || block.length > frame_payload_limit) return false;
    const uint8_t count = block.payload[block.length - 1];
    // With count at most 16 and length at least 16, the start index below cannot go under 0.
    if (count == 0 || count > aes_block_size) return false;
    for (uint8_t i = block.length - count; i < block.length; ++i) {
        if (block.payload[i] != count) return false;
    }
    block.length -= count;
    return true;
}

bool sm_mac_compute(const uint8_t *mac_key, const link_block &block, uint8_t *mac, uint32_t counter) {
    if (block.length > frame_payload_limit) return false;
    compute_mac(mac_key, block, mac, counter);
    return true;
}

bool sm_mac_append(link_session &session, link_block &block) {
    if (block.length > secured_data_limit) return false;
    // Taken after the length check, so a refused block uses up no counter value.
    const uint32_t counter = session.send_counter++;
    uint8_t mac[mac_size];
    // Runs before the length grows, because the MAC covers the data length without MAC or padding.
    compute_mac(session.mac_key, block, mac, counter);
    std::memcpy(block.payload + block.length, mac, mac_size);
    block.length += mac_size;
    return true;
}

bool sm_mac_verify(link_session &session, link_block &block) {
    if (block.length < mac_size || block.length > frame_payload_limit) return false;
    // Shortened first, so the MAC is computed over the data alone and the received one starts at
    // payload + length: 13 bytes become 5, with the MAC in bytes 5 to 12.
    block.length -= mac_size;
    const uint32_t counter = session.receive_counter++;
    uint8_t expected[mac_size];
    compute_mac(session.mac_key, block, expected, counter);
    return equal_in_constant_time(expected, block.payload + block.length, mac_size);
}
