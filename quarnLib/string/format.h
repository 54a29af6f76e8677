#pragma once
// Texts from `{}` format strings (fmt).
//
//   string::format(FMT_COMPILE("..."), args...)      compiled format; a failure is fatal
//   string::format("...", args...)                   format parsed when the call runs
//   string::format(fmt::emphasis::bold, "...", ...)  the same with terminal styling
//   string::formatLocationNoFatality(FMT_COMPILE("..."), location, args...)
//       never stops: a failure is logged at Warn (when Warn passes) and the
//       result is "<format failure>"
//
// C-string arguments print their text, a null one "<nullptr>". The system's own
// types and some standard and library ones (Duration, Error, Size, std::error_code,
// std::exception, std::thread::id, std::optional of a renderable type,
// nlohmann::json) print their checked text form (toStringChecked) in a plain `{}`
// field; format specifiers (width, fill, precision) are refused for them. A value whose text form
// fails makes the formatting fail.

#include "quarnLib/error/Error.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"

#include <fmt/color.h>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <source_location>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace quarn::string {

namespace internal {

/// A C-string argument as the text it points to, or "<nullptr>"; others unchanged.
template <class T>
decltype(auto) formatArg(T&& arg) noexcept {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>)
        return arg != nullptr ? StrView(arg) : StrView("<nullptr>");
    else return std::forward<T>(arg);
}

/// Ends the program: "Format failure" and the exception.
[[noreturn]] void formatFailure(const std::exception& e, const std::source_location& location) noexcept;

/// Whether a Warn record passes the log filter.
bool warnPasses() noexcept;
/// Writes the Warn record of a format failure.
void logFormatFailure(const Str& message, const std::source_location& location) noexcept;

/// A fmt formatter that writes a value's checked text form; a failing text form
/// throws its Error to the formatting call.
template <class T>
struct CheckedTextFormatter {
    template <class ParseContext>
    constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}') fmt::detail::throw_format_error("no format specifier allowed here");
        return it;
    }
    template <class FormatContext>
    auto format(const T& value, FormatContext& ctx) const -> decltype(ctx.out()) {
        const Str text = toStringChecked(value).value();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

} // namespace internal

/// Formats with a compiled format string (FMT_COMPILE); a failure is fatal.
template <class S, class... Args>
    requires quarn::internal::CompiledFormat<S>
Str format(const S& formatString, Args&&... args) noexcept {
    try {
        fmt::memory_buffer out;
        fmt::format_to(std::back_inserter(out), formatString, internal::formatArg(std::forward<Args>(args))...);
        return Str(out.data(), out.size());
    } catch (const std::exception& e) {
        internal::formatFailure(e, std::source_location::current());
    }
}

/// Formats with a format string that is parsed when the call runs; a failure is fatal.
template <std::size_t N, class... Args>
Str format(const char (&formatString)[N], Args&&... args) noexcept {
    try {
        fmt::memory_buffer out;
        fmt::format_to(std::back_inserter(out), fmt::runtime(formatString),
                       internal::formatArg(std::forward<Args>(args))...);
        return Str(out.data(), out.size());
    } catch (const std::exception& e) {
        internal::formatFailure(e, std::source_location::current());
    }
}

/// Formats with terminal styling (colour, emphasis) around the text; a failure is fatal.
template <std::size_t N, class... Args>
Str format(const fmt::text_style& style, const char (&formatString)[N], Args&&... args) noexcept {
    try {
        fmt::memory_buffer out;
        fmt::vformat_to(std::back_inserter(out), style, fmt::string_view(formatString),
                        fmt::make_format_args(internal::formatArg(std::forward<Args>(args))...));
        return Str(out.data(), out.size());
    } catch (const std::exception& e) {
        internal::formatFailure(e, std::source_location::current());
    }
}

/// Formats with a compiled format string for log and error texts. On failure
/// writes a Warn record "Format failure at: <location> format specifier:
/// <format text> <exception>" when Warn passes, and returns "<format failure>".
template <class S, class... Args>
    requires quarn::internal::CompiledFormat<S>
Str formatLocationNoFatality(const S& formatString, const std::source_location& location, Args&&... args) noexcept {
    try {
        fmt::memory_buffer out;
        fmt::format_to(std::back_inserter(out), formatString, internal::formatArg(std::forward<Args>(args))...);
        return Str(out.data(), out.size());
    } catch (const std::exception& e) {
        if (internal::warnPasses())
            internal::logFormatFailure(toMessage("Format failure at:", location, "format specifier:", formatString, e),
                                       std::source_location::current());
    }
    return Str("<format failure>");
}

} // namespace quarn::string

// Values printed through their checked text form.

template <>
struct fmt::formatter<quarn::time::Duration> : quarn::string::internal::CheckedTextFormatter<quarn::time::Duration> {};
template <>
struct fmt::formatter<quarn::Error> : quarn::string::internal::CheckedTextFormatter<quarn::Error> {};
template <>
struct fmt::formatter<quarn::util::Size> : quarn::string::internal::CheckedTextFormatter<quarn::util::Size> {};
template <>
struct fmt::formatter<std::error_code> : quarn::string::internal::CheckedTextFormatter<std::error_code> {};
template <>
struct fmt::formatter<std::exception> : quarn::string::internal::CheckedTextFormatter<std::exception> {};
template <>
struct fmt::formatter<std::thread::id> : quarn::string::internal::CheckedTextFormatter<std::thread::id> {};
template <>
struct fmt::formatter<nlohmann::json> : quarn::string::internal::CheckedTextFormatter<nlohmann::json> {};
template <class T>
    requires quarn::internal::Renderable<T>
struct fmt::formatter<std::optional<T>> : quarn::string::internal::CheckedTextFormatter<std::optional<T>> {};
