// The one rule for a tag's text: what passes, and the sentence each kind of typo gets. The library reads
// any text as the firmware does, so these are the cases where a typo would have become another card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/tag_text.h"

namespace {

const std::string form = "a tag is hex pairs such as 04A1B2C3, 04 A1 B2 or 04:a1:b2, or @ and characters";

struct tag_text_case {
    std::string text;
    std::string why; // empty: a tag
};

TEST(tag_text_test, tags_pass_and_each_typo_is_named) {
    const std::string max_pairs(64, 'A');
    const std::string max_literal = "@" + std::string(32, 'x');
    const tag_text_case cases[] = {
        {"04A1B2C3", ""},
        {"04 a1\tb2:c3", ""},
        {"::04", ""},
        {"@AB1", ""},
        {max_pairs, ""},
        {max_literal, ""},
        {"04A1B2C", "'04A1B2C' has an odd number of hex digits (" + form + ")"},
        {"0x04A1", "'x' is not a hex digit (" + form + ")"},
        {"04G1", "'G' is not a hex digit (" + form + ")"},
        {"04-A1", "'-' is not a hex digit (" + form + ")"},
        {"04 A1 B2 C", "'C' is a single hex digit (" + form + ")"},
        {"04\x01", "byte 0x01 is not a hex digit (" + form + ")"},
        {"", "the text is empty (" + form + ")"},
        {" : ", "the text has no hex digits (" + form + ")"},
        {"@", "@ must be followed by the tag's characters"},
        {max_pairs + "00", "the text gives 33 bytes, more than the 32 a tag holds"},
        {max_literal + "y", "the text has 33 characters after @, more than the 32 a tag holds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char why[256] = "unchanged";
        const bool tag = tag_text_check(c.text.c_str(), why, sizeof why);
        EXPECT_EQ(c.why.empty(), tag);
        if (!c.why.empty()) {
            EXPECT_EQ(c.why, why);
        }
    }
}

TEST(tag_text_test, the_reason_fits_whatever_room_it_is_given) {
    EXPECT_FALSE(tag_text_check(nullptr, nullptr, 0));
    EXPECT_FALSE(tag_text_check("zz", nullptr, 64));
    char small[8];
    std::memset(small, 'X', sizeof small);
    EXPECT_FALSE(tag_text_check("zz", small, sizeof small));
    EXPECT_EQ(std::string("'z' is "), small);
}

} // namespace
