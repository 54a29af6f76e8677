#include "quarnLib/Quarn/LibApp.h"

#include "quarnLib/Quarn/buildInfo.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/conf/expand.h"
#include "quarnLib/conf/override/Override.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/plat/env.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <algorithm>
#include <atomic>

namespace quarn::Quarn {

namespace {
std::atomic<LibApp*> runningApp{nullptr};

// Fields whose "%CFG:" macro is being expanded on this thread: meeting one again
// means its value leads back to itself.
thread_local std::vector<const conf::FieldBase*> expanding;

class ExpansionGuard {
public:
    explicit ExpansionGuard(const conf::FieldBase& f) { expanding.push_back(&f); }
    ~ExpansionGuard() { expanding.pop_back(); }
    ExpansionGuard(const ExpansionGuard&) = delete;
    ExpansionGuard& operator=(const ExpansionGuard&) = delete;
};

bool contains(string::StrView text, string::StrView macro) {
    return string::findCaseInsensitive(text, macro) != string::npos;
}

// "%CFG:" fields read by the expansion under way on this thread (reset when an
// expansion starts outside any "%CFG:" read).
thread_local std::size_t fieldReads = 0;

// Where an expansion stands, for its errors: the field whose value it expands, if any.
string::Str inValueOf() {
    if (expanding.empty()) return {};
    return toMessage("in the value of field", expanding.back()->path());
}

// `text` with every `macro` replaced by `value` (letters folded), refused before it
// is built when the result would pass conf::maxExpandedSize.
string::Str replaceBounded(const string::Str& text, string::StrView macro, string::StrView value,
                           string::StrView inserting) {
    std::size_t count = 0;
    for (auto at = string::findCaseInsensitive(text, macro); at != string::npos;
         at = string::findCaseInsensitive(text, macro, at + macro.size()))
        ++count;
    if (count == 0) return text;
    const std::size_t kept = text.size() - count * macro.size();
    if (value.size() > (conf::maxExpandedSize - std::min(kept, conf::maxExpandedSize)) / count)
        throw makeError(error::Code::InvalidState,
                        toMessage("Configuration macro expansion would pass", conf::maxExpandedSize,
                                  "bytes inserting", inserting, inValueOf()));
    return string::replaceAll(text, macro, value, false);
}

// The running executable (/proc/self/exe); empty when the system cannot tell.
std::filesystem::path moduleFile() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// The full path of the program that `first` (the first argument as the program
// was started) names. An absolute path stays as given. A relative one is joined
// to the current folder (the application object is made at the start, before
// anything changes that folder), the links of its folder resolved (so "../"
// climbs where the system climbed) and the program's own name kept. A bare name
// (a program found through PATH) names no place: the running executable tells
// where it runs from.
string::Str fullProgramPath(const string::Str& first) {
    if (first.find('/') == string::Str::npos) return string::Str(moduleFile().generic_string());
    const std::filesystem::path given(first.std());
    if (given.is_absolute()) return first;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(given, ec);
    if (ec) return string::Str(moduleFile().generic_string());
    const std::filesystem::path folder = std::filesystem::canonical(absolute.parent_path(), ec);
    if (ec) return string::Str(absolute.lexically_normal().generic_string());
    return string::Str((folder / absolute.filename()).generic_string());
}
} // namespace

LibApp::LibApp(string::Str name, int argc, const char* const* argv) : name_(std::move(name)) {
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] != nullptr ? argv[i] : "");
    // As the process entry hands it on: the first argument is the program's full path.
    if (!args_.empty()) args_.front() = fullProgramPath(args_.front());
    previous_ = runningApp.exchange(this);
}

LibApp::~LibApp() {
    LibApp* self = this;
    runningApp.compare_exchange_strong(self, previous_);
}

LibApp* LibApp::running() noexcept { return runningApp.load(); }

std::vector<string::Str> LibApp::arguments() const {
    std::vector<string::Str> out = args_;
    const std::lock_guard lock(pushedMutex_);
    out.insert(out.end(), pushed_.begin(), pushed_.end());
    return out;
}

Scope<> LibApp::pushArg(string::Str arg) {
    {
        const std::lock_guard lock(pushedMutex_);
        pushed_.insert(arg);
    }
    return Scope<>([this, arg = std::move(arg)] {
        const std::lock_guard lock(pushedMutex_);
        if (const auto it = pushed_.find(arg); it != pushed_.end()) pushed_.erase(it);
    });
}

bool LibApp::hasArg(string::StrView arg) const {
    const auto args = arguments();
    return std::any_of(args.begin(), args.end(), [&](const auto& a) { return string::equalsNoCase(a, arg); });
}

bool LibApp::hasArgPrefix(string::StrView prefix) const {
    const auto args = arguments();
    return std::any_of(args.begin(), args.end(), [&](const auto& a) { return string::startsWith(a, prefix, false); });
}

string::Str LibApp::findArgumentValue(string::StrView option, string::StrView defaultValue, bool expand) const {
    for (const auto& arg : arguments()) {
        if (!string::startsWith(arg, option, false)) continue;
        const auto eq = arg.find('=');
        string::Str value(eq == string::Str::npos ? string::StrView() : string::StrView(arg).substr(eq + 1));
        value = string::Str(string::trim(value, " \t\n\r"));
        if (expand) value = expandMacros(value);
        return string::Str(string::trimQuotes(value));
    }
    return string::Str(defaultValue);
}

string::Str LibApp::expandMacros(string::StrView text) const {
    string::Str out(text);
    if (out.find('%') == string::Str::npos) return out;
    if (expanding.empty()) fieldReads = 0;

    for (const auto& ref : conf::fields()) {
        const conf::FieldBase& field = ref.get();
        const string::Str macro = toString("%CFG:", conf::override::EnvVar::path(field, false), "%");
        if (!contains(out, macro)) continue;
        if ((field.flags() & conf::Secret) != 0) continue; // a secret never leaves through a macro
        if (std::find(expanding.begin(), expanding.end(), &field) != expanding.end())
            throw makeError(error::Code::InvalidState,
                            toMessage("Configuration macro leads back to the field", field.path()));
        if (++fieldReads > conf::maxExpansionReads)
            throw makeError(error::Code::InvalidState,
                            toMessage("Configuration macro expansion passes", conf::maxExpansionReads,
                                      "field reads at field", field.path(), inValueOf()));
        string::Str value;
        {
            const ExpansionGuard guard(field);
            value = conf::globalDoc().getOpt<string::Str>(field).value_or(string::Str());
        }
        out = replaceBounded(out, macro, value, toMessage("field", field.path()));
        if (out.find('%') == string::Str::npos) return out;
    }

    for (const auto& [name, value] : plat::environment()) {
        const string::Str macro = toString("%ENV:", name, "%");
        out = replaceBounded(out, macro, value, macro);
        if (out.find('%') == string::Str::npos) return out;
    }

    const std::filesystem::path run = runPath();
    out = replaceBounded(out, "%RunDir%", run.parent_path().generic_string(), "%RunDir%");
    out = replaceBounded(out, "%BinaryName%", run.filename().string(), "%BinaryName%");
    return out;
}

string::Str LibApp::version() const { return string::Str(build::version()); }

string::Str LibApp::versionBanner() const {
    return toString(name_, " ", version(), " Built on: ", build::timestamp(), " (", build::commit(), ", ",
                    build::config(), ")");
}

file::Path LibApp::runDir() const { return file::Path(runPath()).parent(); }

string::Str LibApp::binaryName() const { return file::Path(runPath()).filename().toGenericUtf8(); }

std::filesystem::path LibApp::runPath() const {
    if (!args_.empty()) return std::filesystem::path(args_.front().std());
    return moduleFile();
}

} // namespace quarn::Quarn
