/*
 * Reads, changes, loads and saves the process-wide configuration document by key path, and logs
 * each of these operations. The object keeps no copy of the settings: its methods go through
 * quarn::conf, and load through the inherited loadConfig. A value bound for a record is first
 * checked with hideValueOf, and a whole document is rendered by filteredConfigText, while callers
 * of getByPath receive the real value.
 */
#include "FerrowConfig/FerrowConfig/FerrowConfig.h"

#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/json/document.h"
#include "quarnLib/log/init.h"
#include "quarnLib/log/types.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <fmt/compile.h>
#include <nlohmann/json.hpp>

namespace edge {

namespace {

using quarn::string::Str;
using quarn::string::StrView;

constexpr auto pluginTopic = quarn::log::Topic::FerrowConfig;

// Whether a value for `keyPath` must not show in records: a secret field's, and
// also one for a path that names no field (a misspelt secret key).
bool hideValueOf(StrView keyPath) {
    try {
        // value() throws when the lookup failed, so an unknown path lands in the catch below and
        // counts as secret.
        const auto& field = quarn::conf::globalDoc().findFieldByPath(keyPath).value().get();
        return (field.flags() & quarn::conf::Secret) != 0;
    } catch (const quarn::Error&) {
        return true;
    }
}

// The document's values as the records show them: secrets "[FILTERED]".
Str filteredConfigText() {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [keyPath, value] : quarn::conf::globalDoc().filteredDocValues()) {
        // A value in the way of a longer key path keeps that path whole.
        if (auto slot = quarn::json::buildPath(out, keyPath); slot.hasValue())
            slot.value().get() = value;
        else
            out[keyPath.std()] = value;
    }
    // The replace handler turns invalid UTF-8 into U+FFFD; with the default one dump would throw,
    // and a stray byte in a setting could fail a load or save merely by being logged.
    return Str(out.dump(4, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace

FerrowConfig::FerrowConfig() : EdgeLibService(0, nullptr, "FerrowConfig") { quarn::log::init(); }

FerrowConfig::~FerrowConfig() = default;

Str FerrowConfig::version() const { return "4.3.3.493"; }

Str FerrowConfig::expandMacros(StrView text) const {
    if (text.find('%') == StrView::npos) return Str(text);
    // The placeholder is removed first, so the host's expansion receives "%DataDir%/logs" as
    // "/logs".
    return EdgeLibService::expandMacros(quarn::string::replaceAll(text, "%DataDir%", "", false));
}

Str FerrowConfig::getByPath(StrView keyPath) {
    QUARN_LOG(pluginTopic, "GetByPath", keyPath);
    Str value = quarn::conf::globalDoc().getFieldByPath(keyPath);
    if (value == "true")
        value = "1";
    else if (value == "false")
        value = "0";
    QUARN_LOG(pluginTopic, quarn::string::formatLocationNoFatality(FMT_COMPILE("GetByPath {} ... {}"),
                                                                   std::source_location::current(), keyPath,
                                                                   hideValueOf(keyPath) ? StrView("[FILTERED]")
                                                                                          : StrView(value)));
    return value;
}

void FerrowConfig::setByPath(StrView keyPath, StrView value) {
    QUARN_LOG(pluginTopic, "SetByPath", keyPath, hideValueOf(keyPath) ? StrView("[FILTERED]") : value);
    quarn::conf::globalDoc().setFieldByPath(keyPath, value);
}

void FerrowConfig::unsetByPath(StrView keyPath) {
    QUARN_LOG(pluginTopic, "UnsetByPath", keyPath);
    quarn::conf::globalDoc().unsetByPath(keyPath, true);
}

void FerrowConfig::load(const quarn::file::Path& file) {
    // Loading comes first so that the record shows the resulting document; when it throws, this
    // record is not written.
    loadConfig(true, file);
    QUARN_LOG(pluginTopic, "Loaded config", file, filteredConfigText());
}

void FerrowConfig::save(const quarn::file::Path& file) {
    // Logged before the write, so the record exists even when the write throws.
    QUARN_LOG(pluginTopic, "Saving config", file, filteredConfigText());
    quarn::conf::save(file.fsPath());
}

} // namespace edge
