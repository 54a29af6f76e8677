/*
 * Turns numbers, times, exceptions, error codes, source locations, paths and JSON into text.
 * Integers and floating-point values end in integerText and floatText, and a scalar JSON number is
 * sent to the same two, so it reads like a plain one. Durations and steady-clock points go through
 * time::Duration, exceptions through Error. Templates whose bodies stand here are instantiated
 * explicitly, because the header gives callers just their declarations.
 */
#include "quarnLib/string/toStringOverloads.h"

#include "quarnLib/string/encoding.h"
#include "quarnLib/string/render.h"
#include "quarnLib/string/systemText.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/time/formatTime.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iomanip>

namespace quarn {

string::Str __toString(const char* s, DisambigTag) {
    // A null pointer is answered here, before a Str is built from it, with the fixed text
    // "NullPtr:char".
    if (s == nullptr) return string::Str("NullPtr:char");
    return string::Str(s);
}
string::Str __toString(const string::Str& s, DisambigTag) { return s; }
string::Str __toString(const std::string& s, DisambigTag) { return string::Str(s); }
string::Str __toString(std::string_view s, DisambigTag) { return string::Str(s); }
string::Str __toString(const string::WStr& s, DisambigTag) { return string::toUtf8(s); }

// std::fixed changes floating-point output alone, so it has no effect on these digits.
string::Str integerText(std::int64_t v) { return toStringIOStreamChecked(std::fixed, v).value(); }
string::Str integerText(std::uint64_t v) { return toStringIOStreamChecked(std::fixed, v).value(); }

template <std::floating_point T>
string::Str floatText(T value) {
    // Widening to long double keeps the value exact and lets one set of tests and one output path
    // serve all three types.
    const auto v = static_cast<long double>(value);
    // Integral values within the signed 64-bit range [-2^63, 2^63) are written without
    // decimals; the range is tested first so that the truncation is always defined.
    constexpr long double limit = 9223372036854775808.0L; // 2^63
    // The tests run left to right: NaN and infinities stop at isfinite, and the cast is reached by
    // in-range values alone. 3.0 truncates to 3 and compares equal, so it is integral; 2.5
    // truncates to 2 and is not.
    const bool integral = std::isfinite(v) && v >= -limit && v < limit &&
                          static_cast<long double>(static_cast<std::int64_t>(v)) == v;
    if (integral) return toStringIOStreamChecked(std::fixed, std::setprecision(0), v).value();
    // Fractions get two decimals, so 2.5 gives "2.50". Whole numbers outside the 64-bit range also
    // land here: 1e19 ends in ".00".
    return toStringIOStreamChecked(std::fixed, std::setprecision(2), v).value();
}
// Other translation units link against these three instantiations; a further floating-point type
// would need its own line here.
template string::Str floatText<float>(float);
template string::Str floatText<double>(double);
template string::Str floatText<long double>(long double);

string::Str __toString(std::chrono::nanoseconds d, DisambigTag) { return time::Duration(d).__toString(); }

string::Str __toString(std::chrono::steady_clock::time_point t, DisambigTag) {
    // A steady clock has no calendar date, so the text is the signed distance from now: a point
    // five seconds ahead gives about 5 s, a past one a negative duration. The same point therefore
    // reads differently on each call.
    return time::Duration(t - std::chrono::steady_clock::now()).__toString();
}

string::Str __toString(std::chrono::system_clock::time_point t, DisambigTag) {
    // The cast drops the fraction: 1.9 s after the epoch becomes 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return time::formatTime("%Y-%m-%d %H:%M:%S", seconds);
}

string::Str __toString(const std::thread::id& id, DisambigTag) {
    return toStringIOStreamChecked(std::fixed, id).value();
}

string::Str __toString(const std::exception& e, DisambigTag) {
    // The location passed on is this function's own, not the place of the throw, which a
    // std::exception does not carry.
    return Error::fromStdException(e, std::nullopt, std::source_location::current()).__toString();
}

string::Str __toString(const std::exception_ptr& e, DisambigTag) {
    return Error::fromException(e, std::nullopt, std::source_location::current()).__toString();
}

string::Str __toString(const std::error_code& ec, DisambigTag) {
    // A category whose message fails still gives a text: its name and the value.
    ErrorOr<string::Str> text = Error();
    // The text starts as an error, so a std::exception thrown while the message is fetched leaves
    // it without a value and the fallback below is used.
    try {
        text = toStringChecked(ec.category().name(), ":",
                               ec.category() == std::system_category() ? string::internal::systemText(ec.value())
                                                                       : ec.category().message(ec.value()));
    } catch (const std::exception&) {
    }
    if (text.hasValue()) return std::move(text).value();
    // Uses nothing but the name and the number: value 2 of the generic category gives "generic:2".
    return toString(ec.category().name(), ":", ec.value());
}

string::Str __toString(const std::source_location& loc, DisambigTag) {
    // Parent folder and file name; both separators count.
    const std::string_view file = loc.file_name() != nullptr ? loc.file_name() : "";
    const auto lastSep = file.find_last_of("/\\");
    const std::string_view name = lastSep == std::string_view::npos ? file : file.substr(lastSep + 1);
    std::string_view folder;
    if (lastSep != std::string_view::npos) {
        // Skips a run of separators: in "a//b.cpp" the search steps back over both slashes to "a".
        // For "/b.cpp" it finds nothing and the folder stays empty.
        const auto parentEnd = file.find_last_not_of("/\\", lastSep); // separators before the name go
        if (parentEnd != std::string_view::npos) {
            const std::string_view parent = file.substr(0, parentEnd + 1);
            const auto sep = parent.find_last_of("/\\");
            folder = sep == std::string_view::npos ? parent : parent.substr(sep + 1);
        }
    }
    // The slash is written even when the folder is empty, so a bare "main.cpp" starts as
    // "/main.cpp:".
    return toString(folder, "/", name, ":", loc.line(), "-", loc.function_name());
}

string::Str __toString(const std::filesystem::path& p, DisambigTag) {
    std::string text = p.generic_string();
    // The text ends before the first NUL character, if the path holds one.
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return string::Str(std::move(text));
}

// J is deduced and must be exactly nlohmann::json. A plain json parameter would also accept the
// many types that convert to json implicitly.
template <class J>
    requires std::same_as<J, nlohmann::json>
string::Str __toString(const J& j, DisambigTag t) {
    switch (j.type()) {
    // Gives the raw characters; dump would add quotes and escapes.
    case nlohmann::json::value_t::string: return string::Str(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer: return __toString(j.template get<std::int64_t>(), t);
    // Kept apart from the signed case because values above 2^63 - 1 do not fit std::int64_t.
    case nlohmann::json::value_t::number_unsigned: return __toString(j.template get<std::uint64_t>(), t);
    case nlohmann::json::value_t::number_float: return floatText(j.template get<double>());
    // Booleans, null, arrays and objects are written as compact JSON, so true gives "true" where a
    // C++ bool gives "1", and numbers inside an array follow the JSON library's format. The strict
    // handler throws on invalid UTF-8.
    default: return string::Str(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    }
}
template string::Str __toString<nlohmann::json>(const nlohmann::json&, DisambigTag);

template <class J>
    requires std::same_as<J, nlohmann::json>
string::Str __toString(const std::map<string::Str, J>& fields, DisambigTag) {
    string::Str out;
    for (const auto& [key, value] : fields) {
        // Every pair adds at least '=', so the text is empty only before the first pair, even if a
        // key is empty. Fields a=1 and b=x give "a=1 b=x", in the map's key order.
        if (!out.empty()) out += ' ';
        out += key;
        out += '=';
        // A value that cannot be written shows its error's text; the fields as a whole still render.
        auto text = toStringChecked(value);
        out += text.hasValue() ? *text : toStringNoFatality(text.error());
    }
    return out;
}
template string::Str __toString<nlohmann::json>(const std::map<string::Str, nlohmann::json>&, DisambigTag);

} // namespace quarn
