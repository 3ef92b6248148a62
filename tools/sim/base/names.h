// Names as the console, scripts and the configuration file take them: compared without letter case, and
// after a mistyped one the nearest known one suggested (nearest_word.h), in the same words everywhere.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "nearest_word.h"

// True when `a` and `b` are the same name, letters compared without case.
bool same_name(std::string_view a, std::string_view b);

// `text` with its ASCII letters in lower case.
std::string lower_name(std::string_view text);

// ", did you mean SUGGESTION?" after the quoted word of an error, or "" when there is no suggestion.
std::string did_you_mean(std::string_view suggestion);

namespace names_detail {
template <typename entry, size_t size, size_t... at>
std::string_view nearest_in(std::string_view typed, const entry (&table)[size], const char *entry::*name,
                            std::index_sequence<at...> /*every index*/) {
    return nearest_word(typed, {table[at].*name...});
}
template <size_t size, size_t... at>
std::string_view nearest_in(std::string_view typed, const char *const (&table)[size],
                            std::index_sequence<at...> /*every index*/) {
    return nearest_word(typed, {table[at]...});
}
} // namespace names_detail

// The name of `table` (the member `name` of each entry) nearest to `typed`, or "" (nearest_word).
template <typename entry, size_t size>
std::string_view nearest_name(std::string_view typed, const entry (&table)[size], const char *entry::*name) {
    return names_detail::nearest_in(typed, table, name, std::make_index_sequence<size>{});
}

// The word of `table` nearest to `typed`, or "" (nearest_word).
template <size_t size>
std::string_view nearest_name(std::string_view typed, const char *const (&table)[size]) {
    return names_detail::nearest_in(typed, table, std::make_index_sequence<size>{});
}
