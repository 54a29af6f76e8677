#pragma once
// Reading tag values of a dataset or meta header through the toolkit.
//
// The readers are templates over a VR tag type (quarncom::VR), which selects the
// toolkit accessor and the value type. They search only the top level of the
// item given (never into sequences) and differ only in what a missing element
// and a toolkit failure give:
//
//     getTagOpt  value / empty optional / DcmtkLib Error
//     getTag     value / NotFound "tag not found" / DcmtkLib Error
//     getTagOr   value / the default / DcmtkLib Error
//     getTagLax  value / empty optional / empty optional (the Error is made, and
//                so logged on topic Error when that is on, then dropped)
//
// String values are views into the element's storage and byte values a view of
// its bytes: they stay valid while the item and the element are unchanged.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <optional>
#include <source_location>

namespace quarncom {

/// The value representations the readers take, as template arguments only.
namespace VR {
struct AE {};
struct CS {};
struct DA {};
struct LO {};
struct PN {};
struct UI {};
struct DS {};
struct IS {};
struct US {};
struct OB {};
} // namespace VR

namespace internal {
template <class V>
struct VRValue {
    /// The whole stored text: every value with its backslashes; the toolkit's padding removal applies.
    using type = quarn::string::StrView;
};
template <>
struct VRValue<VR::DS> {
    using type = double; ///< value 0
};
template <>
struct VRValue<VR::IS> {
    using type = std::int32_t; ///< value 0
};
template <>
struct VRValue<VR::US> {
    using type = std::uint16_t; ///< value 0
};
template <>
struct VRValue<VR::OB> {
    using type = quarn::memory::View<const unsigned char>; ///< all bytes of the element
};
} // namespace internal

/// The value type that the readers give for the VR tag type V.
template <class V>
using VRValue = typename internal::VRValue<V>::type;

/// The value; an empty optional when the element is missing; the DcmtkLib Error
/// of any other toolkit failure, with `location`. Defined for every type of VR.
template <class V>
quarn::ErrorOr<std::optional<VRValue<V>>> getTagOpt(DcmItem& item, const DcmTagKey& tag,
                                                   std::source_location location = std::source_location::current());

/// As getTagOpt, but a missing element is the Error NotFound "tag not found".
template <class V>
quarn::ErrorOr<VRValue<V>> getTag(DcmItem& item, const DcmTagKey& tag,
                                  std::source_location location = std::source_location::current()) {
    auto r = getTagOpt<V>(item, tag, location);
    if (!r) return std::move(r).error();
    if (!r->has_value()) return quarn::makeError(quarn::error::Code::NotFound, "tag not found", std::nullopt, location);
    return std::move(**r);
}

/// As getTagOpt, but a missing element gives `defaultValue`.
template <class V>
quarn::ErrorOr<VRValue<V>> getTagOr(DcmItem& item, const DcmTagKey& tag, VRValue<V> defaultValue,
                                    std::source_location location = std::source_location::current()) {
    auto r = getTagOpt<V>(item, tag, location);
    if (!r) return std::move(r).error();
    if (!r->has_value()) return defaultValue;
    return std::move(**r);
}

/// The value, or an empty optional when the element is missing or the toolkit fails.
template <class V>
std::optional<VRValue<V>> getTagLax(DcmItem& item, const DcmTagKey& tag,
                                    std::source_location location = std::source_location::current()) noexcept {
    auto r = getTagOpt<V>(item, tag, location);
    if (!r) return std::nullopt;
    return std::move(*r);
}

} // namespace quarncom
