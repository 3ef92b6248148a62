// The suggestion after a mistyped name: "did you mean --config?".
#pragma once
#include <initializer_list>
#include <string_view>

// The known word closest to `typed` (letters compared without case), or an empty view when none is close
// enough to be what was meant: at most one edit for words of up to four letters, two for longer ones, and
// fewer edits than the word has letters; the
// start of a word (three letters or more) counts as one edit. Ties go to the word listed first.
[[nodiscard]] std::string_view nearest_word(std::string_view typed,
                                            std::initializer_list<std::string_view> known);
