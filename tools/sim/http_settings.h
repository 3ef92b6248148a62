// The settings of the HTTP API from the command line: where it listens and the token it asks for.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The address --http takes without a value.
extern const char http_default_endpoint[];

// Where the API listens. `address` is the IPv4 or IPv6 address as the socket takes it (no brackets);
// `loopback` is true for 127.0.0.0/8 and ::1; `port` 0 lets the system choose.
struct http_endpoint {
    std::string address;
    uint16_t port = 0;
    bool loopback = false;
};

// Parses "ADDRESS:PORT": an IPv4 address, or an IPv6 address in brackets ("[::1]:8080"), and a port from 0 to
// 65535. False with `error` naming what is wrong.
bool http_endpoint_parse(std::string_view text, http_endpoint &endpoint, std::string &error);

// "HOST:PORT" of `address` and `port` as a URL names them (an IPv6 address in brackets).
std::string http_authority(const std::string &address, uint16_t port);

// Whether `given` is `expected`, compared in a time that does not depend on where they differ.
bool http_token_matches(std::string_view given, std::string_view expected);
