#pragma once
// edge::service::hl7::Inbound: the service "hl7-inbound", a watched folder of HL7
// messages. Every complete file dropped into the folder (whatever its name) is
// one message and is uploaded byte for byte to the cloud service, announced with
// its size (source name "file"). The cloud taking it removes the file; the cloud
// refusing it ("NO") moves it into "rejected"; any other failure (cloud down, a
// refused handshake, a time-out) keeps it and tries again after the folder's
// back-off, without limit.
//
// Settings: section services.hl7-inbound, read by the folder template
// (edge::service::DirMonitor).

#include "edgeLib/Config.h"
#include "edgeLib/service/DirMonitor.h"

namespace edge::service::hl7 {

class Inbound : public DirMonitor<edge::Config::Services::HL7Inbound, quarn::log::Topic::HL7Inbound, false> {
public:
    explicit Inbound(quarn::string::Str name = "hl7-inbound");
    ~Inbound() override;

protected:
    /// Uploads the whole file (from its start, whatever an earlier attempt left)
    /// and closes it: true when the cloud took it, false when it answered "NO",
    /// the Error of any other failure.
    quarn::ErrorOr<bool> handleFile(const quarn::file::Path& path, quarn::file::Stream& stream,
                                    std::uint32_t attempts) override;
};

} // namespace edge::service::hl7
