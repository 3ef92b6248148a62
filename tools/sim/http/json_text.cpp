#include "http/json_text.h"

#include <cstdio>
#include <limits>

namespace {

const char replacement_character[] = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is not a valid one (overlong forms,
// surrogates and values above U+10FFFF included).
size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned long value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t at = 1; at < length; ++at) {
        if ((byte(at) & 0xC0) != 0x80) return 0;
        value = value << 6 | (byte(at) & 0x3F);
    }
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

void append_utf8(std::string &out, unsigned long value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | value >> 6);
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | value >> 12);
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | value >> 18);
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

// A cursor over the body; every step checks that the bytes are there.
struct json_reader {
    std::string_view text;
    size_t at = 0;
    std::string error;

    bool fail(const std::string &what) {
        error = what + " at byte " + std::to_string(at);
        return false;
    }
    void skip_blanks() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }
    bool take(char c) {
        skip_blanks();
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }
    bool take_word(std::string_view word) {
        if (text.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
};

bool read_hex4(json_reader &reader, unsigned long &value) {
    if (reader.text.size() - reader.at < 4) return reader.fail("a \\u escape needs 4 hex digits");
    value = 0;
    for (int digit = 0; digit < 4; ++digit) {
        const char c = reader.text[reader.at++];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<unsigned long>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<unsigned long>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<unsigned long>(c - 'A' + 10);
        } else {
            return reader.fail("a \\u escape needs 4 hex digits");
        }
    }
    return true;
}

bool read_escape(json_reader &reader, std::string &out) {
    if (reader.at >= reader.text.size()) return reader.fail("unfinished escape");
    const char c = reader.text[reader.at++];
    switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return reader.fail(std::string("unknown escape \\") + c);
    }
    unsigned long value = 0;
    if (!read_hex4(reader, value)) return false;
    if (value >= 0xDC00 && value <= 0xDFFF) return reader.fail("a lone low surrogate");
    if (value >= 0xD800 && value <= 0xDBFF) {
        unsigned long low = 0;
        if (!reader.take_word("\\u") || !read_hex4(reader, low) || low < 0xDC00 || low > 0xDFFF)
            return reader.fail("a high surrogate without its low one");
        value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, value);
    return true;
}

bool read_string(json_reader &reader, std::string &out) {
    if (!reader.take('"')) return reader.fail("a string was expected");
    out.clear();
    while (reader.at < reader.text.size()) {
        const char c = reader.text[reader.at];
        if (c == '"') {
            ++reader.at;
            return true;
        }
        if (c == '\\') {
            ++reader.at;
            if (!read_escape(reader, out)) return false;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) return reader.fail("a control character in a string");
        const size_t length = utf8_sequence(reader.text.substr(reader.at));
        if (length == 0) return reader.fail("a string that is not UTF-8");
        out.append(reader.text.substr(reader.at, length));
        reader.at += length;
    }
    return reader.fail("unfinished string");
}

bool read_number(json_reader &reader, int64_t &number) {
    const bool negative = reader.text[reader.at] == '-';
    if (negative) ++reader.at;
    const size_t first = reader.at;
    uint64_t magnitude = 0;
    const uint64_t most =
        negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    while (reader.at < reader.text.size() && reader.text[reader.at] >= '0' && reader.text[reader.at] <= '9') {
        const auto digit = static_cast<uint64_t>(reader.text[reader.at] - '0');
        if (magnitude > (most - digit) / 10) return reader.fail("a number too large");
        magnitude = magnitude * 10 + digit;
        ++reader.at;
    }
    if (reader.at == first) return reader.fail("a number was expected");
    if (reader.text[first] == '0' && reader.at - first > 1)
        return reader.fail("a number with a leading zero");
    if (reader.at < reader.text.size() &&
        (reader.text[reader.at] == '.' || reader.text[reader.at] == 'e' || reader.text[reader.at] == 'E'))
        return reader.fail("a number that is not whole");
    number = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool read_value(json_reader &reader, json_value &value) {
    reader.skip_blanks();
    if (reader.at >= reader.text.size()) return reader.fail("a value was expected");
    const char c = reader.text[reader.at];
    if (c == '"') {
        value.type = json_type::string;
        return read_string(reader, value.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        value.type = json_type::number;
        return read_number(reader, value.number);
    }
    if (reader.take_word("true") || reader.take_word("false")) {
        value.type = json_type::boolean;
        value.boolean = c == 't';
        return true;
    }
    if (reader.take_word("null")) {
        value.type = json_type::null_value;
        return true;
    }
    if (c == '{' || c == '[') return reader.fail("nested objects and arrays are not taken");
    return reader.fail("a value was expected");
}

// The object's members, each key once, and nothing but blanks after it.
bool read_object(json_reader &reader, json_object &object) {
    if (!reader.take('{')) return reader.fail("a JSON object was expected");
    bool more = !reader.take('}');
    while (more) {
        std::string key;
        json_value value;
        reader.skip_blanks();
        if (!read_string(reader, key)) return false;
        if (!reader.take(':')) return reader.fail("':' was expected");
        if (!read_value(reader, value)) return false;
        if (!object.emplace(key, std::move(value)).second) return reader.fail("'" + key + "' is given twice");
        more = !reader.take('}');
        if (more && !reader.take(',')) return reader.fail("',' or '}' was expected");
    }
    reader.skip_blanks();
    if (reader.at != reader.text.size()) return reader.fail("nothing may follow the object");
    return true;
}

} // namespace

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (c >= 0x80) {
            const size_t length = utf8_sequence(text.substr(at));
            if (length == 0) {
                out += replacement_character;
                ++at;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++at;
    }
    return out + "\"";
}

bool json_parse_object(std::string_view text, json_object &object, std::string &error) {
    json_reader reader{text, 0, {}};
    object.clear();
    const bool parsed = read_object(reader, object);
    if (!parsed) error = reader.error;
    return parsed;
}
