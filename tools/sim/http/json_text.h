// The JSON of the HTTP API: quoting for the answers it writes, and a reader for the bodies it takes, which
// are flat objects of strings, whole numbers, booleans and nulls.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// `text` as a JSON string, quotes included; bytes below 0x20, the quote and the backslash are escaped, and
// bytes that are not UTF-8 are replaced by U+FFFD so that the answer stays valid JSON.
std::string json_quote(std::string_view text);

enum class json_type {
    null_value = 0,
    boolean = 1,
    number = 2, // a whole number
    string = 3,
};

// One value of a body's object. Only the field of `type` counts.
struct json_value {
    json_type type = json_type::null_value;
    bool boolean = false;
    int64_t number = 0;
    std::string text;
};

using json_object = std::map<std::string, json_value, std::less<>>;

// Parses a JSON object whose values are null, true, false, whole numbers (of 64 bits at most) or strings;
// blanks around, nothing after. False with `error` naming what is wrong (a nested value, a fraction, a key
// given twice, bad syntax).
bool json_parse_object(std::string_view text, json_object &object, std::string &error);
