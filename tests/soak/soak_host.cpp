// One soak host: connects to its reader again and again and does, at random, everything a host can do to
// it, checking every frame it receives.
#include <algorithm>
#include <random>
#include <thread>

#include "soak.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace soak {

namespace {

namespace zh = zelktcp_host;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds connect_timeout{2000};
// Generous for the sanitizer builds on a small machine: a pass over 64 readers may take a second there.
constexpr milliseconds answer_timeout{10000};
constexpr milliseconds reply_timeout{3000};
constexpr milliseconds refusal_timeout{5000};
constexpr milliseconds wrong_key_timeout{1500};
constexpr milliseconds strict_timeout{15000};
constexpr milliseconds keep_alive_interval{250};
constexpr milliseconds poll_interval{100};
constexpr milliseconds silence_margin{1000};

constexpr uint8_t nudge[] = {0x02, zh::type_i_block};
const uint8_t identity[] = {'t', 'q', '4', '8', '/', 'R', 'D', 'R'};
const uint8_t version[] = {0x01, 0x00, 0x00};

// The read commands 00 to 03 and the tags of their replies.
constexpr size_t read_count = 4;
constexpr uint16_t reply_tags[read_count] = {zh::tag_identity_reply, zh::tag_identity_short, zh::tag_version,
                                             zh::tag_reader_id};

// Registers an administrator may write without changing what the tag events look like.
struct harmless_register {
    uint8_t number;
    uint8_t length;
};
constexpr harmless_register harmless_registers[] = {{0x61, 1}, {0x62, 1}, {0x63, 1}, {0x64, 1},
                                                    {0x6E, 1}, {0x71, 2}, {0xA2, 8}, {0xA3, 8}};

// One connection as the host sees it. The reader's output is plain until it has sent an Is-Block after the
// secured HELO-OK, and plain again from a new step 1 on.
struct session {
    int reader;
    reader_profile profile;
    uint32_t epoch;         // stop_epoch when the connection was opened
    bool secure = false;    // the host sends Is-Blocks
    uint8_t key_number = 0; // of the last authentication; 0 for a plain session
    bool plain_allowed = true;
    bool secured_allowed = false;
    bool reauthenticating = false;
    bool answered = false; // a HELO-Auth answer arrived while reauthenticating
    zh::aes_block answer{};
    std::array<uint32_t, read_count> requested{};
    std::array<uint32_t, read_count> received{};
    std::array<uint32_t, read_count> overdue{}; // given up waiting for: they may still come, late
    bool has_secured = false;
    zh::wire_frame last_secured{}; // for replays
};

struct worker {
    int reader;
    std::mt19937_64 random;
    bool has_earlier = false;
    zh::wire_frame earlier_secured{}; // a secured frame of an earlier session, for replays there
};

uint32_t pick(worker &w, uint32_t bound) {
    return static_cast<uint32_t>(w.random() % bound);
}

bool chance(worker &w, uint32_t percent) {
    return pick(w, 100) < percent;
}

// A violation unless the readers were stopped meanwhile, which ends every connection.
void fault(const session &s, const std::string &what) {
    if (stop_epoch.load() == s.epoch) violation(s.reader, what);
}

bool ended(zh::status result) {
    return result == zh::status::closed || result == zh::status::socket_error;
}

// ---- Receiving -------------------------------------------------------------------------------------------

void tag_event_received(session &s, const zh::tag_event &event) {
    if ((event.tag == zh::tag_event_switched) != s.profile.removals) {
        violation(s.reader, "tag event " + zh::hex_text(event.view()) + " of the wrong kind for this reader");
        return;
    }
    if (event.kind == zh::tag_event_kind::removed) {
        removal_received(s.reader);
        return;
    }
    std::span<const uint8_t> bytes = event.view();
    if (s.profile.checksum && !bytes.empty()) {
        uint8_t sum = 0;
        for (const uint8_t byte : bytes.subspan(1))
            sum ^= byte;
        if (sum != bytes[0]) violation(s.reader, "tag checksum wrong: " + zh::hex_text(event.view()));
        bytes = bytes.subspan(1);
    }
    if (bytes.size() < min_tag_length) {
        violation(s.reader, "tag too short: " + zh::hex_text(event.view()));
        return;
    }
    if (bytes[0] != s.reader) {
        violation(s.reader, "tag of reader " + std::to_string(bytes[0]) + " arrived: " + zh::hex_text(bytes));
        return;
    }
    const uint32_t number = static_cast<uint32_t>(bytes[1]) << 24 | static_cast<uint32_t>(bytes[2]) << 16 |
                            static_cast<uint32_t>(bytes[3]) << 8 | bytes[4];
    tag_buffer expected{};
    const size_t length = tag_bytes(s.reader, number, expected);
    if (!std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.begin() + length)) {
        violation(s.reader, "tag altered: " + zh::hex_text(bytes) + ", presented " +
                                zh::hex_text({expected.data(), length}));
        return;
    }
    presence_received(s.reader, number);
}

void reply_received(session &s, size_t read, const zh::tlv_item &item) {
    const std::span<const uint8_t> value = item.view();
    bool right = false;
    switch (read) {
    case 0:
    case 1: right = std::ranges::equal(value, std::span<const uint8_t>(identity)); break;
    case 2: right = std::ranges::equal(value, std::span<const uint8_t>(version)); break;
    default: right = std::ranges::equal(value, s.profile.id); break;
    }
    if (!right) violation(s.reader, "reply " + zh::hex_text(value) + " to read " + std::to_string(read));
    if (s.received[read] == s.requested[read] && s.overdue[read] > 0) {
        --s.overdue[read];
        ++s.requested[read];
    }
    if (++s.received[read] > s.requested[read])
        violation(s.reader, "reply to read " + std::to_string(read) + " that was not requested");
    count(c_replies);
}

void data_received(session &s, const zh::block &b) {
    if (b.length == 0) {
        count(c_echoes);
        return;
    }
    zh::tlv_list items;
    if (!zh::tlv_parse(b.data(), items)) {
        violation(s.reader, "data block with a broken TLV: " + zh::hex_text(b.data()));
        return;
    }
    for (size_t i = 0; i < items.count; ++i) {
        const zh::tlv_item &item = items.items[i];
        zh::tag_event event;
        if (zh::tag_event_from_tlv(item, event)) {
            tag_event_received(s, event);
            continue;
        }
        const auto found = std::find(std::begin(reply_tags), std::end(reply_tags), item.tag);
        if (found == std::end(reply_tags)) {
            violation(s.reader, "unexpected TLV in " + zh::hex_text(b.data()));
            continue;
        }
        reply_received(s, static_cast<size_t>(found - std::begin(reply_tags)), item);
    }
}

bool pending_pop(zh::connection &conn, zh::block &out) {
    zh::block_fifo &fifo = conn.pending;
    if (fifo.count == 0) return false;
    out = fifo.items[fifo.first];
    fifo.first = (fifo.first + 1) % zh::block_fifo::capacity;
    fifo.count -= 1;
    return true;
}

// Receives and checks one frame (or a block that the host library kept during the handshake).
zh::status receive_one(zh::connection &conn, session &s, milliseconds timeout) {
    zh::block b;
    if (pending_pop(conn, b)) {
        data_received(s, b);
        return zh::status::ok;
    }
    const zh::status got = zh::receive_frame(conn, b, timeout);
    if (got == zh::status::malformed) violation(s.reader, "malformed frame from the reader: " + conn.error);
    if (got != zh::status::ok) return got;
    switch (b.type) {
    case zh::type_reader_i_block:
        if (!s.plain_allowed) {
            violation(s.reader, "plain block after the reader secured its output: " +
                                    zh::hex_text(conn.last_frame.view()));
        }
        if (s.reauthenticating) s.secured_allowed = false;
        data_received(s, b);
        return zh::status::ok;
    case zh::type_reader_is_block:
        if (!s.secured_allowed) {
            violation(s.reader,
                      "Is-Block while the reader's output is plain: " + zh::hex_text(conn.last_frame.view()));
            return zh::status::unexpected;
        }
        if (zh::unsecure_block(conn.channel, b) != zh::secure_check::ok) {
            violation(s.reader, "secured block fails its check: " + zh::hex_text(conn.last_frame.view()));
            return zh::status::integrity_failed;
        }
        if (!s.reauthenticating) s.plain_allowed = false;
        data_received(s, b);
        return zh::status::ok;
    case zh::type_helo_auth_answer:
        if (!s.reauthenticating || b.length != zh::aes_block_size) {
            violation(s.reader, "unexpected HELO-Auth answer: " + zh::hex_text(conn.last_frame.view()));
            return zh::status::unexpected;
        }
        std::copy_n(b.payload.begin(), zh::aes_block_size, s.answer.begin());
        s.answered = true;
        s.secured_allowed = false;
        return zh::status::ok;
    default:
        violation(s.reader, "unexpected frame: " + zh::hex_text(conn.last_frame.view()));
        return zh::status::unexpected;
    }
}

// Receives until `done` holds or `timeout` passes; the last result (ok when `done` held).
template <typename Done>
zh::status receive_until(zh::connection &conn, session &s, milliseconds timeout, Done done) {
    const auto until = clock_type::now() + timeout;
    while (!done()) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - clock_type::now());
        if (left <= milliseconds(0)) return zh::status::timed_out;
        const zh::status got = receive_one(conn, s, std::min(left, poll_interval));
        if (got != zh::status::ok && got != zh::status::timed_out) return got;
    }
    return zh::status::ok;
}

// ---- Sending ---------------------------------------------------------------------------------------------

zh::status send_payload(zh::connection &conn, session &s, std::span<const uint8_t> payload) {
    if (!s.secure) return zh::send_frame(conn, zh::type_i_block, payload);
    zh::wire_frame frame;
    if (!zh::secure_frame(conn.channel, zh::type_is_block, payload, frame)) return zh::status::crypto_failed;
    s.last_secured = frame;
    s.has_secured = true;
    return zh::send_raw(conn, frame.view());
}

bool all_replies_in(const session &s) {
    return s.received == s.requested;
}

// Stops waiting for the replies not received yet; they may still come, late.
void give_up_replies(session &s) {
    for (size_t read = 0; read < read_count; ++read) {
        s.overdue[read] += s.requested[read] - s.received[read];
        s.requested[read] = s.received[read];
    }
}

// Waits for the replies requested so far. A missing reply is no fault: the reader drops a reply that finds
// its outbound queue full of tag events.
bool await_replies(zh::connection &conn, session &s) {
    const zh::status got = receive_until(conn, s, reply_timeout, [&] { return all_replies_in(s); });
    if (got == zh::status::timed_out) {
        count(c_replies_missing);
        give_up_replies(s);
        return true;
    }
    if (ended(got)) fault(s, "the reader ended a session while replies were awaited");
    return got == zh::status::ok;
}

void append_read(zh::data_payload &payload, session &s, size_t read) {
    const uint8_t tlv[] = {static_cast<uint8_t>(read), 0x00};
    if (payload.length + sizeof tlv > payload.bytes.size()) return;
    std::copy(std::begin(tlv), std::end(tlv), payload.bytes.begin() + static_cast<long>(payload.length));
    payload.length += sizeof tlv;
    ++s.requested[read];
}

void append_bytes(zh::data_payload &payload, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), payload.bytes.begin() + static_cast<long>(payload.length));
    payload.length += bytes.size();
}

// Register 0x60 and 0x6A as the reader's profile wants them, or the opposite.
void append_profile_registers(zh::data_payload &payload, const reader_profile &profile, bool opposite) {
    const bool removals = profile.removals != opposite;
    const bool checksum = profile.checksum != opposite;
    append_bytes(payload, {0x0D, 0x03, 0x60, 0x00, static_cast<uint8_t>(removals ? 0x80 : 0x00)});
    append_bytes(payload, {0x0D, 0x02, 0x6A, static_cast<uint8_t>(checksum ? 0x02 : 0x00)});
}

// One TLV of any command. Administrator commands keep the tag configuration: loading the defaults is followed
// by the profile's registers in the same block, which the reader executes at once. Without administrator
// rights they try to change it; if the reader obeyed, the tag events would show it.
void append_command(worker &w, session &s, zh::data_payload &payload) {
    const bool admin = s.key_number == zh::key_number_admin;
    switch (pick(w, 11)) {
    case 0:
    case 1:
    case 2:
    case 3: append_read(payload, s, pick(w, read_count)); break;
    case 4: zh::command_output(payload, chance(w, 50)); break;
    case 5: zh::command_led_idle(payload); break;
    case 6:
        zh::command_led(payload, static_cast<uint8_t>(pick(w, 8)), static_cast<uint8_t>(pick(w, 8)));
        break;
    case 7:
        zh::command_led_timed(payload, static_cast<uint8_t>(pick(w, 8)), static_cast<uint8_t>(pick(w, 8)),
                              static_cast<uint16_t>(pick(w, 100)));
        break;
    case 8: zh::command_buzzer(payload, static_cast<uint8_t>(pick(w, 5))); break;
    case 9:
        if (admin) {
            const harmless_register &reg = harmless_registers[pick(w, std::size(harmless_registers))];
            std::array<uint8_t, 8> value{};
            for (uint8_t &byte : value)
                byte = static_cast<uint8_t>(pick(w, 256));
            zh::command_write_register(payload, reg.number, {value.data(), reg.length});
        } else {
            append_profile_registers(payload, s.profile, true);
            count(c_privilege_probes);
        }
        break;
    default:
        zh::command_load_defaults(payload);
        if (admin) {
            append_profile_registers(payload, s.profile, false);
        } else {
            count(c_privilege_probes);
        }
        break;
    }
}

bool command(zh::connection &conn, worker &w, session &s) {
    zh::data_payload payload;
    const uint32_t items = 1 + pick(w, 3);
    for (uint32_t i = 0; i < items; ++i)
        append_command(w, s, payload);
    count(c_commands);
    if (send_payload(conn, s, payload.view()) != zh::status::ok) {
        fault(s, "sending a command failed: " + conn.error);
        return false;
    }
    return await_replies(conn, s);
}

bool keep_alive(zh::connection &conn, session &s) {
    count(c_keep_alives);
    if (send_payload(conn, s, {}) == zh::status::ok) return true;
    fault(s, "sending a keep-alive failed: " + conn.error);
    return false;
}

// Whole frames of read commands, cut into pieces at random places, each piece sent on its own.
bool cut_frames(zh::connection &conn, worker &w, session &s) {
    std::vector<uint8_t> stream;
    const uint32_t frames = 1 + pick(w, 3);
    for (uint32_t f = 0; f < frames; ++f) {
        zh::data_payload payload;
        append_read(payload, s, pick(w, read_count));
        zh::wire_frame frame;
        if (s.secure) {
            zh::secure_frame(conn.channel, zh::type_is_block, payload.view(), frame);
        } else {
            zh::frame_encode(zh::type_i_block, payload.view(), frame);
        }
        stream.insert(stream.end(), frame.bytes.begin(), frame.bytes.begin() + static_cast<long>(frame.size));
    }
    count(c_cut_sends);
    size_t sent = 0;
    while (sent < stream.size()) {
        const size_t piece = std::min(stream.size() - sent, static_cast<size_t>(1 + pick(w, 24)));
        if (zh::send_raw(conn, {stream.data() + sent, piece}) != zh::status::ok) {
            fault(s, "sending a cut frame failed: " + conn.error);
            return false;
        }
        sent += piece;
        // Apart in time, so that the reader receives the pieces one by one.
        std::this_thread::sleep_for(milliseconds(pick(w, 3)));
    }
    return await_replies(conn, s);
}

// ---- Sessions --------------------------------------------------------------------------------------------

// Waits for the reader to end the connection after a refused frame, nudging it awake.
void expect_refusal(zh::connection &conn, session &s, const char *what) {
    const auto until = clock_type::now() + refusal_timeout;
    while (clock_type::now() < until) {
        if (ended(zh::send_raw(conn, nudge))) {
            count(c_refusals_closed);
            return;
        }
        const zh::status got = receive_one(conn, s, poll_interval);
        if (ended(got)) {
            count(c_refusals_closed);
            return;
        }
        if (got != zh::status::ok && got != zh::status::timed_out) return;
    }
    fault(s, std::string(what) + " did not end the connection");
}

// True when a HELO-Auth step of a running session got no answer. Tag events keep arriving while the host
// re-authenticates, so the answer can find the reader's outbound queue full: the reader then refuses the
// step and ends the connection, which is its rule, not a fault. Any other outcome is one.
bool reauth_answer_missing(session &s, zh::status got, const char *step) {
    if (got == zh::status::ok) return false;
    if (ended(got)) {
        count(c_reauth_queue_full);
    } else {
        fault(s, std::string("no answer to a new ") + step + ": " + zh::status_name(got));
    }
    return true;
}

// A new HELO-Auth in the running session, done by hand: blocks secured under the old keys may arrive before
// the step 1 answer and plain ones after the reader took the step, which the library's handshake refuses.
bool reauthenticate(zh::connection &conn, worker &w, session &s) {
    const uint8_t key_number = chance(w, 50) ? zh::key_number_operator : zh::key_number_admin;
    const zh::aes_key &key = key_number == zh::key_number_admin ? admin_key : operator_key;
    const auto type = static_cast<uint8_t>(zh::type_helo_auth | key_number);
    count(c_reauth);
    s.reauthenticating = true;
    s.plain_allowed = true;
    s.answered = false;
    if (zh::send_frame(conn, type, {}) != zh::status::ok) return false;
    zh::status got = receive_until(conn, s, answer_timeout, [&] { return s.answered; });
    if (reauth_answer_missing(s, got, "step 1")) return false;
    zh::aes_block reader_nonce{};
    zh::aes_block host_nonce{};
    for (uint8_t &byte : host_nonce)
        byte = static_cast<uint8_t>(pick(w, 256));
    std::array<uint8_t, 2 * zh::aes_block_size> step2{};
    zh::aes_decrypt_block(key, s.answer, reader_nonce);
    zh::auth_step2_payload(key, reader_nonce, host_nonce, step2);
    s.answered = false;
    if (zh::send_frame(conn, type, step2) != zh::status::ok) return false;
    got = receive_until(conn, s, answer_timeout, [&] { return s.answered; });
    if (reauth_answer_missing(s, got, "step 2")) return false;
    zh::aes_block proof{};
    zh::aes_decrypt_block(key, s.answer, proof);
    if (proof != zh::rotate_left_1bit(host_nonce)) {
        violation(s.reader, "the reader's step 2 answer does not prove the key");
        return false;
    }
    zh::derive_session_keys(key, reader_nonce, host_nonce, conn.channel);
    zh::wire_frame helo_ok;
    zh::secure_frame(conn.channel, zh::type_helo_ok, {}, helo_ok);
    if (zh::send_raw(conn, helo_ok.view()) != zh::status::ok) return false;
    conn.channel.receive_iv = conn.channel.send_iv;
    s.reauthenticating = false;
    s.secure = true;
    s.key_number = key_number;
    s.secured_allowed = true;
    s.plain_allowed = true;
    s.has_secured = false;
    return true;
}

enum class read_outcome { answered, lost, ended };

// Sends a reader ID read and waits for its reply, which shows that the reader has taken every block sent
// before: its inbound queue is empty and what it queued for the host before has left. A reply may be lost
// to a full outbound queue; the session goes on then.
read_outcome read_through(zh::connection &conn, session &s) {
    zh::data_payload read;
    append_read(read, s, 3);
    if (send_payload(conn, s, read.view()) != zh::status::ok) return read_outcome::ended;
    const zh::status got = receive_until(conn, s, reply_timeout, [&] { return all_replies_in(s); });
    if (got == zh::status::ok) return read_outcome::answered;
    if (got == zh::status::timed_out) {
        give_up_replies(s);
        return read_outcome::lost;
    }
    if (ended(got)) fault(s, "the reader ended a session while replies were awaited");
    return read_outcome::ended;
}

// Only keep-alives for a while: the application may present strict events meanwhile. A reply to a reader
// ID read first shows that the session is established and that everything queued before has left.
bool quiet(zh::connection &conn, worker &w, session &s) {
    const read_outcome read = read_through(conn, s);
    if (read == read_outcome::lost) count(c_quiet_skipped);
    if (read != read_outcome::answered) return read == read_outcome::lost;
    count(c_quiet);
    set_phase(s.reader, host_phase::quiet);
    const auto stay = milliseconds(500 + pick(w, 3500));
    const auto start = clock_type::now();
    bool open = true;
    auto next_keep_alive = start + keep_alive_interval;
    const auto keep_going = [&](clock_type::time_point until, auto done) {
        while (open && !done() && clock_type::now() < until) {
            if (clock_type::now() >= next_keep_alive) {
                open = send_payload(conn, s, {}) == zh::status::ok;
                next_keep_alive += keep_alive_interval;
                continue;
            }
            const zh::status received = receive_one(conn, s, poll_interval);
            open = received == zh::status::ok || received == zh::status::timed_out;
        }
    };
    keep_going(start + stay, [] { return hosts_stop.load(); });
    set_phase(s.reader, host_phase::leaving);
    keep_going(clock_type::now() + strict_timeout, [&] { return strict_outstanding(s.reader) == 0; });
    if (!open) fault(s, "the reader ended a quiet session");
    give_up_strict(s.reader, open ? "within 15 s in a quiet session" : "before the quiet session ended");
    set_phase(s.reader, host_phase::busy);
    return open;
}

// Sends nothing for longer than the reader's host deadline: the reader must drop the host (host-lost LED
// indication) and take it back at the next keep-alive. A reply to a read first shows the host present; the
// wait ends well before the reader's idle limit, counted from that read.
bool silence(zh::connection &conn, session &s) {
    const auto read_sent = clock_type::now();
    const read_outcome read = read_through(conn, s);
    if (read == read_outcome::lost) return keep_alive(conn, s);
    if (read == read_outcome::ended) return false;
    count(c_silences);
    const uint32_t lost_before = host_lost_calls[s.reader].load();
    const auto limit = read_sent + milliseconds(soak_timing.receive_wait_ms) - silence_margin;
    const auto left = std::chrono::duration_cast<milliseconds>(limit - clock_type::now());
    const zh::status got =
        receive_until(conn, s, left, [&] { return host_lost_calls[s.reader].load() > lost_before; });
    if (got == zh::status::timed_out) fault(s, "a host silent past its deadline was not dropped");
    if (ended(got)) {
        fault(s, "the reader ended the connection of a silent host before its idle limit");
        return false;
    }
    return keep_alive(conn, s);
}

// Sends nothing past the reader's idle limit: the reader must close the connection.
void idle(zh::connection &conn, session &s) {
    count(c_idle_closes);
    const auto limit = milliseconds(soak_timing.receive_wait_ms) + refusal_timeout;
    const zh::status got = receive_until(conn, s, limit, [] { return false; });
    if (!ended(got)) fault(s, "an idle connection was not closed");
}

// The reset command must end the connection. A data block that finds the reader's inbound queue full is
// dropped, so the reset follows a read that emptied it.
void reset(zh::connection &conn, session &s) {
    if (read_through(conn, s) != read_outcome::answered) return;
    count(c_resets);
    zh::data_payload payload;
    zh::command_reset(payload);
    if (send_payload(conn, s, payload.view()) != zh::status::ok) return;
    const zh::status got = receive_until(conn, s, refusal_timeout, [] { return false; });
    if (!ended(got)) fault(s, "a reset did not end the connection");
}

// A frame the reader must refuse: a length byte out of range, the direction bit, a kind without meaning, or
// random bytes as an Is-Block.
void garbage(zh::connection &conn, worker &w, session &s) {
    count(c_garbage);
    std::vector<uint8_t> bytes(2 + pick(w, 60));
    for (uint8_t &byte : bytes)
        byte = static_cast<uint8_t>(pick(w, 256));
    static const uint8_t meaningless_kinds[] = {0x10, 0x30, 0x40, 0x60};
    switch (pick(w, 5)) {
    case 0: bytes[0] = static_cast<uint8_t>(pick(w, 2)); break;
    case 1: bytes[0] = static_cast<uint8_t>(83 + pick(w, 173)); break;
    case 2:
        bytes[0] = static_cast<uint8_t>(bytes.size());
        bytes[1] |= zh::type_direction_bit;
        break;
    case 3:
        bytes[0] = static_cast<uint8_t>(bytes.size());
        bytes[1] = static_cast<uint8_t>(meaningless_kinds[pick(w, 4)] | (bytes[1] & 0x0F));
        break;
    default: {
        const size_t blocks = 1 + pick(w, 5);
        bytes.resize(2 + blocks * zh::aes_block_size);
        bytes[0] = static_cast<uint8_t>(bytes.size());
        bytes[1] = zh::type_is_block;
        break;
    }
    }
    if (zh::send_raw(conn, bytes) == zh::status::ok) expect_refusal(conn, s, "a garbage frame");
}

// A data block of the other session kind: an Is-Block in a plain session, an I-Block in a secure one.
void wrong_kind(zh::connection &conn, session &s) {
    count(c_wrong_kind);
    zh::data_payload payload;
    zh::command_reader_id(payload);
    zh::status sent = zh::status::ok;
    if (s.secure) {
        sent = zh::send_frame(conn, zh::type_i_block, payload.view());
    } else {
        zh::secure_channel guessed;
        zh::wire_frame frame;
        zh::secure_frame(guessed, zh::type_is_block, payload.view(), frame);
        sent = zh::send_raw(conn, frame.view());
    }
    if (sent == zh::status::ok) expect_refusal(conn, s, "a block of the wrong kind");
}

void replay(zh::connection &conn, worker &w, session &s) {
    const bool own = s.has_secured && (!w.has_earlier || chance(w, 50));
    count(c_replays);
    const zh::wire_frame &frame = own ? s.last_secured : w.earlier_secured;
    if (zh::send_raw(conn, frame.view()) == zh::status::ok) expect_refusal(conn, s, "a replayed frame");
}

void bit_flip(zh::connection &conn, worker &w, session &s) {
    count(c_bit_flips);
    zh::data_payload payload;
    zh::command_reader_id(payload);
    zh::wire_frame frame;
    zh::secure_frame(conn.channel, zh::type_is_block, payload.view(), frame);
    frame.bytes[pick(w, static_cast<uint32_t>(frame.size))] ^= static_cast<uint8_t>(1u << pick(w, 8));
    if (zh::send_raw(conn, frame.view()) == zh::status::ok) expect_refusal(conn, s, "an altered frame");
}

// Sends the first bytes of a frame, then resets the connection.
void reset_inside_frame(zh::connection &conn, worker &w, session &s) {
    count(c_rst_mid_frame);
    zh::data_payload payload;
    zh::command_version(payload);
    zh::wire_frame frame;
    if (s.secure) {
        zh::secure_frame(conn.channel, zh::type_is_block, payload.view(), frame);
    } else {
        zh::frame_encode(zh::type_i_block, payload.view(), frame);
    }
    zh::send_raw(conn, {frame.bytes.data(), 1 + pick(w, static_cast<uint32_t>(frame.size - 1))});
    zh::abort_connection(conn);
}

enum class opening { plain, operator_key, admin_key };

// Opens the session: plain, or authenticated with the right key; sometimes a wrong key, which must fail.
bool open_session(zh::connection &conn, worker &w, session &s) {
    const uint32_t roll = pick(w, 100);
    const opening how = roll < 30 ? opening::plain : roll < 65 ? opening::operator_key : opening::admin_key;
    if (how == opening::plain) {
        count(c_plain);
        if (zh::start_plain_session(conn) != zh::status::ok) return false;
        s.plain_allowed = true;
        s.secured_allowed = false;
        return true;
    }
    const uint8_t key_number = how == opening::admin_key ? zh::key_number_admin : zh::key_number_operator;
    const zh::aes_key &key = how == opening::admin_key ? admin_key : operator_key;
    if (chance(w, 5)) {
        count(c_wrong_keys);
        zh::aes_key wrong = key;
        wrong[pick(w, zh::aes_block_size)] ^= static_cast<uint8_t>(1 + pick(w, 255));
        const zh::status got = zh::authenticate(conn, key_number, wrong, wrong_key_timeout);
        if (got == zh::status::ok) {
            violation(s.reader, "a wrong key was accepted");
            return false;
        }
        if (got == zh::status::auth_failed) expect_refusal(conn, s, "a wrong key");
        return false;
    }
    count(key_number == zh::key_number_admin ? c_admin : c_operator);
    const zh::status got = zh::authenticate(conn, key_number, key, answer_timeout);
    if (got != zh::status::ok) {
        fault(s, std::string("authentication with the right key failed: ") + conn.error);
        return false;
    }
    s.secure = true;
    s.key_number = key_number;
    s.plain_allowed = true;
    s.secured_allowed = true;
    return true;
}

// One action in an open session; false when the connection ended with it.
bool act(zh::connection &conn, worker &w, session &s) {
    const uint32_t roll = pick(w, 1000);
    if (roll < 380) return command(conn, w, s);
    if (roll < 480) return keep_alive(conn, s);
    if (roll < 730) return quiet(conn, w, s);
    if (roll < 800) return cut_frames(conn, w, s);
    if (roll < 850) return reauthenticate(conn, w, s);
    if (roll < 875) return silence(conn, s);
    if (roll < 880) {
        idle(conn, s);
        return false;
    }
    if (roll < 890) {
        reset(conn, s);
        return false;
    }
    if (roll < 910) {
        count(c_rst);
        zh::abort_connection(conn);
        return false;
    }
    if (roll < 925) {
        reset_inside_frame(conn, w, s);
        return false;
    }
    if (roll < 945) {
        garbage(conn, w, s);
        return false;
    }
    if (roll < 960) {
        wrong_kind(conn, s);
        return false;
    }
    if (roll < 980 && s.secure && (s.has_secured || w.has_earlier)) {
        replay(conn, w, s);
        return false;
    }
    if (s.secure) {
        bit_flip(conn, w, s);
        return false;
    }
    return command(conn, w, s);
}

void run_connection(worker &w) {
    zh::connection conn;
    session s{w.reader, profile_of(w.reader), stop_epoch.load()};
    count(c_connects);
    if (zh::open_connection(conn, "127.0.0.1", reader_ports[w.reader].load(), connect_timeout) !=
        zh::status::ok) {
        count(c_connect_refused);
        std::this_thread::sleep_for(milliseconds(50 + pick(w, 150)));
        return;
    }
    if (chance(w, 2)) {
        count(c_rst);
        zh::abort_connection(conn);
        return;
    }
    const zh::status helo = zh::receive_helo(conn, answer_timeout);
    if (helo != zh::status::ok) {
        if (!ended(helo)) fault(s, std::string("no HELO: ") + conn.error);
        return;
    }
    count(c_helo);
    if (conn.id != s.profile.id) violation(w.reader, "HELO of another reader: " + zh::hex_text(conn.id));
    if (!open_session(conn, w, s)) return;
    const uint32_t actions = 1 + pick(w, 15);
    bool open = true;
    for (uint32_t i = 0; open && i < actions && !hosts_stop.load(); ++i)
        open = act(conn, w, s);
    if (s.has_secured) {
        w.earlier_secured = s.last_secured;
        w.has_earlier = true;
    }
    if (!open) return;
    if (chance(w, 70)) {
        count(c_closes);
        zh::close_connection(conn);
    } else {
        count(c_rst);
        zh::abort_connection(conn);
    }
}

} // namespace

void host_thread(int reader, uint64_t seed) {
    worker w{reader, std::mt19937_64(seed)};
    while (!hosts_stop.load()) {
        if (readers_running.load()) {
            run_connection(w);
        } else {
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
}

} // namespace soak
