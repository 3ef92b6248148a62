#include "link/nonce.h"

#include "core/reader_context.h"
#include "crypto/byte_order.h"
#include "platform/counter.h"
#include "zelktcp/zelktcp_rdr_simul.h"

uint32_t nonce_lfsr;
uint32_t nonce_lcg;

namespace {

constexpr int nonce_words = 4;
constexpr uint32_t lcg_multiplier = 1664525;
constexpr uint32_t lcg_increment = 1013904223;
constexpr uint32_t lfsr_top_bit = 0x80000000;
constexpr uint32_t lfsr_feedback = 0x8000000B;
constexpr int64_t milliseconds_per_second = 1000;

// The counter in milliseconds, floor(ticks * 1000 / frequency), split so the product cannot overflow;
// the raw counter while the library has not read its frequency yet.
uint32_t counter_milliseconds() {
    const int64_t ticks = counter_read();
    if (counter_frequency <= 0) return static_cast<uint32_t>(ticks);
    const int64_t whole = ticks / counter_frequency;
    const int64_t rest = ticks % counter_frequency;
    return static_cast<uint32_t>(whole * milliseconds_per_second +
                                 rest * milliseconds_per_second / counter_frequency);
}

// lfsr := fold(reader_id) ^ seed, fold keeping reader_id[3..5] in bits 31-8; lcg := counter in ms.
// The seed's low byte is nonzero, so the seeded lfsr is never 0.
void nonce_seed() {
    uint32_t folded = 0;
    for (const uint8_t byte : working_set.reader_id)
        folded = (folded | byte) << 8;
    nonce_lfsr = folded ^ ZELKTCP_NONCE_SEED;
    nonce_lcg = counter_milliseconds();
}

} // namespace

void nonce_fill(uint8_t *out) {
    // Seeded, the register never returns to 0: its step is invertible and maps 0 to 0.
    if (nonce_lfsr == 0) nonce_seed();
    for (int word = 0; word < nonce_words; ++word) {
        // lcg := lcg * 1664525 + 1013904223; lfsr := (lfsr << 1) ^ (top bit ? 0x8000000B : 0); out := lfsr -
        // lcg
        nonce_lcg = nonce_lcg * lcg_multiplier + lcg_increment;
        const uint32_t feedback = (nonce_lfsr & lfsr_top_bit) != 0 ? lfsr_feedback : 0;
        nonce_lfsr = (nonce_lfsr << 1) ^ feedback;
        store32_le(out + 4 * word, nonce_lfsr - nonce_lcg);
    }
}
