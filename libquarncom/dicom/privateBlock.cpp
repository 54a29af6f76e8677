/*
 * Gives the rewriting code a ready-to-insert tag in the private block.
 */
#include "libquarncom/dicom/privateBlock.h"

#include "libquarncom/dcmtk/PrivateCreator.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <utility>

namespace quarncom::internal {

DcmTag privateBlockTag(DcmDataset& dataset, std::uint8_t offset, DcmEVR vr) {
    auto block = reservePrivateSpace(dataset, privateGroup, privateCreator);
    if (!block.hasValue()) throw std::move(block).error();
    DcmTag tag(block->blockTag(offset), vr);
    // With the creator element at (0035,0010), offset 0x11 gives (0035,1011).
    tag.setPrivateCreator(privateCreator);
    return tag;
}

} // namespace quarncom::internal
