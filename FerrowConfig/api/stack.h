#pragma once
// The installer context and the functions over its string stack and user
// variables.
//
// The context (string size, variable block, stack-top address) is one set per
// process, written by every export on entry (setInstallerContext); the functions
// below only read it. Copies into the stack or a variable are cut to string size
// - 1 characters (one less where the cut would split a surrogate pair) and always
// terminated; entries are read no further than string size characters, whatever
// they hold. Nodes are allocated and released with the
// allocator pair of api/installer.h (calloc, free).
//
// The narrow ("Ansi") forms take and give UTF-8; a sequence that does not convert
// is replaced by U+FFFD, and a cut never splits a character.

#include "FerrowConfig/api/installer.h"

#include <cstdint>

namespace edge::api {

struct InstallerContext {
    int stringSize = 0;
    char16_t* variables = nullptr;
    _stack_t** stackTop = nullptr;
};

/// Stores the installer's context for the call that begins.
void setInstallerContext(int stringSize, char16_t* variables, _stack_t** stackTop) noexcept;
const InstallerContext& installerContext() noexcept;

/// Pushes `text` (cut to string size - 1 characters); nothing without a stack.
void pushText(const char16_t* text) noexcept;
/// Pops the top entry into `destination` (string size characters; may be null) and
/// frees its node: 0. Nothing to pop (no stack, empty stack): 1, nothing touched.
int popText(char16_t* destination) noexcept;
/// As popText, copying at most `maxLength` - 1 characters (string size - 1 when
/// `maxLength` is 0 or less).
int popTextLimited(char16_t* destination, int maxLength) noexcept;
/// Pushes the decimal text of `value`.
void pushNumber(std::int32_t value) noexcept;
/// Pops the top entry and parses its first 127 characters with parseNumber; 0
/// when there is nothing to pop.
std::int32_t popNumber() noexcept;
/// As popNumber, with parseNumberOr.
std::int32_t popNumberOr() noexcept;

/// "0x"/"0X" and hexadecimal digits; "0" and octal digits; else an optional "-"
/// and decimal digits. Reads to the first other character, wraps in 32 bits;
/// no digits: 0. "08" and "09" read as decimal.
std::int32_t parseNumber(const char16_t* text) noexcept;
/// As parseNumber; a "|" right after the digits ORs in the value of the text after
/// it ("1|2|4" is 7, "0x10|1" is 17).
std::int32_t parseNumberOr(const char16_t* text) noexcept;
/// Decimal digits from the start, no sign, wrapping in 32 bits; none: 0.
std::uint32_t parseDecimal(const char16_t* text) noexcept;

/// The variable `index` (0 to 24; any other value, negative ones included, names
/// none: null). Null without a variable block.
char16_t* userVariable(int index) noexcept;
/// Copies the variable into `destination` (string size characters); nothing for
/// an index that names no variable.
void copyUserVariable(int index, char16_t* destination) noexcept;
/// Sets the variable to `text` (cut to string size - 1 characters); nothing for a
/// null text or an index that names no variable.
void setUserVariable(int index, const char16_t* text) noexcept;

/// popText into `destination` as UTF-8 (at most string size bytes with the
/// terminator); an empty text when nothing was popped.
int popTextAnsi(char* destination) noexcept;
/// popTextLimited into `destination` (at most `maxLength` bytes with the
/// terminator, string size when `maxLength` is 0 or less).
int popTextLimitedAnsi(char* destination, int maxLength) noexcept;
/// Pushes the UTF-8 `text` as pushText does.
void pushTextAnsi(const char* text) noexcept;
/// Copies the variable into `destination` as UTF-8 (at most string size bytes).
void copyUserVariableAnsi(int index, char* destination) noexcept;
/// Sets the variable from the UTF-8 `text`.
void setUserVariableAnsi(int index, const char* text) noexcept;

} // namespace edge::api
