/*
 * Carries the host process from toolkit start to exit status. setDataDir comes first among the
 * setup steps, since the default config path, the temporary folder and the %DataDir% macro are all
 * built from dataDir_. Two locks split the shared state: serviceLock_ guards the broker's start,
 * stop and state query, while shutdownCondition_ guards the flag that triggerShutdown sets and
 * waitForShutdown reads. deinit undoes init in reverse, stopping the services before the toolkit
 * goes away. Failures travel as exceptions, and exitStatusFor turns an error into the number the
 * process can return.
 */
#include "edgeLib/EdgeLibService.h"
#include "edgeLib/hostLogTargets.h"

#include "edgeLib/Config.h"
#include "libquarncom/dicom/DcmtkLogAdapter.h"
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/plat/systemError.h"
#include "quarnLib/file/remove.h"
#include "quarnLib/file/status.h"
#include "quarnLib/json/document.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/processStats.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace edge {

namespace {

using quarn::string::Str;
using quarn::string::StrView;
namespace log = quarn::log;


// Top of a chain of live hosts: each object keeps the one it displaced in previous_, and current()
// reads only this pointer.
std::atomic<EdgeLibService*> currentHost{nullptr};

/// Makes `folder` (and its parents) with mode 0700 for what this call creates.
void makeFolders(const std::filesystem::path& folder) {
    // Creates one level at a time: for "/srv/edge/data" it tries "/srv", "/srv/edge", then
    // "/srv/edge/data". EEXIST counts as success, so existing parents keep their mode. It is also
    // returned when a plain file has the name, so the caller must still check that the result is a
    // folder.
    std::filesystem::path built;
    for (const auto& part : folder.lexically_normal()) {
        built /= part;
        // The root needs no mkdir, and a trailing slash yields an empty last part.
        if (part.empty() || part == "/") continue;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            throw quarn::plat::makeSystemError(errno, quarn::toMessage("Failed make path", built.native()));
    }
}

} // namespace

EdgeLibService::EdgeLibService(int argc, const char* const* argv, StrView name)
    : EdgeLibService(argc, argv, name, &service::createInstance) {}

EdgeLibService::EdgeLibService(int argc, const char* const* argv, StrView name, service::Broker::Factory factory)
    : QuarnLibService(argc, argv, name), broker_(std::move(factory)) {
    previous_ = currentHost.exchange(this);
}

EdgeLibService::~EdgeLibService() {
    EdgeLibService* self = this;
    // Puts the earlier host back only while this object is still the current one; a host
    // constructed later keeps its place. The restored pointer is not checked, so nested hosts have
    // to be destroyed in reverse order of construction.
    currentHost.compare_exchange_strong(self, previous_);
}

EdgeLibService* EdgeLibService::current() noexcept { return currentHost.load(); }

void EdgeLibService::init() {
    QuarnLibService::init();
    dicom::initToolkit();
    // Set only after initToolkit returns, so a start that threw is not followed by a toolkit
    // shutdown in deinit.
    toolkitStarted_ = true;
}

void EdgeLibService::deinit() {
    QUARN_LOG(hostLogTargets::info, "Deinitializing");
    stopServices();
    // The exchange clears the flag as it reads it, so a second deinit skips this step.
    if (std::exchange(toolkitStarted_, false)) dicom::deinitToolkit();
    QuarnLibService::deinit();
}

void EdgeLibService::onSignal(quarn::plat::Signal signal) {
    if (signal == quarn::plat::Signal::Reload) QUARN_LOG(hostLogTargets::info, "Caught hup signal");
}

Str EdgeLibService::expandMacros(StrView text) const {
    if (text.find('%') == StrView::npos) return Str(text);
    // Before the data folder is established (the --help listing comes first) the
    // macro names no place: it stays as written rather than becoming "/scp".
    if (dataDir_.empty()) return QuarnLibService::expandMacros(text);
    // The data folder goes in first and the library's pass runs over the result, so macros
    // elsewhere in the text are still expanded. With the folder "/srv/edge", "%DataDir%/scp"
    // becomes "/srv/edge/scp".
    const Str expanded = quarn::string::replaceAll(text, "%DataDir%", dataDir_.toGenericUtf8(), false);
    return QuarnLibService::expandMacros(expanded);
}

const quarn::file::Path& EdgeLibService::loadDataDir(bool create) {
    return setDataDir(quarn::file::Path(findArgumentValue("--dataDir=", "", true)), create);
}

const quarn::file::Path& EdgeLibService::setDataDir(quarn::file::Path path, bool create) {
    if (path.empty())
        throw quarn::makeError(quarn::error::Code::InvalidParam, "Missing argument --dataDir", log::Level::Error);
    if (auto status = quarn::file::stat(path); !status.hasValue()) {
        if (!create)
            throw quarn::makeError(quarn::error::Code::InvalidParam,
                                   quarn::toMessage("Unable to verify existence of path", path, status.error()),
                                   log::Level::Info);
        makeFolders(path.fsPath());
    }
    // Examined again because the folder may have just been made, and because makeFolders accepts
    // an existing name of any kind.
    const auto status = quarn::file::stat(path);
    if (!status.hasValue() || !std::filesystem::is_directory(status.value()))
        throw quarn::makeError(quarn::error::Code::InvalidParam, quarn::toMessage("Invalid path for path (not dir)", path),
                               log::Level::Info);
    dataDir_ = std::move(path);
    QUARN_LOG(hostLogTargets::info, "Established dataDir", dataDir_);
    return dataDir_;
}

void EdgeLibService::loadConfig(bool lenient, std::optional<quarn::file::Path> path) {
    const quarn::file::Path file = path ? std::move(*path) : dataDir_ / "config.json";
    if (quarn::file::exists(file)) {
        quarn::conf::globalDoc().load(file.fsPath());
        QUARN_LOG(hostLogTargets::info, "Loaded configuration file", file);
    } else if (lenient) {
        QUARN_LOG(hostLogTargets::info, "No configuration file present using in memory defaults", file);
    } else {
        throw quarn::makeError(quarn::error::Code::NotFound, quarn::toMessage("Missing configuration file", file),
                               log::Level::Fatal);
    }

    // Runs even when no file was found, in which case the in-memory version is compared. In
    // lenient mode any differing version goes to migrate, whether lower or higher.
    if (*config::metaVersion != Config::version) {
        if (!lenient) throw quarn::makeError(quarn::error::Code::InvalidState, "Configuration meta version mismatch");
        Config::migrate();
    }
    logConfig();
}

void EdgeLibService::logConfig() const {
    if (!log::isEnabled(log::Level::Debug)) return;
    // Each value nests below its key path's first element, which names the field.
    log::Fields fields;
    for (auto& [keyPath, value] : quarn::conf::globalDoc().filteredDocValues()) {
        if (value.is_null()) continue;
        // A key path "a.b.c" with value 5 splits into "a" and "b.c", giving the field a =
        // {"b":{"c":5}}. A path without a dot has an empty rest and is stored directly.
        const auto [head, rest] = quarn::string::splitFirst(keyPath, ".");
        nlohmann::json& slot = fields[head];
        if (rest.empty()) {
            slot = value;
        } else {
            // A new slot starts as null and must become an object before a path can be built in
            // it. A plain value stored earlier under the same first element is replaced.
            if (!slot.is_object()) slot = nlohmann::json::object();
            auto target = quarn::json::buildPath(slot, rest);
            // A path that cannot be built leaves its value out of the log record; the remaining
            // values are still logged.
            if (target.hasValue()) target.value().get() = value;
        }
    }
    log::write(log::Level::Debug, Str("Config"), fields);
}

const quarn::file::Path& EdgeLibService::prepareTempDir() {
    if (dataDir_.empty()) throw quarn::makeError(quarn::error::Code::InvalidState, "The data folder is not set");
    const quarn::file::Path folder = dataDir_ / Str(tempFolderName);
    const std::filesystem::path& native = folder.fsPath();
    if (::mkdir(native.c_str(), 0700) != 0 && errno != EEXIST)
        throw quarn::plat::makeSystemError(errno, quarn::toMessage("Failed to create the temporary folder", folder));
    // lstat examines the name itself, so a symbolic link shows up as a link and not as the folder
    // it points to.
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0)
        throw quarn::plat::makeSystemError(errno, quarn::toMessage("Failed to create the temporary folder", folder));
    // A link or another user's folder in its place is not ours to use or empty.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw quarn::makeError(quarn::error::Code::InvalidAccess,
                               quarn::toMessage("The temporary folder is not a folder of this user", folder));
    // mkdir's mode is reduced by the umask and does not apply to a folder that already existed.
    // The mask 07777 includes the set-id and sticky bits, so 01700 is reset to 0700 just as 0755
    // is.
    if ((st.st_mode & 07777) != 0700 && ::chmod(native.c_str(), 0700) != 0)
        throw quarn::plat::makeSystemError(errno, quarn::toMessage("Failed to protect the temporary folder", folder));

    // Left-overs of an earlier run: nothing in it is kept across starts.
    std::error_code ec;
    // An iteration error ends the loop just as reaching the end does, so ec has to be tested
    // afterwards to tell them apart. A failed removal throws at once.
    for (std::filesystem::directory_iterator it(native, ec), end; !ec && it != end; it.increment(ec))
        quarn::file::remove(quarn::file::Path(it->path()), true).throwIfError();
    if (ec) throw quarn::plat::makeSystemError(ec.value(), quarn::toMessage("Failed to empty the temporary folder", folder));

    // Stored last, so tempDir() never names a folder whose checks or emptying failed in this call.
    tempDir_ = folder;
    return tempDir_;
}

void EdgeLibService::startServices() {
    // Held across both the check and the start, so two threads calling together start the services
    // once. The mutex is recursive, so the thread that holds it can lock it again.
    const auto lock = serviceLock_.lockAt();
    if (broker_.initialized()) return;
    QUARN_LOG(hostLogTargets::info, "Starting services");
    broker_.init();
}

void EdgeLibService::stopServices() noexcept {
    const auto lock = serviceLock_.lockAt();
    if (!broker_.initialized()) return;
    QUARN_LOG(hostLogTargets::info, "Stopping services");
    broker_.deinit();
}

bool EdgeLibService::servicesRunning() {
    // A start or stop in progress on another thread holds this lock, so the answer comes only once
    // it has finished.
    const auto lock = serviceLock_.lockAt();
    return broker_.initialized();
}

void EdgeLibService::triggerShutdown() noexcept {
    {
        // Setting the flag under the lock keeps the waiter from missing it between testing its
        // condition and going to sleep. The flag is not cleared here, which is why a later wait
        // also ends.
        auto lock = shutdownCondition_.lock();
        shutdownTriggered_ = true;
    }
    shutdownCondition_.notifyAll();
}

void EdgeLibService::waitForShutdown(bool logResources) noexcept {
    // Remembers the last short interval warned about. A valid value in between does not reset it,
    // so 0, then 5 s, then 0 warns once, while 0, then 500 ms, then 0 warns three times.
    std::optional<quarn::time::Duration> warnedInterval;
    for (;;) {
        if (logResources) {
            auto stats = quarn::plat::processStats();
            if (stats.hasValue()) {
                if (log::isEnabled(hostLogTargets::info)) {
                    log::Fields fields;
                    // The function is noexcept, so an exception escaping from the conversion would
                    // end the process. The handler drops the partly filled figures and logs the
                    // error text in their place.
                    try {
                        const nlohmann::ordered_json figures = stats.value().__toJson();
                        for (const auto& [key, value] : figures.items()) fields[Str(key)] = value;
                    } catch (const std::exception& e) {
                        fields.clear();
                        fields["[error]"] =
                            quarn::Error::fromStdException(e, std::nullopt, std::source_location::current()).what();
                    }
                    log::write(hostLogTargets::info, Str("Current resource usage"), fields);
                }
            } else {
                QUARN_LOG(hostLogTargets::warn, "Current resource usage unavailable", stats.error());
            }
        }

        // Stays in force when the setting cannot be read. The setting is read again on every
        // round.
        quarn::time::Duration interval = std::chrono::hours(1);
        try {
            interval = *config::resourceInterval;
        } catch (const std::exception& e) {
            QUARN_LOG(hostLogTargets::warn, "Cannot read resource_interval", e.what());
        }
        if (interval < minResourceInterval) {
            // Once per value: a 0 would otherwise flood the log as fast as it loops.
            if (warnedInterval != interval)
                QUARN_LOG(hostLogTargets::warn, "resource_interval", interval, "is below", minResourceInterval, "using",
                          minResourceInterval);
            warnedInterval = interval;
            interval = minResourceInterval;
        }

        auto lock = shutdownCondition_.lock();
        // Wakes on the flag, on a stop request or when the interval runs out. The result is not
        // used; the checks below work out which one it was.
        quarn::async::waitFor(
            shutdownCondition_, lock, interval,
            [this] { return shutdownTriggered_ || quarn::async::stopRequested(); },
            quarn::async::currentStopToken());
        // Tested before the stop request and still under the lock, so a triggered shutdown takes
        // precedence when both have happened.
        if (shutdownTriggered_) {
            QUARN_LOG(hostLogTargets::warn, "Shutdown triggered");
            quarn::async::globalStopSource().request_stop();
            return;
        }
        // Released before the next round, so triggerShutdown is not held up while resource usage
        // is gathered and logged.
        lock.unlock();
        if (quarn::async::stopRequested()) {
            QUARN_LOG(hostLogTargets::info, "Stop requested");
            return;
        }
    }
}

int exitStatusFor(const quarn::Error& error) noexcept {
    const std::error_code& code = error.code();
    if (code.value() == 0) return 0;
    // The category is compared as well as the range, because numbers overlap between categories: a
    // library code 70 returns 70, but an operating system error 13 returns 99.
    if (code.category() == quarn::error::category() && code.value() >= quarn::error::firstCode &&
        code.value() <= quarn::error::lastCode)
        return code.value();
    return foreignFailureStatus;
}

} // namespace edge
