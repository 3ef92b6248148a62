// Checks of output lines against a written form, where std::regex is not wanted (the sanitized builds'
// compiler warns inside its headers).
#pragma once
#include <cctype>
#include <string_view>

// True when `text` starts with `form`: in the form '9' stands for a digit, '_' for a digit or a blank, and
// every other character for itself.
inline bool text_starts_with_form(std::string_view text, std::string_view form) {
    if (text.size() < form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (form[i] == '9' && !digit) return false;
        if (form[i] == '_' && !digit && text[i] != ' ') return false;
        if (form[i] != '9' && form[i] != '_' && form[i] != text[i]) return false;
    }
    return true;
}

// True when a reader's label, "RDRnn:" or "sim RDRnn ", stands anywhere but at the start of `line`: the
// line took in part of another.
inline bool label_inside(std::string_view line) {
    for (size_t at = 1; at < line.size(); ++at) {
        const std::string_view rest = line.substr(at);
        if (text_starts_with_form(rest, "RDR99:") || text_starts_with_form(rest, "sim RDR99 ")) return true;
    }
    return false;
}
