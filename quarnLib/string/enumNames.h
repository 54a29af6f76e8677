#pragma once
// Name tables of enumerations that are written and read by name.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quarn::string {

/// Specialise for an enumeration E with
///   static constexpr std::int64_t first;            // value of names[0]
///   static constexpr auto names = std::to_array<std::string_view>({...});
/// Entries cover every value from `first` on, in value order, without gaps. Next to
/// the specialisation, `static_assert(namesEndAt(E::<last enumerator>))` makes a table
/// that misses or adds an entry fail the build.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
    { EnumNames<E>::first } -> std::convertible_to<std::int64_t>;
    EnumNames<E>::names.size();
};

/// Whether the name table of E ends exactly at `last`: with `first` and one entry
/// per value, its size is the count of values from `first` through `last`.
template <NamedEnum E>
consteval bool namesEndAt(E last) noexcept {
    const auto v = static_cast<std::int64_t>(static_cast<std::underlying_type_t<E>>(last));
    return static_cast<std::int64_t>(EnumNames<E>::names.size()) == v - EnumNames<E>::first + 1;
}

/// The name of a value; the empty text for a value outside the table.
template <NamedEnum E>
constexpr std::string_view enumName(E value) noexcept {
    const auto v = static_cast<std::int64_t>(static_cast<std::underlying_type_t<E>>(value));
    const auto first = EnumNames<E>::first;
    const auto count = static_cast<std::int64_t>(EnumNames<E>::names.size());
    if (v < first || v >= first + count) return {};
    return EnumNames<E>::names[static_cast<std::size_t>(v - first)];
}

/// The value whose name equals `text` with ASCII letters folded; empty names never match.
template <NamedEnum E>
constexpr std::optional<E> enumFromName(std::string_view text) noexcept {
    auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (text.empty()) return std::nullopt;
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto name = names[i];
        if (name.size() != text.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) same = fold(name[k]) == fold(text[k]);
        if (same)
            return static_cast<E>(
                static_cast<std::underlying_type_t<E>>(EnumNames<E>::first + static_cast<std::int64_t>(i)));
    }
    return std::nullopt;
}

} // namespace quarn::string
