#include "edgeLib/service/dicom/Processor.h"

#include "edgeLib/service/dicom/attempts.h"

#include "edgeLib/Config.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/process.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/util/Scope.h"
#include "quarnLib/util/Uuid.h"

namespace edge::service::dcm {

Processor::Processor(quarncom::ProcessingMode mode, Folders folders, ProcessCall process, Options options)
    : Stage(std::move(options)), mode_(mode), folders_(std::move(folders)),
      process_(process ? std::move(process) : ProcessCall(&quarncom::process)) {}

Processor::~Processor() { deinit(); }

quarn::ErrorOr<std::pair<quarn::file::Path, std::uint64_t>> Processor::handleItem(const ProcessorRequest& request) {
    using Result = std::pair<quarn::file::Path, std::uint64_t>;
    // Counted on the disk before anything else, so that an attempt that ends the
    // process is still counted at the next start.
    AttemptRecord record(folders_.attempts, request.path);
    if (quarn::Error e = record.begin()) return e;
    const quarn::Scope ended([&] { record.end(); });

    const quarn::file::Path scratch = folders_.scratchRoot / quarn::toString(quarn::Uuid::generate());
    if (quarn::Error e = quarn::file::makePath(scratch, true)) return e;
    const quarn::Scope removeScratch([&] {
        quarn::ignore(quarn::file::remove(scratch, true), "a scratch folder left behind holds no instance");
    });

    const quarn::file::Path output = folders_.processed / request.path.filename();
    const quarncom::processing::Request processing{request.path, mode_, output, scratch,
                                                   *edge::config::dicom::converterTimeBase};
    auto processed = quarn::guarded([&] { return process_(processing); });
    if (!processed.hasValue()) return std::move(processed).error();
    if (*processed) {
        // The copy and its name are on the device before the received file goes.
        if (quarn::Error e = quarn::file::syncFile(output)) return e;
        if (quarn::Error e = quarn::file::syncFolder(folders_.processed)) return e;
        auto size = quarn::file::length(output);
        if (!size.hasValue()) return std::move(size).error();
        quarn::ignore(quarn::file::remove(request.path, false),
                      "a received file left behind is queued again by the next start-up scan");
        return Result{output, *size};
    }
    if (quarn::Error e = quarn::file::rename(request.path, output)) return e;
    // The received file now lives only under its new name: whatever the flush
    // answers, the upload takes it from there (a retry would find nothing to move).
    quarn::ignore(quarn::file::syncFolder(folders_.processed),
                  "the rename is done; a name not yet on the device is at worst found in incoming again");
    return Result{output, request.weight};
}

} // namespace edge::service::dcm
