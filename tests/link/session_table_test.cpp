// The session table, driven one host block at a time inside a reader context: every link state against
// every block kind, with the state, the session's lines, the queued blocks and the host supervision that
// each combination leads to.
#include <cstring>
#include <string>
#include <vector>

#include "core/block_queue.h"
#include "core/reader_context.h"
#include "link/security_settings.h"
#include "session_fixture.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

// Host type bytes of the cases.
constexpr uint8_t i_block = 0x00;
// Unlike an I-Block, this one carries a MAC and is enciphered, so a correct one can be built only
// in a state that has session keys.
constexpr uint8_t is_block = 0x20;
constexpr uint8_t helo_ok = 0x50;
// Sent by the rows only in the challenged state, where its payload is built from the session's key
// and nonce; step 1 goes out with an empty payload.
constexpr uint8_t helo_auth_step2 = 0x70;
constexpr uint8_t helo_auth_operator = 0x71; // step 1 with key number 1
// Both handshake steps are answered with this same type byte, so the table tells the two answers
// apart only by the state reached and the trace line.
constexpr uint8_t answer = 0xF0;             // the reader's HELO-Auth answer
// A secure session queues this plain type too: the expected byte is the same whether the
// keep-alive came as an I-Block or as an Is-Block.
constexpr uint8_t echo = 0x80;               // the reader's keep-alive echo

// The rows fill this with designated initializers, which C++ accepts only in declaration order, so
// moving a member here can stop rows from compiling. A member with a default is left out of the
// rows that do not need it.
struct dispatch_case {
    link_state state;
    uint8_t type;               // type byte of the host block
    uint8_t data_length = 0;    // data carried by a data block; 0 is a keep-alive
    bool secure_only = false;   // the secure-only policy is set
    bool reply_waiting = false; // a reply already waits in the outbound queue
    link_state want_state;
    bool want_accepted;
    const char *want_trace;      // the session's lines, the cipher and MAC lines left out
    // Zero can mean none because the blocks the table expects in the outbound queue, 0xF0 and
    // 0x80, both have the top bit set.
    uint8_t want_pushed = 0;     // type of the block queued for the host, 0 for none
    bool want_delivered = false; // the data reached the inbound queue
};

// A correct host's block of `c`: the step 2 request in the challenged state, data blocks and HELO-OK
// secured in the states that have session keys.
link_block host_block(const link_session &session, const dispatch_case &c) {
    // The session must already be in the row's state when this runs, because the step 2 request
    // and the secured blocks are computed from the keys, nonce, counter and chaining value that
    // enter() puts there.
    const uint8_t kind = block_kind_of(c.type);
    if (kind == kind_helo_auth && c.state == link_challenged) return step2_request(session, c.type);
    link_block block{};
    block.type = c.type;
    // A length of 0 makes the memset write nothing and leaves a keep-alive. The filler value is
    // not checked later; the test only counts the blocks that were delivered.
    block.length = c.data_length;
    std::memset(block.payload, 0x7F, c.data_length);
    // A block is also secured in the authenticated state, where an Is-Block must still be refused.
    // With a correct MAC on it, the refusal can be put down to the state and not to a bad block.
    // An I-Block is left unsecured in every state.
    const bool keyed = c.state == link_authenticated || c.state == link_secure;
    if ((kind == kind_is_block || kind == kind_helo_ok) && keyed) secure_as_host(session, block);
    return block;
}

using session_table_test = link_session_test;

// The rows are grouped by state, and the same block may lead to different ends. HELO-OK opens a
// plain session from the announced state, is refused there under the secure-only policy, and opens
// a secure session from the authenticated state. Step 1 is taken in the announced state and again
// in both open sessions, where it drops back to challenged. A refused block leaves the state as it
// was and queues nothing.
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

// The rows share one fixture, so each one sets the state, policy and host supervision itself and
// empties both queues at its end. A new row can be added anywhere as long as that holds.
TEST_F(session_table_test, each_state_and_kind_leads_to_its_state_lines_and_blocks) {
    for (const dispatch_case &c : table_cases) {
        SCOPED_TRACE(testing::Message()
                     << "state " << link_state_name(c.state) << ", type 0x" << std::hex << int{c.type}
                     << ", data " << std::dec << int{c.data_length} << (c.secure_only ? ", secure-only" : "")
                     << (c.reply_waiting ? ", reply waiting" : ""));
        enter(c.state);
        // Written for each row in both directions, so a secure-only row does not pass its policy
        // on to the next.
        security_policy = c.secure_only ? ZELKTCP_POLICY_SECURE_ONLY : 0;
        // Starting from absent gives the later check its meaning: present can then come only from
        // the dispatch.
        working_set.host_link_state = host_absent;
        // This reply has the same type as an echo, so an echo wrongly added behind it shows up in
        // the number of queued blocks, not in their type.
        const link_block waiting{.admin = 0, .type = echo, .length = 2, .payload = {0x01, 0x00}};
        if (c.reply_waiting) {
            ASSERT_TRUE(queue_push(working_set.outbound_queue, waiting));
        }
        // Not const, because the dispatch takes the block by reference and may change it.
        link_block block = host_block(session_, c);

        std::string captured;
        EXPECT_EQ(dispatch(block, captured), c.want_accepted);
        EXPECT_EQ(session_lines(captured), c.want_trace);
        // Comparing names makes a failure print readable states, and the std::string on one side
        // makes it compare text instead of pointers.
        EXPECT_EQ(link_state_name(session_.state), std::string(link_state_name(c.want_state)));
        // Only an accepted block re-arms the host; a keep-alive's echo is pushed after it, since a host that
        // does not count as present is sent nothing.
        EXPECT_EQ(int{working_set.host_link_state}, int{c.want_accepted ? host_present : host_absent});
        std::vector<link_block> outbound = take_all(working_set.outbound_queue);
        const size_t waited = c.reply_waiting ? 1 : 0;
        // A failure here ends the test, so back() below is never called on an empty vector. With a
        // reply waiting and no push expected, the size is 1 + 0.
        ASSERT_EQ(outbound.size(), waited + (c.want_pushed != 0 ? 1 : 0));
        if (c.want_pushed != 0) {
            // The blocks come oldest first, so the last one is what the dispatch queued, even if a
            // reply had waited before it.
            EXPECT_EQ(int{outbound.back().type}, int{c.want_pushed});
        }
        // Taking the blocks out also clears the queue for the next row; without it, data delivered
        // by one row would be counted in a later one.
        EXPECT_EQ(take_all(working_set.inbound_queue).size(), c.want_delivered ? 1u : 0u);
    }
}

// Six states and four type bytes give 24 combinations, each started with a fresh enter().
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
            // The raw output is compared, not session_lines(), so a cipher or MAC line would fail
            // the test too.
            EXPECT_EQ(captured, "");
            EXPECT_EQ(session_.state, state);
            // This loop does not set the value itself. It relies on the fixture leaving the host
            // absent, and one accepted block would change it to present.
            EXPECT_EQ(int{working_set.host_link_state}, int{host_absent});
            // The queues are not emptied between combinations because none may put anything in; a
            // stray block would also fail the combinations after it.
            EXPECT_TRUE(queue_is_empty(working_set.outbound_queue));
            EXPECT_TRUE(queue_is_empty(working_set.inbound_queue));
        }
    }
}

} // namespace
