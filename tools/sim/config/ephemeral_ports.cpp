#include "config/ephemeral_ports.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "base/reader_set.h"

namespace {

constexpr char range_setting[] = "/proc/sys/net/ipv4/ip_local_port_range";
constexpr unsigned highest_port = 65535;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// Reads a port at `at`, after any blanks; false when there is none.
bool read_port(const char *&at, const char *end, unsigned &port) {
    while (at < end && is_blank(*at))
        ++at;
    const auto [next, failure] = std::from_chars(at, end, port);
    if (failure != std::errc{} || port == 0 || port > highest_port) return false;
    at = next;
    return true;
}

// Sorted ports, runs of consecutive ones joined: "40001-40010,40020".
std::string port_ranges_text(std::vector<uint16_t> ports) {
    std::sort(ports.begin(), ports.end());
    std::string text;
    for (size_t first = 0; first < ports.size();) {
        size_t last = first;
        while (last + 1 < ports.size() && ports[last + 1] <= ports[last] + 1)
            ++last;
        if (!text.empty()) text += ",";
        text += std::to_string(ports[first]);
        if (ports[last] != ports[first]) text += "-" + std::to_string(ports[last]);
        first = last + 1;
    }
    return text;
}

} // namespace

bool parse_port_range(std::string_view text, port_range &range) {
    const char *at = text.data();
    const char *end = text.data() + text.size();
    unsigned first = 0;
    unsigned last = 0;
    if (!read_port(at, end, first) || at == end || !is_blank(*at) || !read_port(at, end, last)) return false;
    while (at < end && is_blank(*at))
        ++at;
    if (at != end || first > last) return false;
    range = {static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
    return true;
}

port_range ephemeral_ports() {
    std::ifstream setting(range_setting);
    const std::string text{std::istreambuf_iterator<char>(setting), std::istreambuf_iterator<char>()};
    port_range range{};
    return parse_port_range(text, range) ? range : default_ephemeral_ports;
}

std::string ephemeral_ports_warning(std::span<const reader_port> readers, port_range range) {
    std::vector<uint16_t> ports;
    reader_set inside = 0;
    for (const auto &each : readers) {
        if (each.port < range.first || each.port > range.last) continue;
        ports.push_back(each.port);
        inside |= reader_set{1} << each.reader;
    }
    if (ports.empty()) return "";
    const bool one = ports.size() == 1;
    // Written as numbers, which "all" of a reader set is not.
    const std::string readers_text =
        inside == every_reader ? "0-" + std::to_string(ZELKTCP_MAX_READERS - 1) : reader_set_text(inside);
    return std::string("warning: ") + (one ? "port " : "ports ") + port_ranges_text(ports) + " of " +
           (one ? "reader " : "readers ") + readers_text + (one ? " is" : " are") +
           " in the system's ephemeral port range (" + std::to_string(range.first) + "-" +
           std::to_string(range.last) + "): a client retrying " + (one ? "it" : "one") + " while " +
           (one ? "the" : "its") + " reader is stopped can connect to itself and hold it";
}
