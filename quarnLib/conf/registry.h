#pragma once
// The process-wide registry of configuration fields, keyed by dotted key path.
// Key paths compare without regard to the case of ASCII letters: two fields whose
// paths differ only in case are the same key, and registering the second is fatal.

#include "quarnLib/conf/FieldBase.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace quarn::conf {

/// Byte order with a-z taken as A-Z, bytes compared as signed values; a prefix sorts first.
struct KeyPathLess {
    bool operator()(string::StrView a, string::StrView b) const noexcept;
    using is_transparent = void;
};

using FieldRegistry = std::map<string::Str, const FieldBase*, KeyPathLess>;

/// The registry; callers hold lockGlobal around every use.
FieldRegistry& fieldRegistry();

/// Enters a field (fatal "Duplicate config field" when its key path is taken).
void registerField(const FieldBase& field) noexcept;
/// Takes a field out; nothing happens when its key path is not registered.
void deregisterField(const FieldBase& field) noexcept;

/// The registered fields in key-path order, without those sharing a bit with
/// `excludeMask` and, when `prefix` is not empty, those whose path does not begin
/// with exactly those bytes.
std::vector<std::reference_wrapper<const FieldBase>> fields(std::optional<std::uint32_t> excludeMask = std::nullopt,
                                                            string::StrView prefix = {});

} // namespace quarn::conf
