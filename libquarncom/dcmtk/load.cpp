#include "libquarncom/dcmtk/load.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/nesting.h"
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

const char* uidName(const DcmTagKey& key) {
    return key == DCM_SOPInstanceUID ? "SOP Instance UID" : "Media Storage SOP Instance UID";
}

/// The stored UID element `key` of `item`; NotFound "tag not found" when absent.
quarn::ErrorOr<quarn::string::Str> requiredStoredUid(DcmItem& item, const DcmTagKey& key,
                                                     std::source_location location) {
    auto uid = getStoredUID(item, key);
    if (!uid.hasValue()) return std::move(uid).error();
    if (!uid->has_value())
        return quarn::makeError(quarn::error::Code::NotFound, quarn::string::Str("tag not found"), std::nullopt,
                                location);
    return std::move(**uid);
}

/// The SOP Instance UID of the file that the toolkit opens by `name`.
quarn::ErrorOr<quarn::string::Str> readSOPInstanceUID(const quarn::file::Path& name,
                                                      std::source_location location) {
    if (quarn::Error deep = checkNesting(name)) return deep;
    const OFFilename toolkit = toolkitName(name);
    {
        DcmMetaInfo meta;
        if (meta.loadFile(toolkit, EXS_Unknown, EGL_noChange, 4096).good()) {
            // Only a meta header that the file holds whole, and a UID of sane length.
            const auto cut = internal::findCutShortValue(name, EXS_Unknown, true);
            if (cut.hasValue() && !cut->has_value()) {
                auto uid = getStoredUID(meta, DCM_MediaStorageSOPInstanceUID);
                if (uid.hasValue() && uid->has_value()) return std::move(**uid);
            }
        }
    }
    DcmFileFormat file;
    const OFCondition c = file.loadFile(toolkit, EXS_Unknown, EGL_noChange, uidReadLimit, ERM_autoDetect);
    if (c.bad()) return makeDcmtkErr(c, location);
    if (auto cut = dropCutShortValue(name, file); !cut.hasValue()) return std::move(cut).error();
    return requiredStoredUid(*file.getDataset(), DCM_SOPInstanceUID, location);
}

quarn::ErrorOr<CheckedFile> loadChecked(const quarn::file::Path& path, std::source_location location) {
    if (quarn::Error deep = checkNesting(path)) return deep;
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
    return quarn::guarded([&]() -> quarn::ErrorOr<quarn::string::Str> { return readSOPInstanceUID(path, location); });
}

quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(int descriptor) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<quarn::string::Str> {
        // Opening the descriptor's entry opens the very file it holds.
        return readSOPInstanceUID(quarn::file::Path(quarn::string::format("/proc/self/fd/{}", descriptor)), location);
    });
}

quarn::string::Str storedUID(quarn::string::StrView stored) {
    std::size_t end = stored.size();
    while (end > 0 && stored[end - 1] == '\0') --end;
    if (end > 0 && stored[end - 1] == ' ') --end;
    return quarn::string::Str(stored.substr(0, end));
}

quarn::ErrorOr<std::optional<quarn::string::Str>> getStoredUID(DcmItem& item, const DcmTagKey& key) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<std::optional<quarn::string::Str>> {
        DcmElement* element = nullptr;
        if (item.findAndGetElement(key, element, OFFalse).bad() || element == nullptr)
            return std::optional<quarn::string::Str>();
        // The length field and the raw value: reading the value as a string would
        // correct it (and getLength pads it) in place.
        const Uint32 length = element->getLengthField();
        if (length > uidReadLimit)
            return quarn::makeError(quarn::error::Code::InvalidParam,
                                    quarn::string::format("{} longer than {} bytes", uidName(key), uidReadLimit),
                                    std::nullopt, location);
        std::string bytes(length, '\0');
        if (length > 0) {
            if (const OFCondition c = element->getPartialValue(bytes.data(), 0, length); c.bad())
                return makeDcmtkErr(c, location);
        }
        return std::optional(storedUID(bytes));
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
