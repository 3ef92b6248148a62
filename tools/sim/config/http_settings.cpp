#include "config/http_settings.h"

#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

const char http_default_endpoint[] = "127.0.0.1:8080";

namespace {

constexpr unsigned long port_highest = 65535;
constexpr uint8_t loopback_network = 127;

bool v4_loopback(const in_addr &address) {
    return (ntohl(address.s_addr) >> 24) == loopback_network;
}

// The first IPv4 address of `name`, as the host tool takes it; false with `error` when there is none.
bool resolve_v4(const std::string &name, std::string &address, bool &loopback, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int result = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (result != 0 || found == nullptr) {
        error = "--http: cannot resolve '" + name + "' to an IPv4 address: " + gai_strerror(result);
        return false;
    }
    sockaddr_in v4{};
    std::memcpy(&v4, found->ai_addr, sizeof v4);
    freeaddrinfo(found);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    address = text;
    loopback = v4_loopback(v4.sin_addr);
    return true;
}

} // namespace

bool http_endpoint_parse(std::string_view text, http_endpoint &endpoint, std::string &error) {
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
    std::string resolved = host;
    std::string name;
    bool loopback = false;
    if (!bracketed && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        loopback = v4_loopback(v4);
    } else if (bracketed && inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    } else if (bracketed || host.empty() || host.find(':') != std::string::npos) {
        error = "--http: '" + host + "' is not an IPv4 address, an IPv6 address in brackets or a name";
        return false;
    } else {
        name = host;
    }
    unsigned long value = 0;
    for (const char c : port) {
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
    // The name is resolved once the rest is known to be right, so that a typo costs no lookup.
    if (!name.empty() && !resolve_v4(name, resolved, loopback, error)) return false;
    endpoint.address = resolved;
    endpoint.name = name;
    endpoint.port = static_cast<uint16_t>(value);
    endpoint.loopback = loopback;
    return true;
}

std::string http_authority(const std::string &address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string http_endpoint_authority(const http_endpoint &endpoint, uint16_t port) {
    return endpoint.name.empty() ? http_authority(endpoint.address, port)
                                 : endpoint.name + ":" + std::to_string(port);
}

bool http_token_matches(std::string_view given, std::string_view expected) {
    // Every byte of the expected token is compared whatever the given length, and the lengths join the sum.
    unsigned difference = given.size() == expected.size() ? 0U : 1U;
    for (size_t at = 0; at < expected.size(); ++at) {
        const char theirs = at < given.size() ? given[at] : '\0';
        difference |= static_cast<unsigned char>(theirs ^ expected[at]);
    }
    return difference == 0 && !expected.empty();
}
