/*
 * Reads JSON values into unsigned integers, bool and JSON itself, choosing the conversion by the
 * kind of the value. Strings go through the text rules of string::convertFromString, numbers are
 * range-checked, and kinds without a conversion end in refuse, which throws. For the numeric and
 * bool targets the output is assigned only once a value is accepted, so a refusal leaves it as it
 * was.
 */
#include "quarnLib/json/fromJsonOverloads.h"

#include "quarnLib/string/toMessage.h"

#include <limits>
#include <source_location>

namespace quarn {

namespace {

/// The compact JSON text of a value as messages show it (non-ASCII kept).
std::string compactText(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict); }

[[noreturn]] void refuse(const nlohmann::json& j, const string::Str& typeName, const std::source_location& location) {
    throw makeError(error::Code::FromJson,
                    toMessage("Invalid fromJson conversion attempt for", typeName, "from", compactText(j)), std::nullopt,
                    location);
}

template <class T>
void readUnsigned(const nlohmann::json& j, T& out) {
    constexpr auto max = std::numeric_limits<T>::max();
    switch (j.type()) {
    case nlohmann::json::value_t::string: {
        // Parsed into a local first, so text that is refused cannot disturb out.
        T value{};
        const Error e = string::convertFromString(value, j.get_ref<const std::string&>());
        if (e.failed()) throw e;
        out = value;
        return;
    }
    case nlohmann::json::value_t::boolean:
        out = j.get<bool>() ? 1 : 0;
        return;
    case nlohmann::json::value_t::number_integer: {
        const auto v = j.get<std::int64_t>();
        // The sign is tested before the cast: -1 would turn into 2^64 - 1, which passes the limit
        // of a 64-bit target. For 16 bits, 65535 is accepted and 65536 refused.
        if (v >= 0 && static_cast<std::uint64_t>(v) <= max) {
            out = static_cast<T>(v);
            return;
        }
        break;
    }
    // The JSON parser stores non-negative integers as this kind, so only the upper limit needs a
    // test.
    case nlohmann::json::value_t::number_unsigned: {
        const auto v = j.get<std::uint64_t>();
        if (v <= max) {
            out = static_cast<T>(v);
            return;
        }
        break;
    }
    case nlohmann::json::value_t::number_float: {
        const double v = j.get<double>();
        // -0.0 passes as 0; NaN fails every comparison. The 64-bit maximum is not a
        // double: every double below 2^64 fits, 2^64 itself does not.
        const bool inRange = v >= 0.0 && (sizeof(T) == 8 ? v < 18446744073709551616.0 : v <= static_cast<double>(max));
        // The range is tested before truncation: for 16 bits 3.9 gives 3, but 65535.5 is refused
        // although it would truncate to 65535, and so is -0.5.
        if (inRange) {
            out = static_cast<T>(v); // truncates toward zero
            return;
        }
        break;
    }
    default: break;
    }
    // Reached by numbers out of range and by kinds without a case, such as null, arrays and
    // objects.
    refuse(j, util::typeName<T>(), std::source_location::current());
}

} // namespace

namespace json::internal {

// Gives the text that a type's text rule then reads. Numbers are written out again from their
// stored value, so a document's 1.50 arrives as "1.5".
string::Str textToRead(const nlohmann::json& j, const string::Str& typeName) {
    switch (j.type()) {
    case nlohmann::json::value_t::string: return string::Str(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return string::Str(j.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return string::Str(compactText(j));
    default: refuse(j, typeName, std::source_location::current());
    }
}

} // namespace json::internal

void __fromJson(const nlohmann::json& j, std::uint16_t& out, DisambigTag) { readUnsigned(j, out); }
void __fromJson(const nlohmann::json& j, std::uint32_t& out, DisambigTag) { readUnsigned(j, out); }
void __fromJson(const nlohmann::json& j, std::uint64_t& out, DisambigTag) { readUnsigned(j, out); }

// Numbers are true unless they equal zero, with no truncation first: 0.5 is true here, while the
// integer readers turn it into 0.
void __fromJson(const nlohmann::json& j, bool& out, DisambigTag) {
    switch (j.type()) {
    case nlohmann::json::value_t::string: {
        bool value = false;
        const Error e = string::convertFromString(value, j.get_ref<const std::string&>());
        if (e.failed()) throw e;
        out = value;
        return;
    }
    case nlohmann::json::value_t::boolean: out = j.get<bool>(); return;
    case nlohmann::json::value_t::number_integer: out = j.get<std::int64_t>() != 0; return;
    case nlohmann::json::value_t::number_unsigned: out = j.get<std::uint64_t>() != 0; return;
    case nlohmann::json::value_t::number_float: out = j.get<double>() != 0.0; return; // NaN is true
    default: refuse(j, util::typeName<bool>(), std::source_location::current());
    }
}

// Accepts every kind, null included, and stores a deep copy.
void __fromJson(const nlohmann::json& j, nlohmann::json& out, DisambigTag) { out = j; }

} // namespace quarn
