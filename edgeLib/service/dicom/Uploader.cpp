#include "edgeLib/service/dicom/Uploader.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/file/ops.h"

namespace edge::service::dcm {

Uploader::Uploader(Options options, decltype(CloudLink::sendDICOM) sendDICOM)
    : Stage(std::move(options)), sendDICOM_(std::move(sendDICOM)) {}

Uploader::~Uploader() { deinit(); }

std::pair<std::uint64_t, bool> Uploader::handleItem(const UploaderRequest& request) {
    std::uint64_t size = 0;
    bool repeat = false;
    const quarn::Error sent = quarn::guarded([&] {
        size = quarn::file::length(request.path).value();
        quarn::file::Stream stream(request.path, quarn::file::Mode{.read = true});
        const ProcessorRequest& received = request.processorRequest;
        sendDICOM_(stream, received.sopInstanceUid, received.aeTitles, received.peer);
        stream.close();
    });
    if (sent) {
        if (!sent.is(quarn::error::Code::ConnNo)) throw sent;
        repeat = true;
    }
    quarn::ignore(quarn::file::remove(request.path, false),
                  "a delivered file left behind is sent again (and refused as a repeat) after a restart");
    return {size, repeat};
}

} // namespace edge::service::dcm
