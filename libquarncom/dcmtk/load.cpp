#include "libquarncom/dcmtk/load.h"

#include "libquarncom/dcmtk/descriptorStream.h"
#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/loadLog.h"
#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/dcmtk/tags.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

namespace quarncom {

namespace {

/// The longest UID value read; a UID has at most 64 bytes. Also the read length
/// of the fall-back load, so that a value this short is in memory after it.
constexpr Uint32 uidReadLimit = 256;

/// The file at `path` open for reading, shared with the streams that read it;
/// when it cannot be opened, the toolkit's own error for a file it cannot open
/// (module dcmdata, code 18, the system's reason).
quarn::ErrorOr<std::shared_ptr<const quarn::io::Fd>> openFile(const quarn::file::Path& path,
                                                              std::source_location location) {
    quarn::io::Fd fd;
    do {
        fd.reset(::open(path.fsPath().c_str(), O_RDONLY | O_CLOEXEC));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) {
        const std::string reason = std::system_category().message(errno);
        return makeDcmtkErr(makeOFCondition(OFM_dcmdata, 18, OF_error, reason.c_str()), location);
    }
    return std::make_shared<const quarn::io::Fd>(std::move(fd));
}

/// Reads `file` from the start of the open file `fd` as DcmFileFormat::loadFile
/// does: the read mode detected (a file without a meta header is taken too), the
/// transfer syntax detected, group lengths as they are, values over
/// `maxReadLength` left in the file (read later through `fd`). When the read
/// fails because a system call did, `systemError` (if given) gets its errno.
OFCondition readFile(DcmFileFormat& file, const std::shared_ptr<const quarn::io::Fd>& fd, Uint32 maxReadLength,
                     int* systemError = nullptr) {
    DescriptorInputStream in(fd);
    OFCondition c = in.status();
    if (c.good()) c = file.clear();
    if (c.bad()) return c;
    const E_FileReadMode mode = file.getReadMode();
    file.setReadMode(ERM_autoDetect);
    file.transferInit();
    c = file.read(in, EXS_Unknown, EGL_noChange, maxReadLength);
    file.transferEnd();
    file.setReadMode(mode);
    if (c.bad() && systemError != nullptr) *systemError = in.systemError();
    return c;
}

/// A failed read of the UID's load: the system's error when a system call failed
/// or the toolkit ran out of memory (nothing is wrong with the file then), else
/// the toolkit's.
quarn::Error uidLoadFailure(const OFCondition& c, int systemError, std::source_location location) {
    const bool noMemory = c == OFCondition(EC_MemoryExhausted);
    if (systemError == 0 && !noMemory) return makeDcmtkErr(c, location);
    return quarn::Error(quarn::error::systemCode(systemError != 0 ? systemError : ENOMEM), quarn::toMessage(c),
                        location);
}

/// Whether the file open at `fd` begins with the preamble and "DICM".
bool beginsWithPreamble(int fd) {
    char magic[DCM_MagicLen];
    ssize_t got = 0;
    do {
        got = ::pread(fd, magic, sizeof magic, DCM_PreambleLen);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, DCM_Magic, DCM_MagicLen) == 0;
}

/// Reads the meta header of the open file `fd` as DcmMetaInfo::loadFile does:
/// a file without the preamble fails.
OFCondition readMetaHeader(DcmMetaInfo& meta, const std::shared_ptr<const quarn::io::Fd>& fd) {
    DescriptorInputStream in(fd);
    OFCondition c = in.status();
    if (c.good()) c = meta.clear();
    if (c.bad()) return c;
    meta.transferInit();
    c = meta.read(in, EXS_Unknown, EGL_noChange, 4096);
    meta.transferEnd();
    if (c.good() && !beginsWithPreamble(fd->get())) c = EC_FileMetaInfoHeaderMissing;
    return c;
}

/// Walks the open file `fd` for a value cut short and takes the top-level element
/// holding one out of `file`.
quarn::ErrorOr<std::optional<CutShortValue>> dropCutShortValue(int fd, DcmFileFormat& file) {
    auto found = internal::findCutShortValue(fd, file.getDataset()->getOriginalXfer(), false);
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

/// The SOP Instance UID of the open file `fd`: checked, then read, through it.
quarn::ErrorOr<quarn::string::Str> readSOPInstanceUID(const std::shared_ptr<const quarn::io::Fd>& fd,
                                                      std::source_location location) {
    const LoadLogScope load;
    std::uint64_t inflated = 0;
    if (quarn::Error deep = checkNesting(fd->get(), &inflated)) return deep;
    {
        DcmMetaInfo meta;
        if (readMetaHeader(meta, fd).good()) {
            // Only a meta header that the file holds whole, and a UID of sane length.
            const auto cut = internal::findCutShortValue(fd->get(), EXS_Unknown, true);
            if (cut.hasValue() && !cut->has_value()) {
                auto uid = getStoredUID(meta, DCM_MediaStorageSOPInstanceUID);
                if (uid.hasValue() && uid->has_value()) return std::move(**uid);
            }
        }
    }
    // Values behind a compression filter cannot stay in the file: all of a
    // deflated data set is in memory until the UID is read.
    auto share = inflatedBudget().take(inflated, IfBudgetFull::Wait);
    if (!share.hasValue()) return std::move(share).error();
    DcmFileFormat file;
    int systemError = 0;
    const OFCondition c = readFile(file, fd, uidReadLimit, &systemError);
    if (c.bad()) return uidLoadFailure(c, systemError, location);
    if (auto cut = dropCutShortValue(fd->get(), file); !cut.hasValue()) return std::move(cut).error();
    return requiredStoredUid(*file.getDataset(), DCM_SOPInstanceUID, location);
}

/// Opens the file once: the check, the load, the walk and every value read later
/// read that open file. The inflated size the check found is taken from the
/// budget before the load.
quarn::ErrorOr<CheckedFile> loadChecked(const quarn::file::Path& path, IfBudgetFull ifFull,
                                        std::source_location location) {
    auto fd = openFile(path, location);
    if (!fd.hasValue()) return std::move(fd).error();
    const LoadLogScope load;
    std::uint64_t inflated = 0;
    if (quarn::Error deep = checkNesting((*fd)->get(), &inflated)) return deep;
    auto share = inflatedBudget().take(inflated, ifFull);
    if (!share.hasValue()) return std::move(share).error();
    auto file = std::make_unique<DcmFileFormat>();
    const OFCondition c = readFile(*file, *fd, 4096);
    if (c.bad()) return makeDcmtkErr(c, location);
    auto cut = dropCutShortValue((*fd)->get(), *file);
    if (!cut.hasValue()) return std::move(cut).error();
    return CheckedFile{LoadedFile(std::move(file), std::move(*share)), std::move(*cut)};
}

} // namespace

LoadedFile::LoadedFile() : file_(std::make_unique<DcmFileFormat>()) {}

LoadedFile::LoadedFile(std::unique_ptr<DcmFileFormat> file, InflatedBudget::Share share) noexcept
    : share_(std::move(share)), file_(std::move(file)) {}

LoadedFile& LoadedFile::operator=(LoadedFile&& other) noexcept {
    if (this != &other) {
        file_ = std::move(other.file_);
        share_ = std::move(other.share_);
    }
    return *this;
}

LoadedFile::~LoadedFile() = default;

quarn::ErrorOr<CheckedFile> loadFileChecked(const quarn::file::Path& path, IfBudgetFull ifFull) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<CheckedFile> { return loadChecked(path, ifFull, location); });
}

quarn::ErrorOr<LoadedFile> loadFile(const quarn::file::Path& path, IfBudgetFull ifFull) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<LoadedFile> {
        auto checked = loadChecked(path, ifFull, location);
        if (!checked.hasValue()) return std::move(checked).error();
        return std::move(checked->file);
    });
}

quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(const quarn::file::Path& path) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<quarn::string::Str> {
        auto fd = openFile(path, location);
        if (!fd.hasValue()) return std::move(fd).error();
        return readSOPInstanceUID(*fd, location);
    });
}

quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(int descriptor) noexcept {
    const auto location = std::source_location::current();
    return quarn::guarded([&]() -> quarn::ErrorOr<quarn::string::Str> {
        auto fd = shareDescriptor(descriptor);
        if (!fd.hasValue()) return std::move(fd).error();
        return readSOPInstanceUID(*fd, location);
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
