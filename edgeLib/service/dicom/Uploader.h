#pragma once
// edge::service::dcm::Uploader: the DICOM listener's upload stage "dcm-upld".
// Each attempt sends one file to the cloud service under its instance's SOP
// Instance UID, with the AE titles and the address of the modality that sent
// it, and removes the file once the cloud service took it, or refused it as one
// it already has (ConnNo: the repeat flag of the result).

#include "edgeLib/service/dicom/CloudLink.h"
#include "edgeLib/service/dicom/PipelineStage.h"
#include "edgeLib/service/dicom/requests.h"
#include "quarnLib/error/ErrorOr.h"

#include <cstdint>
#include <utility>

namespace edge::service::dcm {

class Uploader : public PipelineStage<Uploader, UploaderRequest, std::pair<std::uint64_t, bool>> {
public:
    using Stage = PipelineStage<Uploader, UploaderRequest, std::pair<std::uint64_t, bool>>;

    /// `sendDICOM` is the upload call (CloudLink::sendDICOM).
    Uploader(Options options, decltype(CloudLink::sendDICOM) sendDICOM);
    ~Uploader();

protected:
    /// The file's size and whether the cloud service refused it as a repeat; the
    /// error of any other failure (the file stays in place).
    quarn::ErrorOr<std::pair<std::uint64_t, bool>> handleItem(const UploaderRequest& request) override;

private:
    decltype(CloudLink::sendDICOM) sendDICOM_;
};

} // namespace edge::service::dcm
