#pragma once
// edge::service::dcm::RoutingBase: what the two routing services share. The
// cloud hands out instances to route to this site; each one is downloaded into
// a file of its own in the private temporary folder, delivered by the service
// (`handleRouting`: a C-STORE to a node on the site, or a move into the downlink
// folder), and only then confirmed to the cloud. A routing that keeps failing is
// reported to the cloud with `failedRouting` once `max_attempts` attempts failed.
//
//   class DownlinkRouting : public RoutingBase<Config::Services::DownlinkRouting, Topic::Downlink,
//                                              quarn::conn::rpc::DownlinkRoutedInstance> {
//       std::vector<Item> fetchItems() override;                        // the cloud request
//       void handleRouting(const quarn::file::Path& file, const Item&) override;  // the delivery
//       void onSuccessfulHandling(const Item&, quarn::time::Duration) noexcept override;
//   };
//
// The polling, the item contexts, their retry timers and the attempt count are
// PeriodicChecker's. One attempt: download, deliver, confirm; any failure fails
// the whole attempt, and the next one downloads again. A routing delivered whose
// confirmation failed is therefore delivered again by its next attempt.
//
// A routing whose id or uri could not go back on a line of the cloud protocol
// (a "|" or a control character) is refused as soon as it is fetched: nothing is
// downloaded or delivered, and it is reported to the cloud as failed when its id
// can be sent, else only recorded (see PeriodicChecker).
//
// The download file is "<temporary folder>/<new uuid>", created exclusively
// (mode 0600), and removed when the attempt ends, whichever way it ends (unless
// the delivery moved it away). The temporary folder is the one given at
// construction, else the host's private temporary folder, else the system's.

#include "edgeLib/service/PeriodicChecker.h"
#include "quarnLib/conn/rpc/RoutedInstance.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Scope.h"
#include "quarnLib/util/Size.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

namespace edge::service::dcm {

namespace routing {

/// The folder of the download files: `given` when set, else the host's private
/// temporary folder, else the system's temporary folder.
quarn::file::Path temporaryFolder(const quarn::file::Path& given);

/// Creates a new empty download file "<folder>/<new uuid>" exclusively, mode 0600,
/// without following a link, and returns its path. Throws what fails.
quarn::file::Path createDownloadFile(const quarn::file::Path& folder);

/// Removes a file of an attempt; a file that is gone already is no error, and a
/// failure is only logged (topic `topic`), since nothing else can be done.
void removeAttemptFile(const quarn::file::Path& file, quarn::log::Topic topic) noexcept;

/// Throws when the downloaded instance at `file` nests sequences deeper than the
/// toolkit may read (quarncom::checkNesting), before either delivery takes it.
/// A delivery that reads it through the toolkit loads it with quarncom::loadFile,
/// which checks the file it opens once more and reads only that open file.
void checkInstance(const quarn::file::Path& file);

/// The cloud requests of the routing services, one connection each, built from
/// the process-wide connection options and the configured network time-outs.
/// Each throws what fails.
quarn::util::Size fetch(const quarn::conn::rpc::RoutedInstance& item, quarn::file::Stream& out);
void confirm(const quarn::conn::rpc::RoutedInstance& item);
void reportFailed(const quarn::conn::rpc::RoutedInstance& item, quarn::string::StrView reason);

/// Throws InvalidParam naming the field when the id or the uri of `item` could
/// not stand in a request line (the confirmation, the failure report, the
/// download).
void checkLineFields(const quarn::conn::rpc::RoutedInstance& item);
/// Whether the id of `item` can stand in a request line.
bool idFitsLine(const quarn::conn::rpc::RoutedInstance& item) noexcept;

/// The time since `start` on the steady clock.
quarn::time::Duration since(std::chrono::steady_clock::time_point start) noexcept;

} // namespace routing

template <class ConfigStruct, quarn::log::Topic logTopic, class RoutedItem>
class RoutingBase : public PeriodicChecker<ConfigStruct, logTopic, RoutedItem> {
public:
    using Item = RoutedItem;
    using Base = PeriodicChecker<ConfigStruct, logTopic, RoutedItem>;

    /// `name` is the service name; `tempFolder` the folder of the download files
    /// (empty: see routing::temporaryFolder).
    explicit RoutingBase(quarn::string::Str name, quarn::file::Path tempFolder = {})
        : Base(std::move(name)), tempFolder_(std::move(tempFolder)) {}

    /// For tests: the check timer on `checkExecutor` (see PeriodicChecker).
    RoutingBase(quarn::string::Str name, quarn::async::TimerExecutor& checkExecutor, quarn::file::Path tempFolder)
        : Base(std::move(name), checkExecutor), tempFolder_(std::move(tempFolder)) {}

protected:
    /// One attempt: download, deliver (handleRouting), confirm. Returns the time it
    /// took; throws what failed. The download file is gone afterwards.
    quarn::time::Duration handleItem(const Item& item) override {
        using quarn::log::Level;
        const auto debug = std::pair(Level::Debug, logTopic);
        service::internal::logChecker(logTopic, "Handling routing", "id", item.id);
        const auto start = std::chrono::steady_clock::now();

        const quarn::file::Path file = routing::createDownloadFile(temporaryFolder());
        const quarn::Scope removal([&]() noexcept { routing::removeAttemptFile(file, logTopic); });
        {
            quarn::file::Stream out;
            out.open(file, quarn::file::Mode{.write = true}).throwIfError();
            service::internal::logChecker(debug, "Downloading routing", "path", file, "id", item.id);
            const auto downloadStart = std::chrono::steady_clock::now();
            const quarn::util::Size size = download(out, item);
            service::internal::logChecker(debug, "Done downloading routing", "id", item.id, "size", size, "duration",
                                 routing::since(downloadStart));
            out.close();
        }

        routing::checkInstance(file);
        service::internal::logChecker(debug, "Handling routing", "id", item.id);
        const auto deliveryStart = std::chrono::steady_clock::now();
        handleRouting(file, item);
        service::internal::logChecker(debug, "Handled routing", "id", item.id, "duration", routing::since(deliveryStart));

        service::internal::logChecker(debug, "Confirming routing", "id", item.id);
        const auto confirmStart = std::chrono::steady_clock::now();
        confirm(item);
        service::internal::logChecker(debug, "Confirmed routing", "id", item.id, "duration", routing::since(confirmStart));
        return routing::since(start);
    }

    /// A failed attempt: a warning while attempts remain; after the last one the
    /// cloud is told, with the error's message as the reason. A routing cut short
    /// by a stop is not reported: the cloud still holds it and offers it again.
    void onFailedHandling(const Item& item, quarn::Error error, std::uint64_t attempts,
                          bool lastAttempt) noexcept override {
        using quarn::log::Level;
        if (!lastAttempt) {
            service::internal::logChecker(std::pair(Level::Warn, logTopic), "Failed to handle routing", "id", item.id, "error",
                                 error);
            return;
        }
        if (quarn::async::stopRequested()) {
            service::internal::logChecker(std::pair(Level::Warn, logTopic), "Failed to handle routing", "id", item.id, "error",
                                 error);
            return;
        }
        service::internal::logChecker(std::pair(Level::Error, logTopic), "Removing routing with too many failed attempts", "id",
                             item.id, "attempts", attempts, "error", error);
        reportFailure(item, error);
    }

    /// A routing that could not go back to the cloud is never handled.
    void checkItem(const Item& item) override { routing::checkLineFields(item); }

    /// A refused routing is reported as failed when its id can be sent; else the
    /// cloud cannot be told, and the refusal's record is all there is.
    void onRefusedItem(const Item& item, const quarn::Error& error) noexcept override {
        if (routing::idFitsLine(item)) reportFailure(item, error);
    }

    /// Delivers the downloaded file; throws on failure. It may move the file away.
    virtual void handleRouting(const quarn::file::Path& file, const Item& item) = 0;

    /// Streams the routed instance from the cloud into `out`; returns its size.
    virtual quarn::util::Size download(quarn::file::Stream& out, const Item& item) { return routing::fetch(item, out); }

    /// Tells the cloud that the routing was delivered.
    virtual void confirm(const Item& item) { routing::confirm(item); }

    /// The folder of the download files of this service.
    quarn::file::Path temporaryFolder() const { return routing::temporaryFolder(tempFolder_); }

private:
    /// Tells the cloud that the routing failed, with the error's message as the
    /// reason; a failure to tell it is only logged.
    void reportFailure(const Item& item, const quarn::Error& error) noexcept {
        try {
            routing::reportFailed(item, error.message());
        } catch (const std::exception& e) {
            service::internal::logChecker(std::pair(quarn::log::Level::Warn, logTopic),
                                          "Failed to send failure message to server", "id", item.id, "error",
                                          quarn::Error::fromStdException(e, std::nullopt, std::source_location::current()));
        }
    }

    const quarn::file::Path tempFolder_;
};

} // namespace edge::service::dcm
