#pragma once
// Readable type names for texts that people read.

#include "quarnLib/string/Str.h"

#include <typeinfo>

namespace quarn::util {

namespace internal {
/// The demangled name of a type, spelled the same on every platform: no blank
/// after a comma, 64-bit integers as "__int64", no inline namespaces of the
/// standard library, integral template arguments without literal suffixes.
string::Str demangledName(const std::type_info& type);
/// The same for T; may throw what string allocation throws.
template <class T>
string::Str demangledName() {
    return demangledName(typeid(T));
}
/// The clean-up applied to a raw name (see typeName).
string::Str cleanTypeName(string::Str raw, bool shortForm);
/// demangledName and cleanTypeName; a failure ends the program ("Failed to get typename").
string::Str typeNameOf(const std::type_info& type, bool shortForm) noexcept;
} // namespace internal

/// The full form keeps namespaces and drops the "class ", "struct " and "enum "
/// markers; the short form also drops every "quarn::" and "std::".
/// Never fails towards the caller: a failure inside ends the program.
template <class T, bool Short = false>
string::Str typeName() noexcept {
    return internal::typeNameOf(typeid(T), Short);
}

} // namespace quarn::util
