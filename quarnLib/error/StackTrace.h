#pragma once
// A call stack of the current thread: captured when the object is made,
// turned into text (symbols, files and lines) each time it is rendered.

#include "quarnLib/string/Str.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quarn::error {

class StackTrace {
public:
    /// Captures the calling thread's stack (return addresses only; cheap).
    StackTrace() noexcept;

    /// One line per frame, innermost first, each ending in a line feed:
    /// "<file> (<line>): <function>" where the source is known, else
    /// "<address> (<module>): (filename not available): <function>".
    string::Str __toString() const;

    std::size_t frameCount() const noexcept { return frames_.size(); }

private:
    std::vector<const void*> frames_;
    mutable std::string text_;
};

} // namespace quarn::error
