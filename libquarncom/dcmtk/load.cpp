#include "libquarncom/dcmtk/load.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/tags.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/format.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

namespace quarncom {

namespace {

/// The longest UID value read; a UID has at most 64 bytes. Also the read length
/// of the fall-back load, so that a value this short is in memory after it.
constexpr Uint32 uidReadLimit = 256;

OFFilename toolkitName(const quarn::file::Path& path) {
    return OFFilename(path.fsPath().c_str());
}

/// Walks `path` for a value cut short and takes the top-level element holding
/// one out of `file`.
quarn::ErrorOr<std::optional<CutShortValue>> dropCutShortValue(const quarn::file::Path& path, DcmFileFormat& file) {
    auto found = internal::findCutShortValue(path, file.getDataset()->getOriginalXfer(), false);
    if (!found.hasValue() || !found->has_value()) return found;
    const DcmTagKey top = (*found)->topLevel;
    DcmItem* holder = top.getGroup() == 0x0002 ? static_cast<DcmItem*>(file.getMetaInfo())
                                               : static_cast<DcmItem*>(file.getDataset());
    // Absent already when the toolkit stopped before it: nothing to take out.
    if (holder != nullptr) static_cast<void>(holder->findAndDeleteElement(top, OFTrue, OFFalse));
    return found;
}

/// The UID element `key` of `item` as a Str, when its value is at most
/// uidReadLimit bytes; InvalidParam for a longer one, which is not read.
quarn::ErrorOr<quarn::string::Str> boundedUid(DcmItem& item, const DcmTagKey& key, std::source_location location) {
    DcmElement* element = nullptr;
    if (item.findAndGetElement(key, element, OFFalse).good() && element != nullptr &&
        element->getLength() > uidReadLimit) {
        return quarn::makeError(quarn::error::Code::InvalidParam,
                                quarn::string::format("{} longer than {} bytes", key == DCM_SOPInstanceUID
                                                                                      ? "SOP Instance UID"
                                                                                      : "Media Storage SOP Instance UID",
                                                      uidReadLimit),
                                std::nullopt, location);
    }
    auto uid = getTag<VR::UI>(item, key, location);
    if (!uid) return std::move(uid).error();
    return quarn::string::Str(*uid);
}

quarn::ErrorOr<CheckedFile> loadChecked(const quarn::file::Path& path, std::source_location location) {
    CheckedFile checked;
    const OFCondition c = checked.file.loadFile(toolkitName(path), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect);
    if (c.bad()) return makeDcmtkErr(c, location);
    auto cut = dropCutShortValue(path, checked.file);
    if (!cut.hasValue()) return std::move(cut).error();
    checked.cutShort = std::move(*cut);
    return checked;
}

} // namespace

quarn::ErrorOr<CheckedFile> loadFileChecked(const quarn::file::Path& path) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<CheckedFile> { return loadChecked(path, location); });
}

quarn::ErrorOr<DcmFileFormat> loadFile(const quarn::file::Path& path) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<DcmFileFormat> {
        auto checked = loadChecked(path, location);
        if (!checked.hasValue()) return std::move(checked).error();
        return std::move(checked->file);
    });
}

quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(const quarn::file::Path& path) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<quarn::string::Str> {
        const OFFilename name = toolkitName(path);
        {
            DcmMetaInfo meta;
            if (meta.loadFile(name, EXS_Unknown, EGL_noChange, 4096).good()) {
                // Only a meta header that the file holds whole, and a UID of sane length.
                const auto cut = internal::findCutShortValue(path, EXS_Unknown, true);
                DcmElement* element = nullptr;
                if (cut.hasValue() && !cut->has_value() &&
                    meta.findAndGetElement(DCM_MediaStorageSOPInstanceUID, element, OFFalse).good() &&
                    element != nullptr && element->getLength() <= uidReadLimit) {
                    if (auto uid = getTagOpt<VR::UI>(meta, DCM_MediaStorageSOPInstanceUID, location);
                        uid && uid->has_value())
                        return quarn::string::Str(**uid);
                }
            }
        }
        DcmFileFormat file;
        const OFCondition c = file.loadFile(name, EXS_Unknown, EGL_noChange, uidReadLimit, ERM_autoDetect);
        if (c.bad()) return makeDcmtkErr(c, location);
        if (auto cut = dropCutShortValue(path, file); !cut.hasValue()) return std::move(cut).error();
        return boundedUid(*file.getDataset(), DCM_SOPInstanceUID, location);
    });
}

quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(DcmFileFormat& file) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<quarn::string::Str> {
        if (DcmMetaInfo* meta = file.getMetaInfo(); meta != nullptr) {
            if (auto uid = getTagOpt<VR::UI>(*meta, DCM_MediaStorageSOPInstanceUID, location); uid && uid->has_value())
                return quarn::string::Str(**uid);
        }
        auto uid = getTag<VR::UI>(*file.getDataset(), DCM_SOPInstanceUID, location);
        if (!uid) return std::move(uid).error();
        return quarn::string::Str(*uid);
    });
}

} // namespace quarncom
