// A secure session opened with the administrator key (fixed keys and reader nonce), then host
// records: secured data blocks built from the input (so the decryption, padding and MAC checks pass
// and the TLVs, administrator commands included, are executed), secured blocks with one byte altered,
// raw receives, and scheduler visits.
// Input: records of an operation byte, a size byte and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/link_block.h"
#include "core/link_session.h"
#include "fuzz_reader.h"
#include "link/nonce.h"
#include "link/secure_messaging.h"
#include "link/security_settings.h"
#include "link/session_keys.h"

namespace {

// The host's half of the session: its send chain and counter, and the session keys.
link_session host;

void send_frame(const link_block &block) {
    uint8_t frame[frame_length_limit];
    frame[0] = static_cast<uint8_t>(block.length + 2);
    frame[1] = block.type;
    std::memcpy(frame + 2, block.payload, block.length);
    fuzz_receive(frame, frame[0]);
}

// Secures `block` as the host does: MAC over the host counter, padding, CBC on the host chain. Data is
// kept within secured_data_limit, so a failure here is the harness's own.
void secure(link_block &block) {
    if (!sm_mac_append(host, block) || !sm_pad(block) ||
        !sm_encrypt_payload(host.cipher_key, block, host.send_iv))
        __builtin_trap();
}

// Runs the HELO-Auth exchange with key 2 and the secured HELO-OK; false if the reader refused it.
bool open_secure_session() {
    const uint8_t *key = admin_key;
    link_block block{};
    fuzz_scheduler_pass(); // sends the HELO
    block.type = 0x72;
    send_frame(block);
    if (!fuzz_take_outbound(block)) return false;
    if (!sm_decrypt_payload(key, block, nullptr)) return false;
    uint8_t a[16], b[16], rotated[16];
    std::memcpy(a, block.payload, 16);
    for (uint8_t i = 0; i < 16; ++i)
        b[i] = static_cast<uint8_t>(0xB0 + i);
    rotate_left_1bit(a, rotated);
    block = link_block{};
    block.type = 0x70;
    block.length = 32;
    std::memcpy(block.payload, b, 16);
    std::memcpy(block.payload + 16, rotated, 16);
    if (!sm_encrypt_payload(key, block, nullptr)) return false;
    send_frame(block);
    if (!fuzz_take_outbound(block)) return false;
    session_reset(host);
    derive_mac_key(key, a, b, host.mac_key);
    derive_cipher_key(key, a, b, host.cipher_key);
    block = link_block{};
    block.type = 0x50;
    secure(block);
    send_frame(block);
    return fuzz_session().state == link_secure;
}

enum operation : uint8_t { op_secured, op_altered, op_raw, op_pass };

void secured_block(uint8_t op, const uint8_t *data, uint8_t count, bool altered) {
    link_block block{};
    block.type = static_cast<uint8_t>(0x20 | (op >> 4));
    block.length = count > secured_data_limit ? secured_data_limit : count;
    std::memcpy(block.payload, data, block.length);
    secure(block);
    if (altered && count > 0)
        block.payload[data[0] % block.length] ^= static_cast<uint8_t>(1 | data[count - 1]);
    send_frame(block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nonce_lfsr = 0x40000001;
    nonce_lcg = 0;
    fuzz_reader_begin(0xFFFF);
    if (open_secure_session()) {
        size_t position = 0;
        while (position + 2 <= size) {
            const uint8_t op = data[position];
            uint8_t count = data[position + 1];
            position += 2;
            if (count > size - position) count = static_cast<uint8_t>(size - position);
            switch (op & 3) {
            case op_secured: secured_block(op, data + position, count, false); break;
            case op_altered: secured_block(op, data + position, count, true); break;
            case op_raw: fuzz_receive(data + position, count); break;
            default: fuzz_scheduler_pass(); break;
            }
            position += count;
        }
    }
    fuzz_reader_end();
    return 0;
}
