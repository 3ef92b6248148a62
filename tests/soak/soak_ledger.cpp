// Reader profiles, tag bytes, violations, counters and the ledger that matches received tag events with
// presented ones.
#include <algorithm>
#include <cstdio>

#include "soak.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace soak {

// Generates numbered test tags for simulated readers and checks that what arrives matches what was
// exported. present_tag and remove_tag send an event through the ZelkTcp calls and queue it in the
// reader's ledger, marked strict when its loss would count as an error. presence_received and
// removal_received then match arrivals against that queue, in order, and report losses, duplicates
// and reordering through violation. Each ledger has its own mutex, and set_phase, which says
// whether the host is quiet, decides together with the queue whether new events may be strict.
const char *const counter_names[counter_total] = {
    "connection attempts",
    "connection attempts refused",
    "HELOs received",
    "plain sessions",
    "operator sessions",
    "administrator sessions",
    "re-authentications",
    "re-auth steps refused, queue full",
    "command blocks",
    "replies checked",
    "replies missing (queue full)",
    "privilege probes",
    "keep-alives",
    "echoes",
    "quiet phases",
    "quiet phases skipped",
    "silences past the deadline",
    "idle connections closed",
    "cut frame sends",
    "resets",
    "RST disconnects",
    "RSTs inside a frame",
    "orderly closes",
    "garbage frames",
    "wrong-kind blocks",
    "wrong keys",
    "replays",
    "bit flips",
    "refusals that closed",
    "tags presented",
    "removals presented",
    "strict events presented",
    "tag exports refused",
    "tag events received",
    "strict events received",
    "reader stops",
    "ports taken while stopped",
};

std::atomic<uint64_t> counters[counter_total];
std::atomic<uint32_t> stop_epoch{0};
std::atomic<bool> hosts_stop{false};
std::atomic<bool> readers_running{false};
std::atomic<uint16_t> reader_ports[reader_count];
std::atomic<uint32_t> connect_calls[reader_count];
std::atomic<uint32_t> disconnect_calls[reader_count];
std::atomic<uint32_t> host_lost_calls[reader_count];
zelktcp_host::aes_key operator_key{};
zelktcp_host::aes_key admin_key{};
// Times in violation messages are seconds since this point, which is first set during static
// initialization.
std::chrono::steady_clock::time_point run_start = std::chrono::steady_clock::now();

namespace {

constexpr size_t kept_violations = 40;

// Taken while a ledger mutex is already held, because the matching code reports from inside its
// lock. Code holding this one must therefore not lock a ledger.
std::mutex violation_mutex;
std::vector<std::string> violations_kept;
size_t violations_total = 0;

reader_ledger ledgers[reader_count];

// 16 bits of FNV-1a over `bytes`.
uint16_t hash16(std::span<const uint8_t> bytes) {
    uint32_t hash = 2166136261u;
    for (const uint8_t byte : bytes)
        hash = (hash ^ byte) * 16777619u;
    // Folds the upper half into the lower, so all 32 bits of the hash influence the 16 that are
    // kept.
    return static_cast<uint16_t>(hash ^ (hash >> 16));
}

bool removals_of(int reader) {
    return reader % 2 == 1;
}

bool checksum_of(int reader) {
    return reader % 3 == 0;
}

// Strict events and not yet arrived: the strict presences, and the strict removals beyond those received.
size_t outstanding_locked(const reader_ledger &ledger) {
    size_t presences = 0;
    size_t removals = 0;
    for (const presented_event &event : ledger.unresolved) {
        if (!event.strict) continue;
        if (event.kind == event_kind::presence) {
            ++presences;
        } else {
            ++removals;
        }
    }
    return presences + (removals > ledger.removals_received ? removals - ledger.removals_received : 0);
}

// A strict event needs a quiet host, only strict events before it, and room in the queue.
bool strict_allowed_locked(const reader_ledger &ledger) {
    if (ledger.phase != host_phase::quiet) return false;
    for (const presented_event &event : ledger.unresolved) {
        if (!event.strict) return false;
    }
    // Received removals stay queued until a later match clears them, so they are subtracted here.
    // removal_received caps their count at the queued removals, which keeps this unsigned
    // subtraction from wrapping.
    return ledger.unresolved.size() - ledger.removals_received < strict_window;
}

} // namespace

reader_profile profile_of(int reader) {
    const auto index = static_cast<uint8_t>(reader);
    return {{0x53, 0x4B, index, static_cast<uint8_t>(~index), 0x00, static_cast<uint8_t>(index * 7 + 1)},
            removals_of(reader),
            checksum_of(reader)};
}

// Builds the same bytes for the same reader and number every time: reader, number with its high
// byte first, filler, then a hash over everything before it. Number 258 is stored as 00 00 01 02.
size_t tag_bytes(int reader, uint32_t number, tag_buffer &out) {
    const size_t limit = checksum_of(reader) ? max_tag_length - 1 : max_tag_length;
    // The + 1 makes the limit itself reachable, so consecutive numbers step through every length
    // from the minimum to the limit and start over.
    const size_t length = min_tag_length + number % (limit - min_tag_length + 1);
    out[0] = static_cast<uint8_t>(reader);
    out[1] = static_cast<uint8_t>(number >> 24);
    out[2] = static_cast<uint8_t>(number >> 16);
    out[3] = static_cast<uint8_t>(number >> 8);
    out[4] = static_cast<uint8_t>(number);
    // Fills from byte 5 up to the two hash bytes. At length 7 there is no filler; anything shorter
    // would let the hash overwrite part of the number.
    for (size_t i = 5; i + 2 < length; ++i)
        out[i] = static_cast<uint8_t>(number * 31 + i * 17 + static_cast<uint32_t>(reader));
    const uint16_t hash = hash16({out.data(), length - 2});
    out[length - 2] = static_cast<uint8_t>(hash >> 8);
    out[length - 1] = static_cast<uint8_t>(hash);
    return length;
}

std::string tag_text(int reader, uint32_t number) {
    tag_buffer bytes{};
    const size_t length = tag_bytes(reader, number, bytes);
    const char *digits = number % 2 == 0 ? "0123456789ABCDEF" : "0123456789abcdef";
    // The checksum walks the text in pairs from its first character, so it takes no separators.
    static const char separators[] = {'\0', ' ', ':', '.'};
    // Halving the number first keeps the separator independent of the digit case, which follows
    // the lowest bit. Number 10 gives 10 / 2 % 4 = 1, a space, with upper-case digits and, being a
    // multiple of 5, the lead.
    char separator = checksum_of(reader) ? '\0' : separators[number / 2 % 4];
    const char *lead = checksum_of(reader) || number % 5 != 0 ? "" : "= ";
    // The export takes 67 characters: a text with separators that would be longer goes without them.
    constexpr size_t text_limit = 67;
    // Allows two characters for the lead, present or not, and three per byte. A length of 21 gives
    // 65 and keeps its separators; 22 gives 68 and loses them.
    if (2 + 3 * length > text_limit) separator = '\0';
    std::string text = lead;
    for (size_t i = 0; i < length; ++i) {
        if (i > 0 && separator != '\0') text += separator;
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

void violation(int reader, const std::string &what) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "RDR%02d at %.1f s: ", reader, seconds);
    std::lock_guard<std::mutex> guard(violation_mutex);
    ++violations_total;
    // Only the first 40 messages are stored, which bounds memory in a long run, while the total
    // goes on counting.
    if (violations_kept.size() < kept_violations) violations_kept.push_back(prefix + what);
}

size_t violation_count() {
    std::lock_guard<std::mutex> guard(violation_mutex);
    return violations_total;
}

std::vector<std::string> violation_samples() {
    std::lock_guard<std::mutex> guard(violation_mutex);
    return violations_kept;
}

present_outcome present_tag(int reader) {
    reader_ledger &ledger = ledgers[reader];
    // Held across the export and the push below. Otherwise the tag could arrive at
    // presence_received before it is queued and be reported as never presented.
    std::lock_guard<std::mutex> guard(ledger.mutex);
    // The number is used up even when the export is refused, so a refused tag leaves a gap in the
    // sequence.
    const uint32_t number = ledger.next_number++;
    const bool strict = strict_allowed_locked(ledger);
    const std::string text = tag_text(reader, number);
    if (ZelkTcp_ReaderSendTag(static_cast<unsigned char>(reader), text.c_str()) != 1) {
        // A quiet host is connected: its reader must take the tag.
        if (strict) violation(reader, "tag export refused although the host is in a quiet session");
        count(c_tags_refused);
        return present_outcome::refused;
    }
    ledger.unresolved.push_back({event_kind::presence, number, strict});
    count(c_tags_presented);
    if (!strict) return present_outcome::presented;
    count(c_tags_strict);
    return present_outcome::strict;
}

present_outcome remove_tag(int reader) {
    reader_ledger &ledger = ledgers[reader];
    std::lock_guard<std::mutex> guard(ledger.mutex);
    const bool strict = strict_allowed_locked(ledger);
    if (ZelkTcp_ReaderSendTagRemoved(static_cast<unsigned char>(reader)) != 1) {
        if (strict) violation(reader, "removal export refused although the host is in a quiet session");
        count(c_tags_refused);
        return present_outcome::refused;
    }
    // A reader that does not report removals sends nothing.
    if (!removals_of(reader)) return present_outcome::presented;
    // Removals draw from the same sequence as tags, but their number is not used for matching, as
    // removal_received gets none.
    ledger.unresolved.push_back({event_kind::removal, ledger.next_number++, strict});
    count(c_removals_presented);
    if (!strict) return present_outcome::presented;
    count(c_tags_strict);
    return present_outcome::strict;
}

// Finds the tag by number, then settles everything queued ahead of it. With tag 7, removal 8 and
// tag 9 queued, the arrival of 9 after one removal accounts for 8 and means 7 was lost, a
// violation only if 7 was strict.
void presence_received(int reader, uint32_t number) {
    reader_ledger &ledger = ledgers[reader];
    std::lock_guard<std::mutex> guard(ledger.mutex);
    count(c_events_received);
    const auto found =
        std::find_if(ledger.unresolved.begin(), ledger.unresolved.end(), [&](const auto &event) {
            return event.kind == event_kind::presence && event.number == number;
        });
    if (found == ledger.unresolved.end()) {
        // A number up to the last matched one has already been settled, so it is a repeat or a
        // late arrival; a higher one has no queue entry at all.
        violation(reader, number <= ledger.last_presence
                              ? "tag " + std::to_string(number) + " arrived twice or out of order (after " +
                                    std::to_string(ledger.last_presence) + ")"
                              : "tag " + std::to_string(number) + " arrived but was never presented");
        return;
    }
    uint32_t removals = 0;
    uint32_t strict_removals = 0;
    for (auto event = ledger.unresolved.begin(); event != found; ++event) {
        if (event->kind == event_kind::removal) {
            ++removals;
            if (event->strict) ++strict_removals;
        } else if (event->strict) {
            violation(reader, "strict tag " + std::to_string(event->number) + " was lost (tag " +
                                  std::to_string(number) + " arrived after it)");
        }
    }
    // Removals received since the last matched tag must all have been queued ahead of this one, so
    // a surplus cannot be explained by loss.
    if (ledger.removals_received > removals) {
        violation(reader, std::to_string(ledger.removals_received) + " removals arrived before tag " +
                              std::to_string(number) + " where " + std::to_string(removals) +
                              " were presented: duplicated or reordered");
    }
    if (strict_removals > ledger.removals_received) {
        violation(reader, "a strict removal before tag " + std::to_string(number) + " was lost");
    }
    if (found->strict) count(c_strict_received);
    // Credits received removals to strict ones first, but no more than were queued ahead of this
    // tag. This must run before the count is reset below.
    count(c_strict_received, std::min(strict_removals, ledger.removals_received));
    // Drops the tag and all before it, since events arrive in order. Entries behind it stay
    // queued, and removal counting starts afresh for them.
    ledger.unresolved.erase(ledger.unresolved.begin(), found + 1);
    ledger.last_presence = number;
    ledger.removals_received = 0;
}

void removal_received(int reader) {
    reader_ledger &ledger = ledgers[reader];
    std::lock_guard<std::mutex> guard(ledger.mutex);
    count(c_events_received);
    ++ledger.removals_received;
    const auto presented = static_cast<uint32_t>(
        std::count_if(ledger.unresolved.begin(), ledger.unresolved.end(),
                      [](const auto &event) { return event.kind == event_kind::removal; }));
    if (ledger.removals_received > presented) {
        violation(reader, "more removals arrived than were presented since tag " +
                              std::to_string(ledger.last_presence));
        // Capped after the report so that one surplus removal is not reported again at the next
        // arrival.
        ledger.removals_received = presented;
    }
    // Only removals outstanding and all of them here: nothing is ambiguous any more.
    const bool only_removals = presented == ledger.unresolved.size();
    // With a tag still queued, the removals wait for presence_received, which can tell how many
    // belonged ahead of that tag.
    if (only_removals && ledger.removals_received == presented) {
        for (const presented_event &event : ledger.unresolved) {
            if (event.strict) count(c_strict_received);
        }
        ledger.unresolved.clear();
        ledger.removals_received = 0;
    }
}

size_t strict_outstanding(int reader) {
    reader_ledger &ledger = ledgers[reader];
    std::lock_guard<std::mutex> guard(ledger.mutex);
    return outstanding_locked(ledger);
}

void give_up_strict(int reader, const char *when) {
    reader_ledger &ledger = ledgers[reader];
    std::lock_guard<std::mutex> guard(ledger.mutex);
    const size_t outstanding = outstanding_locked(ledger);
    if (outstanding == 0) return;
    violation(reader, std::to_string(outstanding) + " strict events did not arrive " + when);
    // Clearing the marks keeps the same loss from being reported again when a later tag passes
    // these entries. They stay queued, so a late arrival still matches, and until they are cleared
    // no new event can be strict.
    for (presented_event &event : ledger.unresolved)
        event.strict = false;
}

void set_phase(int reader, host_phase phase) {
    reader_ledger &ledger = ledgers[reader];
    // The lock keeps the phase from changing between the strictness decision and the export in
    // present_tag or remove_tag.
    std::lock_guard<std::mutex> guard(ledger.mutex);
    ledger.phase = phase;
}

} // namespace soak
