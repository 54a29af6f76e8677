/*
 * Moves text and numbers between the plug-in and the installer's string stack and user variables.
 * One file-level context, set by setInstallerContext before anything else here is used, supplies
 * the string size and the two addresses the other functions work on. Pushes and wide copies go
 * through copyCut, pops through unlinkTop, which also takes over the node's memory. The number
 * functions are parsers on top of these, and the narrow forms convert through a temporary wide
 * buffer or straight into the variable.
 */
#include "FerrowConfig/api/stack.h"

#include "quarnLib/string/encoding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace edge::api {

namespace {

// Both pointers are borrowed from the installer and are not freed here; until the first
// setInstallerContext they are null, so pops report an empty stack and pushes do nothing.
InstallerContext context;

// Characters a copy into the stack or a variable may keep.
std::size_t keepLimit() noexcept {
    // One character is reserved for the terminator: a string size of 1024 keeps 1023. Sizes of 1
    // or less give 0, which avoids a wrap to a huge unsigned limit.
    return context.stringSize > 1 ? static_cast<std::size_t>(context.stringSize) - 1 : 0;
}

std::size_t boundedLength(const char16_t* text, std::size_t limit) noexcept {
    std::size_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

// Copies at most `limit` characters of `text` and terminates the copy; a cut
// never splits a surrogate pair.
void copyCut(char16_t* destination, const char16_t* text, std::size_t limit) noexcept {
    // The destination needs room for limit + 1 characters, since the terminator is written even
    // when limit is 0.
    std::size_t n = boundedLength(text, limit);
    // text[n] is the first character left out. With limit 4 and "abc" followed by a surrogate
    // pair, n is 4 and text[3], text[4] are the two halves, so n drops to 3 and only "abc" is
    // copied.
    if (n == limit && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF && text[n] >= 0xDC00 && text[n] <= 0xDFFF)
        --n;
    // memcpy requires that source and destination do not overlap.
    std::memcpy(destination, text, n * sizeof(char16_t));
    destination[n] = 0;
}

// Unlinks the top node and hands it over; null when there is nothing to pop.
struct FreeNode {
    void operator()(_stack_t* node) const noexcept { std::free(node); }
};
using NodePtr = std::unique_ptr<_stack_t, FreeNode>;

NodePtr unlinkTop() noexcept {
    if (context.stackTop == nullptr || *context.stackTop == nullptr) return nullptr;
    _stack_t* top = *context.stackTop;
    *context.stackTop = top->next;
    // The returned pointer owns the node and frees it with free, matching the calloc of whoever
    // pushed it, on every way out of the caller.
    return NodePtr(top);
}

// The digits of one number from `at`; `at` ends after them.
std::uint32_t parseOne(const char16_t*& at) noexcept {
    std::uint32_t value = 0;
    // at[1] is read only after at[0] proved not to be the terminator. A sign is not accepted
    // before this prefix: "-0x10" goes to the decimal branch, stops at the "x" and gives 0.
    if (at[0] == u'0' && (at[1] == u'x' || at[1] == u'X')) {
        at += 2;
        for (;; ++at) {
            const char16_t c = *at;
            std::uint32_t digit;
            if (c >= u'0' && c <= u'9') digit = c - u'0';
            else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
            else break;
            // For "0x1F" the value goes 1, then 1 * 16 + 15 = 31.
            value = value * 16u + digit;
        }
        return value;
    }
    // "017" gives 1 * 8 + 7 = 15. An 8 or 9 later in the number ends it, so "0189" reads as 1.
    if (at[0] == u'0' && at[1] >= u'0' && at[1] <= u'7') {
        for (++at; *at >= u'0' && *at <= u'7'; ++at) value = value * 8u + static_cast<std::uint32_t>(*at - u'0');
        return value;
    }
    const bool negative = *at == u'-';
    if (negative) ++at;
    for (; *at >= u'0' && *at <= u'9'; ++at) value = value * 10u + static_cast<std::uint32_t>(*at - u'0');
    // Unsigned negation wraps without undefined behaviour: "-5" becomes 4294967291, which the
    // callers' cast to 32-bit signed turns into -5.
    return negative ? 0u - value : value;
}

// UTF-8 into at most `capacity` UTF-16 units including the terminator, never
// splitting a surrogate pair.
void utf8ToWide(const char* text, char16_t* destination, std::size_t capacity) noexcept {
    if (capacity == 0) return;
    const quarn::string::WStr wide = quarn::string::toUtf16Lenient(text);
    std::size_t n = std::min(wide.size(), capacity - 1);
    // Only a real cut can leave a high surrogate last, so n < wide.size() limits the check to that
    // case.
    if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
    std::memcpy(destination, wide.data(), n * sizeof(char16_t));
    destination[n] = 0;
}

// UTF-16 (NUL-terminated) into at most `capacity` bytes including the terminator,
// never splitting a character.
void wideToUtf8(const char16_t* text, char* destination, std::size_t capacity) noexcept {
    if (capacity == 0) return;
    const quarn::string::Str narrow = quarn::string::toUtf8Lenient(text);
    std::size_t n = std::min(narrow.size(), capacity - 1);
    // narrow[n] is the first byte dropped; while it is a continuation byte, the cut moves back to
    // the character's lead byte. "aé" is 61 C3 A9: with capacity 3, n starts at 2, meets A9, and
    // ends at 1, leaving "a".
    if (n < narrow.size())
        while (n > 0 && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80) --n;
    std::memcpy(destination, narrow.data(), n);
    destination[n] = 0;
}

// A zero-filled wide buffer of `characters` (at least one).
std::unique_ptr<char16_t[]> wideBuffer(std::size_t characters) {
    // The minimum of one leaves room for the terminator that copyCut writes even when the string
    // size is 0.
    return std::make_unique<char16_t[]>(characters == 0 ? 1 : characters);
}

std::size_t stringSizeOrZero() noexcept {
    return context.stringSize > 0 ? static_cast<std::size_t>(context.stringSize) : 0;
}

} // namespace

void setInstallerContext(int stringSize, char16_t* variables, _stack_t** stackTop) noexcept {
    context = InstallerContext{stringSize, variables, stackTop};
}

const InstallerContext& installerContext() noexcept { return context; }

void pushText(const char16_t* text) noexcept {
    if (context.stackTop == nullptr || text == nullptr || context.stringSize < 1) return;
    // On a 64-bit build the 8 bytes hold the next pointer and the rest exactly string size
    // characters, terminator included: 1024 gives 2056 bytes.
    auto* node = static_cast<_stack_t*>(std::calloc(1, stringSizeOrZero() * 2 + 8));
    if (node == nullptr) return;
    copyCut(node->text, text, keepLimit());
    // Linked only once filled, and owned by the installer from here on.
    node->next = *context.stackTop;
    *context.stackTop = node;
}

int popText(char16_t* destination) noexcept { return popTextLimited(destination, 0); }

int popTextLimited(char16_t* destination, int maxLength) noexcept {
    // The node leaves the stack and is freed even when destination is null, which makes a null
    // destination a way to discard an entry.
    NodePtr node = unlinkTop();
    if (!node) return 1;
    if (destination != nullptr) {
        const std::size_t limit = maxLength > 0 ? static_cast<std::size_t>(maxLength) - 1 : keepLimit();
        // The entry holds at most string size - 1 characters and its terminator;
        // one that fills its node is read no further.
        copyCut(destination, node->text, std::min(limit, keepLimit()));
    }
    return 0;
}

void pushNumber(std::int32_t value) noexcept {
    const std::string digits = std::to_string(value);
    char16_t text[32] = {};
    // The longest text, "-2147483648", has 11 characters, so the zero-filled rest of the array
    // terminates it.
    for (std::size_t i = 0; i < digits.size() && i < 30; ++i) text[i] = static_cast<char16_t>(digits[i]);
    pushText(text);
}

std::int32_t popNumber() noexcept {
    char16_t text[128] = {};
    // An empty stack and an entry reading "0" give the same result, so callers cannot tell them
    // apart.
    if (popTextLimited(text, 128) != 0) return 0;
    return parseNumber(text);
}

std::int32_t popNumberOr() noexcept {
    char16_t text[128] = {};
    if (popTextLimited(text, 128) != 0) return 0;
    return parseNumberOr(text);
}

std::int32_t parseNumber(const char16_t* text) noexcept {
    if (text == nullptr) return 0;
    return static_cast<std::int32_t>(parseOne(text));
}

std::int32_t parseNumberOr(const char16_t* text) noexcept {
    if (text == nullptr) return 0;
    std::uint32_t value = parseOne(text);
    // Each part picks its own base: "0x10|010" is 16 | 8 = 24. A space ends the parse, so "1 | 2"
    // gives 1, and an empty part adds 0.
    while (*text == u'|') {
        ++text;
        value |= parseOne(text);
    }
    return static_cast<std::int32_t>(value);
}

std::uint32_t parseDecimal(const char16_t* text) noexcept {
    std::uint32_t value = 0;
    if (text == nullptr) return 0;
    // No prefix is recognised: "0x10" stops at the "x" and gives 0, as "-5" does at its sign.
    for (; *text >= u'0' && *text <= u'9'; ++text) value = value * 10u + static_cast<std::uint32_t>(*text - u'0');
    return value;
}

char16_t* userVariable(int index) noexcept {
    // The cast turns -1 into 4294967295, so one comparison rejects negative and too large indexes
    // alike.
    const auto slot = static_cast<unsigned>(index);
    if (slot >= INSTALLER_USER_VARIABLES || context.variables == nullptr) return nullptr;
    return context.variables + static_cast<std::size_t>(slot) * stringSizeOrZero();
}

void copyUserVariable(int index, char16_t* destination) noexcept {
    const char16_t* variable = userVariable(index);
    if (variable == nullptr || destination == nullptr || context.stringSize < 1) return;
    copyCut(destination, variable, keepLimit());
}

void setUserVariable(int index, const char16_t* text) noexcept {
    char16_t* variable = userVariable(index);
    if (variable == nullptr || text == nullptr || context.stringSize < 1) return;
    copyCut(variable, text, keepLimit());
}

int popTextAnsi(char* destination) noexcept {
    const std::size_t size = stringSizeOrZero();
    std::unique_ptr<char16_t[]> buffer;
    try {
        // Allocated before the pop, so a failure returns 1 with the entry still on the stack.
        buffer = wideBuffer(size);
    } catch (...) {
        return 1;
    }
    const int result = popText(buffer.get());
    // The size counts bytes here, so non-ASCII text may be cut a second time: with string size 11,
    // ten "é" take 20 bytes and only five fit.
    if (destination != nullptr) wideToUtf8(buffer.get(), destination, size);
    return result;
}

int popTextLimitedAnsi(char* destination, int maxLength) noexcept {
    const std::size_t length = maxLength > 0 ? static_cast<std::size_t>(maxLength) : stringSizeOrZero();
    std::unique_ptr<char16_t[]> buffer;
    try {
        buffer = wideBuffer(length);
    } catch (...) {
        return 1;
    }
    const int result = popTextLimited(buffer.get(), static_cast<int>(length));
    if (destination != nullptr) wideToUtf8(buffer.get(), destination, length);
    return result;
}

void pushTextAnsi(const char* text) noexcept {
    if (text == nullptr) return;
    std::unique_ptr<char16_t[]> buffer;
    try {
        buffer = wideBuffer(stringSizeOrZero());
    } catch (...) {
        return;
    }
    // With a string size of 0 the buffer stays empty, and pushText then pushes nothing.
    utf8ToWide(text, buffer.get(), stringSizeOrZero());
    pushText(buffer.get());
}

void copyUserVariableAnsi(int index, char* destination) noexcept {
    const char16_t* variable = userVariable(index);
    if (variable == nullptr || destination == nullptr) return;
    // The variable is read no further than its own string size characters.
    std::unique_ptr<char16_t[]> buffer;
    try {
        buffer = wideBuffer(stringSizeOrZero());
    } catch (...) {
        return;
    }
    copyCut(buffer.get(), variable, keepLimit());
    wideToUtf8(buffer.get(), destination, stringSizeOrZero());
}

void setUserVariableAnsi(int index, const char* text) noexcept {
    char16_t* variable = userVariable(index);
    if (variable == nullptr || text == nullptr) return;
    // Converts straight into the installer's block; a string size of 0 or less gives capacity 0
    // and leaves the variable untouched.
    utf8ToWide(text, variable, stringSizeOrZero());
}

} // namespace edge::api
