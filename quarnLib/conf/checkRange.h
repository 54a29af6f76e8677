#pragma once
// quarn::conf::checkRange: refusing a configuration value that the code reading
// it cannot work with, with an error that names the key.
//
//     if (Error e = conf::checkRange(threads, 0, 4096)) throw e;
//     // "Invalid value for services.dicom-scp.processing.threads: 18446744073709551615 (allowed 0 to 4096)"

#include "quarnLib/conf/Field.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/format.h"

namespace quarn::conf {

/// No error when the field's effective value lies in [least, most]; else an
/// InvalidParam error naming the field's key path, the value and the range. A
/// value that cannot be read gives its own error.
template <class F>
Error checkRange(const F& field, const typename F::ValueType& least, const typename F::ValueType& most) noexcept {
    return guarded([&]() -> Error {
        const typename F::ValueType value = *field;
        if (value >= least && value <= most) return Error();
        return makeError(error::Code::InvalidParam,
                         string::format("Invalid value for {}: {} (allowed {} to {})", field.path(), value, least, most));
    });
}

} // namespace quarn::conf
