#include "edgeLib/service/dicom/ExternalRouting.h"

#include "edgeLib/service/dicom/RoutingSCU.h"
#include "edgeLib/service/dicom/cstore.h"
#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/load.h"
#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/toMessage.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmnet/scu.h>

namespace edge::service::dcm {

namespace {

using quarn::log::Level;
using quarn::log::Topic;

// The association's settings towards the destination.
constexpr Uint32 kRoutingMaxReceivePDU = 131072;
constexpr Uint32 kRoutingACSETimeout = 30;
constexpr Uint32 kRoutingDIMSETimeout = 60;
// A routing is one instance: it never needs more associations than this (a bound
// in case the toolkit keeps proposing what the destination keeps refusing).
constexpr int kRoutingMaxAssociations = 8;

/// The called AE title of a routing: its own, else the configured fallback;
/// InvalidParam when that is no AE title the destination could be called by.
quarn::string::Str calledAETitle(const quarn::conn::rpc::ExternalRoutedInstance& item) {
    quarn::string::Str title = item.ae_title.empty() ? *config::dicomExtRouting::destAeTitleFallback : item.ae_title;
    if (quarn::Error e = internal::checkAETitle(title))
        throw quarn::makeError(quarn::error::Code::InvalidParam,
                               quarn::toMessage("Invalid destination AE title:", e.message()));
    return title;
}

/// The downloaded instance at `file`, checked and loaded through one open file;
/// as the toolkit's storage SCU takes files, only one whose meta header names a
/// transfer syntax it knows, and whole: one whose end cuts a value short is
/// refused (the load leaves that element out, and the peer would store the rest).
quarncom::LoadedFile loadInstance(const quarn::file::Path& file) {
    quarncom::CheckedFile checked = quarncom::loadFileChecked(file).value();
    if (const auto& cut = checked.cutShort)
        throw quarn::makeError(quarn::error::Code::InvalidRequest,
                               quarn::toMessage("Instance cut short:", cut->describe()));
    quarncom::LoadedFile instance = std::move(checked.file);
    OFString syntax;
    DcmMetaInfo* meta = instance->getMetaInfo();
    if (meta == nullptr || meta->findAndGetOFString(DCM_TransferSyntaxUID, syntax).bad() ||
        DcmXfer(syntax.c_str()).getXfer() == EXS_Unknown)
        quarncom::throwIfDcmtkErr(EC_FileMetaInfoHeaderMissing);
    return instance;
}

} // namespace

ExternalRouting::ExternalRouting(quarn::file::Path tempFolder) : RoutingBase("dicom-extrouting", std::move(tempFolder)) {}

ExternalRouting::ExternalRouting(quarn::async::TimerExecutor& checkExecutor, quarn::file::Path tempFolder)
    : RoutingBase("dicom-extrouting", checkExecutor, std::move(tempFolder)) {}

ExternalRouting::~ExternalRouting() { ExternalRouting::deinit(); }

void ExternalRouting::init() {
    service::internal::logChecker(std::pair(Level::Info, Topic::ExternalRouting), "Starting ExternalRouting");
    RoutingBase::init();
}

void ExternalRouting::deinit() noexcept {
    service::internal::logChecker(Topic::ExternalRouting, "Shutting down");
    RoutingBase::deinit();
}

std::vector<ExternalRouting::Item> ExternalRouting::fetchItems() {
    quarn::conn::Connection connection(quarn::conn::defaultOptions(), *quarn::fromConf<quarn::net::Timeouts>());
    std::vector<Item> items;
    if (std::optional<Item> item = connection.checkExternalRouting()) items.push_back(std::move(*item));
    return items;
}

bool ExternalRouting::canCheck(std::uint64_t inProgress) { return inProgress == 0; }

void ExternalRouting::handleRouting(const quarn::file::Path& file, const Item& item) {
    service::internal::logChecker(std::pair(Level::Debug, Topic::ExternalRouting), "Sending routing", "id", item.id, "ae_title",
                         item.ae_title);
    const quarn::string::Str called = calledAETitle(item);
    const quarncom::LoadedFile instance = loadInstance(file);

    RoutingSCU scu;
    scu.setHaltOnInvalidFileMode(OFTrue);
    scu.setPeerHostName(quarn::string::Str(*config::dicomExtRouting::aeAddress).c_str());
    scu.setPeerPort(*config::dicomExtRouting::aePort);
    scu.setPeerAETitle(called.c_str());
    scu.setAETitle(quarn::string::Str(*config::dicomExtRouting::aeTitle).c_str());
    scu.setMaxReceivePDULength(kRoutingMaxReceivePDU);
    scu.setACSETimeout(kRoutingACSETimeout);
    scu.setDIMSETimeout(kRoutingDIMSETimeout);
    scu.setDIMSEBlockingMode(DIMSE_NONBLOCKING);
    scu.setDatasetConversionMode(OFTrue);
    scu.setDecompressionMode(DcmStorageSCU::DM_losslessOnly);
    scu.setHaltOnUnsuccessfulStoreMode(OFTrue);
    scu.setAllowIllegalProposalMode(OFTrue);

    // Sent from the loaded data set (its large values read from the loaded file as
    // they go), which outlives the SCU's list.
    quarncom::throwIfDcmtkErr(scu.addDataset(instance->getDataset(), instance->getDataset()->getOriginalXfer(),
                                             DcmStorageSCU::HM_doNothing, OFFalse));

    OFCondition status;
    for (int associations = 0; (status = scu.addPresentationContexts()).good(); ++associations) {
        if (associations == kRoutingMaxAssociations)
            throw quarn::makeError(quarn::error::Code::InvalidState,
                                   quarn::toMessage("The destination accepted no presentation context in",
                                                    kRoutingMaxAssociations, "associations"));
        quarncom::throwIfDcmtkErr(scu.initNetwork());
        quarncom::throwIfDcmtkErr(scu.noDelay());
        OFCondition negotiated = scu.negotiateAssociation();
        if (negotiated.bad()) {
            const std::size_t remaining = scu.getNumberOfSOPInstancesToBeSent();
            if (negotiated != NET_EC_NoAcceptablePresentationContexts || remaining == 0)
                quarncom::throwIfDcmtkErr(negotiated);
            service::internal::logChecker(Topic::ExternalRouting,
                                 "Trying to continue with a new association in order to send the remaining SOP "
                                 "instances",
                                 "remaining", static_cast<std::uint64_t>(remaining));
        } else {
            const OFCondition sent = scu.sendSOPInstances();
            if (sent.bad()) {
                if (sent == DUL_PEERREQUESTEDRELEASE)
                    scu.closeAssociation(DCMSCU_PEER_REQUESTED_RELEASE);
                else if (sent == DUL_PEERABORTEDASSOCIATION)
                    scu.closeAssociation(DCMSCU_PEER_ABORTED_ASSOCIATION);
                quarncom::throwIfDcmtkErr(sent);
            }
        }
        // Whatever the release comes to, the C-STORE responses are already in.
        static_cast<void>(scu.releaseAssociation());
    }
    if (status != NET_EC_NoPresentationContextsDefined) quarncom::throwIfDcmtkErr(status);
    // Every instance proposed was processed: it counts only if it was stored.
    if (quarn::Error e = deliveryError(scu.outcomes())) throw e;
}

void ExternalRouting::onSuccessfulHandling(const Item& item, quarn::time::Duration duration) noexcept {
    service::internal::logChecker(std::pair(Level::Info, Topic::ExternalRouting), "Successfully routed", "id", item.id,
                         "ae_title", item.ae_title, "duration", duration);
}

} // namespace edge::service::dcm
