#include "libquarncom/dicom/DcmtkLogAdapter.h"

#include "libquarncom/dcmtk/init.h"

#include <dcmtk/dcmnet/dul.h>

namespace edge::dicom {

namespace {
constexpr quarn::string::StrView receiveTimeoutPrefix = "setting association receive timeout to";
}

DcmtkLogAdapter::DcmtkLogAdapter(Clock clock) : clock_(std::move(clock)) {}

bool DcmtkLogAdapter::filter(quarn::string::StrView loggerName, quarn::string::StrView message) {
    if (loggerName != "dcmtk.dcmnet") return true;
    if (message == "Requesting Association" || message == "No Acceptable Presentation Contexts" ||
        message == "Aborting Association")
        return false;
    if (message == "Timeout while waiting for incoming network data") return timeoutWindow_.pass(clock_()).has_value();
    if (message.starts_with(receiveTimeoutPrefix)) return receiveTimeoutWindow_.pass(clock_()).has_value();
    return true;
}

void initToolkit() {
    quarncom::init(dcmtk::log4cplus::SharedAppenderPtr(new DcmtkLogAdapter()));
    dcmDisableGethostbyaddr.set(OFTrue);
}

void deinitToolkit() noexcept {
    dcmDisableGethostbyaddr.set(OFFalse);
    quarncom::deinit();
}

} // namespace edge::dicom
