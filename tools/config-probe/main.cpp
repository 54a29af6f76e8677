// config-probe: checks the configuration behaviour from a shell.
//
//   config-probe [--probe-quiet] [--config=FILE] [--<key path>=<value> ...] COMMAND [ARGS] [COMMAND [ARGS] ...]
//
// Commands run in the order given:
//   get KEY         the effective value's exact text (KEY: any key of the gateway's
//                   schema, or log.level, log.topics, log.file_max_size, net.timeouts.read)
//   set KEY VALUE   parses VALUE with the field's text rule and stores it in the document
//   list            every field: option, hint and help text
//   dump            the display form of the document (secrets "[FILTERED]")
//   save            writes the stored form to the --config file
//   save-loop N     saves N times in a row
//   migrate         brings the loaded document to schema version 2 (in memory only)
//
// FILE is loaded first when it exists. Log records go to standard error, from
// level Debug on (Warn with --probe-quiet). Exit status: 0 on success, the code of
// the library error that stopped it, else 1.
#include "tools/config-probe/EdgeFields.h"
#include "tools/config-probe/ProbeFields.h"
#include "tools/config-probe/StderrSink.h"

#include "quarnLib/Quarn/Config.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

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
    "usage: config-probe [--probe-quiet] [--config=FILE] [--<key path>=<value> ...] COMMAND [ARGS] ...\n"
    "commands: get KEY | set KEY VALUE | list | dump | save | save-loop N | migrate\n";

quarn::Error usageError(StrView what) {
    return quarn::makeError(quarn::error::Code::InvalidParam, Str(what));
}

/// What the probe does with a field of a value type it only knows at run time.
struct Access {
    std::function<Str()> get;
    std::function<void(StrView)> set;
};

Str valueText(const quarn::time::Duration& d) { return quarn::time::exactText(d); }
template <class T>
Str valueText(const T& v) {
    return quarn::toStringChecked(v).value();
}

template <class F>
Access access(F& field) {
    return {
        [&field] { return valueText(*field); },
        [&field](StrView text) { field = quarn::fromStringChecked<typename F::ValueType>(text).value(); },
    };
}

const std::map<const conf::FieldBase*, Access>& accessors() {
    static const std::map<const conf::FieldBase*, Access> table = [] {
        std::map<const conf::FieldBase*, Access> t{
        {&quarn::Quarn::config::logLevel, access(quarn::Quarn::config::logLevel)},
        {&quarn::Quarn::config::logTopics, access(quarn::Quarn::config::logTopics)},
        {&quarn::Quarn::config::logFileMaxSize, access(quarn::Quarn::config::logFileMaxSize)},
        {&quarn::Quarn::config::netTimeoutsRead, access(quarn::Quarn::config::netTimeoutsRead)},
        {&probe::netHost, access(probe::netHost)},
        {&probe::netPort, access(probe::netPort)},
        {&probe::authToken, access(probe::authToken)},
        {&probe::metaVersion, access(probe::metaVersion)},
        };
        std::apply([&t](auto*... field) { (t.emplace(field, access(*field)), ...); }, probe::edgeFields());
        return t;
    }();
    return table;
}

/// The registered field with this key path (letters compared without case, as the registry does).
const Access& fieldAccess(StrView key) {
    for (const auto& ref : conf::fields()) {
        if (!quarn::string::equalsNoCase(ref.get().path(), key)) continue;
        const auto it = accessors().find(&ref.get());
        if (it != accessors().end()) return it->second;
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
            else if (!quarn::string::startsWith(arg, "--")) words_.emplace_back(arg);
            // Every other "--" argument is an override, read by the fields themselves.
        }
    }

    bool quiet() const noexcept { return quiet_; }

    void run() {
        if (config_ && std::filesystem::exists(*config_)) conf::globalDoc().load(*config_);
        if (words_.empty()) {
            fmt::print(stderr, "{}", usage);
            throw usageError("No command given");
        }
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
            } else if (command == "migrate") {
                edge::Config::migrate();
            } else if (command == "save-loop") {
                const auto count = quarn::fromStringChecked<std::uint64_t>(next(command)).value();
                const auto file = configFile();
                for (std::uint64_t i = 0; i < count; ++i) conf::globalDoc().save(file);
            } else {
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
        const quarn::Quarn::LibApp app("Ferrow", argc, argv);
        try {
            probe.run();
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
