#include "app/tag_events.h"

#include <cstring>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "core/block_queue.h"
#include "trace/console.h"

namespace {

class tag_events_test : public app_test {
  protected:
    void SetUp() override {
        app_test::SetUp();
        // Events are only queued while the host is present. The state is set after the base set-up
        // so that the base cannot overwrite it.
        working_set.host_link_state = host_present;
    }
    // Presents `text` as the export would: at most tag_text_limit characters.
    std::string present(const std::string &text) {
        // strncpy writes no terminator when the text reaches the limit, so the end of a cut text
        // relies on the record having been zeroed here.
        tag_record record{};
        std::strncpy(record.text, text.c_str(), tag_text_limit);
        return console_of([&] { tag_present(record); });
    }
};

std::string bytes_hex(const uint8_t *bytes, size_t count) {
    std::string text;
    // Room for a space, two digits and the terminator. The first byte gets no space, and a count
    // of 0 gives an empty string.
    char pair[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%s%02X", i == 0 ? "" : " ", bytes[i]);
        text += pair;
    }
    return text;
}

std::string repeated_pairs(int count) {
    std::string text;
    char pair[3];
    for (int i = 1; i <= count; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(i));
        text += pair;
    }
    return text;
}

// The bytes 01, 02, ... `count` as hex pairs separated by spaces.
std::string counting_hex(int count) {
    std::vector<uint8_t> bytes;
    for (int i = 1; i <= count; ++i)
        bytes.push_back(static_cast<uint8_t>(i));
    return bytes_hex(bytes.data(), bytes.size());
}

// The first pair is placed before the loop, so a count below 1 still gives one pair.
std::string repeated_hex(const char *pair, int count) {
    std::string text = pair;
    for (int i = 1; i < count; ++i)
        text = text + " " + pair;
    return text;
}

struct pair_case {
    const char *pair;
    uint8_t value;
};

TEST_F(tag_events_test, hex_pair_value_reads_two_digits_and_counts_others_as_zero) {
    // A character that is no hex digit counts as 0 in its own place only: G7 is 0 * 16 + 7 = 07.
    // The colon, the at sign and G are the direct ASCII neighbours of the digit ranges 0-9 and
    // A-F, where a range check that is off by one would go wrong.
    const pair_case cases[] = {
        {"04", 0x04}, {"A1", 0xA1}, {"a1", 0xA1}, {"fF", 0xFF}, {"90", 0x90}, {"0G", 0x00},
        {"G0", 0x00}, {"G7", 0x07}, {"  ", 0x00}, {":A", 0x0A}, {"@1", 0x01}, {"gg", 0x00},
    };
    for (const pair_case &c : cases) {
        SCOPED_TRACE(c.pair);
        EXPECT_EQ(hex_pair_value(c.pair), c.value);
    }
}

struct parse_case {
    const char *name;
    std::string text;
    std::string bytes;
};

TEST_F(tag_events_test, parse_hex_or_literal_reads_every_text_form) {
    // Separators are skipped only at the start and between pairs, and the two sets differ: a dot
    // counts between pairs but not at the start. So ".04" is read as the pair ".0", which is 00,
    // and the leftover 4 is dropped. Likewise "0 4A" becomes the pair "0 " and then 4A.
    const parse_case cases[] = {
        {"plain pairs", "04A1B2C3", "04 A1 B2 C3"},
        {"spaces between pairs", "04 A1 B2 C3", "04 A1 B2 C3"},
        {"colons between pairs", "04:A1:B2:C3", "04 A1 B2 C3"},
        {"dots and lower case", "04.a1.b2.c3", "04 A1 B2 C3"},
        {"leading equals sign", "=04A1B2C3", "04 A1 B2 C3"},
        {"leading run of TAB, space, colon, equals", "\t :=04A1", "04 A1"},
        {"runs of separators between pairs", "04 .:\t A1", "04 A1"},
        {"literal form", "@AB1", "41 42 31"},
        {"literal after leading separators", " =@AB", "41 42"},
        {"literal keeps separators", "@A B", "41 20 42"},
        {"at sign alone", "@", ""},
        {"empty text", "", ""},
        {"only separators", " :=\t", ""},
        {"a single digit", "4", ""},
        {"unpaired last digit dropped", "04A1B", "04 A1"},
        {"non-digits count as zero", "0G G0", "00 00"},
        {"no separator inside a pair", "0 4A", "00 4A"},
        {"a leading dot is not skipped", ".04", "00"},
        {"an at sign after the start is a digit 0", "04@A", "04 0A"},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[tag_bytes_limit];
        const uint8_t count = parse_hex_or_literal(c.text.c_str(), out);
        // Only the bytes that the parser counted are read, since the rest of the buffer was never
        // set.
        EXPECT_EQ(bytes_hex(out, count), c.bytes);
    }
}

TEST_F(tag_events_test, parse_hex_or_literal_stops_at_32_bytes) {
    // The buffer is longer than the limit and filled with EE, so a byte written past the 32nd
    // stays inside the array and can be seen.
    uint8_t out[tag_bytes_limit + 8];
    std::memset(out, 0xEE, sizeof out);
    const std::string pairs = repeated_pairs(40);
    EXPECT_EQ(parse_hex_or_literal(pairs.c_str(), out), tag_bytes_limit);
    // The 32nd pair has the value 32, which is hex 20, so the last slot in use holds the right
    // byte.
    EXPECT_EQ(out[31], 0x20);
    EXPECT_EQ(out[32], 0xEE) << "a 33rd byte was written";
    const std::string literal = "@" + std::string(40, 'x');
    EXPECT_EQ(parse_hex_or_literal(literal.c_str(), out), tag_bytes_limit);
    EXPECT_EQ(out[32], 0xEE) << "a 33rd byte was written";
}

struct checksum_case {
    std::string text;
    std::string rewritten;
};

// The checksum takes characters two by two and skips no separators. "04:A1" is therefore 04 and
// ":A", giving 04 XOR 0A = 0E, and the unpaired 1 is cut off. For "A1B2" it is A1 XOR B2 = 13.
TEST_F(tag_events_test, the_checksum_prefixes_the_xor_of_the_pairs) {
    const std::string longest = repeated_pairs(33) + "7"; // 67 characters; the XOR of 1..33 is 01
    // The longest text loses its odd last digit and gains two characters, so the result has 68
    // characters, one more than the input limit.
    const checksum_case cases[] = {
        {"04A1B2C3", "D404A1B2C3"},
        {"A1B2", "13A1B2"},
        {"A1B2C", "13A1B2"},
        {"04:A1", "0E04:A"},
        {"", "00"},
        {"7", "00"},
        {"@AB1", "BB@AB1"},
        {longest, "01" + repeated_pairs(33)},
    };
    for (const checksum_case &c : cases) {
        SCOPED_TRACE(c.text);
        tag_record record{};
        std::strncpy(record.text, c.text.c_str(), tag_text_limit);
        tag_checksum(record);
        EXPECT_EQ(std::string(record.text), c.rewritten);
    }
}

TEST_F(tag_events_test, a_presented_tag_is_written_and_sent_as_b0_00) {
    EXPECT_EQ(present("04A1B2C3"), "Tag: 04A1B2C3\n");
    const std::vector<link_block> events = take_outbound();
    // The size check has to stop the test on failure, because the next lines index the first
    // element.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(payload_hex(events[0]), "B0 00 04 04 A1 B2 C3");
    EXPECT_EQ(events[0].type, 0x00) << "I-Block";
}

TEST_F(tag_events_test, every_hex_form_of_a_tag_reaches_the_host_as_the_same_bytes) {
    for (const char *text : {"04A1B2C3", "04 A1 B2 C3", "04:A1:B2:C3", "04.a1.b2.c3", "=04A1B2C3"}) {
        SCOPED_TRACE(text);
        // The console shows the text exactly as presented, separators and case included; only the
        // bytes sent are made uniform.
        EXPECT_EQ(present(text), std::string("Tag: ") + text + "\n");
        EXPECT_EQ(payloads_hex(take_outbound()), "B0 00 04 04 A1 B2 C3");
    }
}

struct event_case {
    const char *name;
    std::string text;
    std::string event;
};

TEST_F(tag_events_test, the_presence_event_carries_what_the_text_yields) {
    // Two limits act one after the other in the long cases. Forty pairs are 80 characters, cut to
    // 67 when the record is filled; that leaves 33 pairs and one digit, of which the parser keeps
    // 32 bytes, shown as length 20. The literal text fits the record and only meets the second
    // limit.
    const event_case cases[] = {
        {"literal", "@AB1", "B0 00 03 41 42 31"},
        {"unpaired digit", "04A1B", "B0 00 02 04 A1"},
        {"nothing: empty value", "", "B0 00 00"},
        {"at sign alone: empty value", "@", "B0 00 00"},
        {"40 pairs cut to 67 characters: first 32 bytes", repeated_pairs(40), "B0 00 20 " + counting_hex(32)},
        {"at sign and 40 characters: first 32", "@" + std::string(40, 'x'),
         "B0 00 20 " + repeated_hex("78", 32)},
    };
    for (const event_case &c : cases) {
        SCOPED_TRACE(c.name);
        present(c.text);
        EXPECT_EQ(payloads_hex(take_outbound()), c.event);
    }
}

TEST_F(tag_events_test, with_removals_reported_presence_is_b1_and_a_removal_is_empty_b1) {
    // Bit 7 of the second byte turns on removal reports and also changes the presence tag from B0
    // to B1.
    working_set.config.tag_control[1] = 0x80;
    present("04A1B2C3");
    tag_removed();
    EXPECT_EQ(payloads_hex(take_outbound()), "B1 00 04 04 A1 B2 C3 | B1 00 00");
}

TEST_F(tag_events_test, without_removals_reported_a_removal_sends_nothing) {
    // 7F has every bit except bit 7 set, which shows that none of the others turns the reports on.
    for (uint8_t second : {0x00, 0x7F}) {
        SCOPED_TRACE(testing::Message() << "register 60 second byte " << int{second});
        working_set.config.tag_control[1] = second;
        const std::string console = console_of([] { tag_removed(); });
        EXPECT_EQ(console, "") << "a removal writes no console line";
        EXPECT_EQ(payloads_hex(take_outbound()), "");
    }
}

struct suppression_case {
    uint8_t first;
    bool suppressed;
};

TEST_F(tag_events_test, bits_0_and_1_of_register_60_suppress_both_events_but_not_the_tag_line) {
    // FC is the counterpart of 03: all other bits are set and still suppress nothing.
    const suppression_case cases[] = {{0x01, true}, {0x02, true}, {0x03, true}, {0x04, false}, {0xFC, false}};
    for (const suppression_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "register 60 = " << std::hex << int{c.first} << " 80");
        working_set.config.tag_control[0] = c.first;
        // Without removal reports a removal would send nothing anyway, and its suppression could
        // not be seen.
        working_set.config.tag_control[1] = 0x80;
        EXPECT_EQ(present("04A1"), "Tag: 04A1\n");
        tag_removed();
        EXPECT_EQ(payloads_hex(take_outbound()), c.suppressed ? "" : "B1 00 02 04 A1 | B1 00 00");
    }
}

TEST_F(tag_events_test, the_checksum_mode_sends_the_checksum_first_and_shows_the_text_as_given) {
    working_set.config.tag_checksum = tag_checksum_mode;
    EXPECT_EQ(present("04A1B2C3"), "Tag: 04A1B2C3\n");
    EXPECT_EQ(payloads_hex(take_outbound()), "B0 00 05 D4 04 A1 B2 C3");
    present("");
    EXPECT_EQ(payloads_hex(take_outbound()), "B0 00 01 00") << "the empty text is the checksum byte alone";
    // The checksum turns "@AB1" into "BB@AB1". The at sign is no longer in front, so the parser
    // reads pairs: BB, then "@A" as 0A, then B1.
    present("@AB1");
    EXPECT_EQ(payloads_hex(take_outbound()), "B0 00 03 BB 0A B1") << "the literal form does not survive";
}

TEST_F(tag_events_test, register_6a_other_than_2_computes_no_checksum) {
    // 03 and 82 contain the bit of value 2, so the whole register is compared and not just that
    // bit.
    for (uint8_t value : {0x00, 0x01, 0x03, 0x82}) {
        SCOPED_TRACE(testing::Message() << "register 6A = " << int{value});
        working_set.config.tag_checksum = value;
        present("04A1B2C3");
        EXPECT_EQ(payloads_hex(take_outbound()), "B0 00 04 04 A1 B2 C3");
    }
}

TEST_F(tag_events_test, a_tag_while_the_host_is_absent_is_lost_but_still_written) {
    working_set.host_link_state = host_absent;
    EXPECT_EQ(present("04A1B2C3"), "Tag: 04A1B2C3\n");
    // The host is made present before the queue is read, so an event held back and sent on its
    // return would be noticed.
    working_set.host_link_state = host_present;
    EXPECT_EQ(payloads_hex(take_outbound()), "") << "an event must not be kept for later";
}

TEST_F(tag_events_test, the_tag_line_is_written_without_any_trace_bit) {
    trace_flags = 0;
    EXPECT_EQ(present("@x"), "Tag: @x\n");
}

TEST_F(tag_events_test, a_tag_finding_the_outbound_queue_full_is_dropped) {
    // The fillers have length 0, while an event for "04" would have length 4: two tag bytes, the
    // length byte and one value byte. Any filler that was replaced can thus be told apart.
    link_block block{};
    for (int i = 0; i < outbound_capacity; ++i)
        ASSERT_TRUE(queue_push(working_set.outbound_queue, block));
    present("04");
    EXPECT_EQ(queue_count(working_set.outbound_queue), outbound_capacity);
    for (const link_block &queued : take_outbound())
        EXPECT_EQ(queued.length, 0) << "the event replaced a block";
}

} // namespace
