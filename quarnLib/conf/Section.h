#pragma once
// Sections of the configuration schema. A section is a type without objects that
// names itself, its parent (void for a root) and the flags of all its keys:
//
//   struct Config : conf::SectionDef<""> {
//       struct Log : conf::SectionDef<"log", Config> {};
//   };
//
// Its path is its parent's path joined with its name; a root has the empty path.

#include "quarnLib/string/Str.h"
#include "quarnLib/util/StringLiteral.h"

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

template <StringLiteral Name, class P = void, std::uint32_t Flags = 0>
struct SectionDef {
    static constexpr string::StrView name = Name.view();
    using Parent = P;
    static constexpr std::uint32_t flags = Flags;

    /// The section's dotted path, walked up to the root at every call (a section
    /// derived from this one without a name of its own shares it).
    static string::Str path() {
        if constexpr (std::is_void_v<P>) return joinPath({}, name);
        else return joinPath(sectionPath<P>(), name);
    }
};

} // namespace quarn::conf
