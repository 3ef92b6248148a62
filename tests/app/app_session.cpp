#include "app_session.h"

#include "zelktcp/zelktcp_rdr_simul.h"

namespace zh = zelktcp_host;

const std::vector<uint8_t> version_request = {0x02, 0x00};
const char version_reply[] = "0203010000";
const char keep_alive_echo[] = "";

namespace {

constexpr uint8_t write_register_tag = 0x0D;

// The sets that push_register_sets writes, reader i getting set i; set only while readers are started.
const std::vector<register_set> *sets_to_push = nullptr;

// Takes no arguments because start_readers calls it as a plain function, so the sets come through
// sets_to_push, which must be set by then.
void push_register_sets() {
    for (size_t reader = 0; reader < sets_to_push->size(); ++reader) {
        for (const register_write &write : (*sets_to_push)[reader]) {
            EXPECT_EQ(ZelkTcp_ReaderPushConfig(static_cast<unsigned char>(reader), write.reg,
                                               write.value.data(),
                                               static_cast<unsigned char>(write.value.size())),
                      1);
        }
    }
}

} // namespace

const char *session_name(session_kind kind) {
    switch (kind) {
    case session_kind::plain: return "plain";
    case session_kind::operator_key: return "operator";
    case session_kind::admin_key: return "administrator";
    }
    // Reached only with a value outside the enumeration.
    return "?";
}

void PrintTo(session_kind kind, std::ostream *out) {
    *out << session_name(kind);
}

const char *setting_name(setting route) {
    return route == setting::pushed_plain ? "pushed_plain" : "admin_secure";
}

void PrintTo(setting route, std::ostream *out) {
    *out << setting_name(route);
}

void app_e2e_test::open_session(zh::connection &conn, session_kind kind, int reader) {
    switch (kind) {
    case session_kind::plain: ASSERT_NO_FATAL_FAILURE(connect_plain(conn, reader)); break;
    case session_kind::operator_key:
        ASSERT_NO_FATAL_FAILURE(
            connect_secure(conn, zh::key_number_operator, zh::default_operator_key, reader));
        break;
    case session_kind::admin_key:
        ASSERT_NO_FATAL_FAILURE(connect_secure(conn, zh::key_number_admin, zh::default_admin_key, reader));
        break;
    }
    // With no commands given, this sends the version read alone.
    ASSERT_NO_FATAL_FAILURE(exchange(conn, {}));
}

void app_e2e_test::exchange(zh::connection &conn, const std::vector<uint8_t> &tlvs) {
    std::vector<uint8_t> payload = tlvs;
    payload.insert(payload.end(), version_request.begin(), version_request.end());
    ASSERT_EQ(zh::send_data(conn, payload), zh::status::ok) << conn.error;
    // An event still waiting for the host would be read here in place of the reply, so callers
    // take expected events first.
    ASSERT_EQ(next_block(conn), version_reply) << "sent " << hex_of(payload.data(), payload.size());
}

std::string app_e2e_test::next_block(zh::connection &conn, std::chrono::milliseconds timeout) {
    zh::block received;
    // A failure comes back as text that cannot equal a hex payload, so the caller's comparison
    // fails and shows the reason.
    const zh::status result = zh::receive_block(conn, received, timeout);
    if (result != zh::status::ok)
        return std::string("no block: ") + zh::status_name(result) + ", " + conn.error;
    return hex_of(received.payload.data(), received.length);
}

void app_e2e_test::expect_nothing_queued(zh::connection &conn) {
    ASSERT_EQ(zh::send_keep_alive(conn), zh::status::ok) << conn.error;
    EXPECT_EQ(next_block(conn), keep_alive_echo) << "a block was queued for the host before the keep-alive";
}

void register_setting_test::prepare(const std::vector<register_set> &sets) {
    // Kept as a member because enter_case reads the sets again on the administrator route.
    sets_ = sets;
    if (GetParam() == setting::pushed_plain) {
        // Each set needs a reader of its own on this route.
        ASSERT_LE(sets_.size(), static_cast<size_t>(ZELKTCP_MAX_READERS));
        sets_to_push = &sets_;
        start_readers(static_cast<int>(sets_.size()), test_timing, push_register_sets);
        sets_to_push = nullptr;
        return;
    }
    start_readers(1);
    host_ = std::make_unique<zh::connection>();
    ASSERT_NO_FATAL_FAILURE(open_session(*host_, session_kind::admin_key));
}

void register_setting_test::enter_case(size_t index) {
    if (GetParam() == setting::pushed_plain) {
        host_ = std::make_unique<zh::connection>();
        ASSERT_NO_FATAL_FAILURE(open_session(*host_, session_kind::plain, static_cast<int>(index)));
        return;
    }
    // Register 0x60 with value 00 80 becomes 0D 03 60 00 80; the length counts the register number
    // too. Registers that a set leaves out keep what an earlier case wrote.
    std::vector<uint8_t> writes;
    for (const register_write &write : sets_.at(index)) {
        writes.push_back(write_register_tag);
        writes.push_back(static_cast<uint8_t>(1 + write.value.size()));
        writes.push_back(write.reg);
        writes.insert(writes.end(), write.value.begin(), write.value.end());
    }
    ASSERT_NO_FATAL_FAILURE(exchange(*host_, writes));
}

int register_setting_test::reader_of_case(size_t index) const {
    return GetParam() == setting::pushed_plain ? static_cast<int>(index) : 0;
}
