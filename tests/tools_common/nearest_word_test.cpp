// The suggestion after a mistyped name: close typos find their word, far ones find none.
#include <gtest/gtest.h>

#include <string>

#include "nearest_word.h"

namespace {

struct nearest_case {
    const char *typed;
    const char *want; // empty: no suggestion
};

TEST(nearest_word_test, a_typo_suggests_its_word_and_a_stranger_nothing) {
    const nearest_case cases[] = {
        {"--confg", "--config"},
        {"--cofnig", "--config"},
        {"--CONFIG", "--config"},
        {"--readres", "--readers"},
        {"--http-tokn", "--http-token"},
        {"--xyz", ""},
        {"delay", "delay_ms"},
        {"kidn", "kind"},
        {"x", ""},
        {"", ""},
        {"cont", "count"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(std::string(c.want),
                  std::string(nearest_word(c.typed, {"--config", "--readers", "--http", "--http-token",
                                                     "delay_ms", "kind", "count", "permille"})));
    }
}

} // namespace
