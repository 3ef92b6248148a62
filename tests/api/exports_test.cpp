/*
 * Checks when the library's exports answer 1 and when 0, and that a refused call changes nothing.
 * Most tests follow the order the library needs: initialise, enable a reader, start, connect a
 * host, then stop or shut down. Results are read back through ZelkTcp_GetReaderStatus and the
 * console, or straight from the library's own reader table, callbacks and keys. That state belongs
 * to the whole process and can outlast a test. The exports_first_use_test cases therefore run
 * without the fixture, to meet the library before it is initialised or after a shutdown.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/reader_table.h"
#include "link/security_settings.h"
#include "support/free_port.h"
#include "support/test_host.h"

namespace {

using exports_test = raw_host_test;

// Ports named by number below are never listened on: the tests using them do not start the readers.
const unsigned char reader_id[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
// Any nonzero value would do: register 0x61 reads 0 until it is set, so 0x55 found in reg_61 shows
// that a push took effect.
const unsigned char register_value[1] = {0x55};

// Reader indexes past the table: every export that takes a reader refuses them.
const unsigned char invalid_readers[] = {64, 100, 255};

// Gives every export the same shape, so one loop can try them all. Each lambda fills in the other
// arguments with acceptable values, which leaves the reader index or the library's state as the
// reason for a refusal. The lambdas capture nothing, as the conversion to a plain function pointer
// requires.
struct reader_export {
    const char *name;
    int (*call)(unsigned char reader);
};

// Drops the export's answer: a refused call leaves the struct zeroed here, and port 0 is also what
// a disabled reader reports. Use it for readers whose index is valid.
ZelkTcp_ReaderStatus status_of(unsigned char reader) {
    ZelkTcp_ReaderStatus status{};
    ZelkTcp_GetReaderStatus(reader, &status);
    return status;
}

// Exports that work on the readers while they are stopped. ZelkTcp_GetReaderStatus is in the
// started table as well, since it answers in both states.
const reader_export stopped_state_exports[] = {
    {"ZelkTcp_EnableReader", [](unsigned char r) { return ZelkTcp_EnableReader(r, 4321); }},
    {"ZelkTcp_DisableReader", [](unsigned char r) { return ZelkTcp_DisableReader(r); }},
    {"ZelkTcp_ReaderPushConfig",
     [](unsigned char r) { return ZelkTcp_ReaderPushConfig(r, 0x61, register_value, 1); }},
    {"ZelkTcp_SetReaderId", [](unsigned char r) { return ZelkTcp_SetReaderId(r, reader_id); }},
    {"ZelkTcp_GetReaderStatus",
     [](unsigned char r) {
         ZelkTcp_ReaderStatus status{};
         return ZelkTcp_GetReaderStatus(r, &status);
     }},
};

const reader_export started_state_exports[] = {
    {"ZelkTcp_ReaderSendTag", [](unsigned char r) { return ZelkTcp_ReaderSendTag(r, "1234"); }},
    {"ZelkTcp_ReaderSendTagRemoved", [](unsigned char r) { return ZelkTcp_ReaderSendTagRemoved(r); }},
    {"ZelkTcp_GetReaderStatus",
     [](unsigned char r) {
         ZelkTcp_ReaderStatus status{};
         return ZelkTcp_GetReaderStatus(r, &status);
     }},
};

TEST_F(exports_test, reader_64_100_and_255_are_refused_by_every_export_while_stopped) {
    for (const reader_export &e : stopped_state_exports) {
        for (unsigned char reader : invalid_readers) {
            SCOPED_TRACE(std::string(e.name) + " reader " + std::to_string(reader));
            EXPECT_EQ(e.call(reader), 0);
        }
    }
}

TEST_F(exports_test, reader_64_100_and_255_are_refused_by_every_export_while_started) {
    // Reader 0 is started and has a host, so the send exports have no other cause to refuse than
    // the index.
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(0);
    test_host host;
    ASSERT_TRUE(host.connect_to(port));
    ASSERT_FALSE(host.receive_frame().empty()) << "no HELO";
    for (const reader_export &e : started_state_exports) {
        for (unsigned char reader : invalid_readers) {
            SCOPED_TRACE(std::string(e.name) + " reader " + std::to_string(reader));
            EXPECT_EQ(e.call(reader), 0);
        }
    }
    // The answer 0 alone would not show that nothing was done. The missing console line shows that
    // no tag was announced for any reader.
    EXPECT_EQ(count_of(console_text(), "Sending Tag"), 0u);
}

// The calls build on each other, so their order matters. Reader 5 takes 4005 and moves to 4006,
// which frees 4005 for reader 6. Readers 63 and 0 are then refused 4006, until reader 5 is
// disabled and reader 63 gets it.
TEST_F(exports_test, a_reader_is_enabled_on_a_nonzero_port_that_no_other_reader_has) {
    EXPECT_EQ(ZelkTcp_EnableReader(5, 0), 0) << "port 0";
    EXPECT_EQ(status_of(5).port, 0);
    EXPECT_EQ(ZelkTcp_EnableReader(5, 4005), 1);
    EXPECT_EQ(ZelkTcp_EnableReader(6, 4005), 0) << "port of reader 5";
    EXPECT_EQ(status_of(6).port, 0);
    EXPECT_EQ(ZelkTcp_EnableReader(5, 4005), 1) << "same reader, same port again";
    EXPECT_EQ(ZelkTcp_EnableReader(5, 4006), 1) << "moves reader 5";
    EXPECT_EQ(status_of(5).port, 4006);
    EXPECT_EQ(ZelkTcp_EnableReader(6, 4005), 1) << "the port reader 5 left";
    EXPECT_EQ(ZelkTcp_EnableReader(63, 4006), 0) << "the last slot is compared too";
    EXPECT_EQ(ZelkTcp_EnableReader(0, 4006), 0) << "the first slot is compared too";
    EXPECT_EQ(ZelkTcp_DisableReader(5), 1);
    EXPECT_EQ(status_of(5).port, 0);
    EXPECT_EQ(ZelkTcp_DisableReader(5), 1) << "already disabled";
    EXPECT_EQ(ZelkTcp_EnableReader(63, 4006), 1) << "the port of a disabled reader is free";
}

TEST_F(exports_test, push_config_is_refused_for_a_disabled_reader_register_ff_and_null_data) {
    // The same call succeeds at the end of the test, so here it can fail only because reader 2 is
    // not enabled yet.
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(2, 0x61, register_value, 1), 0) << "disabled reader";
    ASSERT_EQ(ZelkTcp_EnableReader(2, 4002), 1);
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(2, 0xFF, register_value, 1), 0) << "register 0xFF";
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(2, 0x61, nullptr, 1), 0) << "null data";
    // Checked before the accepted pushes, to show that the refused ones left the register at 0.
    EXPECT_EQ(reader_table[2].saved_context.config.reg_61, 0);
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(2, 0x61, register_value, 0), 1) << "an empty value is accepted";
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(2, 0x61, register_value, 1), 1);
    EXPECT_EQ(reader_table[2].saved_context.config.reg_61, 0x55);
}

TEST_F(exports_test, null_pointers_are_refused_and_null_callbacks_accepted) {
    EXPECT_EQ(ZelkTcp_SetReaderId(0, nullptr), 0);
    EXPECT_EQ(ZelkTcp_GetReaderStatus(0, nullptr), 0);
    // Null means no callback, so this call takes out the ones that were set, unlike the null data
    // pointers above, which are errors.
    EXPECT_EQ(ZelkTcp_SetReaderCallbacks(nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(callbacks.on_connect, nullptr);
    EXPECT_EQ(callbacks.on_disconnect, nullptr);
}

TEST_F(exports_test, the_started_state_exports_are_refused_while_stopped) {
    // The reader is enabled, so being stopped is what these calls are refused for.
    ASSERT_NE(enable_on_free_port(0), 0);
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, "1234"), 0);
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(0), 0);
    EXPECT_EQ(ZelkTcp_ReadersStop(), 0);
    EXPECT_EQ(count_of(console_text(), "Sending Tag"), 0u);
}

TEST_F(exports_test, start_without_an_enabled_reader_is_refused_and_the_library_stays_stopped) {
    EXPECT_EQ(ZelkTcp_ReadersStart(), 0);
    EXPECT_EQ(readers_started.load(), 0u);
    EXPECT_EQ(ZelkTcp_ReadersStop(), 0);
    // Enabling is refused while started, so its success confirms that the failed start left the
    // library stopped.
    EXPECT_EQ(ZelkTcp_EnableReader(0, 4000), 1) << "stopped-state exports still work";
}

TEST_F(exports_test, while_started_the_stopped_state_exports_are_refused_and_change_nothing) {
    ASSERT_NE(enable_on_free_port(0), 0);
    uint8_t saved_operator_key[16];
    // The copy takes its size from operator_key, so the buffer must be at least as large as the
    // library's key.
    std::memcpy(saved_operator_key, operator_key, sizeof operator_key);
    const uint8_t saved_policy = security_policy;
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(0);

    // Differs from the saved key unless that begins with 0xEE too, so a key that was wrongly taken
    // over shows in the comparison at the end.
    const unsigned char other_key[16] = {0xEE};
    EXPECT_EQ(ZelkTcp_ReadersStart(), 0) << "second start";
    EXPECT_EQ(ZelkTcp_SetReaderCallbacks(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ZelkTcp_EnableReader(0, static_cast<unsigned short>(port + 1)), 0) << "move";
    EXPECT_EQ(ZelkTcp_EnableReader(1, static_cast<unsigned short>(port + 1)), 0) << "another reader";
    EXPECT_EQ(ZelkTcp_DisableReader(0), 0);
    EXPECT_EQ(ZelkTcp_ReaderPushConfig(0, 0x61, register_value, 1), 0);
    EXPECT_EQ(ZelkTcp_SetReaderId(0, reader_id), 0);
    EXPECT_EQ(ZelkTcp_SetSecuritySettings(other_key, other_key, 0x07), 0);

    // Status can be asked for while started, so the ports are checked at once: reader 0 has not
    // moved and reader 1 is still disabled.
    EXPECT_EQ(status_of(0).port, port);
    EXPECT_EQ(status_of(1).port, 0);
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    // The library's own variables are compared only after the stop and the shutdown. The callbacks
    // set before the start must still be in place, so neither of the two calls may clear them.
    ZelkTcp_ShutdownReaderLibrary();
    EXPECT_EQ(callbacks.on_connect, record_connect);
    EXPECT_EQ(callbacks.on_disconnect, record_disconnect);
    EXPECT_EQ(reader_table[0].saved_context.config.reg_61, 0);
    EXPECT_EQ(reader_table[0].saved_context.reader_id, (std::array<uint8_t, 6>{}));
    EXPECT_EQ(std::memcmp(operator_key, saved_operator_key, sizeof operator_key), 0);
    EXPECT_EQ(security_policy, saved_policy);
}

TEST_F(exports_test, send_tag_is_refused_without_a_host_for_a_disabled_reader_and_for_null_text) {
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(0);
    // Tried before a host connects. The refusals further down come with a host on reader 0, so
    // that the null text or the disabled reader is their cause.
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, "1234"), 0) << "no host connected";
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(0), 0) << "no host connected";
    test_host host;
    ASSERT_TRUE(host.connect_to(port));
    ASSERT_FALSE(host.receive_frame().empty()) << "no HELO";
    EXPECT_EQ(ZelkTcp_ReaderSendTag(0, nullptr), 0) << "null text";
    EXPECT_EQ(ZelkTcp_ReaderSendTag(1, "1234"), 0) << "disabled reader";
    EXPECT_EQ(ZelkTcp_ReaderSendTagRemoved(1), 0) << "disabled reader";
    EXPECT_EQ(count_of(console_text(), "Sending Tag"), 0u) << "a refused export writes no line";
}

TEST_F(exports_test, send_tag_writes_its_line_with_the_first_67_characters_of_the_text) {
    ASSERT_NE(enable_on_free_port(4), 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(4);
    test_host host;
    ASSERT_TRUE(host.connect_to(port));
    ASSERT_FALSE(host.receive_frame().empty()) << "no HELO";
    std::string text;
    // The digits repeat every ten characters, so the cut can be seen: the 67th character is '6',
    // at index 66. The line break expected right after it would be a '7' if one more were written.
    // The export still answers 1, as a long text is shortened in this line and not refused.
    for (int i = 0; i < 80; ++i)
        text += static_cast<char>('0' + i % 10);
    EXPECT_EQ(ZelkTcp_ReaderSendTag(4, text.c_str()), 1);
    EXPECT_TRUE(wait_console("RDR04:Sending Tag " + text.substr(0, 67) + "\n"));
}

TEST_F(exports_test, get_reader_status_reports_port_connection_and_link_state) {
    const uint16_t enabled_port = enable_on_free_port(3);
    ASSERT_NE(enabled_port, 0);
    ZelkTcp_ReaderStatus status = status_of(3);
    EXPECT_EQ(status.port, enabled_port);
    // Enabled but not started yet: the port is already reported, with no connection.
    EXPECT_EQ(status.connected, 0);
    ASSERT_TRUE(start_on_free_ports());
    const uint16_t port = port_of(3);
    test_host host;
    ASSERT_TRUE(host.connect_to(port));
    ASSERT_FALSE(host.receive_frame().empty()) << "no HELO";
    status = status_of(3);
    EXPECT_EQ(status.connected, 1);
    EXPECT_EQ(status.client_address[0], 127);
    EXPECT_EQ(status.client_address[1], 0);
    EXPECT_EQ(status.client_address[2], 0);
    EXPECT_EQ(status.client_address[3], 1);
    EXPECT_EQ(status.client_port, host.local_port());
    // The host has received the HELO but not answered it, so the link is no further than announced
    // and host_present is still 0.
    EXPECT_EQ(status.link_state, 1) << "announced";
    EXPECT_EQ(status.host_present, 0);
    host.close_link();
    // The console line is the signal that the reader has finished with the connection. The status
    // read after it must no longer say connected.
    ASSERT_TRUE(wait_console("RDR03:End of connection"));
    EXPECT_EQ(status_of(3).connected, 0);
}

TEST_F(exports_test, initialisation_clears_readers_and_callbacks_but_keeps_the_security_settings) {
    const unsigned char key[16] = {0x10, 0x20, 0x30};
    ASSERT_EQ(ZelkTcp_SetSecuritySettings(key, nullptr, 0x01), 1);
    const uint8_t admin_before = admin_key[0];
    ASSERT_EQ(ZelkTcp_EnableReader(9, 4009), 1);
    ASSERT_EQ(ZelkTcp_SetReaderId(9, reader_id), 1);
    ASSERT_EQ(ZelkTcp_ReaderPushConfig(9, 0x61, register_value, 1), 1);
    // A second initialisation in the same process. Port, reader id, register and callbacks go back
    // to empty, while keys and policy stay, because they belong to the library and not to a
    // reader.
    ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    EXPECT_EQ(status_of(9).port, 0);
    EXPECT_EQ(reader_table[9].saved_context.reader_id, (std::array<uint8_t, 6>{}));
    EXPECT_EQ(reader_table[9].saved_context.config.reg_61, 0);
    EXPECT_EQ(callbacks.on_connect, nullptr);
    EXPECT_EQ(operator_key[0], 0x10);
    EXPECT_EQ(operator_key[1], 0x20);
    EXPECT_EQ(admin_key[0], admin_before) << "a null key pointer keeps the key";
    EXPECT_EQ(security_policy, 0x01);
}

// Run first in its process, it sees the reader table as the loaded library has it, before any
// initialisation: a slot that never listened holds no descriptor to close.
TEST(exports_first_use_test, shutdown_and_initialisation_close_no_descriptor_of_the_application) {
    int standard_input = STDIN_FILENO;
    // open returns the lowest free descriptor, so if standard input is closed, /dev/null takes
    // number 0. Descriptor 0 must be open for the test to mean anything: a slot that held 0
    // instead of a mark for no descriptor would make the shutdown close it.
    if (fcntl(STDIN_FILENO, F_GETFD) == -1) standard_input = open("/dev/null", O_RDONLY);
    ASSERT_EQ(standard_input, STDIN_FILENO);
    EXPECT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    EXPECT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    EXPECT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    // F_GETFD fails with -1 on a closed descriptor, and otherwise has no effect on it.
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1) << "descriptor 0 was closed";
}

TEST_F(exports_test, shutdown_succeeds_also_with_nothing_to_shut_down_and_init_may_follow) {
    EXPECT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    EXPECT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());
    // No stop comes first: the shutdown has to end the started readers itself, which
    // readers_started then confirms.
    EXPECT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1) << "shutdown while started";
    EXPECT_EQ(readers_started.load(), 0u);
    // Needed again after every shutdown, since enabling a reader is refused until the library is
    // initialised.
    ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    ASSERT_NE(enable_on_free_port(0), 0);
    EXPECT_TRUE(start_on_free_ports()) << "start after shutdown and init";
}

TEST_F(exports_test, initialisation_while_started_stops_the_readers_first) {
    ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());
    EXPECT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    EXPECT_EQ(readers_started.load(), 0u);
    // Reader 0 had a port before the call, so 0 here shows that the initialisation cleared the
    // table as well as stopping the readers.
    EXPECT_EQ(reader_table[0].port, 0) << "the table was not cleared";
}

// Every export that works on the readers, called with arguments it would accept once initialised.
const reader_export working_exports[] = {
    {"ZelkTcp_SetReaderCallbacks",
     [](unsigned char) { return ZelkTcp_SetReaderCallbacks(nullptr, nullptr, nullptr, nullptr); }},
    {"ZelkTcp_EnableReader", [](unsigned char r) { return ZelkTcp_EnableReader(r, 4321); }},
    {"ZelkTcp_DisableReader", [](unsigned char r) { return ZelkTcp_DisableReader(r); }},
    {"ZelkTcp_ReaderPushConfig",
     [](unsigned char r) { return ZelkTcp_ReaderPushConfig(r, 0x61, register_value, 1); }},
    {"ZelkTcp_SetReaderId", [](unsigned char r) { return ZelkTcp_SetReaderId(r, reader_id); }},
    {"ZelkTcp_ReaderSendTag", [](unsigned char r) { return ZelkTcp_ReaderSendTag(r, "0102"); }},
    {"ZelkTcp_ReaderSendTagRemoved", [](unsigned char r) { return ZelkTcp_ReaderSendTagRemoved(r); }},
    {"ZelkTcp_ReadersStart", [](unsigned char) { return ZelkTcp_ReadersStart(); }},
    {"ZelkTcp_ReadersStop", [](unsigned char) { return ZelkTcp_ReadersStop(); }},
    {"ZelkTcp_GetReaderStatus",
     [](unsigned char r) {
         ZelkTcp_ReaderStatus status{};
         return ZelkTcp_GetReaderStatus(r, &status);
     }},
};

// Atomic because a callback may run on one of the library's threads while the test reads the
// count.
std::atomic<int> leds_while_uninitialised{0};

void count_led(int, int, int, int) {
    leds_while_uninitialised.fetch_add(1);
}

// Before the first initialisation and after a shutdown, the library has no readers to work on: only the
// initialisation, the library-wide security settings and the shutdown (which then does nothing) succeed.
TEST(exports_first_use_test, only_init_security_settings_and_shutdown_work_while_uninitialised) {
    // The first pass takes the library as it finds it, uninitialised in either case. It ends with
    // a shutdown after a reader was set up, and that is the state the second pass tests.
    for (const char *phase : {"never initialised, or shut down by an earlier test", "after a shutdown"}) {
        SCOPED_TRACE(phase);
        for (const reader_export &e : working_exports) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(e.call(0), 0);
        }
        // Null keys are accepted here, and the call needs no initialisation, because these
        // settings are not part of the reader table.
        EXPECT_EQ(ZelkTcp_SetSecuritySettings(nullptr, nullptr, 0), 1);
        EXPECT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
        // A reader set up and then shut down stays down until the next initialisation.
        ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
        // The LED callback is there as a witness: if a reader ran after the shutdown, its
        // indications would raise the count checked at the end.
        ASSERT_EQ(ZelkTcp_SetReaderCallbacks(nullptr, nullptr, count_led, nullptr), 1);
        ASSERT_EQ(ZelkTcp_EnableReader(0, free_tcp_port()), 1);
        ASSERT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
    }
    // Reader 0 was enabled just before the last shutdown, so a start that still used that setting
    // would succeed here.
    EXPECT_EQ(ZelkTcp_ReadersStart(), 0);
    EXPECT_EQ(leds_while_uninitialised.load(), 0) << "a reader ran without initialisation";
}

} // namespace

namespace {

// What the exports answered when called from inside the callbacks.
std::atomic<int> answers_from_led{-1};
// -1 means that the callback has not run yet. Afterwards it holds the sum of the answers, each 0
// or 1, so 0 means that all the calls were refused.
std::atomic<int> answers_from_disconnect{-1};

// The arguments are ones the library would otherwise take, so a refusal is owed to the place of
// the call. The callback can run more than once, and the last sum stored is the one the test
// reads.
void led_calling_back(int reader, int, int, int) {
    const unsigned char value = 0x20;
    answers_from_led.store(ZelkTcp_ReaderPushConfig(static_cast<unsigned char>(reader), 0x63, &value, 1) +
                           ZelkTcp_ReaderSendTag(static_cast<unsigned char>(reader), "0102") +
                           ZelkTcp_ReadersStop());
}

// Each of these calls changes whether the readers run at all. Carried out here, a shutdown could
// wait for the very thread that is running this callback.
void disconnect_calling_back(int) {
    answers_from_disconnect.store(ZelkTcp_ReadersStart() + ZelkTcp_InitReaderLibrary() +
                                  ZelkTcp_ShutdownReaderLibrary());
}

} // namespace

TEST_F(exports_test, exports_called_from_a_callback_are_refused_without_waiting_for_themselves) {
    ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    // Must come before the start, as callbacks cannot be changed while the readers are started.
    ASSERT_EQ(ZelkTcp_SetReaderCallbacks(nullptr, disconnect_calling_back, led_calling_back, nullptr), 1);
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());
    test_host host;
    ASSERT_TRUE(host.connect_to(port_of(0)));
    ASSERT_FALSE(host.receive_frame().empty()) << "no HELO";
    // The first tick with no host gives the host-lost indication through on_led, with the lock held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The host never answers the HELO, so the reader has no host present and gives its LED
    // indication. The wait ends when the sum is stored or after 5 seconds.
    while (answers_from_led.load() < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(answers_from_led.load(), 0) << "an export called from on_led was carried out";
    // The same export that was refused inside on_led works from the test's own thread. It also
    // ends the host's connection, which brings on the on_disconnect call awaited below.
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
    EXPECT_TRUE(host.wait_closed());
    // Uses the deadline set before the first wait, so the two waits together are limited to 5
    // seconds.
    while (answers_from_disconnect.load() < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(answers_from_disconnect.load(), 0) << "an export called from on_disconnect was carried out";
    EXPECT_EQ(ZelkTcp_ShutdownReaderLibrary(), 1);
}
