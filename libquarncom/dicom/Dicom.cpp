/*
 * Keeps one DICOM file in memory and lets callers load, edit and save it, turning every failure
 * into a returned quarn::Error. Each operation runs inside quarn::guarded, so the toolkit's
 * conditions are thrown by throwIfDcmtkErr and come back as values from these noexcept methods.
 * All work on the same file_, so an edit shows up in the next write.
 */
#include "libquarncom/dicom/Dicom.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/load.h"
#include "quarnLib/error/guard.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <string>

namespace quarncom {

Dicom::Dicom() : file_(std::make_unique<LoadedFile>()) {}
// Defined here because unique_ptr needs the complete LoadedFile to delete it.
Dicom::~Dicom() = default;

quarn::Error Dicom::load(std::string_view path) noexcept {
    return quarn::guarded([&] {
        // Checked and loaded through one open file, which the values left in it are read from.
        auto loaded = loadFile(quarn::file::Path(std::string(path)));
        // Leaves before the assignment below, so a failed load does not touch file_.
        if (!loaded.hasValue()) throw std::move(loaded).error();
        *file_ = std::move(*loaded);
    });
}

quarn::Error Dicom::setTag(const char* tagName, std::string_view value) noexcept {
    return quarn::guarded([&] {
        DcmTag tag;
        throwIfDcmtkErr(DcmTag::findTagFromName(tagName, tag));
        DcmDataset* dataset = (*file_)->getDataset();
        if (dataset == nullptr) throw quarn::makeError(quarn::error::Code::InvalidState, "no dataset");
        // The string copy supplies the terminating null that a string_view need not have.
        throwIfDcmtkErr(dataset->putAndInsertString(tag, std::string(value).c_str(), OFTrue));
    });
}

quarn::Error Dicom::write(std::string_view path) noexcept {
    return quarn::guarded([&] {
        throwIfDcmtkErr((*file_)->saveFile(OFFilename(std::string(path).c_str()), EXS_Unknown, EET_UndefinedLength,
                                        EGL_recalcGL, EPD_noChange, 0, 0, EWM_updateMeta));
    });
}

quarn::Error Dicom::convertToUTF8() noexcept {
    return quarn::guarded([&] {
        DcmDataset* dataset = (*file_)->getDataset();
        if (dataset == nullptr) throw quarn::makeError(quarn::error::Code::InvalidState, "no dataset");
        throwIfDcmtkErr(dataset->convertToUTF8());
    });
}

} // namespace quarncom
