// C-STORE reception and the in-pipeline record of the DICOM listener.

#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/service/dicom/logTargets.h"
#include "edgeLib/service/dicom/cstore.h"
#include "edgeLib/service/dicom/receiveFile.h"

#include "edgeLib/Config.h"
#include "libquarncom/dcmtk/PrivateCreator.h"
#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/netText.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/util/Scope.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <cerrno>
#include <chrono>

namespace edge::service::dcm {

namespace cfg = edge::config::dicomScp;
using quarn::log::Level;
using quarn::log::Topic;

namespace {

using namespace logTargets;
constexpr int kDataSetTimeoutSeconds = 120;
constexpr std::uint16_t kStatusSuccess = 0x0000;
constexpr std::uint16_t kStatusFailed = 0xC000;          // Error: cannot understand
constexpr std::uint16_t kStatusOutOfResources = 0xA700;  // Refused: out of resources (the modality retries)
constexpr std::uint16_t kStatusDataSetMismatch = 0xA900; // Error: data set does not match SOP Class
constexpr std::uint16_t kStatusAlreadyHeld = 0xB780;     // Warning: a durable copy is already in the pipeline
/// How long a reception waits its turn for the inflated budget before it is
/// answered Out of Resources: many modalities do not send again by themselves.
constexpr std::chrono::seconds kBudgetWait(10);

SteadyTime now() { return std::chrono::steady_clock::now(); }

/// Why a load failed for a condition of the system: the budget's refusal (ENOMEM)
/// in its own words, since nothing ran out of memory; any other in full.
quarn::string::Str systemReason(const quarn::Error& e) {
    if (e.code() == quarn::error::systemCode(ENOMEM)) return e.message();
    return quarn::toString(e);
}

/// Writes a record with fields when the selector passes.
template <class... Args>
void logWithFields(const quarn::log::Selector& selector, const quarn::string::Str& message, const Args&... fields) {
    if (quarn::log::isEnabled(selector)) quarn::log::write(selector, message, quarn::log::makeFields(fields...));
}
} // namespace

/// The status of a C-STORE-RSP, the Error Comment sent with it (none for
/// Success), and the error behind a failure.
struct SCP::StoreAnswer {
    std::uint16_t status = kStatusSuccess;
    const char* comment = "";
    quarn::Error error;
};

bool SCP::beginHandOver(const quarn::string::Str& uid, const quarn::conn::AETitles& aeTitles) {
    std::unique_lock lock(instancesMutex_);
    // A hand-over ends within the processing stage's enqueue wait.
    instancesChanged_.wait(lock, [&] {
        const auto it = instancesUIDs_.find(uid);
        if (it == instancesUIDs_.end()) return true;
        const auto pair = it->second.find(aeTitles);
        return pair == it->second.end() || !pair->second.handingOver;
    });
    Registration& registration = instancesUIDs_[uid][aeTitles];
    if (registration.items > 0) return true;
    registration.items = 1;
    registration.handingOver = true;
    return false;
}

void SCP::endHandOver(const quarn::string::Str& uid, const quarn::conn::AETitles& aeTitles, bool kept) noexcept {
    {
        const std::lock_guard lock(instancesMutex_);
        const auto it = instancesUIDs_.find(uid);
        if (it != instancesUIDs_.end()) {
            const auto pair = it->second.find(aeTitles);
            if (pair != it->second.end()) {
                pair->second.handingOver = false;
                if (!kept && pair->second.items > 0) --pair->second.items;
                if (pair->second.items == 0) it->second.erase(pair);
            }
            if (it->second.empty()) instancesUIDs_.erase(it);
        }
    }
    instancesChanged_.notify_all();
}

void SCP::markInstanceComplete(quarn::string::StrView uid, const quarn::conn::AETitles& aeTitles) noexcept {
    const std::lock_guard lock(instancesMutex_);
    const auto it = instancesUIDs_.find(uid);
    if (it == instancesUIDs_.end()) return;
    const auto pair = it->second.find(aeTitles);
    if (pair != it->second.end()) {
        if (pair->second.items > 0) --pair->second.items;
        if (pair->second.items == 0 && !pair->second.handingOver) it->second.erase(pair);
    }
    if (it->second.empty()) instancesUIDs_.erase(it);
}

std::uint64_t SCP::registrations(quarn::string::StrView uid, const quarn::conn::AETitles& aeTitles) noexcept {
    const std::lock_guard lock(instancesMutex_);
    const auto it = instancesUIDs_.find(uid);
    if (it == instancesUIDs_.end()) return 0;
    const auto pair = it->second.find(aeTitles);
    return pair == it->second.end() ? 0 : pair->second.items;
}

quarn::ErrorOr<OFCondition> SCP::handleCSTORE(T_ASC_Association& association, T_DIMSE_C_StoreRQ& request,
                                              const unsigned char& presentationContextId) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<OFCondition> {
        const SteadyTime receivedAt = now();
        const quarn::conn::AETitles aeTitles = aeTitlesOf(association);
        const quarn::string::Str peer(association.params->DULparams.callingPresentationAddress);
        const quarn::string::Str uid(request.AffectedSOPInstanceUID);
        const quarn::string::Str text = associationText(association);
        QUARN_LOG(info, quarn::string::format("Handling C-STORE request for SOPInstanceUID {} and {}", uid, text));

        // A UID or an AE title that could steer a path or a cloud request line is
        // never stored: such an instance could not be uploaded.
        quarn::Error unsafe = internal::checkSOPInstanceUID(uid);
        if (!unsafe) unsafe = internal::checkAETitle(aeTitles.calling);
        if (!unsafe) unsafe = internal::checkAETitle(aeTitles.called);
        if (unsafe) {
            auto discarded = internal::discardCSTORE(association, request, presentationContextId,
                                                     std::chrono::seconds(kDataSetTimeoutSeconds), kStatusFailed,
                                                     "Invalid SOPInstanceUID or AE title");
            if (!discarded.hasValue()) return std::move(discarded).error();
            QUARN_LOG(error, "C-STORE refused", text, "due to", unsafe);
            return discarded->first;
        }

        const quarn::string::Str stem = internal::incomingFileStem(aeTitles, peer, quarn::toString(association));
        const quarn::file::Path part = receivingDir() / (stem + ".part");
        const quarn::file::Path target = incomingDir() / (stem + ".dcm");
        QUARN_LOG(Topic::DICOM, "Writing incoming DICOM to", part);

        const internal::ReceivedFile received =
            internal::receiveFile(association, request, presentationContextId, part, kDataSetTimeoutSeconds);
        if (received.network.bad()) {
            quarn::Error e = quarncom::makeDcmtkErr(received.network);
            QUARN_LOG(error, quarn::string::format("C-STORE DIMSE reception of {} failed due to {}", uid, e));
            return e;
        }

        StoreAnswer answer;
        if (received.file) {
            logWithFields(error, "C-STORE data set could not be written whole", "SOPInstanceUID", uid, "path", part,
                          "error", received.file);
            answer = StoreAnswer{kStatusFailed, "Data set could not be stored", received.file};
        } else {
            answer = keepReceived(request, part, target, aeTitles, peer, receivedAt, received.dataSetBytes, text);
        }

        auto sent = internal::sendStoreResponse(association, request, presentationContextId, answer.status,
                                                answer.comment);
        if (!sent.hasValue()) return std::move(sent).error();
        if (sent->bad()) {
            logWithFields(error, "C-STORE DIMSE reception failed", "SOPInstanceUID", uid, "error",
                          quarncom::makeDcmtkErr(*sent));
            return *sent;
        }
        if (answer.error) {
            QUARN_LOG(error, quarn::string::format("C-STORE DIMSE reception of {} failed due to {}", uid, answer.error));
        } else if (answer.status == kStatusSuccess) {
            QUARN_LOG(info,
                      quarn::string::format("C-STORE DIMSE reception succeeded for SOPInstanceUID {} and {}", uid, text));
        }
        return *sent;
    });
}

SCP::StoreAnswer SCP::keepReceived(const T_DIMSE_C_StoreRQ& request, const quarn::file::Path& part,
                                   const quarn::file::Path& target, const quarn::conn::AETitles& aeTitles,
                                   const quarn::string::Str& peer, SteadyTime receivedAt, std::uint64_t dataSetBytes,
                                   const quarn::string::Str& text) noexcept {
    const quarn::string::Str uid(request.AffectedSOPInstanceUID);
    // Whatever is refused takes its own file with it: nothing is left to a restart.
    // (A kept file has been renamed away by then.)
    const quarn::Scope removePart(
        [&] { quarn::ignore(quarn::file::remove(part, false), "a left-over is removed by the next start"); });
    const auto failed = [](quarn::Error e, std::uint16_t status = kStatusFailed,
                           const char* comment = "Data set could not be stored") {
        return StoreAnswer{status, comment, std::move(e)};
    };

    StoreAnswer answer;
    const quarn::Error crashed = quarn::guarded([&]() -> quarn::Error {
        const SteadyTime storedAt = now();
        // Checked as loaded, and let go before the hand-over: the processing stage
        // loads the file again, and a deflated data set is all in memory while it
        // is loaded. One that does not fit in the inflated budget waits its turn
        // for kBudgetWait, then it is refused as a condition of the system, which
        // the modality may retry.
        {
            // Values over 4 KB stay in the file: the load reads the element headers only.
            auto loaded = quarncom::loadFile(part, quarncom::IfBudgetFull::waitUpTo(kBudgetWait));
            if (!loaded.hasValue() && quarn::error::isSystemFailure(loaded.error().code())) {
                logWithFields(warn, "Incoming DICOM file cannot be loaded now, answered Out of Resources", "reason",
                              systemReason(loaded.error()), "SOPInstanceUID", uid, "path", part);
                answer = StoreAnswer{kStatusOutOfResources, "Out of resources, try again later", quarn::Error()};
                return quarn::Error();
            }
            if (!loaded.hasValue()) {
                logWithFields(error, "Failed to load incoming DICOM file", "error", loaded.error(), "SOPInstanceUID",
                              uid, "path", part);
                answer = failed(std::move(loaded).error());
                return quarn::Error();
            }
            DcmDataset& dataSet = *(*loaded)->getDataset();
            // The data set's UIDs as their bytes are stored: the toolkit would drop white
            // space inside them, so that "1.2.3\r\n4" matched a request for "1.2.34",
            // and it reads an element encoded as UN as hexadecimal text. The request's
            // instance UID has been checked, so a match is a valid UID too.
            auto storedUid = quarncom::getStoredUID(dataSet, DCM_SOPInstanceUID);
            const quarn::string::Str dataSetUid =
                storedUid.hasValue() ? storedUid->value_or(quarn::string::Str()) : quarn::string::Str();
            auto storedClass = quarncom::getStoredUID(dataSet, DCM_SOPClassUID);
            const quarn::string::Str dataSetClass =
                storedClass.hasValue() ? storedClass->value_or(quarn::string::Str()) : quarn::string::Str();
            const quarn::string::Str requestClass(request.AffectedSOPClassUID);
            if (!storedUid.hasValue() || !storedClass.hasValue() || uid != dataSetUid || requestClass != dataSetClass) {
                logWithFields(error, "C-STORE data set does not match its request", "SOPInstanceUID", uid,
                              "dataset_SOPInstanceUID", dataSetUid, "SOPClassUID", requestClass, "dataset_SOPClassUID",
                              dataSetClass, "association", text);
                answer = failed(quarn::makeError(quarn::error::Code::InvalidRequest,
                                                 quarn::string::format("data set holds SOP Instance UID {} and SOP Class "
                                                                       "UID {}, the request {} and {}",
                                                                       dataSetUid, dataSetClass, uid, requestClass)),
                                kStatusDataSetMismatch, "Data set does not match the request's UIDs");
                return quarn::Error();
            }
            auto space = quarncom::findPrivateSpace(dataSet, 0x0035, "SOLVANE_PRIVATE");
            if (!space.hasValue()) {
                logWithFields(error, "Failed private space check", "error", space.error());
                answer = failed(std::move(space).error());
                return quarn::Error();
            }
        }

        if (beginHandOver(uid, aeTitles)) {
            logWithFields(warn, "C-STORE successful, DIMSE reception considered success (already in local pipeline)",
                          "size", quarn::util::Size(dataSetBytes), "duration", quarn::time::Duration(now() - receivedAt),
                          "association", text, "peer", peer, "AE_called", aeTitles.called, "AE_calling",
                          aeTitles.calling, "SOPInstanceUID", uid);
            answer = StoreAnswer{kStatusAlreadyHeld, "SOPInstanceUID already being processed", quarn::Error()};
            return quarn::Error();
        }
        bool kept = false;
        const quarn::Scope handOver([&] { endHandOver(uid, aeTitles, kept); });

        auto size = quarn::file::length(part);
        if (!size.hasValue()) {
            answer = failed(std::move(size).error());
            return quarn::Error();
        }
        // Success tells the modality that it may forget the instance: its file (flushed
        // when received) must be under its name in "incoming", on the device, first.
        if (quarn::Error e = quarn::file::rename(part, target)) {
            answer = failed(std::move(e));
            return quarn::Error();
        }
        if (quarn::Error e = quarn::file::syncFolder(target.parent())) {
            removeRefused(target);
            answer = failed(std::move(e));
            return quarn::Error();
        }

        ProcessorRequest queued{target, peer, aeTitles, uid, receivedAt, storedAt, *size};
        if (quarn::Error e = processor_.tryPushBackFor(std::move(queued), *cfg::processing::maxWaitEnqueue)) {
            QUARN_LOG(error, quarn::string::format("Failed to add {} to processor: {}", uid, e));
            removeRefused(target);
            answer = failed(std::move(e));
            return quarn::Error();
        }
        kept = true;
        QUARN_LOG(info, quarn::string::format("Added {} to processor", uid));
        return quarn::Error();
    });
    if (crashed) answer = failed(crashed);
    return answer;
}

void SCP::removeRefused(const quarn::file::Path& path) noexcept {
    if (quarn::Error e = quarn::file::remove(path, false)) {
        logWithFields(error, "Refused C-STORE file could not be removed", "path", path, "error", e);
        return;
    }
    if (quarn::Error e = quarn::file::syncFolder(path.parent()))
        logWithFields(error, "Refused C-STORE file removal could not be flushed", "path", path, "error", e);
}

} // namespace edge::service::dcm
