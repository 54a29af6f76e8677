#pragma once
// quarn::conf::convertValue: the conversion of a field's value, with the value of
// a secret field kept out of its failure.

#include "quarnLib/conf/FieldBase.h"
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/QuietErrors.h"
#include "quarnLib/string/toMessage.h"

#include <exception>
#include <source_location>
#include <system_error>

namespace quarn::conf {

/// Returns what `convert` (a conversion of the value of `field`) returns, and lets
/// its failure pass unchanged, unless the field is secret. The failure texts of
/// conversions quote the value ("Failed to convert value <text> to boolean"); for
/// a secret field the Errors made meanwhile write no record (error::QuietErrors),
/// and a failure is thrown as an Error with the same code and the text "Failed to
/// convert value [FILTERED] of secret field <key path>" (logged under the Error
/// topic's rule like any new Error).
template <class Convert>
auto convertValue(const FieldBase& field, Convert&& convert,
                  const std::source_location& location = std::source_location::current()) -> decltype(convert()) {
    if ((field.flags() & Secret) == 0) return convert();
    std::error_code code;
    {
        const error::QuietErrors quiet;
        try {
            return convert();
        } catch (const std::exception& e) {
            code = Error::fromStdException(e, std::nullopt, location).code();
        }
    }
    throw Error(code, toMessage("Failed to convert value [FILTERED] of secret field", field.path()),
                std::nullopt, location);
}

} // namespace quarn::conf
