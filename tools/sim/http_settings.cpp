/*
 * Splits the text of an --http option into host and port, builds the same form back for a URL, and
 * compares tokens. The parser checks the host first and the port second, and stores both only once
 * both have passed. `loopback` is set as soon as the host is recognised, so the endpoint counts
 * only when the result is true.
 */
#include "http_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

const char http_default_endpoint[] = "127.0.0.1:8080";

namespace {

constexpr unsigned long port_highest = 65535;
constexpr uint8_t loopback_network = 127;

} // namespace

bool http_endpoint_parse(std::string_view text, http_endpoint &endpoint, std::string &error) {
    // The last colon is the separator because an IPv6 address has colons of its own: "[::1]:8080"
    // gives "[::1]" and "8080".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        error =
            "--http: '" + std::string(text) + "' is not ADDRESS:PORT (such as " + http_default_endpoint + ")";
        return false;
    }
    std::string_view address = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
    if (bracketed) address = address.substr(1, address.size() - 2);
    const std::string host(address);
    in_addr v4{};
    in6_addr v6{};
    if (!bracketed && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        endpoint.loopback = (ntohl(v4.s_addr) >> 24) == loopback_network;
    } else if (bracketed && inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        endpoint.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    } else {
        error = "--http: '" + host + "' is not an IPv4 address or an IPv6 address in brackets";
        return false;
    }
    unsigned long value = 0;
    for (const char c : port) {
        // Testing the value before each multiplication keeps it below 655360, so no run of digits
        // can overflow it.
        if (c < '0' || c > '9' || value > port_highest) {
            value = port_highest + 1;
            break;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port.empty() || value > port_highest) {
        error = "--http: the port must be from 0 to 65535, not '" + std::string(port) + "'";
        return false;
    }
    endpoint.address = host;
    endpoint.port = static_cast<uint16_t>(value);
    return true;
}

std::string http_authority(const std::string &address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool http_token_matches(std::string_view given, std::string_view expected) {
    // Every byte of the expected token is compared whatever the given length, and the lengths join the sum.
    unsigned difference = given.size() == expected.size() ? 0U : 1U;
    for (size_t at = 0; at < expected.size(); ++at) {
        const char theirs = at < given.size() ? given[at] : '\0';
        difference |= static_cast<unsigned char>(theirs ^ expected[at]);
    }
    // An empty expected token matches nothing, not even an empty given one.
    return difference == 0 && !expected.empty();
}
