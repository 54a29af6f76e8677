#pragma once
// quarn::io::copy: moves a count of bytes from a source to a target.
//
// A source reads through `View<unsigned char> __ioRead(View<unsigned char>)`
// (the filled front part of the buffer), a target writes through
// `void __ioWrite(View<const unsigned char>)`; both throw quarn::Error on failure,
// and copy lets that Error through. A file source that ends early throws
// EndOfFile; a source whose read yields no bytes ends the copy with the target's
// Error for an empty write (a file target's "Write of 0"), or EndOfFile when the
// target takes the empty write.

#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/memory/Data.h"
#include "quarnLib/memory/View.h"

#include <algorithm>
#include <cstdint>
#include <source_location>

namespace quarn::io {

/// The largest buffer that one copy allocates.
inline constexpr std::uint64_t copyBufferSize = std::uint64_t{1} << 20;

template <class Source, class Target>
    requires requires(Source& s, Target& t, memory::View<unsigned char> b, memory::View<const unsigned char> c) {
        { s.__ioRead(b) } -> std::convertible_to<memory::View<unsigned char>>;
        t.__ioWrite(c);
    }
void copy(Source& source, Target& target, std::uint64_t count) {
    if (count == 0) return;
    memory::Data<unsigned char> buffer(std::min(count, copyBufferSize));
    std::uint64_t left = count;
    while (left > 0) {
        const memory::View<unsigned char> got = source.__ioRead(memory::View<unsigned char>(buffer).prefix(left));
        target.__ioWrite(memory::View<const unsigned char>(got));
        if (got.size() == 0) throw makeError(error::Code::EndOfFile, {});
        left -= got.size();
    }
}

/// The first `count` bytes of `source` in one write; a count beyond the view is
/// InvalidParam with an empty message.
template <class Target>
    requires requires(Target& t, memory::View<const unsigned char> c) { t.__ioWrite(c); }
void copy(memory::View<const unsigned char> source, Target& target, std::uint64_t count) {
    if (count == 0) return;
    if (count > source.size()) throw makeError(error::Code::InvalidParam, {});
    target.__ioWrite(source.prefix(count));
}

} // namespace quarn::io
