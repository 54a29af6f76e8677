// The start-up scan of the DICOM listener: what an earlier run left in
// "receiving" is removed (at init, before anything listens), files it left in
// "processed" go back into the upload stage, then those in "incoming" into the
// processing stage, each recorded in the in-pipeline record, before the acceptor
// takes associations.

#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/service/dicom/logTargets.h"
#include "edgeLib/service/dicom/cstore.h"

#include "edgeLib/Config.h"
#include "libquarncom/dcmtk/load.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"
#include "quarnLib/util/Size.h"

#include <chrono>
#include <type_traits>

namespace edge::service::dcm {

using quarn::log::Level;
using quarn::log::Topic;

namespace {

using namespace logTargets;


/// The file name without its last extension (a name whose only dot is its first
/// character stays whole).
quarn::string::Str stemOf(const quarn::file::Path& path) {
    const quarn::string::Str name = path.filename().fsPath().native();
    const std::size_t dot = name.rfind('.');
    if (dot == quarn::string::Str::npos || dot == 0) return name;
    return name.substr(0, dot);
}

void invalidLeftover(const quarn::file::Path& path, const quarn::Error& e) {
    if (quarn::log::isEnabled(warn))
        quarn::log::write(warn, "Invalid left-over file", quarn::log::makeFields("path", path, "error", e));
}

} // namespace

void SCP::scanBody(const LeftOvers& leftOvers) noexcept {
    const quarn::Error failed = quarn::guarded([&] {
        addLeftoverFiles(uploader_, leftOvers.processed);
        addLeftoverFiles(processor_, leftOvers.incoming);
    });
    if (failed) QUARN_LOG(error, quarn::string::format("Scanning for left-over files failed: {}", failed));
    {
        const auto lock = scanCm_.lock();
        scanCompleted_ = true;
    }
    scanCm_.notifyAll();
}

void SCP::clearReceiving() {
    // A file in "receiving" was never answered Success: its sender still holds the
    // instance. It may be cut anywhere, so it is never read, only removed.
    const quarn::file::Path folder = *edge::config::dicomScp::path / "receiving";
    const std::vector<quarn::file::Path> files = quarn::file::list(folder).value();
    for (const quarn::file::Path& file : files) {
        auto size = quarn::file::length(file);
        const quarn::util::Size bytes(size.hasValue() ? *size : 0);
        if (quarn::Error e = quarn::file::remove(file, false)) {
            if (quarn::log::isEnabled(warn))
                quarn::log::write(warn, "Incomplete reception left over could not be removed",
                                  quarn::log::makeFields("path", file, "size", bytes, "error", e));
            continue;
        }
        if (quarn::log::isEnabled(warn))
            quarn::log::write(warn, "Removed incomplete reception left over",
                              quarn::log::makeFields("path", file, "size", bytes));
    }
    if (!files.empty()) {
        if (quarn::Error e = quarn::file::syncFolder(folder))
            QUARN_LOG(warn, quarn::string::format("Flushing {} failed: {}", folder, e));
    }
}

template <class Stage>
void SCP::addLeftoverFiles(Stage& stage, const quarn::ErrorOr<std::vector<quarn::file::Path>>& listed) {
    constexpr bool uploads = std::is_same_v<Stage, Uploader>;
    const std::vector<quarn::file::Path>& files = listed.value();
    std::uint64_t added = 0;
    for (const quarn::file::Path& file : files) {
        if (quarn::async::stopRequested()) return;
        auto name = internal::parseIncomingStem(stemOf(file));
        if (!name.hasValue()) {
            invalidLeftover(file, name.error());
            continue;
        }
        if (!name->has_value()) continue;
        const internal::IncomingName& fields = **name;

        auto uid = quarncom::getSOPInstanceUID(file);
        if (uid.hasValue() && uid->empty())
            uid = quarn::makeError(quarn::error::Code::InvalidState, quarn::string::Str("Empty SOPInstanceUID"));
        if (!uid.hasValue()) {
            invalidLeftover(file, uid.error());
            continue;
        }
        auto size = quarn::file::length(file);
        if (!size.hasValue()) {
            invalidLeftover(file, size.error());
            continue;
        }

        const SteadyTime now = std::chrono::steady_clock::now();
        ProcessorRequest received{file, fields.peer, fields.aeTitles, *uid, now, now, *size};
        // Registered before the push, so that an item completing at once finds it.
        {
            const std::lock_guard lock(instancesMutex_);
            ++instancesUIDs_[*uid][fields.aeTitles].items;
        }
        quarn::Error pushed;
        if constexpr (uploads)
            pushed = stage.pushBack(UploaderRequest{file, received, PipelineStageStats{}, *size});
        else
            pushed = queueForProcessing(received);
        if (pushed) {
            markInstanceComplete(*uid, fields.aeTitles);
            continue;
        }
        ++added;
    }
    QUARN_LOG(info, quarn::string::format("Left-over files scan completed for {} added={}",
                                          uploads ? "uploader" : "processor", added));
}

} // namespace edge::service::dcm
