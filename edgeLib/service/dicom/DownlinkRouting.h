#pragma once
// edge::service::dcm::DownlinkRouting: the service "downlink". It asks the cloud
// for up to `routing_threads` × 50 instances at a time, downloads each one and
// places it into the downlink folder (`path`) at the routing path the cloud
// gives: as its DICOM file with ".dcm" (mode "DICOM"), or, in mode "Consumer
// Format", an encapsulated PDF as the PDF itself with ".pdf" and any other
// instance as its DICOM file.
//
// A missing downlink folder is created at the start (mode 0750, with its
// parents; the part of the path that exists is taken as it is, links included);
// one that cannot be created fails the start. It is made again the same way
// before each routed file is placed, should it have gone while the service
// runs; a failure there fails the attempt.
//
// The routing path is confined to the downlink folder (see downlinkTarget.h): a
// path that could lead elsewhere fails the attempt, and nothing is written. A
// delivered file never replaces another: a routing delivered again (after its
// confirmation failed) arrives as a second file "<name>_1.dcm". Files of an
// attempt (the download, the extracted PDF) live in the private temporary folder
// and are gone when the attempt ends.

#include "edgeLib/Config.h"
#include "edgeLib/service/dicom/RoutingBase.h"
#include "quarnLib/conn/rpc/RoutedInstance.h"
#include "quarnLib/log/types.h"

#include <utility>
#include <vector>

namespace edge::service::dcm {

class DownlinkRouting : public RoutingBase<Config::Services::DownlinkRouting, quarn::log::Topic::Downlink,
                                           quarn::conn::rpc::DownlinkRoutedInstance> {
public:
    /// The service "downlink"; download files go to `tempFolder` (empty: the
    /// host's private temporary folder).
    explicit DownlinkRouting(quarn::file::Path tempFolder = {});
    /// For tests: the check timer on `checkExecutor`.
    DownlinkRouting(quarn::async::TimerExecutor& checkExecutor, quarn::file::Path tempFolder);
    ~DownlinkRouting() override;

    /// Logs "Initializing" with `path` and `mode`, creates the downlink folder
    /// when it is missing (see makeDownlinkFolder), then starts the polling. A
    /// missing `path` fails it (NotFound "Field has no initial value"), whatever
    /// the log filter lets through; so does an empty one (InvalidParam), a folder
    /// that cannot be created, and a `routing_threads` above kMaxCheckerThreads
    /// (InvalidParam naming the key).
    void init() override;
    /// Logs "Shutting down", then stops the polling and waits for running routings.
    void deinit() noexcept override;

    /// The file to deliver for the downloaded `file` in mode "Consumer Format",
    /// and its extension: for an encapsulated PDF, the document (exactly as many
    /// bytes as its Encapsulated Document Length says, when given) written and
    /// flushed to "<file>.unwrapped", and ".pdf"; otherwise `file` and ".dcm".
    /// Throws what fails (an unreadable DICOM file among it).
    std::pair<quarn::file::Path, quarn::string::Str> toConsumerFormat(const quarn::file::Path& file) const;

protected:
    std::vector<Item> fetchItems() override;
    void handleRouting(const quarn::file::Path& file, const Item& item) override;
    void onSuccessfulHandling(const Item& item, quarn::time::Duration duration) noexcept override;
};

} // namespace edge::service::dcm
