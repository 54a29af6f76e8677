/*
 * Renders a stage's total, attempt and queue times as one line of text for people.
 */
#include "edgeLib/service/dicom/requests.h"

#include "quarnLib/string/format.h"

namespace edge::service::dcm {

quarn::string::Str PipelineStageStats::__toString() const {
    return quarn::string::format("total={}, forTask={}, waitedInQueue={}", total, forTask, waitedInQueue);
}

} // namespace edge::service::dcm
