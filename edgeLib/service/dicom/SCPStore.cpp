// C-STORE reception and the in-pipeline record of the DICOM listener.

#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/service/dicom/logTargets.h"
#include "edgeLib/service/dicom/cstore.h"

#include "edgeLib/Config.h"
#include "libquarncom/dcmtk/PrivateCreator.h"
#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/netText.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/util/Scope.h"

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <chrono>

namespace edge::service::dcm {

namespace cfg = edge::config::dicomScp;
using quarn::log::Level;
using quarn::log::Topic;

namespace {

using namespace logTargets;
constexpr int kDataSetTimeoutSeconds = 120;
constexpr DIC_US kStatusFailed = 0xC000;

SteadyTime now() { return std::chrono::steady_clock::now(); }

/// Writes a record with fields when the selector passes.
template <class... Args>
void logWithFields(const quarn::log::Selector& selector, const quarn::string::Str& message, const Args&... fields) {
    if (quarn::log::isEnabled(selector)) quarn::log::write(selector, message, quarn::log::makeFields(fields...));
}
} // namespace

bool SCP::registerUnlessRepeat(const quarn::string::Str& uid, const quarn::conn::AETitles& aeTitles) {
    const std::lock_guard lock(instancesMutex_);
    Registrations& pairs = instancesUIDs_[uid];
    std::uint64_t& count = pairs[aeTitles];
    if (count > 0) return true;
    count = 1;
    return false;
}

void SCP::markInstanceComplete(quarn::string::StrView uid, const quarn::conn::AETitles& aeTitles) noexcept {
    const std::lock_guard lock(instancesMutex_);
    const auto it = instancesUIDs_.find(uid);
    if (it == instancesUIDs_.end()) return;
    const auto pair = it->second.find(aeTitles);
    if (pair != it->second.end() && --pair->second == 0) it->second.erase(pair);
    if (it->second.empty()) instancesUIDs_.erase(it);
}

std::uint64_t SCP::registrations(quarn::string::StrView uid, const quarn::conn::AETitles& aeTitles) noexcept {
    const std::lock_guard lock(instancesMutex_);
    const auto it = instancesUIDs_.find(uid);
    if (it == instancesUIDs_.end()) return 0;
    const auto pair = it->second.find(aeTitles);
    return pair == it->second.end() ? 0 : pair->second;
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

        if (registerUnlessRepeat(uid, aeTitles)) {
            auto ignored = internal::ignoreDuplicateCSTORE(association, request, presentationContextId,
                                                           std::chrono::seconds(kDataSetTimeoutSeconds));
            if (!ignored.hasValue()) return std::move(ignored).error();
            const auto& [cond, bytes] = *ignored;
            if (cond.bad()) {
                logWithFields(error, "C-STORE DIMSE reception failed", "SOPInstanceUID", uid, "error",
                              quarncom::makeDcmtkErr(cond));
                return cond;
            }
            logWithFields(warn, "C-STORE successful, DIMSE reception considered success (already in local pipeline)",
                          "size", bytes, "duration", quarn::time::Duration(now() - receivedAt), "association", text,
                          "peer", peer, "AE_called", aeTitles.called, "AE_calling", aeTitles.calling, "SOPInstanceUID",
                          uid);
            return cond;
        }

        // Until the processing stage holds the instance, its registration is ours.
        bool handedOver = false;
        const quarn::Scope pending([&] {
            if (!handedOver) markInstanceComplete(uid, aeTitles);
        });

        const quarn::file::Path path =
            incomingDir() / (internal::incomingFileStem(aeTitles, peer, quarn::toString(association)) + ".dcm");
        QUARN_LOG(Topic::DICOM, "Writing incoming DICOM to", path);

        internal::StoreSCPContext context{
            [&] { return onStored(path, uid, aeTitles, peer, receivedAt, handedOver); }, quarn::Error()};
        const OFCondition cond = DIMSE_storeProvider(&association, presentationContextId, &request,
                                                     path.fsPath().c_str(), OFTrue, nullptr, internal::storeSCPCallback,
                                                     &context, DIMSE_NONBLOCKING, kDataSetTimeoutSeconds);
        quarn::Error outcome = quarncom::makeDcmtkErr(cond);
        if (!outcome) outcome = context.error;
        if (outcome) {
            QUARN_LOG(error, quarn::string::format("C-STORE DIMSE reception of {} failed due to {}", uid, outcome));
            if (cond.bad()) return outcome;
            return cond;
        }
        QUARN_LOG(info, quarn::string::format("C-STORE DIMSE reception succeeded for SOPInstanceUID {} and {}", uid, text));
        return cond;
    });
}

quarn::Error SCP::onStored(const quarn::file::Path& path, const quarn::string::Str& uid,
                           const quarn::conn::AETitles& aeTitles, const quarn::string::Str& peer, SteadyTime receivedAt,
                           bool& handedOver) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        const SteadyTime storedAt = now();
        auto size = quarn::file::length(path);
        if (!size.hasValue()) return std::move(size).error();
        // Success tells the modality that it may forget the instance: it must be on
        // the device, name and all, before that answer leaves.
        if (quarn::Error e = quarn::file::syncFile(path)) return e;
        if (quarn::Error e = quarn::file::syncFolder(path.parent())) return e;

        auto loaded = quarncom::loadFile(path);
        if (!loaded.hasValue()) {
            logWithFields(error, "Failed to load incoming DICOM file", "error", loaded.error(), "SOPInstanceUID", uid,
                          "path", path);
            return std::move(loaded).error();
        }
        auto space = quarncom::findPrivateSpace(*loaded->getDataset(), 0x0035, "SOLVANE_PRIVATE");
        if (!space.hasValue()) {
            logWithFields(error, "Failed private space check", "error", space.error());
            return std::move(space).error();
        }

        ProcessorRequest request{path, peer, aeTitles, uid, receivedAt, storedAt, *size};
        if (quarn::Error e = processor_.tryPushBackFor(std::move(request), *cfg::processing::maxWaitEnqueue)) {
            QUARN_LOG(error, quarn::string::format("Failed to add {} to processor: {}", uid, e));
            return e;
        }
        handedOver = true;
        QUARN_LOG(info, quarn::string::format("Added {} to processor", uid));
        return quarn::Error();
    });
}

} // namespace edge::service::dcm
