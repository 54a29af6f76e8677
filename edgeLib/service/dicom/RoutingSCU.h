#pragma once
// edge::service::dcm::RoutingSCU: the toolkit's storage SCU as external routing
// drives it, with two additions: it keeps what each C-STORE of the transfer came
// to (sent or not, and the response status), so that an instance the destination
// refused is never taken for delivered; and its associations turn Nagle's
// algorithm off as soon as their connection exists.
//
//   RoutingSCU scu;
//   ... configure, addDicomFile, addPresentationContexts, initNetwork ...
//   scu.noDelay();                      // after each initNetwork
//   ... negotiateAssociation, sendSOPInstances, releaseAssociation ...
//   if (quarn::Error e = deliveryError(scu.outcomes())) throw e;
//
// Only external routing includes this header (it brings the toolkit's network
// headers along).

#include "quarnLib/error/Error.h"
#include "quarnLib/string/Str.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dstorscu.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace edge::service::dcm {

class RoutingSCU : public DcmStorageSCU {
public:
    /// What became of one instance of the transfer list.
    struct Outcome {
        quarn::string::Str sopInstanceUID;
        /// Whether its C-STORE request went out.
        bool sent = false;
        /// The DIMSE status of the response (meaningful when sent).
        std::uint16_t status = 0;
    };

    RoutingSCU();
    ~RoutingSCU() override;

    /// Makes the association of the network that initNetwork just created turn
    /// Nagle's algorithm off on its connection, before the association request
    /// is sent (a transport layer of this object's, which hands the toolkit plain
    /// TCP connections). Call it after every initNetwork.
    OFCondition noDelay();

    /// The instances processed so far, in order.
    const std::vector<Outcome>& outcomes() const noexcept { return outcomes_; }

protected:
    void notifySOPInstanceSent(const TransferEntry& entry) override;

private:
    class NoDelayLayer;
    std::unique_ptr<NoDelayLayer> layer_;
    std::vector<Outcome> outcomes_;
};

/// Whether a C-STORE response status means the instance was stored: success
/// (0x0000) or a warning (0x0001, 0x0107, 0x0116, 0xBxxx).
bool isStoredStatus(std::uint16_t status) noexcept;

/// No error when every instance of the transfer was sent and stored (and there
/// was at least one); else InvalidState (nothing sent, or only marked with the
/// toolkit's pending status: no presentation context for it) or InvalidResponse (refused, with the status
/// in hexadecimal).
quarn::Error deliveryError(const std::vector<RoutingSCU::Outcome>& outcomes) noexcept;

} // namespace edge::service::dcm
