// Every export called from inside a callback is refused, on whichever thread the callback runs: a library
// thread, or the application's own while an export runs the console callback. The library lock
// is not re-entrant, so a call carried out there would wait for itself. From on_connect and on_disconnect,
// which run without the lock, the status, tag and card-text exports are carried out.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/host_session.h"

namespace zh = zelktcp_host;

namespace {

enum callback_kind {
    on_connect,
    on_disconnect,
    on_led,
    on_buzzer,
    on_frame,
    on_block,
    on_console,
    kind_count
};

const char *const kind_names[kind_count] = {"on_connect", "on_disconnect", "on_led", "on_buzzer",
                                            "on_frame",   "on_block",      "console"};

// What the exports answered in one kind of callback, and on which threads it ran.
struct probe_record {
    int calls = 0;
    bool on_application_thread = false;
    bool on_library_thread = false;
    std::set<std::string> carried_out;
};

std::mutex probe_mutex;
probe_record probes[kind_count];
std::thread::id application_thread;

// A probe of a kind does not probe again from inside itself (a carried-out export writes console lines).
thread_local bool probing[kind_count];

void probe(callback_kind kind);

void probe_connect(int) {
    probe(on_connect);
}
void probe_disconnect(int) {
    probe(on_disconnect);
}
void probe_led(int, int, int, int) {
    probe(on_led);
}
void probe_buzzer(int, int) {
    probe(on_buzzer);
}
void probe_frame(int, int, const unsigned char *, int) {
    probe(on_frame);
}
void probe_block(int, int, int, const unsigned char *, int) {
    probe(on_block);
}
void probe_console(const char *, int) {
    probe(on_console);
}
void probe_console_reader(int, const char *, int) {
    probe(on_console);
}

struct named_export {
    const char *name;
    int (*call)();
};

const unsigned char some_id[6] = {0, 0, 0, 0, 0, 1};
const unsigned char some_value[1] = {0x55};
const ZelkTcp_Fault some_fault = {.direction = ZELKTCP_TO_HOST,
                                  .action = ZELKTCP_FAULT_DROP,
                                  .permille = 1,
                                  .count = 1,
                                  .param_ms = 0,
                                  .block_kind = 0x60}; // a kind the reader never sends

// Every export, with arguments it takes; those that end or clear the readers last.
const named_export every_export[] = {
    {"ZelkTcp_GetReaderStatus",
     [] {
         ZelkTcp_ReaderStatus status{};
         return ZelkTcp_GetReaderStatus(0, &status);
     }},
    {"ZelkTcp_ReaderSendTag", [] { return ZelkTcp_ReaderSendTag(0, "0102"); }},
    {"ZelkTcp_ReaderSendTagRemoved", [] { return ZelkTcp_ReaderSendTagRemoved(0); }},
    {"ZelkTcp_FormatCard",
     [] {
         char text[16];
         return ZelkTcp_FormatCard("w26", 1, 2, text, sizeof text);
     }},
    {"ZelkTcp_CheckTagText", [] { return ZelkTcp_CheckTagText("0102", nullptr, 0); }},
    {"ZelkTcp_GetReaderCounters",
     [] {
         ZelkTcp_ReaderCounters counters{};
         return ZelkTcp_GetReaderCounters(0, &counters);
     }},
    {"ZelkTcp_ResetReaderCounters", [] { return ZelkTcp_ResetReaderCounters(1); }},
    {"ZelkTcp_AddReaderFault", [] { return ZelkTcp_AddReaderFault(1, &some_fault); }},
    {"ZelkTcp_ClearReaderFaults", [] { return ZelkTcp_ClearReaderFaults(1); }},
    {"ZelkTcp_SetFaultSeed", [] { return ZelkTcp_SetFaultSeed(0); }},
    {"ZelkTcp_SetReaderBusy", [] { return ZelkTcp_SetReaderBusy(1, 0); }},
    {"ZelkTcp_SetTapCallbacks", [] { return ZelkTcp_SetTapCallbacks(probe_frame, probe_block); }},
    {"ZelkTcp_SetConsoleCallback", [] { return ZelkTcp_SetConsoleCallback(probe_console); }},
    {"ZelkTcp_SetConsoleReaderCallback",
     [] { return ZelkTcp_SetConsoleReaderCallback(probe_console_reader); }},
    {"ZelkTcp_SetTraceDetail", [] { return ZelkTcp_SetTraceDetail(2); }},
    {"ZelkTcp_SetReaderCallbacks",
     [] { return ZelkTcp_SetReaderCallbacks(probe_connect, probe_disconnect, probe_led, probe_buzzer); }},
    {"ZelkTcp_EnableReader", [] { return ZelkTcp_EnableReader(2, 4321); }},
    {"ZelkTcp_EnableReaderOnFreePort", [] { return ZelkTcp_EnableReaderOnFreePort(2); }},
    {"ZelkTcp_DisableReader", [] { return ZelkTcp_DisableReader(2); }},
    {"ZelkTcp_ReaderPushConfig", [] { return ZelkTcp_ReaderPushConfig(0, 0x61, some_value, 1); }},
    {"ZelkTcp_SetReaderId", [] { return ZelkTcp_SetReaderId(0, some_id); }},
    {"ZelkTcp_SetSecuritySettings", [] { return ZelkTcp_SetSecuritySettings(nullptr, nullptr, 0); }},
    {"ZelkTcp_ReadersStart", [] { return ZelkTcp_ReadersStart(); }},
    {"ZelkTcp_ReadersStop", [] { return ZelkTcp_ReadersStop(); }},
    {"ZelkTcp_InitReaderLibrary", [] { return ZelkTcp_InitReaderLibrary(); }},
    {"ZelkTcp_ShutdownReaderLibrary", [] { return ZelkTcp_ShutdownReaderLibrary(); }},
};

// Carried out from on_connect and on_disconnect in a connection that has no session yet or any more.
const std::set<std::string> allowed_without_lock = {"ZelkTcp_GetReaderStatus", "ZelkTcp_ReaderSendTag",
                                                    "ZelkTcp_ReaderSendTagRemoved", "ZelkTcp_FormatCard",
                                                    "ZelkTcp_CheckTagText"};

void probe(callback_kind kind) {
    if (probing[kind]) return;
    probing[kind] = true;
    std::set<std::string> carried_out;
    for (const named_export &e : every_export) {
        if (e.call() != 0) carried_out.insert(e.name);
    }
    probing[kind] = false;
    std::lock_guard<std::mutex> guard(probe_mutex);
    probe_record &record = probes[kind];
    ++record.calls;
    (std::this_thread::get_id() == application_thread ? record.on_application_thread
                                                      : record.on_library_thread) = true;
    record.carried_out.insert(carried_out.begin(), carried_out.end());
}

probe_record probe_of(callback_kind kind) {
    std::lock_guard<std::mutex> guard(probe_mutex);
    return probes[kind];
}

bool wait_probed(callback_kind kind) {
    const auto deadline = std::chrono::steady_clock::now() + test_deadline;
    while (probe_of(kind).calls == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The threads each kind of callback runs on in the test below: the taps on the listener and the scheduler
// (a block is tapped as it is framed), the console on every thread that writes a line.
struct thread_expectation {
    callback_kind kind;
    bool application;
    bool library;
};

const thread_expectation expected_threads[] = {
    {on_connect, false, true}, {on_disconnect, false, true}, {on_led, false, true},
    {on_buzzer, false, true},  {on_frame, false, true},      {on_block, false, true},
    {on_console, true, true},
};

// The console callback of either registration: without the reader, or with it.
class callback_exports_test : public host_session_test, public ::testing::WithParamInterface<bool> {};

TEST_P(callback_exports_test, every_export_called_from_a_callback_is_refused_on_every_thread) {
    application_thread = std::this_thread::get_id();
    for (probe_record &record : probes)
        record = probe_record{};
    ASSERT_EQ(ZelkTcp_InitReaderLibrary(), 1);
    ASSERT_EQ(ZelkTcp_SetReaderCallbacks(probe_connect, probe_disconnect, probe_led, probe_buzzer), 1);
    ASSERT_EQ(ZelkTcp_SetTapCallbacks(probe_frame, probe_block), 1);
    ASSERT_EQ(GetParam() ? ZelkTcp_SetConsoleReaderCallback(probe_console_reader)
                         : ZelkTcp_SetConsoleCallback(probe_console),
              1);
    ASSERT_NE(enable_on_free_port(0), 0);
    ASSERT_TRUE(start_on_free_ports());

    zh::connection host;
    connect_plain(host);
    const std::vector<uint8_t> buzzer = {0xD1, 0x00, 0x01, 0x02};
    ASSERT_EQ(zh::send_data(host, buzzer), zh::status::ok) << host.error;
    ASSERT_TRUE(wait_probed(on_buzzer));
    // The tag export writes its lines on this thread, the Tag: line with the lock held.
    ASSERT_EQ(ZelkTcp_ReaderSendTag(0, "0102"), 1);
    zh::block tag;
    ASSERT_EQ(zh::receive_block(host, tag), zh::status::ok) << host.error;
    zh::close_connection(host);
    ASSERT_TRUE(wait_probed(on_disconnect));
    ASSERT_EQ(ZelkTcp_ReadersStop(), 1) << "a callback stopped the readers";

    for (const thread_expectation &e : expected_threads) {
        SCOPED_TRACE(kind_names[e.kind]);
        const probe_record record = probe_of(e.kind);
        EXPECT_GT(record.calls, 0);
        EXPECT_EQ(record.on_application_thread, e.application);
        EXPECT_EQ(record.on_library_thread, e.library);
        const bool without_lock = e.kind == on_connect || e.kind == on_disconnect;
        EXPECT_EQ(record.carried_out, without_lock ? allowed_without_lock : std::set<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(console, callback_exports_test, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "with_reader" : "plain"; });

} // namespace
