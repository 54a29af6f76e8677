#pragma once
// The bounds-tested access shared by memory::View and memory::Data.
//
//   sizeAt(offset)             elements from `offset` to the end, 0 at or past the end
//   at(offset)                 the element at `offset`, null at or past the end
//   at(offset, expectedSize)   the same, and fatal unless `expectedSize` elements follow
//
// A bounds violation is never an error value: asking for a position past the end
// yields null, asking for a count that is not there stops the program.

#include "quarnLib/error/fatality.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/toMessage.h"

#include <cstdint>
#include <optional>
#include <source_location>

namespace quarn::memory::internal {

[[noreturn]] inline void accessFailure(string::StrView check, std::uint64_t offset, std::uint64_t available,
                                       std::uint64_t expected, const std::source_location& location) noexcept {
    error::fatality(toMessage("Failed to evaluate", check, "Access beyond allocated data", offset, available, expected),
                  location);
}

/// Mixin of the access rules. `Derived` supplies `first()` (the first element, const
/// and non-const) and `count()` (the element count). With `ConstFormOnConst` the const
/// member reports its check in the const form of the text; buffers use one form.
template <class Derived, class T, bool ConstFormOnConst>
class DataView {
public:
    /// The number of elements from `offset` to the end; never wraps.
    std::uint64_t sizeAt(std::uint64_t offset) const noexcept {
        const std::uint64_t n = self().count();
        return offset < n ? n - offset : 0;
    }

    /// The element at `offset`, or null at or past the end. With `expectedSize`, at
    /// least that many elements must follow `offset`, else the program stops.
    T* at(std::uint64_t offset, std::optional<std::uint64_t> expectedSize = {}) noexcept {
        if (expectedSize && !(sizeAt(offset) >= *expectedSize))
            accessFailure("sizeAt(offset) >= *expectedSize", offset, sizeAt(offset), *expectedSize,
                          std::source_location::current());
        if (offset >= self().count()) return nullptr;
        return self().first() + offset;
    }

    const T* at(std::uint64_t offset, std::optional<std::uint64_t> expectedSize = {}) const noexcept {
        if constexpr (ConstFormOnConst) {
            if (expectedSize && !(sizeAt(offset) >= expectedSize.value_or(1)))
                accessFailure("sizeAt(offset) >= expectedSize.value_or(1)", offset, sizeAt(offset),
                              expectedSize.value_or(1), std::source_location::current());
        } else {
            if (expectedSize && !(sizeAt(offset) >= *expectedSize))
                accessFailure("sizeAt(offset) >= *expectedSize", offset, sizeAt(offset), *expectedSize,
                              std::source_location::current());
        }
        if (offset >= self().count()) return nullptr;
        return self().first() + offset;
    }

private:
    Derived& self() noexcept { return static_cast<Derived&>(*this); }
    const Derived& self() const noexcept { return static_cast<const Derived&>(*this); }
};

} // namespace quarn::memory::internal
