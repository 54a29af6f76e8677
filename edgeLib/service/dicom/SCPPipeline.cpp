// What the DICOM listener does when an item of its processing or upload stage
// starts, fails an attempt or completes: the road from a received file to a
// delivered instance.

#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/service/dicom/attempts.h"
#include "edgeLib/service/dicom/logTargets.h"

#include "quarnLib/file/ops.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toString.h"

#include <chrono>

namespace edge::service::dcm {

using quarn::log::Level;
using quarn::log::Topic;

namespace {

using namespace logTargets;


using Duration = quarn::time::Duration;

/// The statistics record of a delivered instance: every value a JSON string.
quarn::log::Fields deliveryRecord(const UploaderRequest& request, std::uint64_t size, const PipelineStageStats& upload) {
    const ProcessorRequest& received = request.processorRequest;
    const PipelineStageStats& processing = request.processingStats;
    // Runs from the association's request to the moment this record is built. For a left-over file
    // the start-up scan sets receivedAt and storedAt to the same instant, so its total starts at
    // the scan and its dimse is zero.
    const Duration total(std::chrono::steady_clock::now() - received.receivedAt);
    const Duration dimse(received.storedAt - received.receivedAt);
    const Duration queued = processing.waitedInQueue + upload.waitedInQueue;
    // The remainder that no measured part accounts for. With a total of 10 s, 3 s of processing, 2
    // s of upload, 1 s of dimse and 2.5 s queued, other is 1.5 s. A part added to the record must
    // also be subtracted here, or its time shows up twice.
    const Duration other = total - (processing.forTask + upload.forTask + dimse + queued);
    const auto text = [](const auto& value) { return quarn::toString(value); };
    return quarn::log::makeFields("SOPInstanceUID", received.sopInstanceUid, "AE_calling", received.aeTitles.calling,
                                  "AE_called", received.aeTitles.called, "size", text(size), "processing_attempts",
                                  text(processing.attempts), "upload_attempts", text(upload.attempts), "total",
                                  text(total), "dimse", text(dimse), "processing", text(processing.forTask), "upload",
                                  text(upload.forTask), "queued", text(queued), "other", text(other));
}

} // namespace

// Gives each stage three callbacks: start, failed attempt and completion. The first two only log;
// the completions move the item on. An instance counted in instancesUIDs_ at reception or by the
// scan stays counted through both stages, and each path that ends its journey here must call
// markInstanceComplete once to give that count back.
void SCP::wireStages() {
    processor_.init(Processor::Callbacks{
        [](const ProcessorRequest& request) {
            QUARN_LOG(info, quarn::string::format("C-STORE Started processing {} at {}", request.sopInstanceUid,
                                                  request.path));
        },
        [](const ProcessorRequest& request, std::uint64_t attempt, quarn::Error e) {
            QUARN_LOG(warn, quarn::string::format("C-STORE processing {} failed attempt {} due to {}",
                                                  request.sopInstanceUid, attempt, e));
        },
        [this](const ProcessorRequest& request, quarn::ErrorOr<std::pair<quarn::file::Path, std::uint64_t>> result,
               PipelineStageStats stats) {
            // The instance leaves processing, whatever the outcome: its attempts
            // are no longer counted.
            AttemptRecord(processor_.attemptsDir(), request.path).remove();
            // Starts out as the received file with its own weight, which is what gets uploaded if
            // processing failed. The processing stats travel along because deliveryRecord needs
            // them after the upload.
            UploaderRequest upload{request.path, request, stats, request.weight};
            if (result.hasValue()) {
                QUARN_LOG(info, quarn::string::format("C-STORE processing {} success ({})", request.sopInstanceUid,
                                                      quarn::toString(stats)));
                // Only the upload's own path and weight change to the processed result; the copied
                // processorRequest keeps the path that processing was given.
                upload.path = result->first;
                upload.weight = result->second;
            } else {
                QUARN_LOG(warn, quarn::string::format("C-STORE processing {} failed, last error was {} ({})",
                                                      request.sopInstanceUid, result.error(), quarn::toString(stats)));
            }
            if (quarn::Error e = uploader_.pushBack(std::move(upload))) {
                // The file stays for the next start-up scan; a re-send of the
                // instance meanwhile is received anew.
                QUARN_LOG(error, quarn::string::format("Failed to add {} to uploader: {}", request.sopInstanceUid, e));
                // Without this the count would never drop, and beginHandOver would have every
                // re-send from the same AE titles answered as already held until a restart.
                markInstanceComplete(request.sopInstanceUid, request.aeTitles);
            }
            // Done even after a failed cycle: the item now belongs to the upload stage, so
            // processing is not repeated in this run.
            return CompleteBehavior::Done;
        }});

    uploader_.init(Uploader::Callbacks{
        [](const UploaderRequest& request) {
            QUARN_LOG(info, quarn::string::format("C-STORE Started uploading {} at path {}",
                                                  request.processorRequest.sopInstanceUid, request.path));
        },
        [](const UploaderRequest& request, std::uint64_t attempt, quarn::Error e) {
            QUARN_LOG(warn, quarn::string::format("C-STORE uploading {} failed attempt {} due to {}",
                                                  request.processorRequest.sopInstanceUid, attempt, e));
        },
        [this](const UploaderRequest& request, quarn::ErrorOr<std::pair<std::uint64_t, bool>> result,
               PipelineStageStats stats) {
            // After successful processing, request.path is the file being sent while received.path
            // is still the file processing was given. Attempt records are keyed by the latter, so
            // the removals below must use received.path.
            const ProcessorRequest& received = request.processorRequest;
            if (!result.hasValue()) {
                // Looked at only after a failed upload, and on the file being sent, not on the
                // received one.
                if (!quarn::file::exists(request.path)) {
                    // Nothing is left to send: another cycle could never succeed.
                    if (quarn::log::isEnabled(error))
                        quarn::log::write(error, "C-STORE upload dropped, its file has vanished",
                                          quarn::log::makeFields("SOPInstanceUID", received.sopInstanceUid, "path",
                                                                 request.path, "error", result.error()));
                    markInstanceComplete(received.sopInstanceUid, received.aeTitles);
                    AttemptRecord(processor_.attemptsDir(), received.path).remove();
                    return CompleteBehavior::Done;
                }
                if (quarn::log::isEnabled(warn))
                    quarn::log::write(warn, "C-STORE uploading failed, will be re-enqueued",
                                      quarn::log::makeFields("SOPInstanceUID", received.sopInstanceUid, "error",
                                                             result.error(), "stats", quarn::toString(stats)));
                // The instance stays registered and its attempt record stays in place, so a
                // re-send during the next cycles is still answered as already held.
                return CompleteBehavior::Requeue;
            }
            const auto [size, repeat] = *result;
            // From here on a re-send of the same UID and AE titles is accepted as a new item,
            // unless another item for the pair is still counted.
            markInstanceComplete(received.sopInstanceUid, received.aeTitles);
            // The record of an instance sent unprocessed after it ended the process
            // stays until then, so that a stop before the upload keeps it from processing.
            AttemptRecord(processor_.attemptsDir(), received.path).remove();
            // A delivery flagged as a repeat is still a success and ends the same way; it is only
            // logged at warn instead of info.
            const auto selector = repeat ? warn : info;
            if (quarn::log::isEnabled(selector))
                quarn::log::write(selector, repeat ? "C-STORE successful, repeat" : "C-STORE successful",
                                  deliveryRecord(request, size, stats));
            return CompleteBehavior::Done;
        }});
}

// Used by the start-up scan for files in "incoming"; a fresh reception goes straight to
// processor_. It picks the stage from the number of unfinished attempts on record: were the limit
// 3, a file with 2 would be processed again and one with 3 would go to upload as it is. An error
// means that neither stage took the item, and the caller must release its registration.
quarn::Error SCP::queueForProcessing(ProcessorRequest request) {
    const auto unfinished = AttemptRecord(processor_.attemptsDir(), request.path).unfinished();
    // An unreadable record is not a verdict: the attempts then fail on it, and the
    // instance goes out as received after a failed cycle anyway.
    if (!unfinished.hasValue() || *unfinished < kProcessingAttemptsThatEndedTheProcess)
        return processor_.pushBack(std::move(request));
    QUARN_LOG(error, quarn::string::format("C-STORE processing {} ended the process {} times, uploading {} unprocessed",
                                           request.sopInstanceUid, *unfinished, request.path));
    // Copied out first, because the request is moved into the upload item below.
    const quarn::file::Path path = request.path;
    const std::uint64_t weight = request.weight;
    // Processing did not run in this pass, so its stats are left at their defaults. The attempt
    // record is not removed here; the upload's completion does that.
    return uploader_.pushBack(UploaderRequest{path, std::move(request), PipelineStageStats{}, weight});
}

} // namespace edge::service::dcm
