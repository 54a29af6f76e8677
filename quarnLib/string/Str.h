#pragma once
// The text types of every interface: UTF-8 in Str, UTF-16 in WStr, and their views.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::string {

/// Owning text. A type of its own (not an alias of std::string) so that hooks in
/// this namespace are found for it and its readable type name is stable.
template <class C, class Traits = std::char_traits<C>, class Alloc = std::allocator<C>>
class BasicStr : public std::basic_string<C, Traits, Alloc> {
public:
    using Base = std::basic_string<C, Traits, Alloc>;
    using Base::Base;

    BasicStr() = default;
    BasicStr(const Base& s) : Base(s) {}
    BasicStr(Base&& s) noexcept : Base(std::move(s)) {}
    explicit BasicStr(std::basic_string_view<C, Traits> v) : Base(v) {}

    using Base::operator=;
    BasicStr& operator=(const Base& s) { Base::operator=(s); return *this; }
    BasicStr& operator=(Base&& s) noexcept { Base::operator=(std::move(s)); return *this; }

    const Base& std() const noexcept { return *this; }
};

using Str = BasicStr<char>;
using WStr = BasicStr<char16_t>;
using StrView = std::string_view;
using WStrView = std::u16string_view;

} // namespace quarn::string

template <class C, class T, class A>
struct std::hash<quarn::string::BasicStr<C, T, A>> : std::hash<std::basic_string<C, T, A>> {};
