#pragma once
// The application object: its name, its arguments and its macro expansion.
// One per process; configuration reads use it for command-line overrides and
// for the macros in configuration texts.

#include "quarnLib/string/Str.h"
#include "quarnLib/util/Scope.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace quarn::Quarn {

class LibApp {
public:
    /// Registers itself as the running application object (until it ends; an object
    /// made while another runs stands in for it meanwhile).
    LibApp(string::Str name, int argc, const char* const* argv);
    virtual ~LibApp();
    LibApp(const LibApp&) = delete;
    LibApp& operator=(const LibApp&) = delete;

    /// The running application object, or null.
    static LibApp* running() noexcept;

    const string::Str& name() const noexcept { return name_; }

    /// The program's arguments (the first is its path), then the pushed ones.
    std::vector<string::Str> arguments() const;
    /// Adds an argument for the rest of the scope's life.
    Scope<> pushArg(string::Str arg);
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

    /// The program's path (the first argument, else the executable).
    std::filesystem::path runPath() const;

    /// Whether the program runs at a console: true unless "--daemon" is an argument.
    virtual bool isConsole() const {
        const auto args = arguments();
        return std::find(args.begin(), args.end(), string::StrView("--daemon")) == args.end();
    }
    /// Whether console output is wanted (the console sink writes only then).
    virtual bool useConsole() const { return isConsole(); }

private:
    string::Str name_;
    std::vector<string::Str> args_;
    LibApp* previous_ = nullptr;
    mutable std::mutex pushedMutex_;
    std::multiset<string::Str> pushed_;
};

} // namespace quarn::Quarn
