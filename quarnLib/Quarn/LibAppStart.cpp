// LibApp's start and stop, --help and --version, and the log-file set-up. These
// need the library's top layer (its start, the log sinks, the signals), which the
// rest of LibApp (Quarn/LibApp.cpp) must not depend on.
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/Quarn/buildInfo.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/help.h"
#include "quarnLib/conf/override/Override.h"
#include "quarnLib/init.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/sink/File.h"
#include "quarnLib/log/write.h"
#include "quarnLib/plat/signals.h"

#include <cstdio>
#include <iostream>
#include <utility>

#include <unistd.h>

namespace quarn::Quarn {

bool LibApp::processHelp() {
    if (hasArg("--help")) conf::displayHelp({});
    return false;
}

void LibApp::init() {
    if (Error e = quarn::init(); e.failed()) throw e;
    // Every command-line and environment value is read once now: one that does
    // not read stops the start instead of being passed over at each read.
    conf::override::checkAllOverrides();
    scopes_.push_back(conf::globalDoc().watch([this](const conf::FieldBase& field) { onConfigChange(field); }));

    if (useConsole()) {
        if (*config::logConsoleFormat == log::ConsoleFormat::Structured) {
            if (log::isLevelEnabled(log::Level::Info))
                log::write(log::Level::Info, string::Str("Starting app"),
                           log::makeFields("name", name(), "version", version(), "built_timestamp",
                                           string::Str(build::timestamp()), "commit", string::Str(build::commit()),
                                           "compile_config", string::Str(build::config())));
        } else {
            const string::Str banner = versionBanner() + "\n";
            std::fwrite(banner.data(), 1, banner.size(), stdout);
            std::fflush(stdout);
        }
    }
    if (hasArg("--version")) {
        // At once and without teardown: exit would run static destructors under the
        // running pool threads. Whatever is buffered goes out first.
        std::cout.flush();
        std::fflush(nullptr);
        ::_exit(0);
    }

    scopes_.push_back(plat::signalEvent().connect([this](plat::Signal signal) { onSignal(signal); }));
    configureFileLog();
}

void LibApp::deinit() {
    for (auto& scope : scopes_) scope.reset();
    scopes_.clear();
    quarn::deinit();
}

void LibApp::onSignal(plat::Signal) {}

void LibApp::onConfigChange(const conf::FieldBase& field) {
    using namespace config;
    if (&field == &logLevel) {
        log::setLevel(*logLevel);
    } else if (&field == &logConsoleColor) {
        log::options().consoleColor.store(*logConsoleColor);
    } else if (&field == &logConsoleFormat) {
        log::setConsoleFormat(*logConsoleFormat);
    } else if (&field == &logTopics) {
        static_cast<void>(log::setTopics(*logTopics));
    } else if (&field == &logFilePath || &field == &logFileMaxCount || &field == &logFileMaxSize ||
               &field == &logFileMaxInterval) {
        configureFileLog();
    }
}

void LibApp::configureFileLog() {
    using namespace config;
    if (logFilePath.hasValue()) {
        if (const file::Path path = *logFilePath; !path.empty()) {
            const std::uint32_t count = *logFileMaxCount;
            const util::Size size = *logFileMaxSize;
            const time::Duration interval = *logFileMaxInterval;
            if (fileSink_) {
                fileSink_->reconfigure(path.fsPath(), count, size.count(), interval);
            } else {
                fileSink_ = log::registerSink<log::sink::File>(path.fsPath(), count, size, interval).value();
            }
            return;
        }
    }
    if (auto sink = std::exchange(fileSink_, nullptr)) log::unregisterSink(sink);
}

} // namespace quarn::Quarn
