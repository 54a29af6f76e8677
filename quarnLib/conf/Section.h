#pragma once
// Sections of the configuration schema. A section is a type without objects:
//
//   struct Log {
//       static constexpr std::string_view name = "log";
//       using Parent = Config;               // void for a root
//       static constexpr std::uint32_t flags = 0;
//   };
//
// Its path is its parent's path joined with its name; a root has the empty path.

#include "quarnLib/string/Str.h"

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace quarn::conf {

template <class S>
concept Section = requires {
    { S::name } -> std::convertible_to<string::StrView>;
    { S::flags } -> std::convertible_to<std::uint32_t>;
    typename S::Parent;
};

/// "a" + "." + "b" when both are non-empty, else the one that is (no stray dots).
string::Str joinPath(string::StrView front, string::StrView back);

template <Section S>
string::Str sectionPath() {
    if constexpr (std::is_void_v<typename S::Parent>) return joinPath({}, S::name);
    else return joinPath(sectionPath<typename S::Parent>(), S::name);
}

} // namespace quarn::conf
