#include "libquarncom/dcmtk/load.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/tags.h"
#include "quarnLib/error/guard.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

namespace quarncom {

namespace {

OFFilename toolkitName(const quarn::file::Path& path) {
    return OFFilename(path.fsPath().c_str());
}

} // namespace

quarn::ErrorOr<DcmFileFormat> loadFile(const quarn::file::Path& path) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<DcmFileFormat> {
        DcmFileFormat file;
        const OFCondition c =
            file.loadFile(toolkitName(path), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect);
        if (c.bad()) return makeDcmtkErr(c, location);
        return file;
    });
}

quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(const quarn::file::Path& path) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<quarn::string::Str> {
        const OFFilename name = toolkitName(path);
        {
            DcmMetaInfo meta;
            if (meta.loadFile(name, EXS_Unknown, EGL_noChange, 4096).good()) {
                if (auto uid = getTagOpt<VR::UI>(meta, DCM_MediaStorageSOPInstanceUID, location);
                    uid && uid->has_value())
                    return quarn::string::Str(**uid);
            }
        }
        DcmFileFormat file;
        const OFCondition c = file.loadFile(name, EXS_Unknown, EGL_noChange, 256, ERM_autoDetect);
        if (c.bad()) return makeDcmtkErr(c, location);
        auto uid = getTag<VR::UI>(*file.getDataset(), DCM_SOPInstanceUID, location);
        if (!uid) return std::move(uid).error();
        return quarn::string::Str(*uid);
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
