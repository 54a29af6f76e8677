#pragma once
// edge::service::dcm::Processor: the DICOM listener's processing stage
// "dcm-proc". Each attempt runs the processing decision on one received file
// and leaves the file to upload in the listener's "processed" folder under the
// name it had in "incoming": the processed copy (the received file is then
// removed) or the received file itself, moved there unchanged.

#include "edgeLib/service/dicom/PipelineStage.h"
#include "edgeLib/service/dicom/requests.h"
#include "libquarncom/ProcessingMode.h"
#include "quarnLib/file/Path.h"

#include <cstdint>
#include <utility>

namespace edge::service::dcm {

class Processor : public PipelineStage<Processor, ProcessorRequest, std::pair<quarn::file::Path, std::uint64_t>> {
public:
    using Stage = PipelineStage<Processor, ProcessorRequest, std::pair<quarn::file::Path, std::uint64_t>>;

    /// `processedDir`: where files to upload are left; `scratchRoot`: the private
    /// folder under which each attempt makes (and removes) a scratch folder.
    Processor(quarncom::ProcessingMode mode, quarn::file::Path processedDir, quarn::file::Path scratchRoot,
              Options options);
    ~Processor();

    const quarn::file::Path& processedDir() const noexcept { return processedDir_; }

protected:
    /// The file to upload (always in processedDir) and its size in bytes. Throws
    /// when the scratch folder cannot be made, processing fails, the received file
    /// cannot be moved or the processed file's size cannot be read.
    std::pair<quarn::file::Path, std::uint64_t> handleItem(const ProcessorRequest& request) override;

private:
    quarncom::ProcessingMode mode_;
    quarn::file::Path processedDir_;
    quarn::file::Path scratchRoot_;
};

} // namespace edge::service::dcm
