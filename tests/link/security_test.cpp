// Security review seen from a host: data before the session is open, administrator rights, replayed and
// forged authentication steps, reflected frames, downgrade by an injected authentication, keys in the
// console output, and the reset command of a host without administrator rights.
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "support/host_session.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace zh = zelktcp_host;

namespace {

// Register 0x60 second byte bit 7: presence events carry tag B1 00 instead of B0 00. What a tag event
// carries thus shows whether a command changed the register.
const uint8_t events_b0[] = {0x00, 0x00};
const uint8_t events_b1[] = {0x00, 0x80};
constexpr uint8_t reg_tag_control = 0x60;

// An administrator write of register 0x60 (B1 events), then a read of the reader ID whose reply tells
// that the block has been executed.
const std::vector<uint8_t> admin_write_and_read = {0x0D, 0x03, reg_tag_control, 0x00, 0x80, 0x03, 0x00};
// Load the defaults (register 0x60 becomes 00 00: B0 events), then the same read.
const std::vector<uint8_t> load_defaults_and_read = {0x0C, 0x00, 0x03, 0x00};

const zh::aes_key custom_operator_key = {0x8E, 0x73, 0xB0, 0xF7, 0xDA, 0x0E, 0x64, 0x52,
                                         0xC8, 0x10, 0xF3, 0x2B, 0x80, 0x90, 0x79, 0xE5};
const zh::aes_key custom_admin_key = {0x62, 0xF8, 0xEA, 0xD2, 0x52, 0x2C, 0x6B, 0x7B,
                                      0xA1, 0x3C, 0x7E, 0x04, 0xE4, 0x73, 0x9B, 0xD7};
const zh::aes_key wrong_key = {0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68, 0xAC, 0xE0,
                               0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// The connection ends after a refused block; the nudges wake the listener.
void expect_closed(zh::connection &conn) {
    ASSERT_EQ(zh::wait_closed(conn, zh::default_timeout, zh::close_wait::nudge), zh::status::ok)
        << conn.error;
}

// The way trace lines write bytes: upper-case hex pairs without separators.
std::string trace_hex_of(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

bool parse_trace_hex(const std::string &text, zh::aes_block &out) {
    if (text.size() != 2 * out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    }
    return true;
}

// The reader nonce A of a step 1 answer E(K, A), read from the link trace "Ek(A, IV=0...) -> E(K, A)":
// what anyone who sees the console learns.
bool traced_nonce(const std::string &console_text, const zh::aes_block &answer, zh::aes_block &nonce) {
    const std::string marker = ") -> " + trace_hex_of(answer);
    const size_t end = console_text.find(marker);
    const size_t start = console_text.rfind("Ek(", end);
    if (end == std::string::npos || start == std::string::npos) return false;
    const size_t comma = console_text.find(", IV=", start);
    return parse_trace_hex(console_text.substr(start + 3, comma - start - 3), nonce);
}

// The 16 bytes of the HELO-Auth answer that `conn` receives next.
void receive_auth_answer(zh::connection &conn, zh::aes_block &answer) {
    zh::block frame;
    ASSERT_EQ(zh::receive_frame(conn, frame), zh::status::ok) << conn.error;
    ASSERT_EQ(frame.type, zh::type_helo_auth_answer);
    ASSERT_EQ(frame.length, zh::aes_block_size);
    std::copy_n(frame.payload.begin(), zh::aes_block_size, answer.begin());
}

// HELO-Auth step 2 built by hand after auth_step1, sent with `type`, its answer checked and the session
// keys derived; `payload` keeps what was sent.
void manual_step2(zh::connection &conn, uint8_t type, const zh::aes_block &host_nonce,
                  std::array<uint8_t, 2 * zh::aes_block_size> &payload) {
    ASSERT_TRUE(zh::auth_step2_payload(conn.auth_key, conn.reader_nonce, host_nonce, payload));
    ASSERT_EQ(zh::send_frame(conn, type, payload), zh::status::ok) << conn.error;
    zh::aes_block answer{};
    ASSERT_NO_FATAL_FAILURE(receive_auth_answer(conn, answer));
    zh::aes_block proof{};
    ASSERT_TRUE(zh::aes_decrypt_block(conn.auth_key, answer, proof));
    ASSERT_EQ(proof, zh::rotate_left_1bit(host_nonce)) << "the reader did not prove the key";
    ASSERT_TRUE(zh::derive_session_keys(conn.auth_key, conn.reader_nonce, host_nonce, conn.channel));
    conn.state = zh::host_state::authenticated;
}

const zh::aes_block fixed_host_nonce = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                                        0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

class security_test : public host_session_test {
  protected:
    // Presents a tag to `reader` and returns the tag of the event its host receives (0xB000 or 0xB100).
    uint16_t event_tag(zh::connection &conn, int reader) {
        EXPECT_EQ(ZelkTcp_ReaderSendTag(static_cast<unsigned char>(reader), "04A1B2C3"), 1);
        zh::block event;
        EXPECT_EQ(zh::receive_block(conn, event), zh::status::ok) << conn.error;
        zh::tlv_list items;
        EXPECT_TRUE(zh::tlv_parse(event.data(), items));
        return items.count == 1 ? items.items[0].tag : 0;
    }
};

// Where the session stands when a data block or a HELO-OK arrives too early.
enum class early_stage { announced, challenged, authenticated };

struct early_case {
    const char *name;
    early_stage at;
    bool secured; // secured with the host's channel: zero before step 2, the derived keys after it
    uint8_t type;
    const char *line;
};

const early_case early_cases[] = {
    {.name = "i_block_when_announced",
     .at = early_stage::announced,
     .secured = false,
     .type = zh::type_i_block,
     .line = "I-Block !Active\r\n"},
    {.name = "is_block_when_announced",
     .at = early_stage::announced,
     .secured = true,
     .type = zh::type_is_block,
     .line = "Is-Block !Active\r\n"},
    {.name = "i_block_when_challenged",
     .at = early_stage::challenged,
     .secured = false,
     .type = zh::type_i_block,
     .line = "I-Block !Active\r\n"},
    {.name = "is_block_when_challenged",
     .at = early_stage::challenged,
     .secured = true,
     .type = zh::type_is_block,
     .line = "Is-Block !Active\r\n"},
    {.name = "secured_helo_ok_skipping_step_2",
     .at = early_stage::challenged,
     .secured = true,
     .type = zh::type_helo_ok,
     .line = "HELO-OK !Expected\r\n"},
    {.name = "i_block_when_authenticated",
     .at = early_stage::authenticated,
     .secured = false,
     .type = zh::type_i_block,
     .line = "I-Block !Active\r\n"},
    {.name = "is_block_before_the_secured_helo_ok",
     .at = early_stage::authenticated,
     .secured = true,
     .type = zh::type_is_block,
     .line = "Is-Block !Active\r\n"},
};

// A row is named by its name in test names and failure messages.
void PrintTo(const early_case &c, std::ostream *out) {
    *out << c.name;
}

class security_early_test : public security_test, public ::testing::WithParamInterface<early_case> {};

TEST_P(security_early_test, data_before_the_session_is_open_is_refused_unexecuted) {
    const early_case &c = GetParam();
    start_readers(1);
    zh::connection conn;
    connect(conn);
    if (c.at != early_stage::announced) {
        ASSERT_EQ(zh::auth_step1(conn, zh::key_number_admin, zh::default_admin_key), zh::status::ok)
            << conn.error;
    }
    if (c.at == early_stage::authenticated) {
        ASSERT_EQ(zh::auth_step2(conn), zh::status::ok) << conn.error;
    }
    if (c.secured) {
        ASSERT_EQ(zh::send_secured(conn, c.type, admin_write_and_read), zh::status::ok) << conn.error;
    } else {
        ASSERT_EQ(zh::send_frame(conn, c.type, admin_write_and_read), zh::status::ok) << conn.error;
    }
    expect_closed(conn);
    ASSERT_TRUE(wait_console(std::string(c.line) + "IP!content\r\n")) << console_text();
    EXPECT_EQ(console_text().find("# T="), std::string::npos) << "a command was executed:\n"
                                                              << console_text();
}

INSTANTIATE_TEST_SUITE_P(every_stage, security_early_test, ::testing::ValuesIn(early_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// How the session that sends the administrator commands was opened.
enum class opening {
    plain,
    operator_key,
    admin_key,
    admin_then_operator,        // administrator session re-authenticated with the operator key
    operator_then_admin,        // operator session re-authenticated with the administrator key
    operator_step2_typed_admin, // step 1 with key 1, step 2 sent with the type byte of key 2
};

struct privilege_case {
    const char *name;
    opening how;
    uint8_t data_type; // type byte of the data blocks; the low nibble must not grant anything
    bool admin;        // administrator commands are to be executed
};

const privilege_case privilege_cases[] = {
    {.name = "plain", .how = opening::plain, .data_type = zh::type_i_block, .admin = false},
    {.name = "plain_i_block_typed_admin",
     .how = opening::plain,
     .data_type = zh::type_i_block | zh::key_number_admin,
     .admin = false},
    {.name = "operator", .how = opening::operator_key, .data_type = zh::type_is_block, .admin = false},
    {.name = "operator_is_block_typed_admin",
     .how = opening::operator_key,
     .data_type = zh::type_is_block | zh::key_number_admin,
     .admin = false},
    {.name = "operator_step2_typed_admin",
     .how = opening::operator_step2_typed_admin,
     .data_type = zh::type_is_block,
     .admin = false},
    {.name = "admin_reauthenticated_as_operator",
     .how = opening::admin_then_operator,
     .data_type = zh::type_is_block,
     .admin = false},
    {.name = "admin", .how = opening::admin_key, .data_type = zh::type_is_block, .admin = true},
    {.name = "operator_reauthenticated_as_admin",
     .how = opening::operator_then_admin,
     .data_type = zh::type_is_block,
     .admin = true},
};

void PrintTo(const privilege_case &c, std::ostream *out) {
    *out << c.name;
}

class security_privilege_test : public security_test, public ::testing::WithParamInterface<privilege_case> {
  protected:
    void open(zh::connection &conn, int reader) {
        switch (GetParam().how) {
        case opening::plain: connect_plain(conn, reader); break;
        case opening::operator_key:
            connect_secure(conn, zh::key_number_operator, zh::default_operator_key, reader);
            break;
        case opening::admin_key:
            connect_secure(conn, zh::key_number_admin, zh::default_admin_key, reader);
            break;
        case opening::admin_then_operator:
            connect_secure(conn, zh::key_number_admin, zh::default_admin_key, reader);
            ASSERT_EQ(zh::authenticate(conn, zh::key_number_operator, zh::default_operator_key),
                      zh::status::ok)
                << conn.error;
            break;
        case opening::operator_then_admin:
            connect_secure(conn, zh::key_number_operator, zh::default_operator_key, reader);
            ASSERT_EQ(zh::authenticate(conn, zh::key_number_admin, zh::default_admin_key), zh::status::ok)
                << conn.error;
            break;
        case opening::operator_step2_typed_admin: {
            connect(conn, reader);
            ASSERT_EQ(zh::auth_step1(conn, zh::key_number_operator, zh::default_operator_key), zh::status::ok)
                << conn.error;
            std::array<uint8_t, 2 * zh::aes_block_size> payload{};
            ASSERT_NO_FATAL_FAILURE(
                manual_step2(conn, zh::type_helo_auth | zh::key_number_admin, fixed_host_nonce, payload));
            ASSERT_EQ(zh::send_secured_helo_ok(conn), zh::status::ok) << conn.error;
            break;
        }
        }
    }

    // Sends `payload` in one data block of the case's type and waits for the reply to its reader ID read.
    void send_and_await_read(zh::connection &conn, const std::vector<uint8_t> &payload) {
        const bool secure = conn.state == zh::host_state::secure;
        const zh::status sent = secure ? zh::send_secured(conn, GetParam().data_type, payload)
                                       : zh::send_frame(conn, GetParam().data_type, payload);
        ASSERT_EQ(sent, zh::status::ok) << conn.error;
        zh::block reply;
        ASSERT_EQ(zh::receive_block(conn, reply), zh::status::ok) << conn.error;
        ASSERT_EQ(reply.length, 8) << hex_of(reply.payload.data(), reply.length);
        EXPECT_EQ(reply.payload[0], 0x03) << "not the reply to the reader ID read";
    }
};

void push_tag_control() {
    ZelkTcp_ReaderPushConfig(0, reg_tag_control, events_b0, sizeof events_b0);
    ZelkTcp_ReaderPushConfig(1, reg_tag_control, events_b1, sizeof events_b1);
}

TEST_P(security_privilege_test, administrator_commands_change_registers_only_with_the_administrator_key) {
    const privilege_case &c = GetParam();
    start_readers(2, test_timing, push_tag_control);

    zh::connection writer;
    ASSERT_NO_FATAL_FAILURE(open(writer, 0));
    ASSERT_NO_FATAL_FAILURE(send_and_await_read(writer, admin_write_and_read));
    EXPECT_EQ(event_tag(writer, 0), c.admin ? zh::tag_event_switched : zh::tag_event_present)
        << "register 0x60 after an administrator write";

    zh::connection loader;
    ASSERT_NO_FATAL_FAILURE(open(loader, 1));
    ASSERT_NO_FATAL_FAILURE(send_and_await_read(loader, load_defaults_and_read));
    EXPECT_EQ(event_tag(loader, 1), c.admin ? zh::tag_event_present : zh::tag_event_switched)
        << "register 0x60 after loading the defaults";

    // The lines were written before the replies left the reader, but may still be on their way through
    // the console capture: wait for them where they are expected, and a little where they are not.
    const auto limit = c.admin ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
    const bool refused = wait_console("# T=0D !admin\r\n", limit) && wait_console("# T=0C !admin\r\n", limit);
    EXPECT_EQ(refused, !c.admin) << console_text();
}

INSTANTIATE_TEST_SUITE_P(every_opening, security_privilege_test, ::testing::ValuesIn(privilege_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(security_test, step_two_replayed_from_an_earlier_session_is_refused) {
    start_readers(1);
    std::array<uint8_t, 2 * zh::aes_block_size> recorded{};
    {
        zh::connection first;
        connect(first);
        ASSERT_EQ(zh::auth_step1(first, zh::key_number_admin, zh::default_admin_key), zh::status::ok)
            << first.error;
        ASSERT_NO_FATAL_FAILURE(
            manual_step2(first, zh::type_helo_auth | zh::key_number_admin, fixed_host_nonce, recorded));
    }
    ASSERT_TRUE(wait_console("RDR00:End of connection"));
    clear_console();
    zh::connection second;
    connect(second);
    ASSERT_EQ(zh::auth_step1(second, zh::key_number_admin, zh::default_admin_key), zh::status::ok)
        << second.error;
    ASSERT_EQ(zh::send_frame(second, zh::type_helo_auth | zh::key_number_admin, recorded), zh::status::ok);
    expect_closed(second);
    EXPECT_TRUE(wait_console("HELO-AUTH !Cr'\r\nIP!content\r\n")) << console_text();
}

// A host without the key that knows a nonce A1 and its step 1 answer E(K, A1) from an earlier attempt, and
// the nonce A of its current attempt (both shown by the link trace), can build a step 2 that passes the
// check of rot(A): C0 = A1 ^ rot(A), C1 = E(K, A1). The session keys still depend on B = D(K, C0), which it
// cannot compute, so the secured HELO-OK and everything after it must be refused.
TEST_F(security_test, forged_step_two_from_traced_nonces_does_not_open_the_session) {
    start_readers(1);
    zh::aes_block first_answer{};
    zh::aes_block first_nonce{};
    {
        zh::connection earlier;
        connect(earlier);
        ASSERT_EQ(zh::send_frame(earlier, zh::type_helo_auth | zh::key_number_admin, {}), zh::status::ok);
        ASSERT_NO_FATAL_FAILURE(receive_auth_answer(earlier, first_answer));
        // The encryption's trace line ends in the answer; it may still be on its way through the capture.
        ASSERT_TRUE(wait_console(trace_hex_of(first_answer)));
        ASSERT_TRUE(traced_nonce(console_text(), first_answer, first_nonce)) << console_text();
        zh::abort_connection(earlier);
    }
    ASSERT_TRUE(wait_console("RDR00:End of connection"));
    zh::connection forger;
    connect(forger);
    ASSERT_EQ(zh::send_frame(forger, zh::type_helo_auth | zh::key_number_admin, {}), zh::status::ok);
    zh::aes_block answer{};
    ASSERT_NO_FATAL_FAILURE(receive_auth_answer(forger, answer));
    zh::aes_block nonce{};
    ASSERT_TRUE(wait_console(trace_hex_of(answer)));
    ASSERT_TRUE(traced_nonce(console_text(), answer, nonce)) << console_text();

    const zh::aes_block rotated = zh::rotate_left_1bit(nonce);
    std::array<uint8_t, 2 * zh::aes_block_size> forged{};
    for (size_t i = 0; i < zh::aes_block_size; ++i) {
        forged[i] = first_nonce[i] ^ rotated[i];
        forged[zh::aes_block_size + i] = first_answer[i];
    }
    ASSERT_EQ(zh::send_frame(forger, zh::type_helo_auth | zh::key_number_admin, forged), zh::status::ok);
    // Guessed session keys: all zero, the forger's best knowledge.
    zh::secure_channel guessed;
    zh::wire_frame helo_ok;
    zh::wire_frame command;
    ASSERT_TRUE(zh::secure_frame(guessed, zh::type_helo_ok, {}, helo_ok));
    ASSERT_TRUE(zh::secure_frame(guessed, zh::type_is_block, admin_write_and_read, command));
    ASSERT_EQ(zh::send_raw(forger, helo_ok.view()), zh::status::ok);
    ASSERT_EQ(zh::send_raw(forger, command.view()), zh::status::ok);
    expect_closed(forger);
    ASSERT_TRUE(wait_console("RDR00:End of connection", zh::default_timeout,
                             console_text().find("HELO-Auth (2->3)")));
    const std::string text = console_text();
    EXPECT_EQ(text.find("HELO-OK -> connected"), std::string::npos) << text;
    EXPECT_EQ(text.find("# T="), std::string::npos) << "a command was executed:\n" << text;
}

// Both directions use the same session keys, so a reader's own secured frame sent back to it must fail on
// what sets the directions apart: the counter and the type byte in the MAC input.
struct reflection_case {
    const char *name;
    int reflected; // index of the reader's secured frame that is sent back
};

const reflection_case reflection_cases[] = {
    // Chained from the HELO-OK like the host's first Is-Block, but MACed over counter 0, not 1.
    {"first_frame_same_chaining_value", 0},
    // MACed over counter 1 like the host's first Is-Block, but over type A0, not 20.
    {"second_frame_same_counter", 1},
};

void PrintTo(const reflection_case &c, std::ostream *out) {
    *out << c.name;
}

class security_reflection_test : public security_test,
                                 public ::testing::WithParamInterface<reflection_case> {};

TEST_P(security_reflection_test, reader_frame_sent_back_is_refused) {
    start_readers(1);
    zh::connection conn;
    connect_secure(conn, zh::key_number_admin, zh::default_admin_key);
    zh::block frame;
    for (int sent = 0; sent <= GetParam().reflected; ++sent) {
        // Seven tag bytes: ten bytes of data and the MAC make two AES blocks.
        ASSERT_EQ(ZelkTcp_ReaderSendTag(0, "04A1B2C3D4E5F6"), 1);
        ASSERT_EQ(zh::receive_frame(conn, frame), zh::status::ok) << conn.error;
        ASSERT_EQ(frame.type, zh::type_reader_is_block);
        ASSERT_EQ(frame.length, 2 * zh::aes_block_size);
    }
    zh::wire_frame reflected = conn.last_frame;
    reflected.bytes[1] &= static_cast<uint8_t>(~zh::type_direction_bit);
    ASSERT_EQ(zh::send_raw(conn, reflected.view()), zh::status::ok);
    expect_closed(conn);
    ASSERT_TRUE(wait_console("IP!content\r\n")) << console_text();
    EXPECT_EQ(console_text().find("# T=B0"), std::string::npos) << "the reflected event was executed";
}

INSTANTIATE_TEST_SUITE_P(reflections, security_reflection_test, ::testing::ValuesIn(reflection_cases),
                         [](const auto &info) { return std::string(info.param.name); });

void set_secure_only() {
    ZelkTcp_SetSecuritySettings(nullptr, nullptr, ZELKTCP_POLICY_SECURE_ONLY);
}

// A HELO-Auth step 1 travels in the clear, so anyone on the path can inject one into a secure session.
// Under the secure-only policy that must not make the reader send its data unsecured.
TEST_F(security_test, injected_step_one_does_not_unsecure_data_under_secure_only) {
    start_readers(1, test_timing, set_secure_only);
    zh::connection conn;
    connect_secure(conn, zh::key_number_operator, zh::default_operator_key);
    ASSERT_EQ(zh::send_frame(conn, zh::type_helo_auth | zh::key_number_operator, {}), zh::status::ok);
    zh::aes_block answer{};
    ASSERT_NO_FATAL_FAILURE(receive_auth_answer(conn, answer));
    const size_t from = console_text().size();
    ASSERT_EQ(ZelkTcp_ReaderSendTag(0, "04A1B2C3"), 1);
    ASSERT_TRUE(wait_console("RDR00:Nothing to send\n", zh::default_timeout, from)) << console_text();
    EXPECT_EQ(console_text().find("H>R 0980B000", from), std::string::npos) << "a tag event left unsecured";
}

// The wait of a held block is news once: written when it begins, not at every pass while it lasts.
TEST_F(security_test, a_block_held_for_an_authentication_is_reported_once_however_long_it_waits) {
    start_readers(2, test_timing, set_secure_only);
    zh::connection stalled;
    connect_secure(stalled, zh::key_number_operator, zh::default_operator_key);
    ASSERT_EQ(zh::send_frame(stalled, zh::type_helo_auth | zh::key_number_operator, {}), zh::status::ok);
    zh::aes_block answer{};
    ASSERT_NO_FATAL_FAILURE(receive_auth_answer(stalled, answer));
    const size_t from = console_text().size();
    ASSERT_EQ(ZelkTcp_ReaderSendTag(0, "04A1B2C3"), 1);
    ASSERT_TRUE(wait_console("RDR00:Nothing to send\n", zh::default_timeout, from)) << console_text();
    // Each request on the other reader takes a pass at least, and each pass visits the stalled reader.
    zh::connection other;
    connect_secure(other, zh::key_number_operator, zh::default_operator_key, 1);
    zh::data_payload read;
    ASSERT_TRUE(zh::command_version(read));
    for (int pass = 0; pass < 20; ++pass) {
        zh::tlv_item reply;
        ASSERT_EQ(zh::request(other, read, zh::tag_version, reply), zh::status::ok) << other.error;
    }
    const std::string text = console_text().substr(from);
    size_t lines = 0;
    for (size_t at = text.find("RDR00:Nothing to send\n"); at != std::string::npos;
         at = text.find("RDR00:Nothing to send\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
}

struct key_set {
    const char *name;
    zh::aes_key operator_key;
    zh::aes_key admin_key;
};

const key_set key_sets[] = {
    {"default_keys", zh::default_operator_key, zh::default_admin_key},
    {"keys_set_by_the_application", custom_operator_key, custom_admin_key},
};

void PrintTo(const key_set &c, std::ostream *out) {
    *out << c.name;
}

class security_key_test : public security_test, public ::testing::WithParamInterface<key_set> {};

const key_set *keys_to_set = nullptr;

void set_keys() {
    ZelkTcp_SetSecuritySettings(keys_to_set->operator_key.data(), keys_to_set->admin_key.data(), 0);
}

TEST_P(security_key_test, no_key_appears_in_the_console) {
    const key_set &keys = GetParam();
    keys_to_set = &keys;
    start_readers(2, test_timing, set_keys);
    std::vector<zh::aes_key> secrets = {keys.operator_key, keys.admin_key};
    const auto keep_session_keys = [&secrets](const zh::connection &conn) {
        secrets.push_back(conn.channel.mac_key);
        secrets.push_back(conn.channel.cipher_key);
    };
    const struct {
        uint8_t number;
        const zh::aes_key &key;
        uint8_t other_number;
        const zh::aes_key &other_key;
    } sessions[] = {
        {.number = zh::key_number_operator,
         .key = keys.operator_key,
         .other_number = zh::key_number_admin,
         .other_key = keys.admin_key},
        {.number = zh::key_number_admin,
         .key = keys.admin_key,
         .other_number = zh::key_number_operator,
         .other_key = keys.operator_key},
    };
    for (const auto &session : sessions) {
        zh::connection conn;
        connect_secure(conn, session.number, session.key, 1);
        keep_session_keys(conn);
        zh::data_payload reads;
        ASSERT_TRUE(zh::command_reader_id(reads));
        zh::tlv_item reply;
        ASSERT_EQ(zh::request(conn, reads, zh::tag_reader_id, reply), zh::status::ok) << conn.error;
        EXPECT_EQ(event_tag(conn, 1), zh::tag_event_present);
        ASSERT_EQ(zh::send_keep_alive(conn), zh::status::ok);
        zh::block echo;
        ASSERT_EQ(zh::receive_block(conn, echo), zh::status::ok) << conn.error;
        ASSERT_EQ(zh::authenticate(conn, session.other_number, session.other_key), zh::status::ok)
            << conn.error;
        keep_session_keys(conn);
        ASSERT_EQ(zh::request(conn, reads, zh::tag_reader_id, reply), zh::status::ok) << conn.error;
        zh::wire_frame replayed;
        ASSERT_TRUE(zh::secure_frame(conn.channel, zh::type_is_block, reads.view(), replayed));
        ASSERT_EQ(zh::send_raw(conn, replayed.view()), zh::status::ok);
        ASSERT_EQ(zh::receive_block(conn, echo), zh::status::ok) << conn.error;
        ASSERT_EQ(zh::send_raw(conn, replayed.view()), zh::status::ok);
        expect_closed(conn);
    }
    zh::connection wrong;
    connect(wrong, 0);
    ASSERT_EQ(zh::auth_step1(wrong, zh::key_number_admin, wrong_key), zh::status::ok) << wrong.error;
    EXPECT_EQ(zh::auth_step2(wrong, std::chrono::milliseconds(500)), zh::status::auth_failed);
    expect_closed(wrong);
    ASSERT_TRUE(wait_console("RDR00:End of connection"));

    const std::string text = console_text();
    ASSERT_NE(text.find("HELO-OK -> connected"), std::string::npos) << "no link trace was captured";
    for (const zh::aes_key &secret : secrets) {
        const std::string hex = trace_hex_of(secret);
        EXPECT_EQ(text.find(hex), std::string::npos) << hex << " appears in the console";
    }
}

INSTANTIATE_TEST_SUITE_P(key_sets, security_key_test, ::testing::ValuesIn(key_sets),
                         [](const auto &info) { return std::string(info.param.name); });

struct reset_case {
    const char *name;
    bool authenticated; // with the operator key; otherwise a plain session
};

const reset_case reset_cases[] = {{"plain", false}, {"operator", true}};

void PrintTo(const reset_case &c, std::ostream *out) {
    *out << c.name;
}

class security_reset_test : public security_test, public ::testing::WithParamInterface<reset_case> {};

// The reset command needs no administrator rights. It restarts the one reader and never ends the process:
// this test, in that process, goes on, and so do the other readers.
TEST_P(security_reset_test, reset_restarts_one_reader_and_keeps_the_process) {
    start_readers(2);
    zh::connection bystander;
    connect_plain(bystander, 1);
    zh::connection resetter;
    if (GetParam().authenticated) {
        connect_secure(resetter, zh::key_number_operator, zh::default_operator_key, 0);
    } else {
        connect_plain(resetter, 0);
    }
    zh::data_payload reset;
    ASSERT_TRUE(zh::command_reset(reset));
    ASSERT_EQ(zh::send_data(resetter, reset.view()), zh::status::ok) << resetter.error;
    ASSERT_EQ(zh::wait_closed(resetter), zh::status::ok) << resetter.error;
    EXPECT_TRUE(wait_console("---- cpu_reset_delayed ----\n"));

    zh::data_payload version;
    ASSERT_TRUE(zh::command_version(version));
    zh::tlv_item reply;
    ASSERT_EQ(zh::request(bystander, version, zh::tag_version, reply), zh::status::ok) << bystander.error;
    zh::connection again;
    connect_plain(again, 0);
    ASSERT_EQ(zh::request(again, version, zh::tag_version, reply), zh::status::ok) << again.error;
    EXPECT_EQ(hex_of(reply.value.data(), reply.length), "010000");
}

INSTANTIATE_TEST_SUITE_P(non_administrators, security_reset_test, ::testing::ValuesIn(reset_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
