// The link layer seen from a host: HELO, plain and secure sessions, every refusal, keep-alives, mutual
// authentication, replays and altered frames, and host supervision.
#include <array>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "link/security_settings.h"
#include "support/host_session.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace zh = zelktcp_host;

namespace {

const std::vector<uint8_t> identity_request = {0x01, 0x00}; // TLV 01, empty value

// A refused authentication step gets no answer: this long without one is the refusal.
constexpr std::chrono::milliseconds refusal_wait{500};

// Bytes after a refusal that wake the listener, and complete any frame a damaged length byte began.
const std::vector<uint8_t> wake_up(zh::max_frame_size, 0x00);

// The connection ends after a refused block, once the listener wakes up.
void expect_refused_and_closed(zh::connection &conn) {
    // A failed ASSERT here leaves this helper but not the test that called it. A caller that must
    // stop as well has to wrap the call in ASSERT_NO_FATAL_FAILURE, as the bit flip test does.
    ASSERT_EQ(zh::send_raw(conn, wake_up), zh::status::ok) << conn.error;
    ASSERT_EQ(zh::wait_closed(conn, zh::default_timeout, zh::close_wait::nudge), zh::status::ok)
        << conn.error;
}

class link_test : public host_session_test {};

TEST_F(link_test, connection_is_announced_with_helo_and_reader_id) {
    start_readers(1);
    zh::connection conn;
    connect(conn);
    const zh::reader_id expected = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(conn.id, expected);
    // The length byte counts itself: 08 covers the length, the type C0 and the six bytes of the
    // reader id. By the same count the smallest frame is 02 with its type, and 80 bytes of payload
    // give 82.
    EXPECT_EQ(hex_of(conn.last_frame.bytes.data(), conn.last_frame.size), "08C0000000000001");
    EXPECT_TRUE(wait_console("RDR00:H>R 08C0000000000001\nRDR00:Sending\n"));
}

TEST_F(link_test, frame_split_over_two_writes_is_reassembled) {
    start_readers(1);
    zh::connection conn;
    connect_plain(conn);
    const std::vector<uint8_t> first = {0x04, 0x00}; // length 4, I-Block
    const std::vector<uint8_t> rest = {0x01, 0x00};  // TLV 01 00: read the identity
    ASSERT_EQ(zh::send_raw(conn, first), zh::status::ok);
    // The second write has to wait until the reader has logged the first. Sent back to back, both
    // parts could arrive in one read and reassembly would not be tested.
    ASSERT_TRUE(wait_console("0400\r\n")) << "the first part was not received on its own";
    ASSERT_EQ(zh::send_raw(conn, rest), zh::status::ok);
    zh::block reply;
    ASSERT_EQ(zh::receive_block(conn, reply), zh::status::ok) << conn.error;
    // The answer repeats the TLV tag 01, followed by the length 08 and eight bytes of value.
    EXPECT_EQ(hex_of(reply.payload.data(), reply.length), "0108747134382F524452");
    // Refusals of a frame show up in the console as lines that start with "IP!", so their absence
    // means that the half frame was not taken for a bad one.
    EXPECT_EQ(console_text().find("IP!"), std::string::npos) << console_text();
}

TEST_F(link_test, four_longest_frames_in_one_write_are_accepted) {
    start_readers(1);
    zh::connection conn;
    connect_plain(conn);
    // Each frame takes 82 bytes: length, type, TLV tag, TLV length and 78 bytes of value. The
    // single write therefore carries 328 bytes.
    std::vector<uint8_t> burst;
    for (int frame = 0; frame < 4; ++frame) {
        burst.push_back(82);               // frame length: 80 bytes of payload
        burst.push_back(zh::type_i_block); // I-Block
        burst.push_back(0x7F);             // a TLV the reader ignores
        burst.push_back(78);               // its length fills the frame
        burst.insert(burst.end(), 78, static_cast<uint8_t>(frame));
    }
    ASSERT_EQ(zh::send_raw(conn, burst), zh::status::ok);
    // The ignored TLVs bring no reply, so a keep-alive is used to probe the link. Its echo, as the
    // next block, shows that the reader got through the whole burst and kept the session.
    ASSERT_EQ(zh::send_keep_alive(conn), zh::status::ok);
    zh::block echo;
    ASSERT_EQ(zh::receive_block(conn, echo), zh::status::ok) << conn.error;
    EXPECT_TRUE(zh::is_keep_alive(echo));
    EXPECT_EQ(console_text().find("IP!"), std::string::npos) << console_text();
}

// Where the session stands when the refused bytes arrive.
enum class stage { announced, plain, challenged, authenticated, secure };

// One row of the refusal table: the test brings a session to `at` under `policy`, sends `bytes` as
// they are, and expects `lines` in the console before the connection closes.
struct refusal_case {
    const char *name;
    stage at;
    uint8_t policy;
    std::vector<uint8_t> bytes;
    std::vector<const char *> lines; // in order, each followed by what the next one says
};

// A frame of `type` with `size` payload bytes.
std::vector<uint8_t> frame_of(uint8_t type, uint8_t size) {
    // The 2 stands for the length byte and the type byte, so 33 bytes of payload give a length
    // byte of 35. The payload is mere filler, as the rows that use it are refused for their
    // length.
    std::vector<uint8_t> frame = {static_cast<uint8_t>(size + 2), type};
    frame.insert(frame.end(), size, 0x5A);
    return frame;
}

// A row is named by its name in test names and failure messages.
void PrintTo(const refusal_case &c, std::ostream *out) {
    *out << c.name;
}

class link_refusal_test : public link_test, public ::testing::WithParamInterface<refusal_case> {};

// For types 0x70 to 0x73 the low digit is the key number, which is how rows ask for key 0, 1, 2 or
// 3. The boundary rows sit just outside what is accepted: 83 is one above the longest frame of 82,
// and step 2 is tried with 31 and 33 bytes, on either side of 32. Names become test names, so they
// must be unique and consist of letters, digits and underscores.
const refusal_case refusal_cases[] = {
    {.name = "length_byte_1",
     .at = stage::plain,
     .policy = 0,
     .bytes = {0x01, 0x00},
     .lines = {"IP!length\r\n"}},
    {.name = "payload_above_80",
     .at = stage::plain,
     .policy = 0,
     .bytes = {83, 0x00},
     .lines = {"IP!longer\r\n"}},
    {.name = "direction_bit_set",
     .at = stage::plain,
     .policy = 0,
     .bytes = {0x02, 0x80},
     .lines = {"IP!type\r\n"}},
    {.name = "helo_from_host",
     .at = stage::announced,
     .policy = 0,
     .bytes = {0x02, 0x40},
     .lines = {"   0240\r\n", "IP!content\r\n"}},
    {.name = "unused_kind_10",
     .at = stage::plain,
     .policy = 0,
     .bytes = {0x02, 0x10},
     .lines = {"   0210\r\n", "IP!content\r\n"}},
    {.name = "unused_kind_30",
     .at = stage::plain,
     .policy = 0,
     .bytes = {0x02, 0x30},
     .lines = {"IP!content\r\n"}},
    {.name = "unused_kind_60",
     .at = stage::plain,
     .policy = 0,
     .bytes = {0x02, 0x60},
     .lines = {"IP!content\r\n"}},
    {.name = "i_block_before_helo_ok",
     .at = stage::announced,
     .policy = 0,
     .bytes = {0x02, 0x00},
     .lines = {"I-Block !Active\r\n", "IP!content\r\n"}},
    {.name = "is_block_in_plain_session",
     .at = stage::plain,
     .policy = 0,
     .bytes = {0x02, 0x20},
     .lines = {"Is-Block !Active\r\n", "IP!content\r\n"}},
    {.name = "second_helo_ok",
     .at = stage::plain,
     .policy = 0,
     .bytes = {0x0C, 0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
     .lines = {"HELO-OK !Expected\r\n", "IP!content\r\n"}},
    {.name = "plain_helo_ok_secure_only",
     .at = stage::announced,
     .policy = ZELKTCP_POLICY_SECURE_ONLY,
     .bytes = {0x02, 0x50},
     .lines = {"HELO-OK !secure\r\n", "IP!content\r\n"}},
    {.name = "key_number_0",
     .at = stage::announced,
     .policy = 0,
     .bytes = {0x02, 0x70},
     .lines = {"HELO-Auth (0->1)\r\n", "!key number\r\n"}},
    {.name = "key_number_3",
     .at = stage::announced,
     .policy = 0,
     .bytes = {0x02, 0x73},
     .lines = {"!key number\r\n", "IP!content\r\n"}},
    {.name = "operator_key_disabled",
     .at = stage::announced,
     .policy = ZELKTCP_POLICY_NO_OPERATOR_KEY,
     .bytes = {0x02, 0x71},
     .lines = {"!key OPE\r\n", "IP!content\r\n"}},
    {.name = "admin_key_disabled",
     .at = stage::plain,
     .policy = ZELKTCP_POLICY_NO_ADMIN_KEY,
     .bytes = {0x02, 0x72},
     .lines = {"!key ADM\r\n", "IP!content\r\n"}},
    {.name = "step1_again_when_challenged",
     .at = stage::challenged,
     .policy = 0,
     .bytes = {0x02, 0x71},
     .lines = {"HELO-Auth (2->3)\r\n", "HELO-AUTH !Length\r\n", "IP!content\r\n"}},
    {.name = "step2_of_33_bytes",
     .at = stage::challenged,
     .policy = 0,
     .bytes = frame_of(0x71, 33),
     .lines = {"HELO-AUTH !Length\r\n"}},
    {.name = "step2_of_31_bytes",
     .at = stage::challenged,
     .policy = 0,
     .bytes = frame_of(0x72, 31),
     .lines = {"HELO-AUTH !Length\r\n"}},
    {.name = "plain_helo_ok_when_authenticated",
     .at = stage::authenticated,
     .policy = 0,
     .bytes = {0x02, 0x50},
     .lines = {"HELO-OK !Padd\r\n", "IP!content\r\n"}},
    {.name = "helo_auth_when_authenticated",
     .at = stage::authenticated,
     .policy = 0,
     .bytes = {0x02, 0x71},
     .lines = {"HELO-AUTH !Expected\r\n"}},
    {.name = "i_block_in_secure_session",
     .at = stage::secure,
     .policy = 0,
     .bytes = {0x02, 0x00},
     .lines = {"I-Block !Active\r\n", "IP!content\r\n"}},
    {.name = "is_block_not_secured",
     .at = stage::secure,
     .policy = 0,
     .bytes = {0x04, 0x20, 0x01, 0x00},
     .lines = {"Is-Block !Padd\r\n"}},
    {.name = "i_block_secure_only",
     .at = stage::plain,
     .policy = ZELKTCP_POLICY_SECURE_ONLY,
     .bytes = {0x02, 0x00},
     .lines = {"HELO-OK !secure\r\n"}},
};

// Runs one row in four parts: restart the reader with the policy of the row, bring the session to
// the stage, send the bytes, then check the console for the refusal lines and the orderly close
// after them.
TEST_P(link_refusal_test, ends_the_session_with_its_line) {
    const refusal_case &c = GetParam();
    start_readers(1);
    // The readers are stopped while the policy is changed and started again before the host
    // connects, so the session runs under the new policy from its first frame. The null keys leave
    // the default keys in force, which the authenticated stages below depend on.
    ZelkTcp_ReadersStop();
    ASSERT_EQ(ZelkTcp_SetSecuritySettings(nullptr, nullptr, c.policy), 1);
    ASSERT_EQ(ZelkTcp_ReadersStart(), 1);
    zh::connection conn;
    connect(conn);
    switch (c.at) {
    // Connecting has already consumed the HELO, so this stage needs no further exchange.
    case stage::announced: break;
    case stage::plain:
        // Under the secure-only policy the plain HELO-OK itself is the refused block.
        ASSERT_EQ(zh::start_plain_session(conn), zh::status::ok);
        break;
    // Step 1 alone leaves the reader waiting for step 2, so the next authentication block is
    // judged as step 2. That is why a repeated step 1 is refused for its length.
    case stage::challenged:
        ASSERT_EQ(zh::auth_step1(conn, 1, zh::default_operator_key), zh::status::ok);
        break;
    // Both steps are done but the secured HELO-OK has not been sent. That block is what separates
    // this stage from the secure one, where authenticate has completed the whole sequence.
    case stage::authenticated:
        ASSERT_EQ(zh::auth_step1(conn, 1, zh::default_operator_key), zh::status::ok);
        ASSERT_EQ(zh::auth_step2(conn), zh::status::ok) << conn.error;
        break;
    case stage::secure: ASSERT_EQ(zh::authenticate(conn, 1, zh::default_operator_key), zh::status::ok); break;
    }
    // In the row i_block_secure_only the reader has already refused the HELO-OK, so the bytes of
    // that row are not sent.
    if (c.policy != ZELKTCP_POLICY_SECURE_ONLY || c.at != stage::plain) {
        ASSERT_EQ(zh::send_raw(conn, c.bytes), zh::status::ok);
    }
    expect_refused_and_closed(conn);
    // The text is copied once the end of the connection has been logged. An earlier copy could
    // lack the last lines and fail at random.
    ASSERT_TRUE(wait_console("RDR00:End of connection"));
    const std::string text = console_text();
    // Each search starts where the previous line was found, which enforces the order of the lines
    // while allowing other output between them. As it starts at the match and not behind it, a
    // line listed twice in a row would be satisfied by a single occurrence.
    size_t from = 0;
    for (const char *line : c.lines) {
        const size_t at = text.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing " << line << " in\n" << text;
        from = at;
    }
    // The closing lines must follow the last refusal line, and follow one another without other
    // output in between.
    EXPECT_NE(text.find("RDR00:Not active\nIP:Closed\r\nRDR00:Closing connection\n", from), std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(every_refusal, link_refusal_test, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(link_test, plain_keep_alive_is_echoed_when_nothing_is_queued) {
    start_readers(1);
    zh::connection conn;
    connect_plain(conn);
    ASSERT_EQ(zh::send_keep_alive(conn), zh::status::ok);
    zh::block echo;
    ASSERT_EQ(zh::receive_frame(conn, echo), zh::status::ok) << conn.error;
    // The echo has no payload: 02 is the bare length, and 80 is the I-Block type 00 with the
    // direction bit of the reader set.
    EXPECT_EQ(hex_of(conn.last_frame.bytes.data(), conn.last_frame.size), "0280");
    EXPECT_TRUE(wait_console("Kipa  empty\r\n"));
}

TEST_F(link_test, keep_alive_is_not_echoed_while_replies_are_queued) {
    start_readers(1);
    zh::connection conn;
    connect_plain(conn);
    // Four version reads travel in one block, so that several replies are queued at once. One is
    // received before the keep-alive is sent and three remain.
    zh::data_payload reads;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(zh::command_version(reads));
    ASSERT_EQ(zh::send_data(conn, reads.view()), zh::status::ok);
    zh::block reply;
    ASSERT_EQ(zh::receive_block(conn, reply), zh::status::ok) << conn.error;
    ASSERT_EQ(zh::send_keep_alive(conn), zh::status::ok);
    // This line proves that the keep-alive was handled while replies were still queued. Without
    // the wait, the loop below could drain the queue first, and an echo would then be correct.
    ASSERT_TRUE(wait_console("Kipa !empty\r\n"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(zh::receive_block(conn, reply), zh::status::ok) << conn.error;
        EXPECT_FALSE(zh::is_keep_alive(reply)) << "reply " << i;
    }
    // All four replies have arrived by now, so anything received within these 200 ms would be a
    // late echo.
    EXPECT_EQ(zh::receive_block(conn, reply, std::chrono::milliseconds(200)), zh::status::timed_out);
}

TEST_F(link_test, secure_keep_alive_is_echoed_as_a_secured_block) {
    start_readers(1);
    zh::connection conn;
    connect_secure(conn, zh::key_number_operator, zh::default_operator_key);
    ASSERT_EQ(zh::send_keep_alive(conn), zh::status::ok);
    zh::block echo;
    ASSERT_EQ(zh::receive_block(conn, echo), zh::status::ok) << conn.error;
    EXPECT_TRUE(zh::is_keep_alive(echo));
    EXPECT_EQ(conn.last_frame.bytes[0], 0x12) << "MAC and padding make 16 bytes of payload";
    EXPECT_EQ(conn.last_frame.bytes[1], zh::type_reader_is_block);
}

struct key_case {
    const char *name;
    uint8_t key_number;
    zh::aes_key key;
};

void PrintTo(const key_case &c, std::ostream *out) {
    *out << c.name;
}

class link_key_test : public link_test, public ::testing::WithParamInterface<key_case> {};

const key_case default_keys[] = {
    {"operator", zh::key_number_operator, zh::default_operator_key},
    {"administrator", zh::key_number_admin, zh::default_admin_key},
};

// Runs once for each default key. A request that is answered with the reader id in an Is-Block
// shows that both sides derived matching session keys.
TEST_P(link_key_test, authenticated_session_answers_in_is_blocks) {
    start_readers(1);
    zh::connection conn;
    connect_secure(conn, GetParam().key_number, GetParam().key);
    zh::data_payload command;
    ASSERT_TRUE(zh::command_reader_id(command));
    zh::tlv_item reply;
    ASSERT_EQ(zh::request(conn, command, zh::tag_reader_id, reply), zh::status::ok) << conn.error;
    EXPECT_EQ(hex_of(reply.value.data(), reply.length), "000000000001");
    EXPECT_EQ(conn.last_frame.bytes[1], zh::type_reader_is_block);
    EXPECT_TRUE(wait_console("HELO-OK -> connected\r\n"));
}

INSTANTIATE_TEST_SUITE_P(default_keys, link_key_test, ::testing::ValuesIn(default_keys),
                         [](const auto &info) { return std::string(info.param.name); });

// The test that uses these keys needs them to differ from the defaults, since it also expects a
// default key to fail.
const zh::aes_key custom_operator_key = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                         0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const zh::aes_key custom_admin_key = {0x60, 0x3D, 0xEB, 0x10, 0x15, 0xCA, 0x71, 0xBE,
                                      0x2B, 0x73, 0xAE, 0xF0, 0x85, 0x7D, 0x77, 0x81};

// Handed to start_readers as its setup function. Policy 0 leaves both key numbers usable, so each
// custom key can be tried.
void set_custom_keys() {
    ZelkTcp_SetSecuritySettings(custom_operator_key.data(), custom_admin_key.data(), 0);
}

TEST_F(link_test, keys_set_by_the_application_authenticate_and_the_defaults_no_longer_do) {
    start_readers(1, test_timing, set_custom_keys);
    // The connection lives inside the loop body and is closed at the end of each round, which
    // frees the single reader for the next key.
    for (const key_case &c :
         {key_case{"operator", 1, custom_operator_key}, key_case{"admin", 2, custom_admin_key}}) {
        SCOPED_TRACE(c.name);
        zh::connection conn;
        connect_secure(conn, c.key_number, c.key);
    }
    zh::connection wrong;
    connect(wrong);
    // Step 1 succeeds even with a wrong key, because the reader sends its challenge before it has
    // seen any proof of the key. The mismatch comes out in step 2, where the host waits for an
    // answer that does not come.
    ASSERT_EQ(zh::auth_step1(wrong, 1, zh::default_operator_key), zh::status::ok) << wrong.error;
    EXPECT_EQ(zh::auth_step2(wrong, refusal_wait), zh::status::auth_failed);
    EXPECT_TRUE(wait_console("HELO-AUTH !Cr'\r\nIP!content\r\n"));
}

TEST_F(link_test, wrong_key_fails_at_step_two) {
    start_readers(1);
    zh::connection conn;
    connect(conn);
    // The key is a valid one but belongs to key number 1. Offering it under number 2 shows that
    // the reader checks against the key of the number asked for.
    ASSERT_EQ(zh::auth_step1(conn, 2, zh::default_operator_key), zh::status::ok) << conn.error;
    EXPECT_EQ(zh::auth_step2(conn, refusal_wait), zh::status::auth_failed);
    EXPECT_TRUE(wait_console("HELO-AUTH !Cr'\r\nIP!content\r\n"));
}

TEST_F(link_test, reauthentication_in_the_secure_session) {
    start_readers(1);
    zh::connection conn;
    connect_secure(conn, zh::key_number_operator, zh::default_operator_key);
    // The session was opened with the operator key and now changes to the administrator key on the
    // same connection, without a new HELO.
    ASSERT_EQ(zh::auth_step1(conn, zh::key_number_admin, zh::default_admin_key), zh::status::ok)
        << conn.error;
    EXPECT_EQ(conn.last_frame.bytes[0], 0x12);
    EXPECT_EQ(conn.last_frame.bytes[1], zh::type_helo_auth_answer) << "the step 1 answer leaves unsecured";
    ASSERT_EQ(zh::auth_step2(conn), zh::status::ok) << conn.error;
    // The new session is in use once this block is accepted. The request that follows then checks
    // that both sides work with the new keys.
    ASSERT_EQ(zh::send_secured_helo_ok(conn), zh::status::ok) << conn.error;
    zh::data_payload command;
    ASSERT_TRUE(zh::command_version(command));
    zh::tlv_item reply;
    ASSERT_EQ(zh::request(conn, command, zh::tag_version, reply), zh::status::ok) << conn.error;
    EXPECT_EQ(hex_of(reply.value.data(), reply.length), "010000");
}

TEST_F(link_test, secured_frame_replayed_in_a_later_session_is_refused) {
    start_readers(1);
    // Declared outside the inner block because the recorded bytes must outlive the first
    // connection, which closes at the end of that block.
    zh::wire_frame recorded;
    {
        zh::connection first;
        connect_secure(first, zh::key_number_operator, zh::default_operator_key);
        // The frame is built by hand and sent raw, so that exactly the same bytes can be sent
        // again later.
        ASSERT_TRUE(zh::secure_frame(first.channel, zh::type_is_block, identity_request, recorded));
        ASSERT_EQ(zh::send_raw(first, recorded.view()), zh::status::ok);
        zh::block reply;
        // The reply proves that the frame was good in its own session. The later refusal is
        // therefore due to the change of session and not to a badly built frame.
        ASSERT_EQ(zh::receive_block(first, reply), zh::status::ok) << first.error;
    }
    // There is one reader, so the second connection waits until the reader has finished with the
    // first.
    ASSERT_TRUE(wait_console("RDR00:End of connection"));
    zh::connection second;
    connect_secure(second, zh::key_number_operator, zh::default_operator_key);
    // The first session executed the command and left its "# T=01" in the console. Clearing it
    // makes the checks below speak for the replay alone.
    clear_console();
    ASSERT_EQ(zh::send_raw(second, recorded.view()), zh::status::ok);
    expect_refused_and_closed(second);
    EXPECT_TRUE(wait_console("IP!content\r\n"));
    EXPECT_EQ(console_text().find("# T=01"), std::string::npos) << "the replayed command was executed";
}

TEST_F(link_test, secured_frame_replayed_in_its_own_session_is_refused) {
    start_readers(1);
    zh::connection conn;
    connect_secure(conn, zh::key_number_operator, zh::default_operator_key);
    zh::wire_frame frame;
    ASSERT_TRUE(zh::secure_frame(conn.channel, zh::type_is_block, identity_request, frame));
    ASSERT_EQ(zh::send_raw(conn, frame.view()), zh::status::ok);
    zh::block reply;
    ASSERT_EQ(zh::receive_block(conn, reply), zh::status::ok) << conn.error;
    // The same bytes go out a second time although the session has moved on since. Both the keys
    // and the connection are unchanged, so what is tested is that a frame counts once.
    ASSERT_EQ(zh::send_raw(conn, frame.view()), zh::status::ok);
    expect_refused_and_closed(conn);
    EXPECT_TRUE(wait_console("IP!content\r\n"));
    const std::string text = console_text();
    const size_t first = text.find("# T=01");
    ASSERT_NE(first, std::string::npos);
    // The first execution is expected and stays in the console. Searching from one character
    // behind it finds a second execution and not the same one again.
    EXPECT_EQ(text.find("# T=01", first + 1), std::string::npos) << "the replayed command was executed again";
}

TEST_F(link_test, any_bit_flipped_in_a_secured_frame_is_refused) {
    start_readers(1);
    zh::secure_channel any_channel;
    zh::wire_frame intact; // only its size matters: every session secures the same data to as many bytes
    ASSERT_TRUE(zh::secure_frame(any_channel, zh::type_is_block, identity_request, intact));
    // The loops cover the whole frame, including the length and type bytes, which are read before
    // any MAC can be checked.
    for (size_t byte = 0; byte < intact.size; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
            zh::connection probe;
            // A refused frame ends the session, so each flipped bit needs a connection and an
            // authentication of its own.
            connect_secure(probe, zh::key_number_admin, zh::default_admin_key);
            zh::wire_frame altered;
            // The frame is secured with the channel of this very session and would be accepted as
            // it stands, so the flipped bit is the sole reason for a refusal.
            ASSERT_TRUE(zh::secure_frame(probe.channel, zh::type_is_block, identity_request, altered));
            // Flips one bit and leaves the rest: bit 3 of a length byte 0x12 gives 0x1A, for
            // example. The reader then waits for eight bytes more, which the wake-up bytes sent by
            // the next check supply.
            altered.bytes[byte] ^= static_cast<uint8_t>(1 << bit);
            ASSERT_EQ(zh::send_raw(probe, altered.view()), zh::status::ok);
            ASSERT_NO_FATAL_FAILURE(expect_refused_and_closed(probe));
            zh::block unexpected;
            // The connection is already closed, so a zero timeout is enough to see that no reply
            // was left waiting.
            EXPECT_NE(zh::receive_block(probe, unexpected, std::chrono::milliseconds(0)), zh::status::ok);
        }
    }
    EXPECT_EQ(console_text().find("# T=01"), std::string::npos) << "an altered command was executed";
}

// Supervision with a deadline a test can wait out.
constexpr timing_settings supervision_timing = {5000, 300, 100, 1};
// These two codes arrive as led events of the reader. The supervision tests watch them to learn
// whether the reader counts its host as present or lost.
constexpr int host_present_code = 0x011;
constexpr int host_lost_code = 0x074;

TEST_F(link_test, silent_host_is_dropped_and_restored_by_its_next_keep_alive) {
    start_readers(1, supervision_timing);
    zh::connection conn;
    connect_plain(conn);
    ASSERT_TRUE(wait_event(callback_event::led, 0, host_present_code));
    // The event of the initial connection is removed, so that a later host-present event must be a
    // new one.
    clear_events();
    // The test sends nothing while it waits here, and this silence is what lets the deadline
    // expire.
    ASSERT_TRUE(wait_event(callback_event::led, 0, host_lost_code)) << "no host-lost after the deadline";
    clear_events();
    // The keep-alive goes out on the same connection: losing the host does not close it, and no
    // new HELO or authentication is needed.
    ASSERT_EQ(zh::send_keep_alive(conn), zh::status::ok);
    zh::block echo;
    ASSERT_EQ(zh::receive_block(conn, echo), zh::status::ok) << conn.error;
    EXPECT_TRUE(zh::is_keep_alive(echo)) << "the keep-alive that restores the host is echoed";
    EXPECT_TRUE(wait_event(callback_event::led, 0, host_present_code));
    EXPECT_EQ(console_text().find("Process !push"), std::string::npos);
}

TEST_F(link_test, accepted_blocks_push_the_deadline_ahead) {
    start_readers(1, supervision_timing);
    zh::connection conn;
    connect_plain(conn);
    ASSERT_TRUE(wait_event(callback_event::led, 0, host_present_code));
    clear_events();
    // The run lasts three deadlines. If accepted blocks did not move the deadline, a host-lost
    // event would fall well within it.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * supervision_timing.host_deadline_ms);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(zh::send_keep_alive(conn), zh::status::ok);
        zh::block echo;
        ASSERT_EQ(zh::receive_block(conn, echo), zh::status::ok) << conn.error;
        // Sleeping a sixth of the deadline leaves ample room for a slow machine before a block
        // would come too late.
        std::this_thread::sleep_for(std::chrono::milliseconds(supervision_timing.host_deadline_ms / 6));
    }
    for (const callback_event &event : events()) {
        EXPECT_NE(event.code, host_lost_code)
            << "host lost although it sent a block every sixth of the deadline";
    }
}

// The null keys keep the default keys in force, which the test needs in order to authenticate
// under this policy.
void set_secure_only() {
    ZelkTcp_SetSecuritySettings(nullptr, nullptr, ZELKTCP_POLICY_SECURE_ONLY);
}

// When, during the authentication, the tag is presented.
enum class presented { after_step1, after_step2 };

void PrintTo(presented when, std::ostream *out) {
    *out << (when == presented::after_step1 ? "after_step1" : "after_step2");
}

class link_secure_only_test : public link_test, public ::testing::WithParamInterface<presented> {};

// Presents a tag while the session is not yet secured, either between the two steps or after both.
// The event must stay in the queue, must not disturb the authentication, and must leave as a
// secured block after the HELO-OK.
TEST_P(link_secure_only_test, holds_data_presented_during_authentication_until_secured) {
    start_readers(1, test_timing, set_secure_only);
    zh::connection conn;
    connect(conn);
    ASSERT_EQ(zh::auth_step1(conn, zh::key_number_operator, zh::default_operator_key), zh::status::ok)
        << conn.error;
    if (GetParam() == presented::after_step1) {
        ASSERT_EQ(ZelkTcp_ReaderSendTag(0, "04A1B2C3"), 1);
        // Waiting for this line makes sure that the reader has looked at its queue and held the
        // event before step 2 begins.
        ASSERT_TRUE(wait_console("RDR00:Nothing to send\n")) << "the tag event was not held";
    }
    // The host expects the authentication answer as the next frame, so a tag event sent too early
    // would make this step fail.
    ASSERT_EQ(zh::auth_step2(conn), zh::status::ok) << conn.error << " (the held event blocked the answer?)";
    if (GetParam() == presented::after_step2) {
        ASSERT_EQ(ZelkTcp_ReaderSendTag(0, "04A1B2C3"), 1);
        ASSERT_TRUE(wait_console("RDR00:Nothing to send\n")) << "the tag event was not held";
    }
    // The secured HELO-OK opens the session and thereby releases the held event. No request is
    // sent, so the next block has to be that event.
    ASSERT_EQ(zh::send_secured_helo_ok(conn), zh::status::ok) << conn.error;
    zh::block event;
    ASSERT_EQ(zh::receive_block(conn, event), zh::status::ok) << conn.error;
    // The payload is B000, the length 04 and the four bytes of the tag given above as text, seven
    // bytes in all.
    EXPECT_EQ(hex_of(event.payload.data(), event.length), "B0000404A1B2C3");
    EXPECT_EQ(conn.last_frame.bytes[1], zh::type_reader_is_block) << "the held event left unsecured";
    // Sent in plain, the same event would be a frame of 2 + 7 = 9 bytes with type 80, which the
    // console would show as 0980B000 and the rest.
    EXPECT_EQ(console_text().find("H>R 0980B000"), std::string::npos) << "a plain tag event left the reader";
}

INSTANTIATE_TEST_SUITE_P(presented, link_secure_only_test,
                         ::testing::Values(presented::after_step1, presented::after_step2),
                         [](const auto &info) {
                             return std::string(info.param == presented::after_step1 ? "after_step1"
                                                                                     : "after_step2");
                         });

} // namespace
