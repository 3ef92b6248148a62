// The HTTP API's parts without a server: the JSON of its bodies and answers, the --http address and the
// token comparison.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "config/http_settings.h"
#include "http/json_text.h"

namespace {

TEST(JsonText, ObjectOfEveryValueKind) {
    json_object object;
    std::string error;
    ASSERT_TRUE(json_parse_object(" {\"text\": \"04\\u00e9\\ud83d\\ude00\\n\\\"\", \"n\": "
                                  "-9223372036854775808, \"b\": true, \"z\": null,"
                                  "\"zero\":0}\r\n",
                                  object, error))
        << error;
    EXPECT_EQ(json_type::string, object.at("text").type);
    EXPECT_EQ("04\xC3\xA9\xF0\x9F\x98\x80\n\"", object.at("text").text);
    EXPECT_EQ(json_type::number, object.at("n").type);
    // The lowest value has a magnitude one above LLONG_MAX, so a parser that reads the digits as
    // positive and negates afterwards would overflow. The same digits without the minus are
    // refused in the next test.
    EXPECT_EQ(LLONG_MIN, object.at("n").number);
    EXPECT_TRUE(object.at("b").boolean);
    EXPECT_EQ(json_type::null_value, object.at("z").type);
    EXPECT_EQ(0, object.at("zero").number);
    // The object still holds the five members parsed above, so the empty result shows that a parse
    // replaces earlier contents instead of adding to them.
    ASSERT_TRUE(json_parse_object("{}", object, error)) << error;
    EXPECT_TRUE(object.empty());
}

TEST(JsonText, RefusesWhatIsNotAFlatObject) {
    struct refusal {
        const char *name;
        const char *text;
        // A fragment of the message, so the wording around it may change without breaking the row.
        const char *error_has;
    };
    // Raw literals hand their backslashes to the parser, so \x41 arrives as an escape unknown to
    // JSON. The line feed and the bad UTF-8 rows use ordinary literals, since there the compiler
    // must produce the byte itself: 0xC3 opens a two-byte sequence that 0x28 cannot continue.
    const refusal cases[] = {
        {"empty", "", "a JSON object was expected"},
        {"an array", "[1]", "a JSON object was expected"},
        {"a nested object", R"({"a": {"b": 1}})", "nested"},
        {"a nested array", R"({"a": [1]})", "nested"},
        {"a trailing comma", R"({"a": 1,})", "a string was expected"},
        {"a missing comma", R"({"a": 1 "b": 2})", "',' or '}'"},
        {"a missing colon", R"({"a" 1})", "':' was expected"},
        {"a key given twice", R"({"a": 1, "a": 2})", "'a' is given twice"},
        {"a fraction", R"({"a": 1.5})", "not whole"},
        {"an exponent", R"({"a": 1e3})", "not whole"},
        {"a leading zero", R"({"a": 012})", "leading zero"},
        {"a number too large", R"({"a": 9223372036854775808})", "too large"},
        {"a bare minus", R"({"a": -})", "a number was expected"},
        {"an unfinished string", R"({"a": "04)", "unfinished string"},
        {"a raw line feed in a string", "{\"a\": \"0\n4\"}", "control character"},
        {"bytes that are not UTF-8", "{\"a\": \"\xC3\x28\"}", "not UTF-8"},
        {"a lone low surrogate", R"({"a": "\udc00"})", "lone low surrogate"},
        {"a high surrogate alone", R"({"a": "\ud83d!"})", "without its low one"},
        {"a short \\u escape", R"({"a": "\u00"})", "4 hex digits"},
        {"an unknown escape", R"({"a": "\x41"})", "unknown escape"},
        {"a word that is not a value", R"({"a": yes})", "a value was expected"},
        {"something after the object", R"({"a": 1} x)", "nothing may follow"},
        {"a key that is not a string", R"({a: 1})", "a string was expected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both are made anew for each row, so a message left by the row before cannot satisfy the
        // search below.
        json_object object;
        std::string error;
        EXPECT_FALSE(json_parse_object(c.text, object, error));
        EXPECT_NE(std::string::npos, error.find(c.error_has)) << error;
    }
}

// The literals below are split before the b because it is a hex digit, which \x80 would otherwise
// take in.
TEST(JsonText, QuotingKeepsTheAnswerValidJson) {
    EXPECT_EQ(R"("plain")", json_quote("plain"));
    // DEL is escaped too, although JSON would allow it as it is.
    EXPECT_EQ(R"("a\"b\\c\nd\u0001\u007f")", json_quote("a\"b\\c\nd\x01\x7F"));
    EXPECT_EQ("\"caf\xC3\xA9\"", json_quote("caf\xC3\xA9"));
    // Each byte that is not part of UTF-8 (a lone continuation byte, a cut sequence, an overlong form)
    // becomes U+FFFD.
    EXPECT_EQ("\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\"",
              json_quote("a\x80"
                         "b\xE2\x82"));
    // C0 AF is the overlong form of '/', and it gives two replacement characters, one for each
    // byte.
    EXPECT_EQ("\"\xEF\xBF\xBD\xEF\xBF\xBD\"", json_quote("\xC0\xAF"));
}

TEST(HttpSettings, EndpointsAndWhetherTheyAreLoopback) {
    struct endpoint_case {
        const char *text;
        bool valid;
        const char *address;
        const char *name;
        uint16_t port;
        bool loopback;
    };
    const endpoint_case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", "", 8080, true},
        {"127.1.2.3:0", true, "127.1.2.3", "", 0, true},
        {"0.0.0.0:65535", true, "0.0.0.0", "", 65535, false},
        {"192.168.1.10:80", true, "192.168.1.10", "", 80, false},
        {"[::1]:8080", true, "::1", "", 8080, true},
        {"[::]:8080", true, "::", "", 8080, false},
        // A name resolves as the host tool resolves one, and the loopback rule follows its address.
        {"localhost:8080", true, "127.0.0.1", "localhost", 8080, true},
        {"LocalHost:0", true, "127.0.0.1", "LocalHost", 0, true},
        {"127.0.0.1", false, "", "", 0, false},
        {"127.0.0.1:", false, "", "", 0, false},
        {"127.0.0.1:65536", false, "", "", 0, false},
        {"127.0.0.1:99999999999999999999", false, "", "", 0, false},
        {"127.0.0.1:-1", false, "", "", 0, false},
        {"localhost:http", false, "", "", 0, false},
        {"no-such-host.invalid:8080", false, "", "", 0, false},
        {"::1:8080", false, "", "", 0, false},
        {"[127.0.0.1]:8080", false, "", "", 0, false},
        {"[localhost]:8080", false, "", "", 0, false},
        {":8080", false, "", "", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        http_endpoint endpoint;
        std::string error;
        ASSERT_EQ(c.valid, http_endpoint_parse(c.text, endpoint, error)) << error;
        if (!c.valid) {
            EXPECT_EQ(0u, error.rfind("--http: ", 0)) << error;
            continue;
        }
        EXPECT_EQ(c.address, endpoint.address);
        EXPECT_EQ(c.name, endpoint.name);
        EXPECT_EQ(c.port, endpoint.port);
        EXPECT_EQ(c.loopback, endpoint.loopback);
    }
    EXPECT_EQ("127.0.0.1:80", http_authority("127.0.0.1", 80));
    EXPECT_EQ("[::1]:80", http_authority("::1", 80));
    http_endpoint named;
    std::string error;
    ASSERT_TRUE(http_endpoint_parse("localhost:0", named, error)) << error;
    EXPECT_EQ("localhost:8080", http_endpoint_authority(named, 8080))
        << "a browser opens the name it was given";
}

TEST(HttpSettings, TokenMatchesOnlyWhole) {
    EXPECT_TRUE(http_token_matches("s3cret", "s3cret"));
    // In turn: nothing, a prefix, one character too many, another case, and a difference in the
    // first character.
    for (const char *given : {"", "s3cre", "s3crett", "S3cret", "x3cret"})
        EXPECT_FALSE(http_token_matches(given, "s3cret")) << given;
    EXPECT_FALSE(http_token_matches("", "")) << "an empty token is no token";
}

} // namespace
