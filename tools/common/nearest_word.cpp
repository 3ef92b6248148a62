#include "nearest_word.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <numeric>

namespace {

// Long enough for every option, command and field name the tools know; longer words are never close.
constexpr size_t longest_word = 64;
// A word begun with at least this many letters counts as one edit away, so "delay" finds "delay_ms".
constexpr size_t shortest_prefix = 3;

bool same_letter(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::array<size_t, longest_word + 1> before_last{};
    std::array<size_t, longest_word + 1> last{};
    std::array<size_t, longest_word + 1> row{};
    std::iota(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(b.size() + 1), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = same_letter(a[i - 1], b[j - 1]) ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            if (i > 1 && j > 1 && same_letter(a[i - 1], b[j - 2]) && same_letter(a[i - 2], b[j - 1]))
                row[j] = std::min(row[j], before_last[j - 2] + 1);
        }
        before_last = last;
        last = row;
    }
    return last[b.size()];
}

} // namespace

std::string_view nearest_word(std::string_view typed, std::initializer_list<std::string_view> known) {
    if (typed.empty() || typed.size() > longest_word) return {};
    std::string_view best;
    size_t best_distance = 0;
    for (const std::string_view word : known) {
        if (word.empty() || word.size() > longest_word) continue;
        size_t distance = edit_distance(typed, word);
        if (typed.size() >= shortest_prefix && typed.size() < word.size() &&
            std::equal(typed.begin(), typed.end(), word.begin(), same_letter))
            distance = std::min<size_t>(distance, 1);
        const size_t allowed = std::min<size_t>(word.size() <= 4 ? 1 : 2, word.size() - 1);
        if (distance > allowed) continue;
        if (best.empty() || distance < best_distance) {
            best = word;
            best_distance = distance;
        }
    }
    return best;
}
