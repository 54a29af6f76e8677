#pragma once
// quarn::memory::Data: an owning, growable, contiguous buffer. A std::vector with
// the bounds-tested sizeAt and at of memory::View (memory/internal/dataview.h) in
// place of the vector's own at.

#include "quarnLib/memory/internal/dataview.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quarn::memory {

template <class T, class Alloc = std::allocator<T>>
class Data : public std::vector<T, Alloc>, public internal::DataView<Data<T, Alloc>, T, false> {
public:
    using Base = std::vector<T, Alloc>;
    using Base::Base;
    using internal::DataView<Data<T, Alloc>, T, false>::at;

private:
    friend class internal::DataView<Data<T, Alloc>, T, false>;
    T* first() noexcept { return Base::data(); }
    const T* first() const noexcept { return Base::data(); }
    std::uint64_t count() const noexcept { return Base::size(); }
};

/// The bytes themselves, one character per byte.
inline string::Str __toString(const Data<unsigned char>& d, DisambigTag) {
    return string::Str(reinterpret_cast<const char*>(d.data()), d.size());
}

} // namespace quarn::memory
