// Secure messaging of a link session: CBC encryption, padding and a CBC-MAC over a per-direction counter.
// Every operation that uses a key loads it into the library-wide AES state first (aes_load_key); callers
// hold the lock.
#pragma once
#include <cstdint>

#include "core/link_block.h"
#include "core/link_session.h"

// CBC-encrypts the payload (length a multiple of 16) in place under `key`; `iv` (16 bytes, or null for a
// zero start that is not kept) is left holding the last ciphertext block. True; false, nothing changed,
// for a payload longer than frame_payload_limit.
[[nodiscard]] bool sm_encrypt_payload(const uint8_t *key, link_block &block, uint8_t *iv);

// CBC-decrypts the payload in whole 16-byte steps under `key` (a last partial step takes in the bytes past
// the length); `iv` as above. True; false, nothing changed, for a payload longer than frame_payload_limit.
[[nodiscard]] bool sm_decrypt_payload(const uint8_t *key, link_block &block, uint8_t *iv);

// Appends n = 1 to 16 bytes of value n so the length becomes the next multiple of 16. True; false, block
// unchanged, when the result would pass frame_payload_limit (never for the 72 bytes callers give).
[[nodiscard]] bool sm_pad(link_block &block);

// Removes the padding; false, block unchanged, when it is not valid or the payload is shorter than 16
// or longer than frame_payload_limit.
[[nodiscard]] bool sm_unpad(link_block &block);

// Computes the 8-byte MAC of the payload under `mac_key` with message counter `counter`. True; false,
// nothing written, for a payload longer than frame_payload_limit.
[[nodiscard]] bool sm_mac_compute(const uint8_t *mac_key, const link_block &block, uint8_t *mac,
                                  uint32_t counter);

// Appends the MAC over send_counter, which counts up. True; false, nothing changed, for more than
// secured_data_limit bytes.
[[nodiscard]] bool sm_mac_append(link_session &session, link_block &block);

// Strips and checks the trailing MAC over receive_counter, which counts up; false when the payload is
// shorter than 8 bytes or longer than frame_payload_limit (nothing changed) or the MAC differs (length
// shortened, counter counted up). The comparison takes the same time whichever byte differs.
[[nodiscard]] bool sm_mac_verify(link_session &session, link_block &block);
