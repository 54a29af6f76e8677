#pragma once
// Helpers shared by the file-system operations: the making of system errors.
// Not part of the public interface.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/Str.h"

#include <source_location>
#include <system_error>
#include <utility>

namespace quarn::file::internal::ops {

/// A logged Error with a system code.
inline Error systemError(const std::error_code& code, string::Str message, const std::source_location& location) {
    return Error(error::systemCode(code), std::move(message), std::nullopt, location);
}
inline Error systemError(int err, string::Str message, const std::source_location& location) {
    return Error(error::systemCode(err), std::move(message), std::nullopt, location);
}

} // namespace quarn::file::internal::ops
