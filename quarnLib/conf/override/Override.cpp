/*
 * Supplies field texts from the command line and the environment and keeps the list of further
 * sources. ArgVar and EnvVar are stateless single objects that derive an option or variable name
 * from the key path and look it up. The list is shared by the whole process and is touched under
 * the global lock. For the check at program start, checkAllOverrides visits the fields, and
 * refusedOverride words the error for a text that does not convert.
 */
#include "quarnLib/conf/override/Override.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/conf/expand.h"
#include "quarnLib/conf/lockGlobal.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/env.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>
#include <utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace quarn::conf {

namespace {
// Built on first use, so a source can be registered during static initialization. Callers hold
// lockGlobal.
std::vector<std::shared_ptr<Override>>& registered() {
    static std::vector<std::shared_ptr<Override>> list;
    return list;
}

// Leaves every byte outside a-z alone, so the result depends on no locale and UTF-8 sequences stay
// whole.
string::Str upperAscii(string::StrView text) {
    string::Str out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}
// Other local users can read a process's command line: say so, once per field.
void warnSecretOnCommandLine(const FieldBase& field) {
    static std::mutex m;
    static std::set<string::Str> warned;
    const string::Str path = field.path();
    {
        // Released before the record is written: logging takes the global lock, and holding both
        // could deadlock with a thread that takes them in the other order.
        const std::lock_guard lock(m);
        if (!warned.insert(path).second) return;
    }
    QUARN_LOG(log::Level::Warn, "Secret field", path, "given on the command line, where other users can read it");
}
} // namespace

std::vector<std::shared_ptr<Override>> overrides() {
    const auto lock = lockGlobal();
    // Returns a copy, so callers can walk it without the lock while others register; the shared
    // pointers keep each source alive meanwhile.
    return registered();
}

void registerOverride(const std::shared_ptr<Override>& source) {
    const auto lock = lockGlobal();
    auto& list = registered();
    if (std::find(list.begin(), list.end(), source) == list.end()) list.push_back(source);
}

void unregisterOverride(const std::shared_ptr<Override>& source) {
    const auto lock = lockGlobal();
    auto& list = registered();
    list.erase(std::remove(list.begin(), list.end(), source), list.end());
}

namespace override {

const ArgVar& ArgVar::instance() {
    static const ArgVar source;
    return source;
}

string::Str ArgVar::path(const FieldBase& field, bool withEquals) {
    return toString("--", field.path(), withEquals ? "=" : "");
}

std::optional<string::Str> ArgVar::value(const FieldBase& field) const {
    const Quarn::LibApp* app = Quarn::LibApp::running();
    if (app == nullptr) return std::nullopt;
    // The "=" is part of the searched prefix, so "--log.level=" does not match "--log.levels=x".
    const string::Str option = path(field, true);
    if (!app->hasArgPrefix(option)) return std::nullopt;
    string::Str text = app->findArgumentValue(option, "", true);
    if (!utf8::is_valid(text.begin(), text.end()))
        throw makeError(error::Code::FromString, toMessage("Argument value is not valid UTF-8 for", field.path()));
    if ((field.flags() & Secret) != 0) warnSecretOnCommandLine(field);
    return text;
}

const EnvVar& EnvVar::instance() {
    static const EnvVar source;
    return source;
}

// For the field "log.level" and an application named "demo" this gives "DEMO_LOG_LEVEL", or
// "LOG_LEVEL" without the prefix. With no application running the prefixed form is "_LOG_LEVEL".
string::Str EnvVar::path(const FieldBase& field, std::optional<bool> withAppPrefix) {
    string::Str bare = upperAscii(field.path());
    std::replace(bare.begin(), bare.end(), '.', '_');
    const bool prefixed = withAppPrefix.value_or((field.flags() & NoAppPrefix) == 0);
    if (!prefixed) return bare;
    const Quarn::LibApp* app = Quarn::LibApp::running();
    const string::Str appName = app != nullptr ? upperAscii(app->name()) : string::Str();
    return toString(appName, "_", bare);
}

// Tries both names whatever the NoAppPrefix flag says; the prefixed variable wins when both are
// set.
std::optional<string::Str> EnvVar::value(const FieldBase& field) const {
    const string::Str prefixed = path(field, true);
    if (auto v = plat::getEnv(prefixed)) return expandMacrosInValue(*v);
    const string::Str bare = path(field, false);
    if (bare != prefixed)
        if (auto v = plat::getEnv(bare)) return expandMacrosInValue(*v);
    return std::nullopt;
}

void checkAllOverrides() {
    // Passes no exclude mask, so Hidden fields are checked too. The registry lock is no longer
    // held while the checks run.
    for (const auto& field : fields()) field.get().checkOverrides();
}

namespace internal {

Error refusedOverride(const Override& source, const FieldBase& field, const std::optional<string::Str>& text,
                      const std::exception& failure) {
    const auto* error = dynamic_cast<const Error*>(&failure);
    const string::Str reason = error != nullptr ? error->message() : string::Str(failure.what());
    // The source is recognized by address: whatever is not the ArgVar instance is called
    // "environment", which fits the two sources that check passes.
    const char* where = &source == &ArgVar::instance() ? "command-line" : "environment";
    // There is no text when the lookup itself threw, for instance on invalid UTF-8; the message
    // then reads "The command-line value of log.level does not read: ...".
    const string::Str value =
        text && (field.flags() & Secret) == 0 ? string::Str(fmt::format(" '{}'", text->std())) : string::Str();
    return makeError(error::Code::InvalidParam,
                     string::Str(fmt::format("The {} value{} of {} does not read: {}", where, value.std(),
                                             field.path().std(), reason.std())));
}

} // namespace internal
} // namespace override
} // namespace quarn::conf
