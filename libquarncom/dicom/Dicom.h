#pragma once
// quarncom::Dicom: one DICOM file held in memory, loaded, changed and written
// through four small members that report failures as values.

#include "quarnLib/error/Error.h"

#include <memory>
#include <string_view>

namespace quarncom {

class LoadedFile;

class Dicom {
public:
    Dicom();
    ~Dicom();
    Dicom(const Dicom&) = delete;
    Dicom& operator=(const Dicom&) = delete;

    /// Loads the file at the UTF-8 `path` through quarncom::loadFile (its nesting
    /// checked first, in the same open file); its error on failure, the file held
    /// before kept then.
    quarn::Error load(std::string_view path) noexcept;

    /// Puts `value` as the string value of the tag named `tagName` (a dictionary
    /// name, or "gggg,eeee" in hexadecimal), replacing any value. DcmtkLib for an
    /// unknown name or a failed put; InvalidState "no dataset" without a data set.
    quarn::Error setTag(const char* tagName, std::string_view value) noexcept;

    /// Saves the file to the UTF-8 `path` in its own transfer syntax, with the
    /// settings of internal::writeDICOM but straight to `path`; DcmtkLib on failure.
    quarn::Error write(std::string_view path) noexcept;

    /// Converts the data set to UTF-8; InvalidState "no dataset" without one,
    /// DcmtkLib when the toolkit fails.
    quarn::Error convertToUTF8() noexcept;

private:
    /// Never null.
    std::unique_ptr<LoadedFile> file_;
};

} // namespace quarncom
