#pragma once
// edge::service::dcm::Processor: the DICOM listener's processing stage
// "dcm-proc". Each attempt runs the processing decision on one received file
// and leaves the file to upload in the listener's "processed" folder under the
// name it had in "incoming": the processed copy (the received file is then
// removed) or the received file itself, moved there unchanged. Either is flushed
// to the device, with the folder, before the received file's name goes.
//
// Every attempt is counted in the instance's attempt record (attempts.h) before
// its work starts, and uncounted when it ends, so that an attempt that ends the
// process stays counted for the start-up scan.

#include "edgeLib/service/dicom/PipelineStage.h"
#include "edgeLib/service/dicom/requests.h"
#include "libquarncom/ProcessingMode.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"

#include <cstdint>
#include <functional>
#include <utility>

namespace quarncom::processing {
struct Request;
} // namespace quarncom::processing

namespace edge::service::dcm {

class Processor : public PipelineStage<Processor, ProcessorRequest, std::pair<quarn::file::Path, std::uint64_t>> {
public:
    using Stage = PipelineStage<Processor, ProcessorRequest, std::pair<quarn::file::Path, std::uint64_t>>;

    /// The processing decision (quarncom::process): true when a processed copy is
    /// at the request's output path, false to keep the instance; throws on failure.
    using ProcessCall = std::function<bool(const quarncom::processing::Request&)>;

    /// Where the stage works: `processed`, where files to upload are left;
    /// `attempts`, where the attempt records are kept; `scratchRoot`, the private
    /// folder under which each attempt makes (and removes) a scratch folder.
    struct Folders {
        quarn::file::Path processed;
        quarn::file::Path attempts;
        quarn::file::Path scratchRoot;
    };

    /// `process` empty: quarncom::process.
    Processor(quarncom::ProcessingMode mode, Folders folders, ProcessCall process, Options options);
    ~Processor();

    const quarn::file::Path& processedDir() const noexcept { return folders_.processed; }
    const quarn::file::Path& attemptsDir() const noexcept { return folders_.attempts; }

protected:
    /// The file to upload (always in the processed folder) and its size in bytes;
    /// an error when the attempt cannot be counted, the scratch folder cannot be
    /// made, processing fails, the result cannot be flushed or moved, or the
    /// processed file's size cannot be read.
    quarn::ErrorOr<std::pair<quarn::file::Path, std::uint64_t>> handleItem(const ProcessorRequest& request) override;

private:
    quarncom::ProcessingMode mode_;
    Folders folders_;
    ProcessCall process_;
};

} // namespace edge::service::dcm
