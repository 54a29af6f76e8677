#pragma once
// Display forms for messages: a type with a render hook is shown by it in log and
// error messages (sizes with binary units, JSON indented, secrets masked), while
// toStringChecked keeps the exact form.
//
// The system's own class types declare the hook as a member `Str __render() const`;
// outside and standard types get a free `quarn::__render(const T&, DisambigTag)`.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/toString.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <source_location>

namespace quarn {

template <class J>
    requires std::same_as<J, nlohmann::json>
string::Str __render(const J& j, DisambigTag);

template <class T>
string::Str __render(const std::optional<T>& o, DisambigTag);

namespace internal {

template <class T>
concept HasMemberRender = requires(const T& v) {
    { v.__render() } -> std::convertible_to<string::Str>;
};
template <class T>
concept HasFreeRender = requires(const T& v) {
    { __render(v, DisambigTag{}) } -> std::convertible_to<string::Str>;
};
template <class T>
concept HasRender = HasMemberRender<T> || HasFreeRender<T>;

/// When a debugger is attached, stops in it (a failing hook of our own types).
void breakIfDebugged() noexcept;

/// The display form of a value with a render hook; never throws.
template <HasRender T>
ErrorOr<string::Str> render(const T& v) noexcept {
    try {
        if constexpr (HasMemberRender<T>) return string::Str(v.__render());
        else return string::Str(__render(v, DisambigTag{}));
    } catch (const std::exception& e) {
        if constexpr (HasMemberRender<T>) breakIfDebugged();
        return Error::fromStdException(e, std::nullopt, std::source_location::current());
    }
}

/// One piece as the message builders render it: the display form where the
/// type has one, else the exact form.
template <class T>
ErrorOr<string::Str> renderPiece(const T& v) noexcept {
    if constexpr (HasRender<T>) return render(v);
    else return toStringChecked(v);
}

} // namespace internal

namespace string {
/// "[render error] " followed by the error's text: stands for a value that cannot be rendered.
Str renderErrorText(const Error& e) noexcept;
} // namespace string

/// The texts of all arguments concatenated as they are; a piece that cannot be
/// rendered is written as its render-error text. Never fails.
template <class... Args>
string::Str toStringNoFatality(const Args&... args) noexcept {
    string::Str out;
    [[maybe_unused]] auto appendRendered = [&out](const auto& v) noexcept {
        ErrorOr<string::Str> r = internal::renderPiece(v);
        if (r.hasValue()) out += *r;
        else out += string::renderErrorText(r.error());
    };
    (appendRendered(args), ...);
    return out;
}

template <class T>
string::Str __render(const std::optional<T>& o, DisambigTag) {
    if (!o) return string::Str("NullOpt:" + util::typeName<T, false>());
    return toStringNoFatality(*o);
}

} // namespace quarn
