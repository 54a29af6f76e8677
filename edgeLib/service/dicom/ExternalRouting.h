#pragma once
// edge::service::dcm::ExternalRouting: the service "dicom-extrouting". It asks
// the cloud for one instance to forward at a time, downloads it and sends it
// with a C-STORE to the DICOM node of the configuration (`ae_address`,
// `ae_port`), as `ae_title`, called by the AE title the routing carries (or
// `dest_ae_title_fallback` when it carries none).
//
// Routings are forwarded strictly one after the other, in the cloud's order: no
// check is made while a routing is in progress, its retries included.
//
// A routing counts as delivered only when its C-STORE was answered with success
// or a warning; a refusal (0xA7xx, 0xA9xx, 0xCxxx, ...), an instance for which
// the destination accepted no presentation context, a rejected or aborted
// association all fail the attempt. An AE title that is not 1 to 16 characters
// without a backslash or control characters fails it before anything is sent.

#include "edgeLib/Config.h"
#include "edgeLib/service/dicom/RoutingBase.h"
#include "quarnLib/conn/rpc/RoutedInstance.h"
#include "quarnLib/log/types.h"

#include <vector>

namespace edge::service::dcm {

class ExternalRouting
    : public RoutingBase<Config::Services::DicomExternalRouting, quarn::log::Topic::ExternalRouting,
                         quarn::conn::rpc::ExternalRoutedInstance> {
public:
    /// The service "dicom-extrouting"; download files go to `tempFolder` (empty:
    /// the host's private temporary folder).
    explicit ExternalRouting(quarn::file::Path tempFolder = {});
    /// For tests: the check timer on `checkExecutor`.
    ExternalRouting(quarn::async::TimerExecutor& checkExecutor, quarn::file::Path tempFolder);
    ~ExternalRouting() override;

    /// Logs "Starting ExternalRouting", then starts the polling.
    void init() override;
    /// Logs "Shutting down", then stops the polling and waits for a running routing.
    void deinit() noexcept override;

protected:
    /// One external-routing request: the next routing, or none.
    std::vector<Item> fetchItems() override;
    /// Only while no routing is in progress.
    bool canCheck(std::uint64_t inProgress) override;
    /// Sends the downloaded file with a C-STORE; throws unless it was stored.
    void handleRouting(const quarn::file::Path& file, const Item& item) override;
    void onSuccessfulHandling(const Item& item, quarn::time::Duration duration) noexcept override;
};

} // namespace edge::service::dcm
