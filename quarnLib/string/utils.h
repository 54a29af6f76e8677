#pragma once
// Small text utilities shared by configuration, command-line and parsing code.
// They work on bytes: case-insensitive operations fold only the ASCII letters
// a-z onto A-Z, and no locale is consulted.

#include "quarnLib/string/Str.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace quarn::string {

inline constexpr std::uint64_t npos = static_cast<std::uint64_t>(-1);

/// Every occurrence of `from` replaced by `to`, left to right, never searching a
/// replacement again. An empty `text` or `from` gives a copy of `text`.
Str replaceAll(StrView text, StrView from, StrView to, bool caseSensitive = true) noexcept;

/// First position at or after `pos` where `needle` occurs, ASCII letters folded; npos if none.
std::uint64_t findCaseInsensitive(StrView haystack, StrView needle, std::uint64_t pos = 0) noexcept;

/// Compares exactly n bytes with ASCII letters folded: -1, 0 or 1. Bytes from
/// 0x80 up count as negative.
int compareNoCase(const char* a, const char* b, std::uint64_t n) noexcept;

/// Lexicographic order; bytes compare as unsigned unless `caseSensitive` holds false.
bool lessThan(StrView a, StrView b, std::optional<bool> caseSensitive = std::nullopt) noexcept;

bool equalsNoCase(StrView a, StrView b) noexcept;

/// `text` with the ASCII letters A-Z made lower case; every other byte kept.
Str asciiLower(StrView text);
/// `text` with the ASCII letters a-z made upper case; every other byte kept.
Str asciiUpper(StrView text);

/// The bytes before and after the first `separator`; (text, "") when there is none.
std::pair<Str, Str> splitFirst(StrView text, StrView separator) noexcept;

/// `text` without enclosing pairs of single quotes, then of double quotes.
/// A lone quote character is left as it is.
StrView trimQuotes(StrView text) noexcept;

bool startsWith(StrView text, StrView prefix, bool caseSensitive = true) noexcept;

/// `text` with `open` in front and `close` (or `open` when `close` is empty) at
/// the end, each added only where missing; an empty text becomes open + close.
/// A closing delimiter that overlaps the opening one does not count: a lone
/// quote enclosed in quotes becomes two quotes.
Str enclose(Str text, StrView open, StrView close = {}) noexcept;

/// `text` without the characters of `chars` at both ends.
StrView trim(StrView text, StrView chars = " \t\n\r") noexcept;

/// `text` split before the run of ASCII letters that ends it (a quantity and its
/// unit: "10 ms" gives "10 " and "ms"); the second part is empty when the text
/// does not end in a letter.
std::pair<StrView, StrView> splitTrailingLetters(StrView text) noexcept;

} // namespace quarn::string
