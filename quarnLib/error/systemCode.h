#pragma once
// quarn::error::systemCode: the std::error_code of a failed system call.
//
// Every failed system call reports its errno in std::system_category, so that a
// caller can compare it with an errno value or std::errc whatever layer made it.
// isSystemFailure tells such a failure (descriptors, memory, disk, I/O) from a
// verdict on the data being read.

#include "quarnLib/error/Code.h"

#include <cerrno>
#include <system_error>

namespace quarn::error {

/// The system-category code of an errno value; by default the current errno, so
/// that `systemCode()` right after a failed call names its cause. 0 is no error.
inline std::error_code systemCode(int err = errno) noexcept { return {err, std::system_category()}; }

/// `ec` in the system category: the standard library reports some file-system
/// failures in the generic category with the same errno value.
inline std::error_code systemCode(const std::error_code& ec) noexcept {
    return ec.category() == std::generic_category() ? systemCode(ec.value()) : ec;
}

/// Whether `ec` is a failure of the system rather than of the data: a code of
/// the system or generic category (EMFILE, ENFILE, ENOMEM, EIO, ENOSPC, ...) or
/// an allocation that failed (Code::StdBadAlloc). Such a failure says nothing
/// about the bytes at hand: the work is tried again, never refused for it.
inline bool isSystemFailure(const std::error_code& ec) noexcept {
    if (!ec) return false;
    return ec.category() == std::system_category() || ec.category() == std::generic_category() ||
           is(ec, Code::StdBadAlloc);
}

} // namespace quarn::error
