#include "edgeLib/service/dicom/Processor.h"

#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/process.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/util/Scope.h"
#include "quarnLib/util/Uuid.h"

namespace edge::service::dcm {

Processor::Processor(quarncom::ProcessingMode mode, quarn::file::Path processedDir, quarn::file::Path scratchRoot,
                     Options options)
    : Stage(std::move(options)), mode_(mode), processedDir_(std::move(processedDir)),
      scratchRoot_(std::move(scratchRoot)) {}

Processor::~Processor() { deinit(); }

std::pair<quarn::file::Path, std::uint64_t> Processor::handleItem(const ProcessorRequest& request) {
    const quarn::file::Path scratch = scratchRoot_ / quarn::toString(quarn::Uuid::generate());
    if (quarn::Error e = quarn::file::makePath(scratch, true)) throw e;
    const quarn::Scope removeScratch([&] {
        quarn::ignore(quarn::file::remove(scratch, true), "a scratch folder left behind holds no instance");
    });

    const quarn::file::Path output = processedDir_ / request.path.filename();
    const quarncom::processing::Request processing{request.path, mode_, output, scratch};
    if (quarncom::process(processing)) {
        quarn::ignore(quarn::file::remove(request.path, false),
                      "a received file left behind is queued again by the next start-up scan");
        return {output, quarn::file::length(output).value()};
    }
    if (quarn::Error e = quarn::file::rename(request.path, output)) throw e;
    return {output, request.weight};
}

} // namespace edge::service::dcm
