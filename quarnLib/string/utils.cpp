/*
 * Byte-wise searching, comparing, replacing and trimming of text. The case-insensitive paths all
 * go through compareNoCase, which relies on its callers to have checked the lengths. Functions
 * returning StrView give parts of the caller's buffer, which must outlive the result; those
 * returning Str build their own copy.
 */
#include "quarnLib/string/utils.h"

namespace quarn::string {

namespace {
constexpr unsigned char fold(unsigned char c) noexcept {
    // Upper and lower case differ in bit 0x20: 'a' (0x61) becomes 'A' (0x41). The range test keeps
    // other bytes intact; without it '{' (0x7B) would turn into '[' (0x5B).
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c & ~0x20u) : c;
}
} // namespace

int compareNoCase(const char* a, const char* b, std::uint64_t n) noexcept {
    // A NUL byte does not end the loop, so both buffers must hold at least n bytes.
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca == cb) continue;
        const auto fa = static_cast<signed char>(fold(ca));
        const auto fb = static_cast<signed char>(fold(cb));
        if (fa == fb) continue;
        return fa < fb ? -1 : 1;
    }
    return 0;
}

std::uint64_t findCaseInsensitive(StrView haystack, StrView needle, std::uint64_t pos) noexcept {
    // The size test comes first so that the unsigned subtraction cannot wrap. With 5 bytes and a
    // needle of 3, the last possible start is 2, and a pos of 3 gives npos.
    if (needle.size() > haystack.size() || pos > haystack.size() - needle.size()) return npos;
    // An empty needle matches at pos itself, the end of the haystack included; needle[0] below
    // needs at least one byte.
    if (needle.empty()) return pos;
    const auto first = fold(static_cast<unsigned char>(needle[0]));
    for (std::uint64_t i = pos; i <= haystack.size() - needle.size(); ++i) {
        // The first byte filters out most positions before the full comparison is made.
        if (fold(static_cast<unsigned char>(haystack[i])) != first) continue;
        if (compareNoCase(haystack.data() + i, needle.data(), needle.size()) == 0) return i;
    }
    return npos;
}

Str replaceAll(StrView text, StrView from, StrView to, bool caseSensitive) noexcept {
    Str result(text);
    // An empty pattern would match at every step and the loop would not end.
    if (text.empty() || from.empty()) return result;
    std::uint64_t pos = 0;
    for (;;) {
        const std::uint64_t at = caseSensitive ? result.find(from, pos) : findCaseInsensitive(result, from, pos);
        if (at == npos) break;
        result.replace(at, from.size(), to);
        // Continues behind the inserted text. Replacing "a" by "aa" in "aa" gives "aaa" with pos
        // 2, then "aaaa" with pos 4, and stops.
        pos = at + to.size();
    }
    return result;
}

bool lessThan(StrView a, StrView b, std::optional<bool> caseSensitive) noexcept {
    const bool exact = caseSensitive.value_or(true);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // b ended first and is a proper prefix of a, so a sorts after it.
        if (i == b.size()) return false;
        int c;
        if (exact) {
            const auto ca = static_cast<unsigned char>(a[i]);
            const auto cb = static_cast<unsigned char>(b[i]);
            c = ca < cb ? -1 : (cb < ca ? 1 : 0);
        } else {
            // The two modes order high bytes differently: 0xE9 against 'a' is 233 against 97 in
            // the exact mode, but -23 against 65 here.
            c = compareNoCase(a.data() + i, b.data() + i, 1);
        }
        if (c < 0) return true;
        if (c > 0) return false;
    }
    return b.size() > a.size();
}

bool equalsNoCase(StrView a, StrView b) noexcept {
    // Besides settling unequal lengths, this keeps the comparison from reading past the shorter
    // text.
    if (a.size() != b.size()) return false;
    return compareNoCase(a.data(), b.data(), a.size()) == 0;
}

Str asciiLower(StrView text) {
    Str out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Str asciiUpper(StrView text) {
    Str out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::pair<Str, Str> splitFirst(StrView text, StrView separator) noexcept {
    const auto at = text.find(separator);
    if (at == StrView::npos) return {Str(text), Str()};
    // Later separators stay in the second part: "k=a=b" split at "=" gives "k" and "a=b".
    return {Str(text.substr(0, at)), Str(text.substr(at + separator.size()))};
}

StrView trimQuotes(StrView text) noexcept {
    // Single quotes go first, so '"x"' loses both pairs, while "'x'" loses just the double ones
    // and keeps 'x'.
    for (char q : {'\'', '"'}) {
        while (text.size() >= 2 && text.front() == q && text.back() == q) text = text.substr(1, text.size() - 2);
    }
    return text;
}

bool startsWith(StrView text, StrView prefix, bool caseSensitive) noexcept {
    if (text.size() < prefix.size()) return false;
    if (caseSensitive) return text.starts_with(prefix);
    return compareNoCase(text.data(), prefix.data(), prefix.size()) == 0;
}

Str enclose(Str text, StrView open, StrView close) noexcept {
    const StrView closing = close.empty() ? open : close;
    // The opening goes in first, because the length test below counts it as present. "a]" with "["
    // and "]" becomes "[a]".
    if (!startsWith(text, open)) text.insert(0, open);
    // The closing delimiter counts only where it does not overlap the opening
    // one: a lone quote with quotes as delimiters is completed to two quotes.
    if (text.size() < open.size() + closing.size() || !text.ends_with(closing)) text.append(closing);
    return text;
}

StrView trim(StrView text, StrView chars) noexcept {
    const auto b = text.find_first_not_of(chars);
    // Nothing but trimmed characters, or no text at all: the result is an empty view at the end of
    // the same buffer.
    if (b == StrView::npos) return text.substr(text.size());
    const auto e = text.find_last_not_of(chars);
    return text.substr(b, e - b + 1);
}

std::pair<StrView, StrView> splitTrailingLetters(StrView text) noexcept {
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t at = text.size();
    while (at > 0 && isLetter(text[at - 1])) --at;
    return {text.substr(0, at), text.substr(at)};
}

} // namespace quarn::string
