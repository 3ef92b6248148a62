// The settings of the HTTP API from the command line: where it listens and the token it asks for.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The address --http takes without a value.
extern const char http_default_endpoint[];

// Where the API listens. `address` is the IPv4 or IPv6 address as the socket takes it (no brackets);
// `name` the host name it was given as ("" for an address); `loopback` is true for 127.0.0.0/8 and ::1;
// `port` 0 lets the system choose.
struct http_endpoint {
    std::string address;
    std::string name;
    uint16_t port = 0;
    bool loopback = false;
};

// Parses "ADDRESS:PORT": an IPv4 address, an IPv6 address in brackets ("[::1]:8080") or a name that
// resolves to an IPv4 address, as the host tool resolves one ("localhost:8080"), and a port from 0 to
// 65535. False with `error` naming what is wrong.
bool http_endpoint_parse(std::string_view text, http_endpoint &endpoint, std::string &error);

// "HOST:PORT" of the endpoint as a browser names it: the name it was given as, else its address.
std::string http_endpoint_authority(const http_endpoint &endpoint, uint16_t port);

// "HOST:PORT" of `address` and `port` as a URL names them (an IPv6 address in brackets).
std::string http_authority(const std::string &address, uint16_t port);

// Whether `given` is `expected`, compared in a time that does not depend on where they differ.
bool http_token_matches(std::string_view given, std::string_view expected);
