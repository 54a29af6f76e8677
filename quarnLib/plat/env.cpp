/*
 * Wraps getenv, setenv, unsetenv and the environ table behind one mutex shared by the four public
 * functions. Text is checked by validUtf8 on its way out: a name or value that fails is reported
 * by skipped and left out, and that logging is done outside the lock. setEnv and unsetEnv make no
 * such check.
 */
#include "quarnLib/plat/env.h"

#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>
#include <utf8.h>

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace quarn::plat {

namespace {
std::mutex& envMutex() {
    static std::mutex m;
    return m;
}

bool validUtf8(string::StrView text) { return utf8::is_valid(text.begin(), text.end()); }

void skipped(string::StrView what) {
    QUARN_LOG(log::Level::Debug, "Skipping environment", what, "that is not valid UTF-8");
}
} // namespace

std::optional<string::Str> getEnv(string::StrView name) {
    if (!validUtf8(name)) {
        skipped("name");
        return std::nullopt;
    }
    std::optional<string::Str> value;
    {
        const std::lock_guard lock(envMutex());
        // getenv returns a pointer into the environment that a later setenv may invalidate, so the
        // text is copied into value while the lock is still held.
        if (const char* v = std::getenv(string::Str(name).c_str())) value.emplace(v);
    }
    if (value && !validUtf8(*value)) {
        skipped(toMessage("value of", name));
        return std::nullopt;
    }
    return value;
}

bool setEnv(string::StrView name, string::StrView value) {
    if (name.empty() || name.find('=') != string::StrView::npos) return false;
    const std::lock_guard lock(envMutex());
    return ::setenv(string::Str(name).c_str(), string::Str(value).c_str(), 1) == 0;
}

void unsetEnv(string::StrView name) {
    const std::lock_guard lock(envMutex());
    ::unsetenv(string::Str(name).c_str());
}

std::map<string::Str, string::Str> environment() {
    std::map<string::Str, string::Str> out;
    size_t invalid = 0;
    {
        const std::lock_guard lock(envMutex());
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const string::StrView entry(*e);
            const auto eq = entry.find('=');
            if (eq == string::StrView::npos) continue;
            if (!validUtf8(entry)) {
                ++invalid;
                continue;
            }
            // The first '=' splits the entry, so "A=b=c" becomes A with the value "b=c"; when a
            // name occurs twice, emplace keeps the first.
            out.emplace(string::Str(entry.substr(0, eq)), string::Str(entry.substr(eq + 1)));
        }
    }
    if (invalid != 0) skipped(toMessage(invalid, "entries"));
    return out;
}

} // namespace quarn::plat
