/*
 * Carries out one upload per request: it measures the file, streams it through the injected send
 * call and deletes it once it counts as delivered. A ConnNo refusal takes the same path as success
 * and differs only in the flag returned.
 */
#include "edgeLib/service/dicom/Uploader.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/file/ops.h"

namespace edge::service::dcm {

Uploader::Uploader(Options options, decltype(CloudLink::sendDICOM) sendDICOM)
    : Stage(std::move(options)), sendDICOM_(std::move(sendDICOM)) {}

// Runs while sendDICOM_ and this class's handleItem still exist; by the time the base destructor
// runs, both are gone.
Uploader::~Uploader() { deinit(); }

quarn::ErrorOr<std::pair<std::uint64_t, bool>> Uploader::handleItem(const UploaderRequest& request) {
    // Measured first, because the result needs the size after the file's removal.
    auto size = quarn::file::length(request.path);
    if (!size.hasValue()) return std::move(size).error();
    const quarn::Error sent = quarn::guarded([&]() -> quarn::Error {
        quarn::file::Stream stream(request.path, quarn::file::Mode{.read = true});
        const ProcessorRequest& received = request.processorRequest;
        if (quarn::Error e = sendDICOM_(stream, received.sopInstanceUid, received.aeTitles, received.peer)) return e;
        stream.close();
        return quarn::Error();
    });
    if (sent && !sent.is(quarn::error::Code::ConnNo)) return sent;
    quarn::ignore(quarn::file::remove(request.path, false),
                  "a delivered file left behind is sent again (and refused as a repeat) after a restart");
    return std::pair<std::uint64_t, bool>{*size, static_cast<bool>(sent)};
}

} // namespace edge::service::dcm
