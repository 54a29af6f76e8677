#pragma once
// edge::service::dcm::SCP: the DICOM listener, service "dicom-scp".
//
// A DICOM Service Class Provider on `services.dicom-scp.port`. Modalities verify
// the link (C-ECHO, which asks the cloud service whether it answers) and store
// instances (C-STORE). A stored instance is written into "incoming" below the
// service folder, flushed to the device (file and folder) before its Success is
// sent, and then travels through two pipeline stages: processing ("dcm-proc",
// Processor) and upload ("dcm-upld", Uploader). It counts as delivered, and
// leaves the in-pipeline record, only when the upload ended with a value.
//
// Threads: the acceptor "dicom-scp_acceptor" accepts TCP connections on the
// listener's own socket and does nothing that waits on a peer: it hands each
// connection to a task of the task manager "Dicom-SCP" (max(associations.threads,
// 1) + 1 threads), which reads the association request (within
// associations.request_timeout), evaluates, serves and ends the association. When
// no worker is free within 100 ms the connection goes to one of a few refusal
// workers ("Dicom-SCP-refusals"), which read the request and refuse it
// transiently; when those are busy too, it is closed unanswered. Each of the two
// kinds of refusal is recorded at Warn at most once in 600 s (RecordWindow), with
// the count of those refused since its last record. An association
// on which no command arrives for associations.idle_timeout is aborted, as is one
// whose PDU under way gets no byte for that long, or is slower than 1 KiB/s (not
// whole that long plus its length, at most the maximum PDU length announced, at
// 1 KiB/s after its first byte; the listener's own wake-ups never cut a PDU under
// way), or whose DIMSE message past its first PDU is slower than that (not whole
// that long plus its bytes so far at 1 KiB/s after its first byte), and TCP
// keepalive runs on every
// association's connection. The two stages run their own
// threads; the start-up scan "scp-scan" (on the default task executor) queues the
// files an earlier run left in "processed" and "incoming" before the acceptor
// accepts anything (at most associations.max_scan_wait later); what a reception
// left in "receiving" is removed by init, before anything listens.
//
// Reception: a data set is written into "receiving/<stem>.part"; once it is whole
// (every write, the flush and the close checked), matches its request and has room
// in its private group, it is renamed into "incoming/<stem>.dcm", the folder is
// flushed, and it is handed to processing; only then is Success sent. A refused
// instance removes its own file before its failure status is sent, so nothing is
// left behind; one that cannot be loaded for a condition of the system (a
// deflated data set that does not fit in the inflated budget free now,
// quarncom::InflatedBudget) is answered 0xA700 (Out of Resources), which the
// modality retries. The loaded data set is let go before the hand-over. What a
// reception left in "receiving" (never answered Success) is removed unread at the
// next init.
//
// The in-pipeline record counts registrations per (SOP Instance UID, AE titles),
// made only for a durable copy in "incoming" that processing took. A C-STORE of
// a registered instance from the same AE titles is received all the same; once it
// is whole it removes its own file and is answered 0xB780 ("SOPInstanceUID already
// being processed"). While another reception of the pair is handing its file over,
// it waits for the outcome, so a Warning never stands for a copy that was refused.

#include "edgeLib/service/Instance.h"
#include "edgeLib/service/dicom/CloudLink.h"
#include "edgeLib/service/dicom/OpenConnections.h"
#include "edgeLib/service/dicom/Processor.h"
#include "edgeLib/service/dicom/Uploader.h"
#include "libquarncom/dcmtk/fwd.h"
#include "libquarncom/dicom/RecordWindow.h"
#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/Task.h"
#include "quarnLib/async/TaskManager.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/conn/AETitles.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quarn::net {
class Acceptor;
}
namespace quarn::io {
class Fd;
}

struct T_DIMSE_C_EchoRQ;
struct T_DIMSE_C_StoreRQ;
struct T_DIMSE_C_FindRQ;

namespace edge::service::dcm {

/// Orders AE title pairs by the calling title, then the called one, byte by byte.
struct AETitlesLess {
    bool operator()(const quarn::conn::AETitles& a, const quarn::conn::AETitles& b) const noexcept {
        if (a.calling != b.calling) return a.calling < b.calling;
        return a.called < b.called;
    }
};

/// The AE titles of an association: {calling, called} as the request gave them.
quarn::conn::AETitles aeTitlesOf(const T_ASC_Association& association);

/// "association 140213 (peer 10.0.0.7)": how every record names an association.
quarn::string::Str associationText(const T_ASC_Association& association);

class SCP : public Instance {
public:
    /// What the listener uses from outside the DICOM world; the service host
    /// provides them, tests pass their own.
    struct Environment {
        /// The cloud service's calls.
        CloudLink cloud = cloudLink();
        /// The private folder under which each processing attempt makes its scratch
        /// folder; empty: the host's private temporary folder (the system's
        /// temporary folder where no host runs).
        quarn::file::Path scratchRoot;
        /// The processing decision of the processing stage; empty: quarncom::process.
        Processor::ProcessCall process;
    };

    /// Reads the stage settings, the processing mode and the service folder; starts
    /// nothing, touches no file and no network.
    explicit SCP(quarn::string::Str name);
    SCP(quarn::string::Str name, Environment environment);
    ~SCP() override;

    /// Refuses stage settings the stages cannot work with (naming the key),
    /// creates the service folder (when missing), "receiving", "incoming",
    /// "processed" and "attempts", all mode 0700, starts both stages, the start-up scan
    /// and the association task manager, then listens (start). Throws on failure;
    /// the broker then calls deinit.
    void init() override;
    /// Stops accepting, shuts the connections of the open associations (a
    /// reception under way fails at once; its part is removed at the next init),
    /// stops the stages (queued items stay as files), ends the associations and
    /// closes the network. Never throws; safe at any point.
    void deinit() noexcept override;

    /// The current `path` joined with "incoming" (read anew at each call).
    quarn::file::Path incomingDir() const;
    /// The current `path` joined with "receiving".
    quarn::file::Path receivingDir() const;
    /// The current `path` joined with "processed".
    quarn::file::Path processedDir() const;
    /// The current `port`.
    std::uint16_t port() const;

    /// Removes one registration of (uid, aeTitles); nothing when there is none.
    void markInstanceComplete(quarn::string::StrView uid, const quarn::conn::AETitles& aeTitles) noexcept;
    /// How many registrations (uid, aeTitles) has.
    std::uint64_t registrations(quarn::string::StrView uid, const quarn::conn::AETitles& aeTitles) noexcept;

protected:
    /// Fills the presentation-context table, opens the network and starts the acceptor.
    void start();

    /// C-ECHO: answers 0x0000 when the cloud check succeeds, else 0xC000 and an
    /// error (the association is then aborted).
    virtual quarn::ErrorOr<OFCondition> handleCECHO(T_ASC_Association& association, T_DIMSE_C_EchoRQ& request,
                                                    const unsigned char& presentationContextId) noexcept;
    /// C-STORE: reception into "receiving", the checks, the move into "incoming"
    /// and the hand-over to processing.
    virtual quarn::ErrorOr<OFCondition> handleCSTORE(T_ASC_Association& association, T_DIMSE_C_StoreRQ& request,
                                                     const unsigned char& presentationContextId) noexcept;
    /// C-FIND: a Modality Worklist query is answered from the cloud's worklist
    /// (cfind.h): one Pending response per item, then Success; a failed search
    /// answers 0xC000 and the association goes on. Any other FIND class gets no
    /// response and the error NotImplemented (the association is aborted).
    quarn::ErrorOr<OFCondition> handleCFIND(T_ASC_Association& association, T_DIMSE_C_FindRQ& request,
                                            const unsigned char& presentationContextId) noexcept;

    /// One wait for a connection on the acceptor thread (until one arrives or the
    /// thread is asked to stop), and its hand-over to a worker.
    void waitForAssociationRequest() noexcept;
    /// Reads the association request on `connection` (within
    /// associations.request_timeout); null, after a record, when that fails.
    T_ASC_Association* receiveRequest(quarn::io::Fd connection) noexcept;
    /// On a worker: reads the association request on `connection`, then handles it.
    void serveConnection(quarn::io::Fd connection) noexcept;
    /// On a refusal worker: reads the association request on `connection` and
    /// refuses it as a transient local limit (`cause` says why).
    void refuseConnection(quarn::io::Fd connection, const quarn::Error& cause) noexcept;
    /// Evaluates, answers and serves one association; returns what ended it.
    quarn::Error handleAssociation(T_ASC_Association& association) noexcept;
    /// The DIMSE command loop of an acknowledged association.
    quarn::Error processCommands(T_ASC_Association& association) noexcept;

private:
    struct Table;
    struct StoreAnswer;
    /// One pair's entry of the in-pipeline record.
    struct Registration {
        /// Pipeline items (or left-over files queued by the scan) of the pair.
        std::uint64_t items = 0;
        /// A reception of the pair is moving its file into "incoming" and handing it
        /// to processing; others of the pair wait for the outcome.
        bool handingOver = false;
    };
    using Registrations = std::map<quarn::conn::AETitles, Registration, AETitlesLess>;

    void acceptorBody();
    /// What an earlier run left in "processed" and "incoming", listed by init
    /// before anything can receive, so that the scan never takes a file of this run.
    struct LeftOvers {
        quarn::ErrorOr<std::vector<quarn::file::Path>> processed;
        quarn::ErrorOr<std::vector<quarn::file::Path>> incoming;
    };
    void scanBody(const LeftOvers& leftOvers) noexcept;
    /// Queues the `listed` files into `stage` (a listing error is thrown).
    template <class Stage>
    void addLeftoverFiles(Stage& stage, const quarn::ErrorOr<std::vector<quarn::file::Path>>& listed);
    void wireStages();
    /// What follows a whole reception in `part`: the checks, the repeat rule, the
    /// move to `target` and the hand-over. Removes the file on every refusal.
    StoreAnswer keepReceived(const T_DIMSE_C_StoreRQ& request, const quarn::file::Path& part,
                             const quarn::file::Path& target, const quarn::conn::AETitles& aeTitles,
                             const quarn::string::Str& peer, SteadyTime receivedAt, std::uint64_t dataSetBytes,
                             const quarn::string::Str& text) noexcept;
    /// Waits while another reception of (uid, aeTitles) hands over; then true when
    /// the pair is registered (a repeat), else registers it as handing over.
    bool beginHandOver(const quarn::string::Str& uid, const quarn::conn::AETitles& aeTitles);
    /// Ends a hand-over begun by beginHandOver; `kept` false takes its registration back.
    void endHandOver(const quarn::string::Str& uid, const quarn::conn::AETitles& aeTitles, bool kept) noexcept;
    /// Removes a refused file from "incoming" and flushes the folder (errors logged).
    void removeRefused(const quarn::file::Path& path) noexcept;
    /// Removes what an earlier run left in "receiving" (never complete), one record each.
    void clearReceiving();
    /// Queues a received instance for processing, or straight for its upload as
    /// received when its processing ended the process twice already (its attempt
    /// record says so): the start-up scan's hand-over into the processing stage.
    quarn::Error queueForProcessing(ProcessorRequest request);

    Environment environment_;
    std::unique_ptr<quarn::async::Thread> acceptor_;
    std::optional<quarn::async::TaskManager> associations_;
    /// Refuses requests that find no free worker, off the acceptor thread.
    std::optional<quarn::async::TaskManager> refusals_;
    /// The records of requests refused, and of connections closed unanswered, for
    /// want of a free worker.
    edge::dicom::RecordWindow busyRefusals_;
    edge::dicom::RecordWindow unansweredRefusals_;
    /// The connections the workers serve, shut by deinit; made by start.
    std::optional<OpenConnections> openConnections_;
    /// Set by deinit before it shuts the connections: a failed read is then the
    /// stop's, and no further association is acknowledged.
    std::atomic<bool> stopping_{false};
    Processor processor_;
    Uploader uploader_;
    quarn::async::Task scanTask_;
    quarn::async::ConditionMutex scanCm_;
    bool scanCompleted_ = false;
    /// Guards instancesUIDs_; instancesChanged_ is notified when a hand-over ends.
    std::mutex instancesMutex_;
    std::condition_variable instancesChanged_;
    std::map<quarn::string::Str, Registrations, std::less<>> instancesUIDs_;
    std::unique_ptr<Table> scpConfig_;
    /// The listening socket; connections are handed to `network_` to be read.
    std::unique_ptr<quarn::net::Acceptor> listener_;
    T_ASC_Network* network_ = nullptr;
    /// associations.request_timeout as the listener started with it.
    std::chrono::seconds requestTimeout_{5};
};

} // namespace edge::service::dcm
