#include "edgeLib/service/dicom/DownlinkRouting.h"

#include "edgeLib/service/dicom/downlinkTarget.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/document.h"
#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/file/writeFile.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/util/Scope.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>

namespace edge::service::dcm {

namespace {

using quarn::log::Level;
using quarn::log::Topic;

/// The downlink folder, read now; InvalidParam when it is empty.
quarn::file::Path downlinkFolder() {
    quarn::file::Path folder = *config::downlink::path;
    if (folder.empty()) throw quarn::makeError(quarn::error::Code::InvalidParam, "No downlink path configured");
    return folder;
}

/// Makes the downlink folder `folder` when it is missing (makeDownlinkFolder),
/// with the record "Created downlink folder"; throws what fails.
void ensureDownlinkFolder(const quarn::file::Path& folder) {
    if (makeDownlinkFolder(folder).value())
        service::internal::logChecker(std::pair(Level::Info, Topic::Downlink), "Created downlink folder", "path", folder);
}

/// Routings asked for per thread in one check.
constexpr std::uint64_t kRoutingsPerThread = 50;

/// How many routings one check asks for: `routing_threads` × 50. The template
/// refuses a `routing_threads` above kMaxCheckerThreads before each fetch
/// (threadCount); the bound here only keeps a value changed since from wrapping.
std::uint64_t wantedRoutings() {
    return std::min(*config::downlink::routingThreads, service::kMaxCheckerThreads) * kRoutingsPerThread;
}

} // namespace

DownlinkRouting::DownlinkRouting(quarn::file::Path tempFolder) : RoutingBase("downlink", std::move(tempFolder)) {}

DownlinkRouting::DownlinkRouting(quarn::async::TimerExecutor& checkExecutor, quarn::file::Path tempFolder)
    : RoutingBase("downlink", checkExecutor, std::move(tempFolder)) {}

DownlinkRouting::~DownlinkRouting() { DownlinkRouting::deinit(); }

void DownlinkRouting::init() {
    // Read before the record, so that a missing path fails whatever the log filter says.
    const quarn::file::Path folder = downlinkFolder();
    const DownlinkMode mode = *config::downlink::mode;
    service::internal::logChecker(std::pair(Level::Info, Topic::Downlink), "Initializing", "path", folder, "mode", mode);
    ensureDownlinkFolder(folder);
    RoutingBase::init();
}

void DownlinkRouting::deinit() noexcept {
    service::internal::logChecker(Topic::Downlink, "Shutting down");
    RoutingBase::deinit();
}

std::vector<DownlinkRouting::Item> DownlinkRouting::fetchItems() {
    quarn::conn::Connection connection(quarn::conn::defaultOptions(), *quarn::fromConf<quarn::net::Timeouts>());
    return connection.checkDownlinkRoutings(wantedRoutings());
}

std::pair<quarn::file::Path, quarn::string::Str> DownlinkRouting::toConsumerFormat(const quarn::file::Path& file) const {
    const quarn::file::Path unwrapped = file + quarn::string::StrView(".unwrapped");
    const quarncom::LoadedFile loaded = quarncom::loadFile(file).value();
    DcmDataset& dataset = *loaded->getDataset();
    if (!quarncom::isEncapsulatedPDF(dataset).value()) {
        service::internal::logChecker(std::pair(Level::Warn, Topic::Downlink),
                             "No consumer format conversion, keeping original DICOM");
        return {file, ".dcm"};
    }
    quarn::memory::View<const unsigned char> document = quarncom::extractEncapsulatedDocument(dataset).value();
    // An odd-sized document is padded to an even length in the instance; its
    // length element tells how long it was.
    Uint32 length = 0;
    if (dataset.findAndGetUint32(DCM_EncapsulatedDocumentLength, length).good() && length <= document.size())
        document = quarn::memory::View<const unsigned char>(document.data(), length);
    quarn::file::writeFileAtomic(unwrapped.fsPath(),
                                 quarn::string::StrView(reinterpret_cast<const char*>(document.data()), document.size()))
        .throwIfError();
    service::internal::logChecker(std::pair(Level::Debug, Topic::Downlink), "Converting DICOM to consumer format", "extension",
                         quarn::string::Str(".pdf"));
    return {unwrapped, ".pdf"};
}

void DownlinkRouting::handleRouting(const quarn::file::Path& file, const Item& item) {
    const quarn::file::Path folder = downlinkFolder();
    // The extracted document goes with the attempt, whichever way it ends.
    const quarn::Scope removal([&]() noexcept {
        routing::removeAttemptFile(file + quarn::string::StrView(".unwrapped"), Topic::Downlink);
    });
    std::pair<quarn::file::Path, quarn::string::Str> deliver{file, ".dcm"};
    if (*config::downlink::mode == DownlinkMode::ConsumerFormat) deliver = toConsumerFormat(file);
    const DownlinkTarget target = downlinkTarget(item.path, deliver.second).value();
    // A folder removed while the service runs is made again, as at the start.
    ensureDownlinkFolder(folder);
    const quarn::file::Path placed = placeDownlinkFile(deliver.first, folder, target).value();
    service::internal::logChecker(std::pair(Level::Debug, Topic::Downlink), "Placed routing", "id", item.id, "path", placed);
}

void DownlinkRouting::onSuccessfulHandling(const Item& item, quarn::time::Duration duration) noexcept {
    service::internal::logChecker(std::pair(Level::Info, Topic::Downlink), "Successfully routed", "id", item.id, "routing_path",
                         item.path, "duration", duration);
}

} // namespace edge::service::dcm
