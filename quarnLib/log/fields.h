#pragma once
// Structured fields of a log record.
//
//   log::makeFields("id", id, "duration", elapsed)
//
// Each value is turned into JSON at once (json::convertToJson), so the fields hold
// no reference to the caller's objects. A value that cannot be converted does not
// stop the record: it is stored under "[error-<key>]" with its Error's text as a
// JSON string, and nothing is stored under the key itself. A later pair under the
// same key replaces the earlier one. Build fields only after log::isEnabled has
// said that the record would pass.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/json/toJson.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quarn::log {

namespace internal {
/// Stores one converted pair: the value under `key`, or the error's text under "[error-<key>]".
void addField(Fields& fields, string::StrView key, ErrorOr<nlohmann::json> converted);
} // namespace internal

/// The fields of key/value pairs, given as key, value, key, value, ...; keys are
/// texts (usually literals), values anything json::convertToJson accepts. The
/// pairs are converted one after another, in the order written.
template <class... Args>
Fields makeFields(const Args&... args) noexcept {
    static_assert(sizeof...(Args) >= 2 && sizeof...(Args) % 2 == 0, "makeFields takes key/value pairs");
    Fields fields;
    const auto pairs = std::forward_as_tuple(args...);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_assert((std::is_convertible_v<const std::tuple_element_t<2 * I, std::tuple<Args...>>&, string::StrView> &&
                       ...),
                      "every key is a text");
        (internal::addField(fields, string::StrView(std::get<2 * I>(pairs)), json::convertToJson(std::get<2 * I + 1>(pairs))),
         ...);
    }(std::make_index_sequence<sizeof...(Args) / 2>{});
    return fields;
}

} // namespace quarn::log
