// Sessions of the reader application as a host sees them: opening a plain or secure session, executing
// TLVs with a reply that shows they ran, and the next data block in hex.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/host_session.h"

enum class session_kind { plain, operator_key, admin_key };

const char *session_name(session_kind kind);
// The name in test failure messages.
void PrintTo(session_kind kind, std::ostream *out);

// TLV 02 with an empty value, and the reader's answer: tag 02, length 3, version 01 00 00.
extern const std::vector<uint8_t> version_request;
extern const char version_reply[];
// What next_block gives for the echo of a keep-alive: an empty data block.
extern const char keep_alive_echo[];

class app_e2e_test : public host_session_test {
  protected:
    // Connects to `reader`, opens the session and exchanges one block, so the host counts as present and
    // the host-present indication has been made.
    void open_session(zelktcp_host::connection &conn, session_kind kind, int reader = 0);

    // Sends `tlvs` and a version read in one data block and checks that the next block is the version
    // reply: by then every TLV before the read has been executed.
    void exchange(zelktcp_host::connection &conn, const std::vector<uint8_t> &tlvs);

    // The payload of the next data block in hex, or "no block: " and why.
    std::string next_block(zelktcp_host::connection &conn,
                           std::chrono::milliseconds timeout = zelktcp_host::default_timeout);

    // A keep-alive is echoed only when nothing is queued for the host, so an echo as the next block shows
    // that nothing was queued before the keep-alive.
    void expect_nothing_queued(zelktcp_host::connection &conn);
};

// One register write: the register number and its value bytes.
struct register_write {
    uint8_t reg;
    std::vector<uint8_t> value;
};
using register_set = std::vector<register_write>;

// The two ways registers reach a reader.
enum class setting {
    pushed_plain, // ZelkTcp_ReaderPushConfig before the start; the case runs in a plain session
    admin_secure, // command 0x0D in a session authenticated with the administrator key
};

const char *setting_name(setting route);
void PrintTo(setting route, std::ostream *out);

// Runs a table of cases, each with its own register set, by either setting.
class register_setting_test : public app_e2e_test, public ::testing::WithParamInterface<setting> {
  protected:
    // Pushed: reader i receives set i before the start. Administrator: one reader, one session.
    void prepare(const std::vector<register_set> &sets);
    // Opens the session in which set `index` applies, with its registers in place and the host present.
    void enter_case(size_t index);
    zelktcp_host::connection &host() { return *host_; }
    int reader_of_case(size_t index) const;

  private:
    std::vector<register_set> sets_;
    std::unique_ptr<zelktcp_host::connection> host_;
};
