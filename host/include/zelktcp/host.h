// zelktcp_host: the controller's end of the reader link.
//
// A host connects to a reader's TCP port, receives its HELO, opens a plain session or authenticates with
// key number 1 or 2 and secures the session, then exchanges TLV commands, replies and tag events in
// I-Blocks or Is-Blocks. The cryptography is libcrypto's AES, never the reader's own, so that a session
// between the two is an independent check of the reader. For the same reason the protocol's numbers below
// (sizes, type bytes, kinds, key numbers, TLV tags) are this library's own, on purpose not taken from
// zelktcp/zelktcp_wire.h, which the reader uses: a wrong value there shows as a failed session here.
//
// Shape: plain structs and free functions. `connection` owns one socket and the state of one session; the
// pure functions (frames, TLVs, secure messaging) need no connection and no reader. Nothing throws: calls on
// a connection return a `status` and leave a readable text in `connection::error`; the pure functions
// return true on success. Every wait takes a time-out. A connection is used by one thread at a time.
//
// Test hooks (marked "Hook" below) are part of the API: they send raw bytes, frames of any type and secured
// blocks of any type, and expose the session's counters and chaining values in `connection::channel`, so
// end-to-end tests can replay, alter or cut frames.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <zelktcp/zelktcp_rdr_simul.h>

namespace zelktcp_host {

// ---- Sizes -------------------------------------------------------------------------------------------

constexpr size_t frame_header_size = 2; // length byte and type byte
constexpr size_t max_payload_size = 80; // longest payload of one frame
constexpr size_t max_frame_size = frame_header_size + max_payload_size;
constexpr size_t reader_id_size = 6;
constexpr size_t aes_block_size = 16;
constexpr size_t mac_size = 8;
constexpr size_t max_secured_data_size = 64; // data of a secured block sent by send_data
constexpr size_t max_probe_data_size = 71;   // most data a secured frame can hold at all (Hook limit)
constexpr size_t max_tag_bytes = 32;         // longest tag value of a tag event

using aes_key = std::array<uint8_t, aes_block_size>;
using aes_block = std::array<uint8_t, aes_block_size>;
using reader_id = std::array<uint8_t, reader_id_size>;

constexpr aes_key default_operator_key = ZELKTCP_DEFAULT_OPERATOR_KEY;
constexpr aes_key default_admin_key = ZELKTCP_DEFAULT_ADMIN_KEY;
constexpr uint8_t key_number_operator = 1;
constexpr uint8_t key_number_admin = 2;

// A reader drops a host it has not heard from for this long (unless its timing setting was shortened), so a
// host that only listens sends a keep-alive well within it.
constexpr std::chrono::seconds reader_host_deadline{60};
constexpr std::chrono::milliseconds default_timeout{5000};

// ---- Block type byte ---------------------------------------------------------------------------------
// Bit 7 direction (set on every reader-to-host frame), bits 6-4 kind, bits 3-0 key number in HELO-Auth
// step 1 and carried over unchanged elsewhere.

constexpr uint8_t type_direction_bit = 0x80;
constexpr uint8_t type_kind_mask = 0x70;
constexpr uint8_t type_low_nibble_mask = 0x0F;

constexpr uint8_t kind_i_block = 0x00;
constexpr uint8_t kind_is_block = 0x20;
constexpr uint8_t kind_helo = 0x40;
constexpr uint8_t kind_helo_ok = 0x50;
constexpr uint8_t kind_helo_auth = 0x70;

// Host-to-reader type bytes.
constexpr uint8_t type_i_block = 0x00;
constexpr uint8_t type_is_block = 0x20;
constexpr uint8_t type_helo_ok = 0x50;
constexpr uint8_t type_helo_auth = 0x70; // OR the key number for step 1

// Reader-to-host type bytes.
constexpr uint8_t type_helo = 0xC0;
constexpr uint8_t type_helo_auth_answer = 0xF0;
constexpr uint8_t type_reader_i_block = 0x80;
constexpr uint8_t type_reader_is_block = 0xA0;

inline uint8_t block_kind(uint8_t type) {
    return type & type_kind_mask;
}

// ---- Results -----------------------------------------------------------------------------------------

enum class status : uint8_t {
    ok = 0,
    timed_out = 1,        // a wait passed its deadline; the connection is still usable
    closed = 2,           // the reader ended the connection (orderly close or reset)
    socket_error = 3,     // connecting, sending or receiving failed at the socket
    malformed = 4,        // bytes from the reader that form no valid frame, or a reply with a broken TLV
    unexpected = 5,       // a block that the current step does not expect
    auth_failed = 6,      // no HELO-Auth answer (the reader refused), or one that does not prove the key
    integrity_failed = 7, // a secured block from the reader failed its length, padding or MAC check
    bad_request = 8,      // the call does not fit the session's state, or an argument is out of range
    crypto_failed = 9,    // libcrypto reported an error
};

// "ok", "timed out", ...: the name of a result for messages.
const char *status_name(status result);

// ---- Frames and the receive buffer -------------------------------------------------------------------

// One frame's content: the type byte as on the wire and the first `length` bytes of `payload`.
struct block {
    uint8_t type = 0;
    uint8_t length = 0;
    std::array<uint8_t, max_payload_size> payload{};

    std::span<const uint8_t> data() const { return {payload.data(), length}; }
};

// The bytes of one wire frame: length byte (payload length + 2), type byte, payload.
struct wire_frame {
    std::array<uint8_t, max_frame_size> bytes{};
    size_t size = 0;

    std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};

// Builds the frame of `type` and `payload` into `out`; false, `out` unchanged, for a payload above 80 bytes.
bool frame_encode(uint8_t type, std::span<const uint8_t> payload, wire_frame &out);

// Bytes received from a TCP stream, not yet cut into frames. TCP may cut a frame anywhere, so the bytes of
// a frame that has not fully arrived stay here until the rest comes. Invariant: size <= capacity, and the
// first `size` bytes are received bytes in order, beginning at a frame boundary.
struct frame_buffer {
    static constexpr size_t capacity = 1024;
    std::array<uint8_t, capacity> bytes{};
    size_t size = 0;
};

enum class frame_take : uint8_t {
    frame = 0,      // a whole frame was cut off the front
    incomplete = 1, // the buffer holds no whole frame yet
    bad_length = 2, // the first byte is no valid length byte (below 2 or above 82); nothing was removed
};

void frame_buffer_clear(frame_buffer &buffer);

// Appends `bytes`; false, nothing appended, when they do not fit.
bool frame_buffer_append(frame_buffer &buffer, std::span<const uint8_t> bytes);

// Cuts the first frame off the buffer into `out`, and its raw bytes into `raw` when given. A bad length byte
// is reported as soon as it has arrived.
frame_take frame_buffer_take(frame_buffer &buffer, block &out, wire_frame *raw);

// ---- TLVs --------------------------------------------------------------------------------------------
// A tag is held as one number: 0x00-0x7F is a one-byte tag, 0x8000-0xFFFF a two-byte tag (first byte with
// bit 7 set, then the second byte). Values in between name no tag.

constexpr uint16_t tag_identity = 0x00; // request; answered with tag_identity_reply
constexpr uint16_t tag_identity_reply = 0x8100;
constexpr uint16_t tag_identity_short = 0x01; // request and reply
constexpr uint16_t tag_version = 0x02;        // request and reply
constexpr uint16_t tag_reader_id = 0x03;      // request and reply
constexpr uint16_t tag_output = 0x0A;
constexpr uint16_t tag_reset = 0x0B;
constexpr uint16_t tag_load_defaults = 0x0C;  // administrator sessions only
constexpr uint16_t tag_write_register = 0x0D; // administrator sessions only
constexpr uint16_t tag_led = 0xD000;
constexpr uint16_t tag_buzzer = 0xD100;
constexpr uint16_t tag_event_present = 0xB000;  // tag presented (register 0x60 second byte bit 7 clear)
constexpr uint16_t tag_event_switched = 0xB100; // tag presented or, with an empty value, removed

// Buzzer patterns of the buzzer command: 5 s, short (200 or 500 ms), medium (700 or 1200 ms).
constexpr uint8_t buzzer_long = 1;
constexpr uint8_t buzzer_short = 2;
constexpr uint8_t buzzer_medium = 3;

// True for 0x00-0x7F and 0x8000-0xFFFF.
bool tlv_tag_valid(uint16_t tag);

// The payload of one data block, built TLV by TLV.
struct data_payload {
    std::array<uint8_t, max_payload_size> bytes{};
    size_t length = 0;

    std::span<const uint8_t> view() const { return {bytes.data(), length}; }
};

// Appends tag, length byte and value; false, nothing appended, for an invalid tag, a value above 255
// bytes, or when the payload would pass 80 bytes.
bool tlv_append(data_payload &payload, uint16_t tag, std::span<const uint8_t> value);

struct tlv_item {
    uint16_t tag = 0;
    uint8_t length = 0;
    std::array<uint8_t, max_payload_size> value{};

    std::span<const uint8_t> view() const { return {value.data(), length}; }
};

constexpr size_t max_tlv_count = max_payload_size / 2;

struct tlv_list {
    std::array<tlv_item, max_tlv_count> items{};
    size_t count = 0;
};

// Reads the TLVs of a data block payload into `out`. True when they end exactly at the end of the payload;
// false for a truncated last TLV (a cut two-byte tag, a missing length byte, a value running past the end)
// or a payload above 80 bytes, with the TLVs before the fault kept in `out`.
bool tlv_parse(std::span<const uint8_t> payload, tlv_list &out);

// The first item with `tag`, or null.
const tlv_item *tlv_find(const tlv_list &list, uint16_t tag);

// Command TLVs, one per reader command, appended to `payload`; false when it is full.
bool command_identity(data_payload &payload);        // 00 00: reply tag 81 00, "tq48/RDR"
bool command_identity_short(data_payload &payload);  // 01 00: reply tag 01
bool command_version(data_payload &payload);         // 02 00: reply tag 02, three version bytes
bool command_reader_id(data_payload &payload);       // 03 00: reply tag 03, the 6-byte reader ID
bool command_output(data_payload &payload, bool on); // 0A 01 00|01
bool command_reset(data_payload &payload);           // 0B 02 + the two reset confirmation bytes
bool command_load_defaults(data_payload &payload);   // 0C 00
// 0D, register number then its value bytes.
bool command_write_register(data_payload &payload, uint8_t reg, std::span<const uint8_t> value);
bool command_led_idle(data_payload &payload); // D0 00 00: the idle pattern
// D0 00 02 first second: a display without time limit of the first and second LED states.
bool command_led(data_payload &payload, uint8_t first_led, uint8_t second_led);
// D0 00 04 first second seconds(2 bytes, big-endian): a display for `seconds`.
bool command_led_timed(data_payload &payload, uint8_t first_led, uint8_t second_led, uint16_t seconds);
bool command_buzzer(data_payload &payload, uint8_t pattern); // D1 00 01 pattern

// ---- Tag events --------------------------------------------------------------------------------------

enum class tag_event_kind : uint8_t {
    presented = 0,
    removed = 1, // a tag_event_switched TLV with an empty value (also what a tag without bytes gives)
};

struct tag_event {
    tag_event_kind kind = tag_event_kind::presented;
    uint16_t tag = 0; // tag_event_present or tag_event_switched
    uint8_t length = 0;
    std::array<uint8_t, max_tag_bytes> bytes{};

    std::span<const uint8_t> view() const { return {bytes.data(), length}; }
};

// Recognises a tag event (B0 00 or B1 00, at most 32 value bytes) in `item`; false for any other TLV.
bool tag_event_from_tlv(const tlv_item &item, tag_event &out);

// ---- Secure messaging --------------------------------------------------------------------------------

// Keys, counters and chaining values of a secured session, one counter and one chain per direction.
// Counters count the secured blocks of their direction and are never sent; a chaining value holds the
// last ciphertext block of its direction. Hook: tests read and write these to replay or alter frames.
struct secure_channel {
    aes_key mac_key{};
    aes_key cipher_key{};
    uint32_t send_counter = 0;    // MAC counter of the next host-to-reader secured block
    uint32_t receive_counter = 0; // MAC counter of the next reader-to-host secured block
    aes_block send_iv{};
    aes_block receive_iv{};
};

// out = E(key, in), and its inverse.
bool aes_encrypt_block(const aes_key &key, const aes_block &in, aes_block &out);
bool aes_decrypt_block(const aes_key &key, const aes_block &in, aes_block &out);

// CBC over `data` (a multiple of 16 bytes) in place, starting from `iv`; `iv` is left holding the last
// ciphertext block (unchanged for empty data). False for a length that is not a multiple of 16.
bool cbc_encrypt(const aes_key &key, aes_block &iv, std::span<uint8_t> data);
bool cbc_decrypt(const aes_key &key, aes_block &iv, std::span<uint8_t> data);

// The 16 bytes as one big-endian number rotated left by one bit.
aes_block rotate_left_1bit(const aes_block &in);

// The byte string the MAC is computed over: counter (4 bytes, big-endian), type, length, ~type, ~length,
// the data, then 0x80 and zeros up to a multiple of 16 unless 8 + length already is one.
struct mac_input_bytes {
    std::array<uint8_t, 96> bytes{};
    size_t size = 0;

    std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};

// Builds the MAC input; false for data above 80 bytes.
bool mac_input(uint32_t counter, uint8_t type, std::span<const uint8_t> data, mac_input_bytes &out);

// mac = bytes 0, 2, ..., 14 of the last block of CBC-MAC(mac_key, zero start, mac_input).
bool mac_compute(const aes_key &mac_key, uint32_t counter, uint8_t type, std::span<const uint8_t> data,
                 std::array<uint8_t, mac_size> &mac);

// Appends n = 16 - length % 16 bytes of value n (1 to 16); false, unchanged, above 80 bytes.
bool pad_block(block &b);
// Removes that padding; false, unchanged, unless the payload has at least 16 bytes and ends in n bytes
// of value n with n from 1 to 16.
bool unpad_block(block &b);

// Derivation blocks, A the reader's nonce and B the host's:
// MAC key block    = B[7..11]  A[7..11]  (B^A)[0..4]  ZELKTCP_MAC_KEY_LABEL
// cipher key block = B[11..15] A[11..15] (B^A)[4..8]  ZELKTCP_CIPHER_KEY_LABEL
aes_block mac_key_block(const aes_block &reader_nonce, const aes_block &host_nonce);
aes_block cipher_key_block(const aes_block &reader_nonce, const aes_block &host_nonce);

// mac_key = E(K, MAC key block), cipher_key = E(K, cipher key block); counters and chaining values zeroed.
bool derive_session_keys(const aes_key &auth_key, const aes_block &reader_nonce, const aes_block &host_nonce,
                         secure_channel &channel);

// HELO-Auth step 2 payload: CBC(K, zero start, B || rot(A)) = E(K, B) || E(K, E(K, B) ^ rot(A)).
bool auth_step2_payload(const aes_key &auth_key, const aes_block &reader_nonce, const aes_block &host_nonce,
                        std::array<uint8_t, 2 * aes_block_size> &out);

// Secures `data` (at most max_probe_data_size bytes) into the frame of `type`: MAC over send_counter and
// `type`, padding, CBC under cipher_key from send_iv. Advances send_counter and send_iv as if it were sent.
bool secure_frame(secure_channel &channel, uint8_t type, std::span<const uint8_t> data, wire_frame &out);

enum class secure_check : uint8_t {
    ok = 0,
    bad_length = 1, // payload empty or not a multiple of 16
    bad_padding = 2,
    bad_mac = 3,
    crypto_failed = 4,
};

// Unsecures a received secured block in place: CBC-decrypts it from receive_iv (which then holds its last
// ciphertext block), removes padding and MAC, and checks the MAC over receive_counter and the block's type
// byte. receive_counter counts up whenever a MAC was checked, right or wrong.
secure_check unsecure_block(secure_channel &channel, block &b);

// ---- Connection and session --------------------------------------------------------------------------

enum class host_state : uint8_t {
    closed = 0,        // no usable session: not connected, or the session cannot go on
    connected = 1,     // TCP connected, HELO not yet received
    announced = 2,     // HELO received: plain HELO-OK or HELO-Auth step 1 next
    challenged = 3,    // step 1 answered: reader_nonce known, step 2 next
    authenticated = 4, // step 2 answered and checked, session keys derived: secured HELO-OK next
    plain = 5,         // data in I-Blocks
    secure = 6,        // data in Is-Blocks
};

const char *host_state_name(host_state state);

// Data blocks that arrived while a handshake step or a request waited for something else; receive_block
// returns them first, in arrival order.
struct block_fifo {
    static constexpr size_t capacity = 16;
    std::array<block, capacity> items{};
    size_t first = 0;
    size_t count = 0;
};

struct connection;

// Hook: what a capture sees of a connection. on_frame gets every frame as it is sent (from_reader false,
// also the bytes of send_raw) or received whole; on_clear gets the data of each secured block, before it
// is secured or after it is opened and checked, with the type byte it travels under. Both are called on
// the caller's thread, during the call that sends or receives.
struct connection_observer {
    void (*on_frame)(const connection &conn, bool from_reader, std::span<const uint8_t> frame) = nullptr;
    void (*on_clear)(const connection &conn, bool from_reader, uint8_t type,
                     std::span<const uint8_t> data) = nullptr;
};

// One host connection and its session. Owns `socket` (closed by the destructor). Invariants: state is
// closed whenever socket is -1 (a closed state may still hold the socket, for wait_closed and the hooks);
// auth_key, reader_nonce and host_nonce hold values only from step 1 to the end of step 2.
struct connection {
    int socket = -1;
    host_state state = host_state::closed;
    reader_id id{};         // from the HELO
    uint8_t key_number = 0; // of the last authentication, 0 before one
    aes_key auth_key{};
    aes_block reader_nonce{}; // A
    aes_block host_nonce{};   // B
    secure_channel channel{}; // Hook: counters and chaining values may be read and set
    // True while the reader secures what it sends: from the secured HELO-OK until the answer to a new step 1.
    bool reader_output_secured = false;
    frame_buffer inbound{};
    block_fifo pending{};
    wire_frame last_frame{}; // Hook: raw bytes of the last frame received
    std::string error;       // what went wrong in the last call that did not return ok
    connection_observer observer{};

    connection() = default;
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
};

// Splits "HOST:PORT" (port 1 to 65535); false for anything else.
bool parse_endpoint(std::string_view text, std::string &host, uint16_t &port);

// Upper-case hex pairs separated by blanks, for messages: "08 C0 01 02".
std::string hex_text(std::span<const uint8_t> bytes);

// Connects to an IPv4 `host` (dotted or a name that resolves to IPv4) on `port` within `timeout`. Any
// earlier session of `conn` is closed first. A connection that met itself, which a port of the ephemeral
// range on which nothing listens can give, is refused like a closed port: socket_error. A host that is not
// IPv4 or does not resolve is the caller's mistake: bad_request. State: connected.
status open_connection(connection &conn, std::string_view host, uint16_t port,
                       std::chrono::milliseconds timeout = default_timeout);

// Waits for the reader's HELO (08 C0 + reader ID) and keeps the ID. State: connected -> announced.
status receive_helo(connection &conn, std::chrono::milliseconds timeout = default_timeout);

// Sends the plain HELO-OK (02 50). The reader sends no answer: a refusal (secure-only policy) shows only when
// the next bytes sent make it close the connection. State: announced -> plain.
status start_plain_session(connection &conn, std::chrono::milliseconds timeout = default_timeout);

// HELO-Auth step 1: sends 02 7k (k = key_number, 1 or 2), receives 12 F0 + E(K, A) and keeps A. Data
// blocks that arrive first are kept for receive_block. A reader that refuses the key number answers
// nothing, so no answer within `timeout` (or a closed connection) is auth_failed.
// State: announced, plain or secure -> challenged.
status auth_step1(connection &conn, uint8_t key_number, const aes_key &key,
                  std::chrono::milliseconds timeout = default_timeout);

// HELO-Auth step 2: draws B, sends 22 7k + auth_step2_payload, receives 12 F0 + E(K, rot(B)) and checks it,
// derives the session keys. A reader that finds the key wrong answers nothing, so no answer within
// `timeout` (or a closed connection) is auth_failed. State: challenged -> authenticated.
status auth_step2(connection &conn, std::chrono::milliseconds timeout = default_timeout);

// Sends the secured HELO-OK (empty data, MAC over counter 0 and type 0x50, CBC from a zero start); both
// chains then continue from its ciphertext, the send counter at 1 and the receive counter at 0. The reader
// sends no answer. State: authenticated -> secure.
status send_secured_helo_ok(connection &conn, std::chrono::milliseconds timeout = default_timeout);

// auth_step1, auth_step2 and send_secured_helo_ok within one time-out.
status authenticate(connection &conn, uint8_t key_number, const aes_key &key,
                    std::chrono::milliseconds timeout = default_timeout);

// Sends one data block: an I-Block (type 00) in the plain session, an Is-Block (type 20) in the secure one.
// At most 80 bytes plain, max_secured_data_size secured.
status send_data(connection &conn, std::span<const uint8_t> payload,
                 std::chrono::milliseconds timeout = default_timeout);

// Sends an empty data block; the reader echoes it when it has nothing else queued for the host.
status send_keep_alive(connection &conn, std::chrono::milliseconds timeout = default_timeout);

// Receives the next data block from the reader: first what handshake steps and requests kept aside, then
// from the connection. Is-Blocks come back unsecured (type as received, payload the data). A plain I-Block
// while the reader secures its output, or an Is-Block while it does not, is `unexpected`; a failing check
// is `integrity_failed`.
status receive_block(connection &conn, block &out, std::chrono::milliseconds timeout = default_timeout);

// True for an empty data block: a keep-alive or its echo.
bool is_keep_alive(const block &b);

// Sends `command` as one data block and waits for the data block holding a TLV with `reply_tag`, which it
// copies into `reply`. Other data blocks that arrive meanwhile (tag events, echoes) are kept for
// receive_block. A reply block with a broken TLV is `malformed`, the session going on.
status request(connection &conn, const data_payload &command, uint16_t reply_tag, tlv_item &reply,
               std::chrono::milliseconds timeout = default_timeout);

// How wait_closed waits. A reader that refuses a frame ends the session at once but closes the connection
// only when it next wakes up: when bytes arrive, or after its 60-second idle limit.
enum class close_wait : uint8_t {
    quiet = 0, // send nothing: for a reader that closes on its own (idle limit, readers stopped)
    nudge = 1, // send an empty I-Block (02 00) every nudge_interval so that a refusing reader closes at once
};

constexpr std::chrono::milliseconds nudge_interval{100};

// Waits until the reader ends the connection, discarding what it sends meanwhile; ok when it did.
// State: closed, the socket stays held until close_connection.
status wait_closed(connection &conn, std::chrono::milliseconds timeout = default_timeout,
                   close_wait mode = close_wait::quiet);

// Closes the socket in an orderly way and forgets the session. State: closed.
void close_connection(connection &conn);

// Hook: closes with a TCP reset (SO_LINGER 0) instead of an orderly close. State: closed.
void abort_connection(connection &conn);

// Hook: sends `bytes` as they are, whatever the state.
status send_raw(connection &conn, std::span<const uint8_t> bytes,
                std::chrono::milliseconds timeout = default_timeout);

// Hook: sends a plain frame of any `type` (at most 80 bytes of payload), whatever the state.
status send_frame(connection &conn, uint8_t type, std::span<const uint8_t> payload,
                  std::chrono::milliseconds timeout = default_timeout);

// Hook: secures `data` (at most max_probe_data_size bytes) with `conn.channel` under any `type` and sends
// it, whatever the state.
status send_secured(connection &conn, uint8_t type, std::span<const uint8_t> data,
                    std::chrono::milliseconds timeout = default_timeout);

// Hook: receives the next frame from the connection as it is, without interpreting it and passing over the
// blocks kept for receive_block; every reader frame must carry the direction bit. `conn.last_frame` holds
// its bytes.
status receive_frame(connection &conn, block &out, std::chrono::milliseconds timeout = default_timeout);

} // namespace zelktcp_host
