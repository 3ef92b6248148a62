/*
 * Checks nonce_fill against a model of its own generator: a shift register and a multiplicative
 * counter step once per word, and their difference is written out as four little-endian words. One
 * test pins the bytes from a known state, one checks how a zero nonce_lfsr is seeded from the
 * reader ID and the counter, and one shows that a running generator is not seeded again. The state
 * lives in globals, so each test sets what it needs and the fixture restores them.
 */
#include "link/nonce.h"

#include <array>
#include <gtest/gtest.h>

#include "core/reader_context.h"
#include "core/reader_table.h"
#include "platform/counter.h"
#include "support/reference_aes.h"
#include "zelktcp/zelktcp_rdr_simul.h"

namespace {

using reader_id = std::array<uint8_t, 6>;

constexpr uint32_t lcg_multiplier = 1664525;
constexpr uint32_t lcg_increment = 1013904223;

// Shifts left and folds in 0x8000000B when the bit shifted out was 1: 0x80000002 gives 4 ^
// 0x8000000B = 0x8000000F. Zero stays zero.
uint32_t lfsr_step(uint32_t lfsr) {
    return (lfsr << 1) ^ ((lfsr & 0x80000000) ? 0x8000000B : 0);
}

// Reads little-endian, so A3 0C 91 43 is 0x43910CA3.
uint32_t word_at(const uint8_t *out, int word) {
    const uint8_t *p = out + 4 * word;
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The generator, the reader ID and the counter frequency are library-wide; each test puts them back.
class nonce_test : public testing::Test {
  protected:
    void SetUp() override {
        saved_lfsr_ = nonce_lfsr;
        saved_lcg_ = nonce_lcg;
        saved_id_ = working_set.reader_id;
        saved_frequency_ = counter_frequency;
    }
    void TearDown() override {
        nonce_lfsr = saved_lfsr_;
        nonce_lcg = saved_lcg_;
        working_set.reader_id = saved_id_;
        counter_frequency = saved_frequency_;
    }

    // Seeds from `id` with `frequency` and checks the seeded words: lfsr as given, lcg one of the counter
    // readings (milliseconds, or raw ticks at frequency 0) taken around the call.
    void check_seeding(const reader_id &id, uint32_t seeded_lfsr, int64_t frequency) {
        // Zero is what makes the next nonce_fill seed itself; any other value would run on.
        nonce_lfsr = 0;
        working_set.reader_id = id;
        counter_frequency = frequency;
        // Whole seconds and the remainder are scaled apart, so ticks * 1000 is not formed and
        // cannot overflow. At frequency 10000000, 25000000 ticks give 2000 + 500 = 2500.
        auto reading = [frequency] {
            const int64_t ticks = counter_read();
            return frequency == 0 ? static_cast<uint32_t>(ticks)
                                  : static_cast<uint32_t>(ticks / frequency * 1000 +
                                                          ticks % frequency * 1000 / frequency);
        };
        uint8_t out[16];
        const uint32_t before = reading();
        nonce_fill(out);
        const uint32_t after = reading();

        uint32_t lfsr = seeded_lfsr;
        for (int word = 0; word < 4; ++word)
            lfsr = lfsr_step(lfsr);
        EXPECT_EQ(nonce_lfsr, lfsr);
        // The first word is lfsr_1 - lcg_1 with lcg_1 = lcg_0 * a + c, lcg_0 the counter reading.
        const uint32_t lcg_1 = lfsr_step(seeded_lfsr) - word_at(out, 0);
        bool found = false;
        // Both ends are tried, and the loop stops on equality, not on order, so a reading that
        // wraps past 0xFFFFFFFF during the call is still found.
        for (uint32_t reading_value = before; !found; ++reading_value) {
            found = reading_value * lcg_multiplier + lcg_increment == lcg_1;
            if (reading_value == after) break;
        }
        EXPECT_TRUE(found) << "lcg_1 " << std::hex << lcg_1 << " not from a reading in " << before << ".."
                           << after;
    }

  private:
    uint32_t saved_lfsr_ = 0, saved_lcg_ = 0;
    reader_id saved_id_{};
    int64_t saved_frequency_ = 0;
};

// First word: the register steps to 0x80000002, the counter to 0x3C6EF35F, and the difference
// 0x43910CA3 is stored as A3 0C 91 43.
TEST_F(nonce_test, step_vector_from_a_seeded_state) {
    const uint8_t expected[16] = {0xA3, 0x0C, 0x91, 0x43, 0xDD, 0xD6, 0xAF, 0x38,
                                  0x2C, 0x09, 0x33, 0xAE, 0xED, 0xAC, 0x06, 0xD5};
    nonce_lfsr = 0x40000001;
    nonce_lcg = 0;
    uint8_t out[16];
    nonce_fill(out);
    EXPECT_EQ(hex(out, 16), hex(expected, 16));
    EXPECT_EQ(nonce_lfsr, 0x80000021u);
    EXPECT_EQ(nonce_lcg, 0xAAF95334u);
}

TEST_F(nonce_test, seeding_folds_the_last_three_id_bytes_and_reads_the_counter) {
    struct seed_case {
        const char *name;
        reader_id id;
        // Register before its first step: ID bytes 3 to 5 in the top three bytes, XORed with the
        // seed constant.
        uint32_t seeded_lfsr;
        int64_t frequency;
    };
    const seed_case cases[] = {
        {.name = "all-zero id: the seed constant",
         .id = {0, 0, 0, 0, 0, 0},
         .seeded_lfsr = ZELKTCP_NONCE_SEED,
         .frequency = counter_frequency_read()},
        {.name = "id 01 02 03 AA BB CC",
         .id = {0x01, 0x02, 0x03, 0xAA, 0xBB, 0xCC},
         .seeded_lfsr = 0xAABBCC00 ^ ZELKTCP_NONCE_SEED,
         .frequency = counter_frequency_read()},
        {.name = "first three bytes have no effect",
         .id = {0xFF, 0xFE, 0xFD, 0xAA, 0xBB, 0xCC},
         .seeded_lfsr = 0xAABBCC00 ^ ZELKTCP_NONCE_SEED,
         .frequency = counter_frequency_read()},
        {.name = "frequency 0: the raw counter",
         .id = {0, 0, 0, 0x12, 0x34, 0x56},
         .seeded_lfsr = 0x12345600 ^ ZELKTCP_NONCE_SEED,
         .frequency = 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        check_seeding(c.id, c.seeded_lfsr, c.frequency);
    }
}

TEST_F(nonce_test, a_seeded_generator_runs_on_without_seeding_again) {
    nonce_lfsr = 0;
    working_set.reader_id = {0, 0, 0, 1, 2, 3};
    uint8_t first[16], second[16], replay[16];
    nonce_fill(first);
    // Taken between the two fills, so restoring it must reproduce the second one.
    const uint32_t lfsr = nonce_lfsr, lcg = nonce_lcg;
    nonce_fill(second);
    EXPECT_NE(hex(first, 16), hex(second, 16));

    // From the same state, with another reader loaded and the counter moved on, the same bytes follow.
    nonce_lfsr = lfsr;
    nonce_lcg = lcg;
    working_set.reader_id = {9, 9, 9, 9, 9, 9};
    nonce_fill(replay);
    EXPECT_EQ(hex(replay, 16), hex(second, 16));
}

} // namespace
