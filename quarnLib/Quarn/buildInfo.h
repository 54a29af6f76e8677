#pragma once
// What the build recorded about itself when CMake configured it. The application
// banner and its start record show these texts.

#include "quarnLib/string/Str.h"

namespace quarn::Quarn::build {

/// The product version ("4.3.3.493").
string::StrView version() noexcept;
/// The UTC time of the configuration in ISO 8601 form with a trailing "Z"
/// ("2026-05-01T08:30:00Z").
string::StrView timestamp() noexcept;
/// The abbreviated source revision, 7 lower-case hexadecimal characters
/// ("0000000" when the sources were not in a git checkout).
string::StrView commit() noexcept;
/// The build configuration ("Release", "Debug").
string::StrView config() noexcept;

} // namespace quarn::Quarn::build
