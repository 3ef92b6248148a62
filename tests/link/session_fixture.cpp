#include "session_fixture.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/block_queue.h"
#include "core/context_switch.h"
#include "core/reader_context.h"
#include "link/secure_messaging.h"
#include "link/security_settings.h"
#include "link/session.h"
#include "link/session_keys.h"
#include "platform/counter.h"
#include "support/console_capture.h"
#include "trace/console.h"

const uint8_t test_host_nonce[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                                     0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

namespace {

// Session keys and reader nonce of the prepared states; any values serve, both sides use the same.
const uint8_t test_cipher_key[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                     0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const uint8_t test_mac_key[16] = {0x60, 0x3D, 0xEB, 0x10, 0x15, 0xCA, 0x71, 0xBE,
                                  0x2B, 0x73, 0xAE, 0xF0, 0x85, 0x7D, 0x77, 0x81};
const uint8_t test_reader_nonce[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                       0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The space after \x01 ends the hex escape; without it the e of "end" would be read as another hex
// digit.
constexpr char capture_end_marker[] = "\x01 end of capture\n";

// The reader whose context the session's blocks are handled in.
constexpr uint8_t session_reader = 0;

// Keeps the link trace off while the test builds its host blocks.
struct trace_silenced {
    trace_silenced() : saved(trace_flags) { trace_flags = 0; }
    ~trace_silenced() { trace_flags = saved; }
    trace_silenced(const trace_silenced &) = delete;
    trace_silenced &operator=(const trace_silenced &) = delete;
    uint16_t saved;
};

} // namespace

void link_session_test::SetUp() {
    saved_policy_ = security_policy;
    saved_trace_flags_ = trace_flags;
    saved_frequency_ = counter_frequency;
    saved_callbacks_ = callbacks;
    callbacks = library_callbacks{};
    counter_frequency = counter_frequency_read();
    trace_flags = trace_link;
    context_enter(session_reader);
    working_set = reader_context{};
    working_set.outbound_queue = queue_create(outbound_capacity);
    working_set.inbound_queue = queue_create(inbound_capacity);
    session_reset(session_);
}

void link_session_test::TearDown() {
    queue_destroy(working_set.outbound_queue);
    queue_destroy(working_set.inbound_queue);
    working_set = reader_context{};
    context_leave();
    security_policy = saved_policy_;
    trace_flags = saved_trace_flags_;
    counter_frequency = saved_frequency_;
    callbacks = saved_callbacks_;
}

void link_session_test::enter(link_state state) {
    // Reset first, so that whatever is not assigned below, such as the IVs and counters, keeps its
    // reset value.
    session_reset(session_);
    session_.active.store(1);
    session_.state = state;
    session_.key_number = key_number_operator;
    std::memcpy(session_.auth_key, operator_key, 16);
    std::memcpy(session_.reader_nonce, test_reader_nonce, 16);
    std::memcpy(session_.cipher_key, test_cipher_key, 16);
    std::memcpy(session_.mac_key, test_mac_key, 16);
}

bool link_session_test::dispatch(link_block &block, std::string &captured) {
    bool accepted = false;
    {
        console_capture capture;
        accepted = link_dispatch_block(session_, block);
        // Written after the dispatch, so once the marker shows up in the capture, the output
        // printed before it on stdout has arrived too.
        std::fputs(capture_end_marker, stdout);
        std::fflush(stdout);
        EXPECT_TRUE(capture.wait_for(capture_end_marker));
        captured = capture.text();
    }
    // If the wait failed and no marker is found, the captured text is kept whole.
    const size_t marker = captured.rfind(capture_end_marker);
    if (marker != std::string::npos) captured.erase(marker);
    return accepted;
}

std::vector<link_block> take_all(block_queue *queue) {
    std::vector<link_block> blocks;
    link_block block;
    while (queue_pop(queue, block))
        blocks.push_back(block);
    return blocks;
}

link_block step2_request(const link_session &session, uint8_t type) {
    const trace_silenced silenced;
    link_block block{};
    block.type = type;
    block.length = 32;
    std::memcpy(block.payload, test_host_nonce, 16);
    rotate_left_1bit(session.reader_nonce, block.payload + 16);
    EXPECT_TRUE(sm_encrypt_payload(session.auth_key, block, nullptr));
    return block;
}

// The host's sending side mirrors the session's receiving side, hence the crossed IV and counter.
// The work is done on a local copy, so the session does not advance: two calls without a dispatch
// in between use the same counter and IV. The MAC is appended before padding and encryption, so
// the encryption covers it as well.
void secure_as_host(const link_session &session, link_block &block) {
    const trace_silenced silenced;
    link_session host{};
    std::memcpy(host.mac_key, session.mac_key, 16);
    std::memcpy(host.cipher_key, session.cipher_key, 16);
    std::memcpy(host.send_iv, session.receive_iv, 16);
    host.send_counter = session.receive_counter;
    EXPECT_TRUE(sm_mac_append(host, block));
    EXPECT_TRUE(sm_pad(block));
    EXPECT_TRUE(sm_encrypt_payload(host.cipher_key, block, host.send_iv));
}

std::string session_lines(const std::string &captured) {
    std::istringstream lines(captured);
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // rfind with position 0 can match only at the start, so this is a prefix test. For
        // example, "Ek(1)\r\nready\r\n" comes back as "ready\n".
        if (line.rfind("Ek(", 0) == 0 || line.rfind("Dk(", 0) == 0 || line.rfind("MAC(", 0) == 0 ||
            line.rfind("bloc ", 0) == 0)
            continue;
        kept += line + "\n";
    }
    return kept;
}
