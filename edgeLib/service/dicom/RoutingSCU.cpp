#include "edgeLib/service/dicom/RoutingSCU.h"

#include "libquarncom/dicom/network.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"

#include <dcmtk/dcmnet/dcmlayer.h>

#include <fmt/format.h>

namespace edge::service::dcm {

/// Hands the toolkit plain TCP connections whose socket has Nagle's algorithm
/// off and whose command sets are screened (edge::dicom::newScreenedConnection)
/// under the maximum PDU length the SCU announces. The toolkit asks for a
/// connection with its "secure" flag set once the layer is installed through
/// useSecureConnection; this layer never makes a TLS connection, whatever the
/// flag says.
class RoutingSCU::NoDelayLayer final : public DcmTransportLayer {
public:
    explicit NoDelayLayer(const RoutingSCU& scu) : scu_(scu) {}

    DcmTransportConnection* createConnection(DcmNativeSocketType openSocket, OFBool) override {
        if (quarn::Error e = edge::dicom::disableNagle(static_cast<int>(openSocket)))
            QUARN_LOG(std::pair(quarn::log::Level::Warn, quarn::log::Topic::ExternalRouting),
                      "Failed to turn Nagle's algorithm off", e);
        return edge::dicom::newScreenedConnection(static_cast<int>(openSocket), scu_.getMaxReceivePDULength());
    }

private:
    const RoutingSCU& scu_;
};

RoutingSCU::RoutingSCU() : layer_(std::make_unique<NoDelayLayer>(*this)) {}

// The network refers to the layer: it goes first (an open association is
// aborted, as the base class would do).
RoutingSCU::~RoutingSCU() {
    if (isConnected()) abortAssociation();
    freeNetwork();
}

OFCondition RoutingSCU::noDelay() { return useSecureConnection(layer_.get()); }

void RoutingSCU::notifySOPInstanceSent(const TransferEntry& entry) {
    DcmStorageSCU::notifySOPInstanceSent(entry);
    outcomes_.push_back(Outcome{quarn::string::Str(entry.SOPInstanceUID.c_str()), entry.RequestSent != OFFalse,
                                entry.ResponseStatusCode});
}

bool isStoredStatus(std::uint16_t status) noexcept {
    return status == 0x0000 || status == 0x0001 || status == 0x0107 || status == 0x0116 || (status & 0xF000) == 0xB000;
}

quarn::Error deliveryError(const std::vector<RoutingSCU::Outcome>& outcomes) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        if (outcomes.empty())
            return quarn::makeError(quarn::error::Code::InvalidState,
                                    "No C-STORE request was sent: the destination accepted no presentation context "
                                    "for the instance");
        for (const RoutingSCU::Outcome& outcome : outcomes) {
            // The toolkit marks an instance it could not send (no presentation
            // context for it) with a pending status of its own.
            if (!outcome.sent || (outcome.status & 0xFF00) == 0xFF00)
                return quarn::makeError(quarn::error::Code::InvalidState,
                                        fmt::format("No C-STORE request was sent for {}: the destination accepted no "
                                                    "presentation context for it",
                                                    outcome.sopInstanceUID));
            if (!isStoredStatus(outcome.status))
                return quarn::makeError(quarn::error::Code::InvalidResponse,
                                        fmt::format("The destination did not store {}: C-STORE status 0x{:04x}",
                                                    outcome.sopInstanceUID, outcome.status));
        }
        return quarn::Error();
    });
}

} // namespace edge::service::dcm
