// The watched DICOM folder: which files it takes, their retry intervals, and the
// handling of one DICOM file. PDF reports are handled in DirPdf.cpp.

#include "edgeLib/service/dicom/Dir.h"

#include "edgeLib/service/dicom/attempts.h"
#include "edgeLib/service/dicom/cstore.h"
#include "edgeLib/service/dicom/dirLogTargets.h"
#include "edgeLib/service/dicom/privateCopy.h"
#include "edgeLib/service/dicom/privateFolders.h"

#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/process.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/write.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/string/utils.h"
#include "quarnLib/util/Scope.h"
#include "quarnLib/util/Uuid.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <utility>

namespace edge::service::dcm {

namespace {

namespace dirCfg = edge::config::dicomDir;
using quarn::file::Path;
using quarn::time::Duration;
constexpr auto dirError = dirLogTargets::error;
constexpr auto dirWarn = dirLogTargets::warn;
constexpr auto dirInfo = dirLogTargets::info;

Dir::Environment withDefaults(Dir::Environment environment) {
    if (environment.scratchRoot.empty()) environment.scratchRoot = defaultScratchRoot();
    if (environment.attemptsDir.empty()) environment.attemptsDir = defaultStateRoot("dicom-dir") / "attempts";
    if (environment.copiesDir.empty()) environment.copiesDir = defaultStateRoot("dicom-dir") / "copies";
    return environment;
}

bool isPdf(const Path& path) { return hasExtensionNoCase(path, ".pdf"); }

Duration since(std::chrono::steady_clock::time_point start) {
    return Duration(std::chrono::steady_clock::now() - start);
}

/// The attempt record of the open file: named after its device and inode, which
/// stay while it waits in the folder, whatever its path and however long it is.
AttemptRecord attemptRecordOf(const Path& attemptsDir, quarn::file::Stream& stream) {
    struct stat info {};
    if (::fstat(stream.handle(), &info) != 0)
        throw quarn::Error(quarn::error::systemCode(), quarn::toMessage("Failed to stat", stream.path()));
    return AttemptRecord(attemptsDir, Path(quarn::string::format("{}-{}", static_cast<std::uint64_t>(info.st_dev),
                                                                 static_cast<std::uint64_t>(info.st_ino))));
}

} // namespace

bool hasExtensionNoCase(const Path& path, quarn::string::StrView extension) {
    const std::filesystem::path name = path.fsPath().filename();
    if (name == "." || name == "..") return false;
    return quarn::string::equalsNoCase(name.extension().native(), extension);
}

std::vector<quarn::string::Str> splitOnToken(quarn::string::StrView text, quarn::string::StrView token) {
    std::vector<quarn::string::Str> pieces;
    if (text.empty()) return pieces;
    if (token.empty() || token.size() > text.size()) {
        pieces.emplace_back(text);
        return pieces;
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(token, from);
        if (at == quarn::string::StrView::npos) {
            pieces.emplace_back(text.substr(from));
            return pieces;
        }
        pieces.emplace_back(text.substr(from, at - from));
        from = at + token.size();
    }
}

Dir::Dir() : Dir(Environment{}) {}

Dir::Dir(Environment environment) : DirMonitor("dicom-dir"), environment_(withDefaults(std::move(environment))) {}

Dir::~Dir() { deinit(); }

void Dir::init() {
    // Before any file is taken: only the copies of this run stay in the folder.
    clearPrivateCopies(environment_.copiesDir).throwIfError();
    DirMonitor::init();
}

bool Dir::acceptsFile(const Path& path) { return !hasExtensionNoCase(path, ".info"); }

Duration Dir::minFileInterval(const Path& path) {
    return isPdf(path) ? *dirCfg::pdf::minFileInterval : *dirCfg::minFileInterval;
}

Duration Dir::maxFileInterval(const Path& path) {
    return isPdf(path) ? *dirCfg::pdf::maxFileInterval : *dirCfg::maxFileInterval;
}

quarn::ErrorOr<bool> Dir::handleFile(const Path& path, quarn::file::Stream& stream, std::uint32_t attempts) {
    const auto start = std::chrono::steady_clock::now();
    if (isPdf(path)) return quarn::guarded([&] { return handlePdf(path, stream); });
    return handleDicom(path, stream, attempts, start);
}

quarn::ErrorOr<bool> Dir::handleDicom(const Path& path, quarn::file::Stream& stream, std::uint32_t attempts,
                                      SteadyTime start) {
    // Taken through the open file: the name may lead elsewhere by now, and a
    // writer that still holds the file may change it at any time. From here on
    // only the copy is read.
    auto copy = PrivateCopy::take(environment_.copiesDir, stream.handle());
    if (!copy.hasValue()) return std::move(copy).error();
    // Read as stored: the toolkit's own reading would drop white space inside the UID.
    const int copied = copy->stream().handle();
    auto read = environment_.readUID ? environment_.readUID(copied) : quarncom::getSOPInstanceUID(copied);
    if (!read.hasValue()) {
        // Out of descriptors or memory, or a failed read: the file is not at fault.
        if (quarn::error::isSystemFailure(read.error().code())) return std::move(read).error();
        if (quarn::log::isEnabled(dirError))
            quarn::log::write(dirError, "Rejecting file as SOPInstanceUID could not be retrieved",
                              quarn::log::makeFields("path", path, "error", read.error()));
        return false;
    }
    const quarn::string::Str uid = std::move(*read);
    if (uid.empty()) {
        if (quarn::log::isEnabled(dirError))
            quarn::log::write(dirError, "Rejecting DICOM as SOPInstanceUID is empty", quarn::log::makeFields("path", path));
        return false;
    }
    // The UID names the upload in the cloud's request line.
    if (quarn::Error invalid = internal::checkSOPInstanceUID(uid)) {
        if (quarn::log::isEnabled(dirError))
            quarn::log::write(dirError, "Rejecting DICOM as SOPInstanceUID is not valid",
                              quarn::log::makeFields("path", path, "error", invalid));
        return false;
    }
    const quarn::string::Str context = quarn::string::format("path={}, attempt={}", path, attempts);

    std::optional<AttemptRecord> record;
    quarn::ErrorOr<bool> result = quarn::guarded([&]() -> quarn::ErrorOr<bool> {
        const Path scratch = environment_.scratchRoot / quarn::toString(quarn::Uuid::generate());
        if (quarn::Error e = quarn::file::makePrivateFolder(scratch)) return e;
        const quarn::Scope removeScratch([&] {
            quarn::ignore(quarn::file::remove(scratch, true), "a scratch folder left behind holds no instance");
        });
        const Path output = scratch / (quarn::string::Str(path.fsPath().stem().native()) + ".processed.dcm");

        // Counted on the disk before processing starts, so that an attempt that
        // ends the process is still counted after the restart.
        if (quarn::Error e = quarn::file::makePrivateFolder(environment_.attemptsDir)) return e;
        record.emplace(attemptRecordOf(environment_.attemptsDir, stream));
        bool processed = false;
        const auto processingStart = std::chrono::steady_clock::now();
        auto unfinished = record->unfinished();
        if (!unfinished.hasValue()) return std::move(unfinished).error();
        if (*unfinished >= kProcessingAttemptsThatEndedTheProcess) {
            QUARN_LOG(dirError, quarn::string::format("Processing SOPInstanceUID {} ended the process {} times, "
                                                      "uploading {} unprocessed",
                                                      uid, *unfinished, path));
        } else {
            if (quarn::Error e = record->begin()) return e;
            const quarn::Scope ended([&] { record->end(); });
            const quarn::Error failed = quarn::guarded([&] {
                const quarncom::processing::Request request{copy->path(), *edge::config::dicom::processingMode, output,
                                                            scratch, *edge::config::dicom::converterTimeBase};
                processed = environment_.process ? environment_.process(request) : quarncom::process(request);
            });
            if (failed) {
                if (attempts < *dirCfg::maxDicomProcessingAttempts) return failed;
                QUARN_LOG(dirWarn, quarn::string::format("Processing SOPInstanceUID {} failed, last error was {} ({})",
                                                         uid, failed.message(), context));
                processed = false;
            }
        }
        const Duration processing = since(processingStart);
        // The name must still lead to the file handed over: a file that took it
        // meanwhile is handed to a context of its own.
        if (!namesOpenFile(path, stream))
            return quarn::makeError(quarn::error::Code::InvalidState,
                                    quarn::toMessage("File was replaced while being processed", path));

        quarn::file::Stream processedCopy;
        if (processed) {
            if (quarn::Error e = processedCopy.open(output, quarn::file::Mode{.read = true})) return e;
        } else if (quarn::Error e = copy->stream().seek(0)) {
            return e;
        }
        quarn::file::Stream& source = processed ? processedCopy : copy->stream();
        QUARN_LOG(dirInfo, quarn::string::format("Finished processing SOPInstanceUID {} ({}, processed={}, processing={})",
                                                 uid, context, processed, processing));

        if (quarn::Error e = environment_.cloud.sendDICOM(source, uid, quarn::conn::AETitles("Export", "Export"),
                                                          "127.0.0.1")) {
            if (!e.is(quarn::error::Code::ConnNo)) return e;
            // Only a refusal of the upload line itself: the cloud has the instance.
            QUARN_LOG(dirWarn, quarn::string::format("SOPInstanceUID {} is a repeat ({}, total={})", uid, context,
                                                     since(start)));
            return true;
        }
        stream.close();
        QUARN_LOG(dirInfo, quarn::string::format("Successfully uploaded SOPInstanceUID {} ({}, processed={}, total={})",
                                                 uid, context, processed, since(start)));
        return true;
    });
    // The file leaves the folder: its processing attempts no longer count.
    if (result.hasValue() && record) record->remove();
    return result;
}

} // namespace edge::service::dcm
