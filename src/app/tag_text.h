// The one rule for what a tag's text is, shared by every tool that takes one from a person or a script.
#pragma once
#include <cstddef>

// True when `text` is a tag: hex pairs (blanks, tabs or colons between pairs, at most 32 bytes) or '@'
// and 1 to 32 characters. Otherwise false with a NUL-terminated sentence in `why` (at most `size` bytes
// with its NUL) that names what is wrong. The reader itself reads any text, so a typo would silently be
// another card: this check is what keeps it from being sent.
[[nodiscard]] bool tag_text_check(const char *text, char *why, size_t size);
