// The session table, driven one host block at a time inside a reader context: every link state against
// every block kind, with the state, the session's lines, the queued blocks and the host supervision that
// each combination leads to.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/block_queue.h"
#include "core/callbacks.h"
#include "core/link_block.h"
#include "core/link_session.h"
#include "core/reader_context.h"
#include "link/secure_messaging.h"
#include "link/security_settings.h"
#include "link/session.h"
#include "link/session_keys.h"
#include "platform/counter.h"
#include "support/console_capture.h"
#include "trace/console.h"

namespace {

// Session keys and nonces of the prepared states; any values serve, both sides use the same.
constexpr uint8_t test_cipher_key[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                         0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
constexpr uint8_t test_mac_key[16] = {0x60, 0x3D, 0xEB, 0x10, 0x15, 0xCA, 0x71, 0xBE,
                                      0x2B, 0x73, 0xAE, 0xF0, 0x85, 0x7D, 0x77, 0x81};
constexpr uint8_t test_reader_nonce[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
constexpr uint8_t test_host_nonce[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                                         0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

constexpr char capture_end_marker[] = "\x01 end of capture\n";

// Host type bytes of the cases.
constexpr uint8_t i_block = 0x00;
constexpr uint8_t is_block = 0x20;
constexpr uint8_t helo_ok = 0x50;
constexpr uint8_t helo_auth_step2 = 0x70;
constexpr uint8_t helo_auth_operator = 0x71; // step 1 with key number 1
constexpr uint8_t answer = 0xF0;             // the reader's HELO-Auth answer
constexpr uint8_t echo = 0x80;               // the reader's keep-alive echo

struct dispatch_case {
    link_state state;
    uint8_t type;               // type byte of the host block
    uint8_t data_length = 0;    // data carried by a data block; 0 is a keep-alive
    bool secure_only = false;   // the secure-only policy is set
    bool reply_waiting = false; // a reply already waits in the outbound queue
    link_state want_state;
    bool want_accepted;
    const char *want_trace;      // the session's lines, the cipher and MAC lines left out
    uint8_t want_pushed = 0;     // type of the block queued for the host, 0 for none
    bool want_delivered = false; // the data reached the inbound queue
};

// A correct host's block of `c`, for the session as the fixture prepared it: the step 2 request in the
// challenged state, data blocks and HELO-OK secured in the states that have session keys.
link_block host_block(const link_session &session, const dispatch_case &c) {
    const uint16_t trace_flags_before = trace_flags;
    trace_flags = 0;
    link_block block{};
    block.type = c.type;
    block.length = c.data_length;
    std::memset(block.payload, 0x7F, c.data_length);
    const uint8_t kind = block_kind_of(c.type);
    if (kind == kind_helo_auth && c.state == link_challenged) {
        // payload = CBC_K(B | rot(A)) from a zero chaining value
        block.length = 32;
        std::memcpy(block.payload, test_host_nonce, 16);
        rotate_left_1bit(session.reader_nonce, block.payload + 16);
        EXPECT_TRUE(sm_encrypt_payload(session.auth_key, block, nullptr));
    }
    const bool keyed = c.state == link_authenticated || c.state == link_secure;
    if ((kind == kind_is_block || kind == kind_helo_ok) && keyed) {
        link_session host{};
        std::memcpy(host.mac_key, session.mac_key, 16);
        std::memcpy(host.cipher_key, session.cipher_key, 16);
        std::memcpy(host.send_iv, session.receive_iv, 16);
        host.send_counter = session.receive_counter;
        EXPECT_TRUE(sm_mac_append(host, block));
        EXPECT_TRUE(sm_pad(block));
        EXPECT_TRUE(sm_encrypt_payload(host.cipher_key, block, host.send_iv));
    }
    trace_flags = trace_flags_before;
    return block;
}

// The captured lines without their CR and without the cipher and MAC lines, whose bytes other tests check.
std::string session_lines(const std::string &captured) {
    std::istringstream lines(captured);
    std::string line, kept;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Ek(", 0) == 0 || line.rfind("Dk(", 0) == 0 || line.rfind("MAC(", 0) == 0 ||
            line.rfind("bloc ", 0) == 0)
            continue;
        kept += line + "\n";
    }
    return kept;
}

class session_table_test : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_policy_ = security_policy;
        saved_trace_flags_ = trace_flags;
        saved_frequency_ = counter_frequency;
        saved_callbacks_ = callbacks;
        callbacks = library_callbacks{};
        counter_frequency = counter_frequency_read();
        trace_flags = trace_link;
        working_set = reader_context{};
        working_set.outbound_queue = queue_create(outbound_capacity);
        working_set.inbound_queue = queue_create(inbound_capacity);
        session_reset(session_);
    }

    void TearDown() override {
        queue_destroy(working_set.outbound_queue);
        queue_destroy(working_set.inbound_queue);
        working_set = reader_context{};
        security_policy = saved_policy_;
        trace_flags = saved_trace_flags_;
        counter_frequency = saved_frequency_;
        callbacks = saved_callbacks_;
    }

    // The session in `state` as the handshake leaves it: operator key chosen and reader nonce drawn from
    // the challenged state on, session keys with counters and chains at zero from the authenticated state on.
    void enter(link_state state) {
        session_reset(session_);
        session_.active.store(1);
        session_.state = state;
        session_.key_number = key_number_operator;
        std::memcpy(session_.auth_key, operator_key, 16);
        std::memcpy(session_.reader_nonce, test_reader_nonce, 16);
        std::memcpy(session_.cipher_key, test_cipher_key, 16);
        std::memcpy(session_.mac_key, test_mac_key, 16);
    }

    // Dispatches `block`; the result, with what it wrote to standard output in `captured`.
    bool dispatch(link_block &block, std::string &captured) {
        bool accepted = false;
        {
            console_capture capture;
            accepted = link_dispatch_block(session_, block);
            std::fputs(capture_end_marker, stdout);
            std::fflush(stdout);
            EXPECT_TRUE(capture.wait_for(capture_end_marker));
            captured = capture.text();
        }
        captured.erase(captured.rfind(capture_end_marker));
        return accepted;
    }

    static std::vector<link_block> take(block_queue *queue) {
        std::vector<link_block> blocks;
        link_block block;
        while (queue_pop(queue, block))
            blocks.push_back(block);
        return blocks;
    }

    link_session session_;

  private:
    uint8_t saved_policy_ = 0;
    uint16_t saved_trace_flags_ = 0;
    int64_t saved_frequency_ = 0;
    library_callbacks saved_callbacks_{};
};

const dispatch_case table_cases[] = {
    {.state = link_closed,
     .type = i_block,
     .want_state = link_closed,
     .want_accepted = false,
     .want_trace = "I-Block !Active\n"},
    {.state = link_closed,
     .type = is_block,
     .want_state = link_closed,
     .want_accepted = false,
     .want_trace = "Is-Block !Active\n"},
    {.state = link_closed,
     .type = helo_ok,
     .want_state = link_closed,
     .want_accepted = false,
     .want_trace = "HELO-OK !Expected\n"},
    {.state = link_closed,
     .type = helo_auth_operator,
     .want_state = link_closed,
     .want_accepted = false,
     .want_trace = "HELO-AUTH !Expected\n"},

    {.state = link_announced,
     .type = i_block,
     .want_state = link_announced,
     .want_accepted = false,
     .want_trace = "I-Block !Active\n"},
    {.state = link_announced,
     .type = is_block,
     .want_state = link_announced,
     .want_accepted = false,
     .want_trace = "Is-Block !Active\n"},
    {.state = link_announced,
     .type = helo_ok,
     .want_state = link_plain,
     .want_accepted = true,
     .want_trace = "HELO-OK -> connected\n"},
    {.state = link_announced,
     .type = helo_ok,
     .secure_only = true,
     .want_state = link_announced,
     .want_accepted = false,
     .want_trace = "HELO-OK !secure\n"},
    {.state = link_announced,
     .type = helo_auth_operator,
     .want_state = link_challenged,
     .want_accepted = true,
     .want_trace = "HELO-Auth (0->1)\n",
     .want_pushed = answer},

    {.state = link_challenged,
     .type = i_block,
     .want_state = link_challenged,
     .want_accepted = false,
     .want_trace = "I-Block !Active\n"},
    {.state = link_challenged,
     .type = is_block,
     .want_state = link_challenged,
     .want_accepted = false,
     .want_trace = "Is-Block !Active\n"},
    {.state = link_challenged,
     .type = helo_ok,
     .want_state = link_challenged,
     .want_accepted = false,
     .want_trace = "HELO-OK !Expected\n"},
    {.state = link_challenged,
     .type = helo_auth_step2,
     .want_state = link_authenticated,
     .want_accepted = true,
     .want_trace = "HELO-Auth (2->3)\n",
     .want_pushed = answer},

    {.state = link_authenticated,
     .type = i_block,
     .want_state = link_authenticated,
     .want_accepted = false,
     .want_trace = "I-Block !Active\n"},
    {.state = link_authenticated,
     .type = is_block,
     .want_state = link_authenticated,
     .want_accepted = false,
     .want_trace = "Is-Block !Active\n"},
    {.state = link_authenticated,
     .type = helo_ok,
     .want_state = link_secure,
     .want_accepted = true,
     .want_trace = "HELO-OK -> connected\n"},
    {.state = link_authenticated,
     .type = helo_auth_operator,
     .want_state = link_authenticated,
     .want_accepted = false,
     .want_trace = "HELO-AUTH !Expected\n"},

    {.state = link_plain,
     .type = i_block,
     .want_state = link_plain,
     .want_accepted = true,
     .want_trace = "Kipa  empty\n",
     .want_pushed = echo},
    {.state = link_plain,
     .type = i_block,
     .reply_waiting = true,
     .want_state = link_plain,
     .want_accepted = true,
     .want_trace = "Kipa !empty\n"},
    {.state = link_plain,
     .type = i_block,
     .data_length = 4,
     .want_state = link_plain,
     .want_accepted = true,
     .want_trace = "",
     .want_delivered = true},
    {.state = link_plain,
     .type = i_block,
     .secure_only = true,
     .want_state = link_plain,
     .want_accepted = false,
     .want_trace = "I-Block !Active\n"},
    {.state = link_plain,
     .type = is_block,
     .want_state = link_plain,
     .want_accepted = false,
     .want_trace = "Is-Block !Active\n"},
    {.state = link_plain,
     .type = helo_ok,
     .want_state = link_plain,
     .want_accepted = false,
     .want_trace = "HELO-OK !Expected\n"},
    {.state = link_plain,
     .type = helo_auth_operator,
     .want_state = link_challenged,
     .want_accepted = true,
     .want_trace = "HELO-Auth (0->1)\n",
     .want_pushed = answer},

    {.state = link_secure,
     .type = i_block,
     .want_state = link_secure,
     .want_accepted = false,
     .want_trace = "I-Block !Active\n"},
    {.state = link_secure,
     .type = is_block,
     .want_state = link_secure,
     .want_accepted = true,
     .want_trace = "",
     .want_pushed = echo},
    {.state = link_secure,
     .type = is_block,
     .data_length = 4,
     .secure_only = true,
     .want_state = link_secure,
     .want_accepted = true,
     .want_trace = "",
     .want_delivered = true},
    {.state = link_secure,
     .type = helo_ok,
     .want_state = link_secure,
     .want_accepted = false,
     .want_trace = "HELO-OK !Expected\n"},
    {.state = link_secure,
     .type = helo_auth_operator,
     .want_state = link_challenged,
     .want_accepted = true,
     .want_trace = "HELO-Auth (0->1)\n",
     .want_pushed = answer},
};

TEST_F(session_table_test, each_state_and_kind_leads_to_its_state_lines_and_blocks) {
    for (const dispatch_case &c : table_cases) {
        SCOPED_TRACE(testing::Message()
                     << "state " << link_state_name(c.state) << ", type 0x" << std::hex << int{c.type}
                     << ", data " << std::dec << int{c.data_length} << (c.secure_only ? ", secure-only" : "")
                     << (c.reply_waiting ? ", reply waiting" : ""));
        enter(c.state);
        security_policy = c.secure_only ? ZELKTCP_POLICY_SECURE_ONLY : 0;
        working_set.host_link_state = host_absent;
        const link_block waiting{.admin = 0, .type = echo, .length = 2, .payload = {0x01, 0x00}};
        if (c.reply_waiting) {
            ASSERT_TRUE(queue_push(working_set.outbound_queue, waiting));
        }
        link_block block = host_block(session_, c);

        std::string captured;
        EXPECT_EQ(dispatch(block, captured), c.want_accepted);
        EXPECT_EQ(session_lines(captured), c.want_trace);
        EXPECT_EQ(link_state_name(session_.state), std::string(link_state_name(c.want_state)));
        // Only an accepted block re-arms the host; a keep-alive's echo is pushed after it, since a host that
        // does not count as present is sent nothing.
        EXPECT_EQ(int{working_set.host_link_state}, int{c.want_accepted ? host_present : host_absent});
        std::vector<link_block> outbound = take(working_set.outbound_queue);
        const size_t waited = c.reply_waiting ? 1 : 0;
        ASSERT_EQ(outbound.size(), waited + (c.want_pushed != 0 ? 1 : 0));
        if (c.want_pushed != 0) {
            EXPECT_EQ(int{outbound.back().type}, int{c.want_pushed});
        }
        EXPECT_EQ(take(working_set.inbound_queue).size(), c.want_delivered ? 1u : 0u);
    }
}

TEST_F(session_table_test, kinds_no_host_sends_are_refused_in_every_state_without_a_line) {
    for (const link_state state :
         {link_closed, link_announced, link_challenged, link_authenticated, link_plain, link_secure}) {
        for (const uint8_t type : {0x10, 0x30, 0x40 /* the reader's HELO */, 0x60}) {
            SCOPED_TRACE(testing::Message()
                         << "state " << link_state_name(state) << ", type 0x" << std::hex << int{type});
            enter(state);
            link_block block{.admin = 0, .type = type, .length = 0, .payload = {}};
            std::string captured;
            EXPECT_FALSE(dispatch(block, captured));
            EXPECT_EQ(captured, "");
            EXPECT_EQ(session_.state, state);
            EXPECT_EQ(int{working_set.host_link_state}, int{host_absent});
            EXPECT_TRUE(queue_is_empty(working_set.outbound_queue));
            EXPECT_TRUE(queue_is_empty(working_set.inbound_queue));
        }
    }
}

} // namespace
