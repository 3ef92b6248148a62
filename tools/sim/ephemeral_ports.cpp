/*
 * Finds the system's ephemeral port range by reading the kernel setting as text and parsing it
 * strictly. Any failure along the way, from opening the file to a malformed value, ends in the
 * same default range.
 */
#include "ephemeral_ports.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr char range_setting[] = "/proc/sys/net/ipv4/ip_local_port_range";
constexpr unsigned highest_port = 65535;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// Reads a port at `at`, after any blanks; false when there is none.
bool read_port(const char *&at, const char *end, unsigned &port) {
    // from_chars does not skip leading blanks itself, so they are passed over first.
    while (at < end && is_blank(*at))
        ++at;
    const auto [next, failure] = std::from_chars(at, end, port);
    if (failure != std::errc{} || port == 0 || port > highest_port) return false;
    at = next;
    return true;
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
    // Written only after every check has passed, which keeps the caller's range intact on failure;
    // both values fit 16 bits by then.
    range = {static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
    return true;
}

port_range ephemeral_ports() {
    std::ifstream setting(range_setting);
    // A file that cannot be opened yields an empty text, which the parser refuses.
    const std::string text{std::istreambuf_iterator<char>(setting), std::istreambuf_iterator<char>()};
    port_range range{};
    return parse_port_range(text, range) ? range : default_ephemeral_ports;
}
