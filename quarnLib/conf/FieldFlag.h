#pragma once

#include <cstdint>

namespace quarn::conf {

/// Flag bits of a configuration field (combine with |).
enum FieldFlag : std::uint32_t {
    /// A secret: filtered JSON forms show "[FILTERED]"; stored protected; the help hint shows no value.
    Secret = 0x1,
    /// The field's default environment name has no application prefix.
    NoAppPrefix = 0x2,
    /// The document's value belongs to the stored form whenever the document holds one (every field).
    Persist = 0x4,
    /// Storing a value through the field, and removing it by key path, is refused.
    Immutable = 0x8,
    /// Left out of the --help listing.
    Hidden = 0x10,
    /// The help text is marked "[ZOZ] ".
    Zoz = 0x20,
};

} // namespace quarn::conf
