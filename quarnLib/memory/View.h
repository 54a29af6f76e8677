#pragma once
// quarn::memory::View<T>: a non-owning window onto contiguous elements, two words
// (pointer and count) passed by value. The memory it names must outlive it.
//
// Writable bytes are viewed as View<unsigned char>, read-only bytes as
// View<const unsigned char>, text as View<char>. Access goes through the rules
// of memory/internal/dataview.h: past the end a position is null, and asking for
// more elements than there are is fatal.

#include "quarnLib/error/fatality.h"
#include "quarnLib/memory/Data.h"
#include "quarnLib/memory/internal/dataview.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/util/numCast.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <source_location>
#include <type_traits>

namespace quarn::memory {

template <class T>
class View : public internal::DataView<View<T>, T, true> {
    using Access = internal::DataView<View<T>, T, true>;

public:
    /// Empty: null pointer, no elements.
    constexpr View() noexcept = default;

    /// `size` elements from `pointer`, which points to elements of T's width (a
    /// char* for a View<unsigned char>); the size is not scaled. A size that is not
    /// a valid count (negative) is fatal.
    template <class P, std::integral S>
        requires(sizeof(P) == sizeof(T) && (std::is_const_v<T> || !std::is_const_v<P>))
    View(P* pointer, S size) noexcept
        : ptr_(reinterpret_cast<T*>(pointer)), size_(numCast<std::uint64_t>(size)) {}

    /// The elements of a buffer; null pointer when it is empty.
    template <class A>
        requires(!std::is_const_v<T>)
    View(Data<T, A>& data) noexcept : ptr_(data.at(0)), size_(numCast<std::uint64_t>(data.size())) {}

    /// The elements of a buffer, read-only; null pointer when it is empty.
    template <class A>
        requires std::is_const_v<T>
    View(const Data<std::remove_const_t<T>, A>& data) noexcept
        : ptr_(data.empty() ? nullptr : data.data()), size_(numCast<std::uint64_t>(data.size())) {}

    /// The same elements, read-only.
    template <class U>
        requires(std::is_const_v<T> && std::same_as<U, std::remove_const_t<T>>)
    View(View<U> v) noexcept : ptr_(v.ptr_), size_(v.size_) {}

    /// A byte view taken as whole elements of a wider type (for example 32-bit
    /// words): the bytes beyond the last whole element are left out. The caller
    /// sees to the alignment that typed access to the elements needs.
    template <class B>
        requires(sizeof(T) > 1 && std::same_as<std::remove_const_t<B>, unsigned char> &&
                 (std::is_const_v<T> || !std::is_const_v<B>))
    explicit View(View<B> bytes) noexcept : ptr_(reinterpret_cast<T*>(bytes.at(0))), size_(bytes.size() / sizeof(T)) {}

    /// The element count.
    std::uint64_t size() const noexcept { return size_; }

    /// The first element, with the check of at(0, expectedSize).
    T* data(std::optional<std::uint64_t> expectedSize = {}) noexcept { return this->at(0, expectedSize); }
    const T* data(std::optional<std::uint64_t> expectedSize = {}) const noexcept { return this->at(0, expectedSize); }

    /// Moves the start forward by `len` elements and returns a copy of the advanced
    /// view. Advancing by more than the count, or by a negative length, is fatal.
    View operator+=(std::int32_t len) noexcept {
        const auto wide = static_cast<std::int64_t>(len);
        if (!(size_ >= static_cast<std::uint64_t>(wide)))
            error::fatality("Failed to evaluate: size_ >= len", std::source_location::current());
        ptr_ += wide;
        size_ -= static_cast<std::uint64_t>(wide);
        return *this;
    }

    /// A view of the first elements, at most `count` of them; never fails. The
    /// pointer is that of at(0, 0): null when this view is empty.
    View prefix(std::uint64_t count) const noexcept {
        View v;
        v.ptr_ = size_ == 0 ? nullptr : ptr_;
        v.size_ = std::min(count, size_);
        return v;
    }

    /// The same bytes as text; a null pointer when the view is empty.
    operator string::StrView() const noexcept
        requires std::same_as<T, const unsigned char>
    {
        if (size_ == 0) return {};
        return string::StrView(reinterpret_cast<const char*>(ptr_), size_);
    }

private:
    template <class>
    friend class View;
    friend Access;
    T* first() const noexcept { return ptr_; }
    std::uint64_t count() const noexcept { return size_; }

    T* ptr_ = nullptr;
    std::uint64_t size_ = 0;
};

/// The bytes themselves, one character per byte.
inline string::Str __toString(const View<const unsigned char>& v, DisambigTag) {
    return string::Str(string::StrView(v));
}

} // namespace quarn::memory
