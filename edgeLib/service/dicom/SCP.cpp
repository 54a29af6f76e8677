// The listener's life (construction, init, start, the acceptor, deinit), the
// acceptance of associations and the DIMSE command loop with C-ECHO.

#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/service/dicom/logTargets.h"
#include "edgeLib/service/dicom/privateFolders.h"

#include "edgeLib/Config.h"
#include "edgeLib/EdgeLibService.h"
#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/netText.h"
#include "libquarncom/dicom/network.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/global.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/Acceptor.h"
#include "quarnLib/string/utils.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/util/Scope.h"

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <vector>

namespace edge::service::dcm {

namespace cfg = edge::config::dicomScp;
using quarn::log::Level;
using quarn::log::Topic;

namespace {

using namespace logTargets;


constexpr const char* kApplicationContext = "1.2.840.10008.3.1.1.1";
constexpr int kMaxReceivePDU = 131072;
// After an acknowledged release the peer closes the connection at once; it is
// given this long before the connection is closed anyway.
constexpr int kReleaseWaitSeconds = 1;
// The toolkit's wait for a PDU header once the request has begun, and for the
// peer to close after an abort.
constexpr std::chrono::seconds kPduWait{1};
// The queue of connections the system keeps before the acceptor takes them.
constexpr std::uint32_t kListenBacklog = 50;
// Requests that find no free worker are read and refused by this many workers.
constexpr std::uint64_t kRefusalWorkers = 4;
// The pool sizes of the association workers must fit their 32-bit slot numbers.
constexpr std::uint64_t kMaxAssociationThreads = 0xFFFFFFFEull;

/// Closes the association's connection without waiting on the peer, and destroys
/// the association: for refused and failed requests and after an abort.
void drop(T_ASC_Association* association) noexcept {
    if (association == nullptr) return;
    ASC_dropAssociation(association);
    ASC_destroyAssociation(&association);
}

/// After an acknowledged release: gives the peer a moment to close the connection
/// first, then closes it and destroys the association.
void release(T_ASC_Association* association) noexcept {
    if (association == nullptr) return;
    ASC_dropSCPAssociation(association, kReleaseWaitSeconds);
    ASC_destroyAssociation(&association);
}

/// The tail of a refusal's record that counts those held back since its last one.
quarn::string::Str sinceLastRecord(std::uint64_t heldBack) {
    if (heldBack == 0) return {};
    return quarn::string::format(" ({} more since the last such record, written at most once in {} s)", heldBack,
                                 edge::dicom::RecordWindow::length.count());
}

/// Whole seconds of `d`, at least `least`.
std::chrono::seconds wholeSeconds(quarn::time::Duration d, std::int64_t least) {
    return std::chrono::seconds(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(d.chrono()).count(), least));
}

/// The keepalive of every association's connection, as configured now.
edge::dicom::KeepAlive keepAliveSettings() {
    const quarn::time::Duration idle = *cfg::associationsKeepaliveIdle;
    return {idle.count() <= 0 ? std::chrono::seconds(0) : wholeSeconds(idle, 1),
            wholeSeconds(*cfg::associationsKeepaliveInterval, 1), 6};
}

/// How long a PDU of an association under way may go without a byte (and, with
/// its length at the slowest rate added, take from its first byte to its last;
/// a DIMSE message likewise, with its bytes so far), as configured now: the idle time-out, or where that is off (0s) the toolkit's
/// socket receive time-out (zero or below there: no limit).
std::chrono::milliseconds pduTimeLimit() {
    const quarn::time::Duration idle = *cfg::associationsIdleTimeout;
    if (idle.count() > 0)
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(idle.chrono()), std::chrono::milliseconds(1));
    return std::chrono::seconds(std::max<Sint32>(dcmSocketReceiveTimeout.get(), 0));
}

template <class Stage>
typename Stage::Options stageOptions(const char* name, std::uint64_t threads, std::uint64_t queueLimitSize,
                                     quarn::time::Duration retryInterval, std::uint64_t maxRetries) {
    return typename Stage::Options{quarn::string::Str(name), threads, queueLimitSize, *cfg::queueLimitWeight,
                                   retryInterval, maxRetries};
}

} // namespace

/// The presentation-context table: groups of abstract syntaxes, each accepted
/// with the first transfer syntax of its list that the requestor proposed.
struct SCP::Table {
    struct Group {
        std::vector<const char*> abstractSyntaxes;
        std::vector<const char*> transferSyntaxes;
    };
    std::vector<Group> groups;
};

quarn::conn::AETitles aeTitlesOf(const T_ASC_Association& association) {
    const auto& p = association.params->DULparams;
    return quarn::conn::AETitles(quarn::string::Str(p.callingAPTitle), quarn::string::Str(p.calledAPTitle));
}

quarn::string::Str associationText(const T_ASC_Association& association) {
    return quarn::string::format("association {} (peer {})", quarn::toString(association),
                                 association.params->DULparams.callingPresentationAddress);
}

SCP::SCP(quarn::string::Str name) : SCP(std::move(name), Environment{}) {}

SCP::SCP(quarn::string::Str name, Environment environment)
    : Instance(std::move(name)), environment_(std::move(environment)),
      processor_(*edge::config::dicom::processingMode,
                 Processor::Folders{*cfg::path / "processed", *cfg::path / "attempts",
                                    environment_.scratchRoot.empty() ? defaultScratchRoot() : environment_.scratchRoot},
                 environment_.process,
                 stageOptions<Processor>("dcm-proc", *cfg::processing::threads, *cfg::processing::queueLimitSize,
                                         *cfg::processing::retryInterval, *cfg::processing::maxRetries)),
      uploader_(stageOptions<Uploader>("dcm-upld", *cfg::upload::threads, *cfg::upload::queueLimitSize,
                                       *cfg::upload::retryInterval, *cfg::upload::maxRetries),
                environment_.cloud.sendDICOM) {}

SCP::~SCP() {
    deinit();
    // The scan uses members declared after its handle: it must end before they go.
    scanTask_ = quarn::async::Task();
}

quarn::file::Path SCP::incomingDir() const { return *cfg::path / "incoming"; }
quarn::file::Path SCP::receivingDir() const { return *cfg::path / "receiving"; }
quarn::file::Path SCP::processedDir() const { return *cfg::path / "processed"; }
std::uint16_t SCP::port() const { return *cfg::port; }

void SCP::init() {
    const quarn::file::Path path = *cfg::path;
    QUARN_LOG(info, quarn::string::format("Starting SCP on port {} with path {}", *cfg::port, path));
    if (path.empty()) throw quarn::makeError(quarn::error::Code::InvalidParam, quarn::string::Str("No path configured"));
    if (quarn::Error e = edge::config::dicomScp::checkStageSettings()) throw e;
    // Patient data: the listener's folders are its own, wherever the path points.
    for (const char* folder : {"receiving", "incoming", "processed", "attempts"})
        if (quarn::Error e = quarn::file::makePrivateFolder(path / folder)) throw e;
    // Before any association can begin a reception of its own there.
    clearReceiving();

    wireStages();

    {
        const auto lock = scanCm_.lock();
        scanCompleted_ = false;
    }
    // Listed before anything can receive: a file this run moves into "incoming"
    // is never queued a second time by a scan that is still running.
    const auto leftOvers = std::make_shared<const LeftOvers>(
        LeftOvers{quarn::file::list(path / "processed"), quarn::file::list(path / "incoming")});
    scanTask_ = quarn::async::startTask("scp-scan", [this, leftOvers] { scanBody(*leftOvers); }).value();

    associations_.reset();
    const std::uint64_t configured = *cfg::associationsThreads;
    if (configured > kMaxAssociationThreads)
        throw quarn::makeError(quarn::error::Code::InvalidParam,
                               quarn::toMessage(cfg::associationsThreads.path(), "is out of range:", configured,
                                                "(at most", kMaxAssociationThreads, "association threads)"));
    const std::uint64_t threads = std::max<std::uint64_t>(configured, 1) + 1;
    associations_.emplace("Dicom-SCP",
                          quarn::async::ThreadPool::Options{threads, true, std::chrono::seconds(20)});
    if (quarn::Error e = associations_->init()) throw e;
    refusals_.reset();
    refusals_.emplace("Dicom-SCP-refusals",
                      quarn::async::ThreadPool::Options{kRefusalWorkers + 1, true, std::chrono::seconds(20)});
    if (quarn::Error e = refusals_->init()) throw e;

    start();
}

void SCP::start() {
    // A dead name server must not stall the acceptance of an association.
    dcmDisableGethostbyaddr.set(OFTrue);

    scpConfig_ = std::make_unique<Table>();
    scpConfig_->groups.push_back({{UID_VerificationSOPClass}, {UID_LittleEndianImplicitTransferSyntax,
                                                               UID_LittleEndianExplicitTransferSyntax}});
    scpConfig_->groups.push_back(
        {std::vector<const char*>(dcmAllStorageSOPClassUIDs, dcmAllStorageSOPClassUIDs + numberOfDcmAllStorageSOPClassUIDs),
         {UID_JPEGProcess1TransferSyntax, UID_JPEGProcess14SV1TransferSyntax, UID_JPEGProcess2_4TransferSyntax,
          UID_JPEGLSLossyTransferSyntax, UID_JPEGLSLosslessTransferSyntax, UID_RLELosslessTransferSyntax,
          UID_JPEG2000TransferSyntax, UID_JPEG2000LosslessOnlyTransferSyntax,
          UID_DeflatedExplicitVRLittleEndianTransferSyntax, UID_LittleEndianExplicitTransferSyntax,
          UID_BigEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax}});
    scpConfig_->groups.push_back({{UID_FINDModalityWorklistInformationModel},
                                  {UID_LittleEndianImplicitTransferSyntax, UID_LittleEndianExplicitTransferSyntax,
                                   UID_BigEndianExplicitTransferSyntax}});

    // The listener accepts connections itself; the toolkit's network only reads
    // and serves the associations on them, on the workers.
    requestTimeout_ = wholeSeconds(*cfg::associationsRequestTimeout, 1);
    auto listener = std::make_unique<quarn::net::Acceptor>();
    if (quarn::Error e = listener->listen("0.0.0.0", *cfg::port, kListenBacklog, quarn::net::Timeouts{})) throw e;
    quarn::ErrorOr<T_ASC_Network*> network = edge::dicom::openHandOverNetwork(kPduWait);
    if (!network) throw std::move(network).error();
    listener_ = std::move(listener);
    network_ = *network;
    openConnections_.emplace();
    stopping_ = false;

    acceptor_.reset();
    acceptor_ = std::make_unique<quarn::async::Thread>(quarn::toStringDelimiter<'_'>(name, "acceptor"),
                                                       [this] { acceptorBody(); }, std::stop_source());
    quarn::ignore(acceptor_->start(), "a fresh thread always starts");
}

void SCP::acceptorBody() {
    {
        auto lock = scanCm_.lock();
        const bool scanned = quarn::async::waitFor(scanCm_, lock, *cfg::associationsMaxScanWait,
                                                   [this] { return scanCompleted_; }, quarn::async::currentStopToken());
        if (!scanned)
            QUARN_LOG(warn,
                      "Timed out waiting for left-over file scans to complete: association acceptance will start");
    }
    QUARN_LOG(info, "Accepting assocations");
    while (!quarn::async::stopRequested()) waitForAssociationRequest();
}

void SCP::deinit() noexcept {
    if (acceptor_) {
        QUARN_LOG(Topic::DICOM, "Shutting down");
        acceptor_.reset();
    }
    // The toolkit's reads do not see the stop: a slow sender would hold its worker
    // until the data set's read time-out. Reading ends first, so that each worker
    // can still send its A-ABORT; writing ends before the workers are joined.
    stopping_ = true;
    if (openConnections_) openConnections_->shutAll(OpenConnections::Shut::Reading);
    uploader_.deinit();
    processor_.deinit();
    if (openConnections_) openConnections_->shutAll(OpenConnections::Shut::Both);
    associations_.reset();
    refusals_.reset();
    openConnections_.reset();
    listener_.reset();
    if (T_ASC_Network* network = std::exchange(network_, nullptr)) {
        if (quarn::Error e = edge::dicom::shutdown(network)) QUARN_LOG(warn, "network shutdown encountered issue", e);
    }
    scpConfig_.reset();
}

void SCP::waitForAssociationRequest() noexcept {
    // Nothing here waits on a peer: the request is read by the worker.
    quarn::ErrorOr<quarn::net::Socket> client = listener_->accept();
    if (!client) {
        if (quarn::async::stopRequested()) return;
        QUARN_LOG(warn, "Association request failed", client.error());
        // A failure such as running out of descriptors pauses accepting.
        quarn::async::sleepFor(std::chrono::milliseconds(100));
        return;
    }
    const quarn::string::Str peer = client->peerHost();
    // The task bodies are copied: they share the connection, which closes with
    // the last of them unless a worker took it.
    auto connection = std::make_shared<quarn::io::Fd>(client->release());
    const quarn::Error started =
        associations_->tryStart(quarn::toStringDelimiter<'_'>(name, "assoc"), std::chrono::milliseconds(100),
                                [this, connection] { serveConnection(std::move(*connection)); });
    if (!started) return;

    const quarn::Error refusing =
        refusals_->tryStart(quarn::toStringDelimiter<'_'>(name, "refuse"), std::chrono::milliseconds(10),
                            [this, connection, started] { refuseConnection(std::move(*connection), started); });
    if (refusing) {
        if (const auto heldBack = unansweredRefusals_.pass(std::chrono::steady_clock::now()))
            QUARN_LOG(warn, quarn::string::format("Could not handle association from {} due to {} and no worker is "
                                                  "free to refuse it: closing the connection unanswered{}",
                                                  peer, started, sinceLastRecord(*heldBack)));
    }
}

T_ASC_Association* SCP::receiveRequest(quarn::io::Fd connection) noexcept {
    T_ASC_Association* association = nullptr;
    if (quarn::Error e = edge::dicom::receiveAssociation(*network_, std::move(connection), kMaxReceivePDU,
                                                         requestTimeout_, association)) {
        QUARN_LOG(warn, "Association request failed", e);
        drop(association);
        return nullptr;
    }
    return association;
}

void SCP::serveConnection(quarn::io::Fd connection) noexcept {
    const OpenConnections::Entry open = openConnections_->add(connection.get());
    T_ASC_Association* association = receiveRequest(std::move(connection));
    if (association == nullptr) return;
    if (quarn::Error e = edge::dicom::disableNagle(*association))
        QUARN_LOG(Topic::DICOM, "Could not turn Nagle's algorithm off for", associationText(*association), e);
    if (quarn::Error e = edge::dicom::enableKeepAlive(*association, keepAliveSettings()))
        QUARN_LOG(warn, "Could not turn TCP keepalive on for", associationText(*association), e);
    if (quarn::Error e = edge::dicom::limitPduTime(*association, pduTimeLimit()))
        QUARN_LOG(warn, "Could not limit the time of a PDU on", associationText(*association), e);
    QUARN_LOG(Topic::DICOM, "Incoming association request", associationText(*association));
    if (quarn::Error e = handleAssociation(*association)) QUARN_LOG(warn, "Failure when handling association:", e);
}

void SCP::refuseConnection(quarn::io::Fd connection, const quarn::Error& cause) noexcept {
    const OpenConnections::Entry open = openConnections_->add(connection.get());
    T_ASC_Association* association = receiveRequest(std::move(connection));
    if (association == nullptr) return;
    if (const auto heldBack = busyRefusals_.pass(std::chrono::steady_clock::now()))
        QUARN_LOG(warn, quarn::string::format("Could not handle {}: all {} association threads ({}) are "
                                              "busy ({}); refusing it{}",
                                              associationText(*association),
                                              std::max<std::uint64_t>(*cfg::associationsThreads, 1),
                                              cfg::associationsThreads.path(), cause, sinceLastRecord(*heldBack)));
    if (quarn::Error e = edge::dicom::refuseAssociation(*association, edge::dicom::AssociationRefusal::LocalLimitExceeded))
        QUARN_LOG(warn, "Refusing association", associationText(*association), "triggered an issue:", e);
    drop(association);
}

quarn::Error SCP::handleAssociation(T_ASC_Association& association) noexcept {
    // A refused association is closed at once; an acknowledged one is given a
    // moment for the peer to close after its release.
    bool acknowledged = false;
    const quarn::Scope releaseAtEnd([&] { acknowledged ? release(&association) : drop(&association); });
    return quarn::guarded([&]() -> quarn::Error {
        const quarn::string::Str context(association.params->DULparams.applicationContextName);
        if (context != kApplicationContext) {
            QUARN_LOG(warn, "Unexpected application context name (trimmed):", quarn::string::enclose(context, "'", ""),
                      ", expected", quarn::string::enclose(kApplicationContext, "'", ""));
            return edge::dicom::refuseAssociation(association,
                                                  edge::dicom::AssociationRefusal::ApplicationContextNameNotSupported);
        }
        QUARN_LOG(Topic::DICOM, "Evaluating incoming association");
        for (const Table::Group& group : scpConfig_->groups) {
            const OFCondition accepted = ASC_acceptContextsWithPreferredTransferSyntaxes(
                association.params, const_cast<const char**>(group.abstractSyntaxes.data()),
                static_cast<int>(group.abstractSyntaxes.size()), const_cast<const char**>(group.transferSyntaxes.data()),
                static_cast<int>(group.transferSyntaxes.size()));
            if (accepted.bad()) {
                QUARN_LOG(warn, "Association evaluation failed:", accepted);
                return quarncom::makeDcmtkErr(accepted);
            }
        }
        if (ASC_countAcceptedPresentationContexts(association.params) == 0) {
            if (quarn::log::isEnabled(warn)) {
                OFString dump;
                ASC_dumpParameters(dump, association.params, ASC_ASSOC_RJ);
                QUARN_LOG(warn, quarn::string::Str("No acceptable Presentation Contexts for association:\n") + dump.c_str());
            }
            return edge::dicom::refuseAssociation(association, edge::dicom::AssociationRefusal::NoReasonGiven);
        }
        // A stopping listener takes no new association: the stop shuts the
        // connections, and an acknowledgement would fail.
        if (stopping_)
            return quarn::makeError(quarn::error::Code::Cancelled, "The listener is stopping: association not accepted");
        if (quarn::Error e = quarncom::makeDcmtkErr(ASC_acknowledgeAssociation(&association))) return e;
        // The toolkit takes an acknowledgement the peer reset before as sent.
        if (quarn::Error e = edge::dicom::answerSent(association)) return e;
        acknowledged = true;
        if (quarn::log::isEnabled(Topic::DICOM)) {
            OFString dump;
            ASC_dumpParameters(dump, association.params, ASC_ASSOC_AC);
            QUARN_LOG(Topic::DICOM, quarn::string::Str("Accepted association:\n") + dump.c_str());
        }
        return processCommands(association);
    });
}

quarn::Error SCP::processCommands(T_ASC_Association& association) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        quarn::Error err;
        OFCondition cond = EC_Normal;
        // No command for this long ends the association (zero or below: never).
        const quarn::time::Duration idleLimit = *cfg::associationsIdleTimeout;
        auto lastCommand = std::chrono::steady_clock::now();
        bool idle = false;
        while (!quarn::async::stopRequested() && !stopping_) {
            if (err) break;
            if (cond != EC_Normal && cond != DIMSE_NODATAAVAILABLE && cond != DIMSE_OUTOFRESOURCES) break;

            T_ASC_PresentationContextID presentationContextId = 0;
            T_DIMSE_Message message{};
            DcmDataset* statusDetail = nullptr;
            cond = DIMSE_receiveCommand(&association, DIMSE_NONBLOCKING, 1, &presentationContextId, &message,
                                        &statusDetail);
            if (statusDetail != nullptr) {
                if (quarn::log::isTopicEnabled(Topic::DICOM)) {
                    std::ostringstream printed;
                    statusDetail->print(printed);
                    QUARN_LOG(Topic::DICOM, "Status Detail:", printed.str());
                }
                delete statusDetail;
            }
            if (cond.bad()) {
                // A read ended by the stop's shut connection: the stop ends the association.
                if (stopping_) {
                    cond = DIMSE_NODATAAVAILABLE;
                    break;
                }
                if (cond == DIMSE_NODATAAVAILABLE && idleLimit.count() > 0 &&
                    std::chrono::steady_clock::now() - lastCommand >= idleLimit.chrono()) {
                    idle = true;
                    break;
                }
                continue;
            }

            quarn::ErrorOr<OFCondition> handled = OFCondition(EC_Normal);
            switch (message.CommandField) {
            case DIMSE_C_STORE_RQ:
                handled = handleCSTORE(association, message.msg.CStoreRQ, presentationContextId);
                break;
            case DIMSE_C_FIND_RQ:
                handled = handleCFIND(association, message.msg.CFindRQ, presentationContextId);
                break;
            case DIMSE_C_ECHO_RQ:
                handled = handleCECHO(association, message.msg.CEchoRQ, presentationContextId);
                break;
            default: {
                std::ostringstream field;
                field << std::setfill('0') << std::setw(4) << std::hex << std::nouppercase
                      << static_cast<unsigned>(message.CommandField);
                QUARN_LOG(warn, "Expected C-ECHO or C-STORE request but received DIMSE command 0x", field.str());
                if (quarn::log::isTopicEnabled(Topic::DICOM)) {
                    OFString dump;
                    DIMSE_dumpMessage(dump, message, DIMSE_INCOMING, nullptr, presentationContextId);
                    QUARN_LOG(Topic::DICOM, quarn::string::Str(dump.c_str()));
                }
                handled = OFCondition(DIMSE_BADCOMMANDTYPE);
            }
            }
            if (handled.hasValue())
                cond = *handled;
            else
                err = std::move(handled).error();
            lastCommand = std::chrono::steady_clock::now();
        }
        // The association ends: an abort waits for the peer to close only as
        // long as the toolkit's own waits say, whatever PDU the peer is sending.
        quarn::ignore(edge::dicom::limitPduTime(association, std::chrono::milliseconds(0)),
                      "set on the same connection when the association began");

        if (idle) {
            QUARN_LOG(warn, "Aborting idle association", associationText(association), "after no command for",
                      idleLimit);
            return quarncom::makeDcmtkErr(ASC_abortAssociation(&association));
        }

        if (err) {
            QUARN_LOG(error, "Handler aborting association", associationText(association), "due to", err);
            return quarncom::makeDcmtkErr(ASC_abortAssociation(&association));
        }
        if (cond == DUL_PEERREQUESTEDRELEASE) {
            QUARN_LOG(Topic::DICOM, "Association release requested by peer", associationText(association));
            return quarncom::makeDcmtkErr(ASC_acknowledgeRelease(&association));
        }
        if (cond == DUL_PEERABORTEDASSOCIATION)
            return quarn::makeError(quarn::error::Code::DcmtkLib, quarn::string::Str("association aborted by peer"));
        QUARN_LOG(error, "DIMSE failure (aborting association", associationText(association), "):", cond);
        return quarncom::makeDcmtkErr(ASC_abortAssociation(&association));
    });
}

quarn::ErrorOr<OFCondition> SCP::handleCECHO(T_ASC_Association& association, T_DIMSE_C_EchoRQ& request,
                                             const unsigned char& presentationContextId) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<OFCondition> {
        QUARN_LOG(debug, "Handling C-ECHO request", associationText(association));
        const quarn::Error checked =
            quarn::guarded([&] { return environment_.cloud.checkCECHO(aeTitlesOf(association)); });
        const DIC_US sentStatus = checked ? DIC_US(0xC000) : DIC_US(STATUS_Success);
        const OFCondition cond = DIMSE_sendEchoResponse(&association, presentationContextId, &request, sentStatus, nullptr);
        QUARN_LOG(debug, "Responded to C-ECHO request with status", static_cast<unsigned>(sentStatus), "cond", cond);
        if (checked) {
            QUARN_LOG(warn, "Failed cloud connectivity check for C-ECHO", checked);
            return checked;
        }
        return cond;
    });
}

} // namespace edge::service::dcm
