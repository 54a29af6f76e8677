// config-probe: checks the configuration and the application's start from a shell.
//
//   config-probe [--probe-quiet] [--config=FILE] [--<key path>=<value> ...] [COMMAND [ARGS] ...]
//
// The probe's application object is "Ferrow". Like the service program it first
// answers "--help" (the option listing, exit status 0); "--version" and
// "--daemon" act on its start (the command "start").
//
// Commands run in the order given; without any, the probe runs "start":
//   get KEY         the effective value's exact text (KEY: any key of the library
//                   or of the gateway's schema, or of a library that adds its keys, access.h)
//   set KEY VALUE   parses VALUE with the field's text rule and stores it in the document
//   list            every field: option, hint and help text
//   dump            the display form of the document (secrets "[FILTERED]")
//   save            writes the stored form to the --config file
//   save-loop N     saves N times in a row
//   start           the application's start (LibApp::init: banner or start record,
//                   "--version", the log file); its stop follows the last command
//   log LEVEL TEXT  writes a record at LEVEL (Debug, Info, Warn, Error)
//   migrate         brings the loaded document to the gateway's schema version 2
//                   (edge::Config::migrate; in memory only, the file stays as it is)
//
// FILE is loaded first when it exists. Log records go to standard error, from
// level Debug on (Warn with --probe-quiet; after "start", from the configured
// level, and also to the console and log file). Exit status: 0 on success, the
// code of the library error that stopped it, else 1.
#include "tools/config-probe/StderrSink.h"
#include "tools/config-probe/access.h"

#include "edgeLib/Config.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/parse.h"
#include "quarnLib/log/write.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"
#include "quarnLib/util/Scope.h"

#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace {

using quarn::string::Str;
using quarn::string::StrView;
namespace conf = quarn::conf;

constexpr StrView usage =
    "usage: config-probe [--probe-quiet] [--config=FILE] [--<key path>=<value> ...] [COMMAND [ARGS] ...]\n"
    "commands: get KEY | set KEY VALUE | list | dump | save | save-loop N | start | log LEVEL TEXT | migrate\n";

quarn::Error usageError(StrView what) {
    return quarn::makeError(quarn::error::Code::InvalidParam, Str(what));
}

/// The registered field with this key path (letters compared without case, as the registry does).
const probe::Access& fieldAccess(StrView key) {
    for (const auto& ref : conf::fields()) {
        if (!quarn::string::equalsNoCase(ref.get().path(), key)) continue;
        const auto it = probe::accessors().find(&ref.get());
        if (it != probe::accessors().end()) return it->second;
        throw quarn::makeError(quarn::error::Code::NotImplemented,
                               quarn::toMessage("The probe does not read or write the field", ref.get().path()));
    }
    throw quarn::makeError(quarn::error::Code::NotFound, quarn::toMessage("No configuration field", key));
}

void list() {
    for (const auto& ref : conf::fields(conf::Hidden)) {
        const conf::FieldBase& f = ref.get();
        const Str option = conf::override::ArgVar::path(f, false);
        fmt::print("  {:<48} {}\n", fmt::format("{} <{}>", option.std(), f.initialHint().std()), f.help().std());
    }
}

class Probe {
public:
    Probe(int argc, const char* const* argv) {
        for (int i = 1; i < argc; ++i) {
            const StrView arg = argv[i];
            if (arg == "--probe-quiet") quiet_ = true;
            else if (quarn::string::startsWith(arg, "--config=")) config_ = std::filesystem::path(arg.substr(9));
            else if (!quarn::string::startsWith(arg, "-")) words_.emplace_back(arg);
            // Every other "--" argument is an override, read by the fields themselves
            // or by the application object ("--help", "--version", "--daemon").
        }
    }

    bool quiet() const noexcept { return quiet_; }

    void run(quarn::Quarn::LibApp& app) {
        if (config_ && std::filesystem::exists(*config_)) conf::globalDoc().load(*config_);
        if (words_.empty()) words_.emplace_back("start");
        // The stop after a start, on every way out.
        std::optional<quarn::Scope<>> started;
        while (!words_.empty()) {
            const Str command = next(Str("a command"));
            if (command == "get") {
                const Str key = next(command);
                fmt::print("{}\n", fieldAccess(key).get().std());
            } else if (command == "set") {
                const Str key = next(command);
                fieldAccess(key).set(next(command));
            } else if (command == "list") {
                list();
            } else if (command == "dump") {
                fmt::print("{}\n", conf::globalDoc().__render().std());
            } else if (command == "save") {
                conf::globalDoc().save(configFile());
            } else if (command == "save-loop") {
                const auto count = quarn::fromStringChecked<std::uint64_t>(next(command)).value();
                const auto file = configFile();
                for (std::uint64_t i = 0; i < count; ++i) conf::globalDoc().save(file);
            } else if (command == "start") {
                if (started) throw usageError("The application is started once");
                started.emplace([&app] { app.deinit(); });
                app.init();
            } else if (command == "migrate") {
                edge::Config::migrate();
            } else if (command == "log") {
                const auto level = quarn::fromStringChecked<quarn::log::Level>(next(command)).value();
                const Str text = next(command);
                QUARN_LOG(level, text);
            } else {
                fmt::print(stderr, "{}", usage);
                throw usageError(quarn::toMessage("Unknown command", command));
            }
            std::fflush(stdout);
        }
    }

private:
    Str next(const Str& forWhat) {
        if (words_.empty()) throw usageError(quarn::toMessage("Missing argument for", forWhat));
        Str word = std::move(words_.front());
        words_.pop_front();
        return word;
    }

    const std::filesystem::path& configFile() const {
        if (!config_) throw usageError("Saving needs --config=FILE");
        return *config_;
    }

    bool quiet_ = false;
    std::optional<std::filesystem::path> config_;
    std::deque<Str> words_;
};

int exitStatus(const quarn::Error& e) {
    const int value = e.code().value();
    const bool own = e.code().category() == quarn::error::category();
    return own && value >= quarn::error::firstCode && value <= quarn::error::lastCode ? value : 1;
}

class SinkRegistration {
public:
    SinkRegistration() : sink_(std::make_shared<probe::StderrSink>()) { quarn::log::registerSink(sink_); }
    ~SinkRegistration() { quarn::log::unregisterSink(sink_); }
    SinkRegistration(const SinkRegistration&) = delete;
    SinkRegistration& operator=(const SinkRegistration&) = delete;

private:
    std::shared_ptr<quarn::log::Sink> sink_;
};

} // namespace

int main(int argc, char** argv) {
    try {
        const SinkRegistration sink;
        Probe probe(argc, argv);
        quarn::log::setLevel(probe.quiet() ? quarn::log::Level::Warn : quarn::log::Level::Debug);
        quarn::Quarn::LibApp app("Ferrow", argc, argv);
        try {
            app.processHelp();
            probe.run(app);
            return 0;
        } catch (const std::exception& e) {
            const quarn::Error error = quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
            fmt::print(stderr, "{}\n", error.what());
            return exitStatus(error);
        }
    } catch (...) {
        std::fputs("config-probe: unexpected failure\n", stderr);
        return 1;
    }
}
