#pragma once
// The application object: its name, its arguments and its macro expansion, the
// library's start and stop, the start banner, --help and --version, and the log
// file. One per process; configuration reads use it for command-line overrides
// and for the macros in configuration texts.
//
// A program constructs it, calls processHelp, then init, runs, and calls deinit
// on every path:
//
//   MyApp app(argc, argv);   // a LibApp
//   app.processHelp();       // "--help": the listing, then exit status 0
//   app.init();              // library started; "--version": banner, exit status 0
//   ...
//   app.deinit();
//
// The start, the stop and the log-file set-up (Quarn/LibAppStart.cpp) belong to
// the library's top layer; the rest (Quarn/LibApp.cpp) is what configuration
// reads need.

#include "quarnLib/file/Path.h"
#include "quarnLib/plat/Signal.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/util/Scope.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace quarn::conf {
class FieldBase;
}
namespace quarn::log::sink {
class File;
}

namespace quarn::Quarn {

class LibApp {
public:
    /// Registers itself as the running application object (until it ends; an object
    /// made while another runs stands in for it meanwhile). The first argument is
    /// kept as the program's full path (see runPath); make the object at the start,
    /// before the current folder changes.
    LibApp(string::Str name, int argc, const char* const* argv);
    virtual ~LibApp();
    LibApp(const LibApp&) = delete;
    LibApp& operator=(const LibApp&) = delete;

    /// The running application object, or null.
    static LibApp* running() noexcept;

    const string::Str& name() const noexcept { return name_; }

    /// When "--help" is an argument (letters without case; "-h" is not), prints
    /// the option listing of every configuration field (conf/help.h) and ends the
    /// process with status 0. Otherwise returns false.
    virtual bool processHelp();

    /// The library's start, in this order: quarn::init (logging, asynchronous
    /// execution, signals, sockets; its failure is thrown); the check of every
    /// command-line and environment value (conf::override::checkAllOverrides: the
    /// first that does not read is thrown, naming key and value); a watch of the
    /// configuration that calls onConfigChange; when useConsole, the start banner
    /// on standard output, or with log.console_format Structured the Info record
    /// "Starting app" with the fields name, version, built_timestamp, commit and
    /// compile_config; with "--version" among the arguments standard output is
    /// flushed and the process ends at once with status 0 (no teardown); then a
    /// subscription of onSignal to plat::signalEvent, and configureFileLog.
    /// A derived init calls this one first.
    virtual void init();
    /// The library's stop: ends the subscriptions init made (waiting for a call in
    /// progress on another thread), then quarn::deinit (sockets, signals,
    /// asynchronous execution, logging with every sink). A second call finds
    /// everything stopped and does nothing more. A derived deinit does its own
    /// work first and ends with this one.
    virtual void deinit();
    /// Called on "Signal Dispatcher" for every signal after init; does nothing here.
    virtual void onSignal(plat::Signal signal);
    /// Called on the changing thread, outside the configuration lock, for every
    /// changed field after init. Follows the log section: log.level, log.topics,
    /// log.console_format and log.console_color take effect at once, the file
    /// settings through configureFileLog; the other log settings at the next start.
    /// Failures (a value that does not read) are thrown to the change event, which
    /// logs them.
    virtual void onConfigChange(const conf::FieldBase& field);
    /// With a non-empty log.file_path (from the document or an override): hands
    /// the path and log.file_max_count, log.file_max_size and log.file_max_interval
    /// to the file sink, created and registered on first use (a failure is thrown
    /// and no sink is kept). Without one: the file sink is unregistered and
    /// dropped. Not for concurrent use: the changes that reach it come from one
    /// thread at a time.
    virtual void configureFileLog();

    /// The version text; the build's version here (Quarn/buildInfo.h).
    virtual string::Str version() const;
    /// "<name> <version> Built on: <timestamp> (<revision>, <configuration>)".
    virtual string::Str versionBanner() const;

    /// The program's arguments (the first is its full path), then the pushed ones.
    std::vector<string::Str> arguments() const;
    /// Adds an argument for the rest of the scope's life.
    Scope<> pushArg(string::Str arg);
    /// Whether some argument equals `arg` (ASCII letters compared without case).
    bool hasArg(string::StrView arg) const;
    /// Whether some argument begins with `prefix` (ASCII letters compared without case).
    bool hasArgPrefix(string::StrView prefix) const;
    /// The text after the first "=" of the first argument that begins with `option`
    /// (trimmed of blanks and line breaks, macros expanded when `expand`, enclosing
    /// quotes removed), or `defaultValue` when no argument matches.
    string::Str findArgumentValue(string::StrView option, string::StrView defaultValue, bool expand) const;

    /// The text with the application's macros expanded: "%CFG:<NAME>%" (a field's
    /// value as text; secret fields stay unexpanded), "%ENV:<name>%", "%RunDir%" and
    /// "%BinaryName%", names found without regard to case. A field whose value leads
    /// back to itself through its macros is an error, not an endless expansion, and
    /// so is an expansion that passes conf::maxExpandedSize bytes or
    /// conf::maxExpansionReads field reads (conf/expand.h).
    virtual string::Str expandMacros(string::StrView text) const;

    /// The program's full path: the first argument, which the constructor made
    /// absolute whatever path started the program (a relative path joined to the
    /// current folder, a bare name found through PATH replaced by the running
    /// executable, /proc/self/exe); the running executable when there is none.
    std::filesystem::path runPath() const;
    /// The folder of runPath, with "/" separators.
    file::Path runDir() const;
    /// The last name of runPath (the executable's file name).
    string::Str binaryName() const;

    /// Whether the program runs at a console: true unless "--daemon" is an
    /// argument (letters without case).
    virtual bool isConsole() const { return !hasArg("--daemon"); }
    /// Whether console output is wanted (the console sink writes only then).
    virtual bool useConsole() const { return isConsole(); }

private:
    string::Str name_;
    std::vector<string::Str> args_;
    LibApp* previous_ = nullptr;
    mutable std::mutex pushedMutex_;
    std::multiset<string::Str> pushed_;
    // Subscriptions taken by init, ended by deinit in the order taken.
    std::vector<Scope<>> scopes_;
    // The log-file sink; empty while no log file is configured.
    std::shared_ptr<log::sink::File> fileSink_;
};

} // namespace quarn::Quarn
