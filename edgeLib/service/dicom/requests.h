#pragma once
// The items that travel through the DICOM listener's two pipeline stages, and
// the statistics a stage hands to its completion callback.
//
// A received instance becomes one ProcessorRequest (C-STORE reception, or the
// start-up scan for a file left by an earlier run); once processed it becomes
// one UploaderRequest that carries the ProcessorRequest along, so that the
// upload's completion knows the instance, its AE titles and its timings.

#include "quarnLib/conn/AETitles.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <chrono>
#include <cstdint>

namespace edge::service::dcm {

using SteadyTime = std::chrono::steady_clock::time_point;

/// What a stage measured for one item when it asks its owner whether the item
/// is finished.
struct PipelineStageStats {
    /// From the item's first acceptance by the stage until now, across cycles.
    quarn::time::Duration total;
    /// The duration of the attempt that ended the cycle.
    quarn::time::Duration forTask;
    /// Time spent waiting in the stage's queue, over all cycles.
    quarn::time::Duration waitedInQueue;
    /// Attempts made, over all cycles.
    std::uint64_t attempts = 0;

    /// "total=1.20s, forTask=300ms, waitedInQueue=2ms" (attempts is not part of it).
    quarn::string::Str __toString() const;
};

/// One received instance on its way to processing.
struct ProcessorRequest {
    /// The received file in the listener's "incoming" folder.
    quarn::file::Path path;
    /// The network address of the peer that sent it.
    quarn::string::Str peer;
    /// The association's calling and called AE titles.
    quarn::conn::AETitles aeTitles;
    /// The instance's SOP Instance UID.
    quarn::string::Str sopInstanceUid;
    /// When C-STORE reception began (the start-up scan: when it took the file).
    SteadyTime receivedAt;
    /// When the data set was completely stored (the start-up scan: as receivedAt).
    SteadyTime storedAt;
    /// The file's size in bytes; the processing stage's weight of the item.
    std::uint64_t weight = 0;
};

/// One instance ready for upload.
struct UploaderRequest {
    /// The file to upload: the processed or kept file in "processed", or the
    /// received file itself when processing failed.
    quarn::file::Path path;
    /// The processing request as it was received.
    ProcessorRequest processorRequest;
    /// The processing stage's statistics for this instance (zero for a file the
    /// start-up scan found in "processed").
    PipelineStageStats processingStats;
    /// The size in bytes of the file to upload; the upload stage's weight.
    std::uint64_t weight = 0;
};

} // namespace edge::service::dcm
