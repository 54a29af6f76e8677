/*
 * Holds the untemplated steps that RoutingBase runs for one routing attempt.
 * RoutingBase::handleItem creates the download file, fetches into it, checks its nesting and,
 * after the delivery, confirms. Errors leave these steps as exceptions, so a failed one skips
 * those after it, while the file's removal still runs on the way out. No state is kept here
 * between calls.
 */
#include "edgeLib/service/dicom/RoutingBase.h"

#include "edgeLib/EdgeLibService.h"
#include "libquarncom/dcmtk/nesting.h"
#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/requestLine.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/remove.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/Uuid.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <source_location>
#include <system_error>

namespace edge::service::dcm::routing {

namespace {

/// One conversation with the cloud, with the time-outs configured now.
quarn::conn::Connection routingConnection() {
    return quarn::conn::Connection(quarn::conn::defaultOptions(), *quarn::fromConf<quarn::net::Timeouts>());
}

} // namespace

quarn::file::Path temporaryFolder(const quarn::file::Path& given) {
    if (!given.empty()) return given;
    if (const EdgeLibService* host = EdgeLibService::current(); host != nullptr && !host->tempDir().empty())
        return host->tempDir();
    // With an error code the lookup reports a failure instead of throwing, and /tmp is used then.
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    return quarn::file::Path(ec ? std::filesystem::path("/tmp") : temp);
}

quarn::file::Path createDownloadFile(const quarn::file::Path& folder) {
    const quarn::file::Path file = folder / quarn::toString(quarn::Uuid::generate());
    quarn::io::Fd fd;
    do {
        // O_EXCL makes a name that already exists an error instead of reusing that file. Just an
        // interrupted open is tried again, with the same name; other failures are thrown below.
        fd = quarn::io::Fd(::open(file.fsPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid())
        throw quarn::Error(quarn::error::systemCode(), quarn::toMessage("Failed to create download file", file),
                           std::source_location::current());
    return file;
}

void removeAttemptFile(const quarn::file::Path& file, quarn::log::Topic topic) noexcept {
    // Runs from a scope guard, possibly while an exception unwinds, so a failure must not be
    // thrown.
    if (quarn::Error e = quarn::file::remove(file, false))
        QUARN_LOG(std::pair(quarn::log::Level::Warn, topic), "Failed to remove routing file", file, e);
}

void checkInstance(const quarn::file::Path& file) { quarncom::checkNesting(file).throwIfError(); }

quarn::util::Size fetch(const quarn::conn::rpc::RoutedInstance& item, quarn::file::Stream& out) {
    return routingConnection().fetchDICOM(item, out);
}

void confirm(const quarn::conn::rpc::RoutedInstance& item) { routingConnection().confirmRouting(item); }

void reportFailed(const quarn::conn::rpc::RoutedInstance& item, quarn::string::StrView reason) {
    routingConnection().failedRouting(item, reason);
}

void checkLineFields(const quarn::conn::rpc::RoutedInstance& item) {
    // The returned values are dropped because the call is made for its exception. The id goes
    // first, so it is the field named when both are bad.
    static_cast<void>(quarn::conn::lineValue("routing id", item.id));
    static_cast<void>(quarn::conn::lineValue("instance uri", item.uri));
}

bool idFitsLine(const quarn::conn::rpc::RoutedInstance& item) noexcept {
    // The uri is left out on purpose: with id "7" and uri "a|b", checkLineFields throws, yet this
    // returns true and the refusal can still be reported.
    try {
        static_cast<void>(quarn::conn::lineValue("routing id", item.id));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

quarn::time::Duration since(std::chrono::steady_clock::time_point start) noexcept {
    // The steady clock keeps durations right when the system time is changed.
    return quarn::time::Duration(std::chrono::steady_clock::now() - start);
}

} // namespace edge::service::dcm::routing
