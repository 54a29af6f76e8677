#pragma once
// Private creator blocks: finding the block of a creator in a data set, or the
// first free creator element of a group, and reserving a block.
//
// A creator element (group, 0x00xx), xx from 0x10 to 0xFF in an odd group, holds
// the creator's text; the elements (group, xx00) to (group, xxFF) are its block.
// Only the top level of the data set is searched: a creator element inside a
// sequence item owns a block of that item, not of the data set.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <cstdint>
#include <utility>

namespace quarncom {

/// One creator element: its tag and the creator's text. The block's elements are
/// (group, element * 256 + offset) for offsets 0x00 to 0xFF.
struct PrivateCreatorElement {
    DcmTagKey tagKey;
    quarn::string::Str creator;

    /// The tag of the block's element at `offset`.
    DcmTagKey blockTag(std::uint8_t offset) const noexcept {
        return {tagKey.getGroup(), static_cast<Uint16>(tagKey.getElement() * 256 + offset)};
    }

    /// The creator element's tag as the toolkit writes it, e.g. "(0035,0010)".
    quarn::string::Str __render() const;
    quarn::string::Str __toString() const { return __render(); }
};

/// The creator element of `creator`'s block in `group` with true when it exists
/// at the top level of `dataset` (its value, with padding removed, equals the text
/// exactly), wherever it stands among (group,0010) to (group,00FF); else the first
/// free creator element of the group with false. An element there whose VR is no
/// string (SQ, US, FD, OB, UN, ...) is taken but holds no creator: the search
/// goes on past it. Errors: InvalidParam "group number for private creator
/// element must be odd ('0x34')"; NotFound "no available space found for private
/// creator element with group number '0x35'" when all 240 are taken by others or
/// by values that are no text; DcmtkLib when the value of a creator element of a
/// string VR cannot be read. Never changes the data set.
quarn::ErrorOr<std::pair<PrivateCreatorElement, bool>> findPrivateSpace(DcmDataset& dataset, std::uint16_t group,
                                                                       quarn::string::StrView creator) noexcept;

/// The block of `creator` in `group`: the existing one, or a new one whose creator
/// element (LO) is written at the first free place. Errors as findPrivateSpace,
/// and DcmtkLib when the insertion fails.
quarn::ErrorOr<PrivateCreatorElement> reservePrivateSpace(DcmDataset& dataset, std::uint16_t group,
                                                          quarn::string::Str creator) noexcept;

} // namespace quarncom
