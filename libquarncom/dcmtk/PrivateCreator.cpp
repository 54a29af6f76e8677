#include "libquarncom/dcmtk/PrivateCreator.h"

#include "libquarncom/dcmtk/error.h"
#include "quarnLib/error/guard.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <fmt/format.h>

#include <optional>

namespace quarncom {

quarn::string::Str PrivateCreatorElement::__render() const {
    return tagKey.toString().c_str();
}

quarn::ErrorOr<std::pair<PrivateCreatorElement, bool>> findPrivateSpace(DcmDataset& dataset, std::uint16_t group,
                                                                       quarn::string::StrView creator) noexcept {
    using Result = std::pair<PrivateCreatorElement, bool>;
    return quarn::guarded([&]() -> quarn::ErrorOr<Result> {
        if (group % 2 == 0)
            return quarn::makeError(quarn::error::Code::InvalidParam,
                                    fmt::format("group number for private creator element must be odd ('{:#x}')", group));
        // The creator's own block wherever it stands, else the first free place:
        // a second block of the same creator would be one creator more than the
        // data set came with.
        std::optional<std::uint16_t> free;
        for (std::uint16_t element = 0x10; element <= 0xFF; ++element) {
            DcmElement* found = nullptr;
            // The top level only: a creator inside a sequence item does not own a
            // block of the data set.
            const OFCondition c = dataset.findAndGetElement(DcmTagKey(group, element), found, OFFalse);
            if (isTagNotFound(c)) {
                if (!free) free = element;
                continue;
            }
            if (c.bad()) return makeDcmtkErr(c);
            if (found == nullptr)
                return quarn::makeError(quarn::error::Code::InvalidState, "casting object to 'DcmElement' failed");
            // A value that is no text (a sequence, numbers, bytes: odd groups
            // written before private creators existed hold such ones here) takes
            // the place but is no creator, for the toolkit's cache of creators
            // too. It is not read: a sequence or an empty number has no text.
            if (!found->isLeaf() || !found->isaString()) continue;
            OFString text;
            if (const OFCondition read = found->getOFString(text, 0, OFTrue); read.bad()) return makeDcmtkErr(read);
            if (quarn::string::StrView(text.c_str(), text.length()) == creator)
                return Result{{DcmTagKey(group, element), quarn::string::Str(creator)}, true};
        }
        if (free) return Result{{DcmTagKey(group, *free), quarn::string::Str(creator)}, false};
        return quarn::makeError(
            quarn::error::Code::NotFound,
            fmt::format("no available space found for private creator element with group number '{:#x}'", group));
    });
}

quarn::ErrorOr<PrivateCreatorElement> reservePrivateSpace(DcmDataset& dataset, std::uint16_t group,
                                                          quarn::string::Str creator) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<PrivateCreatorElement> {
        auto found = findPrivateSpace(dataset, group, creator);
        if (!found) return std::move(found).error();
        auto& [space, exists] = *found;
        if (exists) return std::move(space);
        const OFCondition c =
            dataset.putAndInsertString(DcmTag(space.tagKey, EVR_LO), creator.c_str(), OFTrue);
        if (c.bad()) return makeDcmtkErr(c);
        return std::move(space);
    });
}

} // namespace quarncom
