/*
 * Builds the one-line JSON text of a log record for programs to read. The thread's context fields
 * go into the object first and the record's own members are assigned over them, so the order of
 * these steps decides who wins a name clash.
 */
#include "quarnLib/log/sink/formatStructured.h"

#include "quarnLib/json/toJson.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/sink/sanitize.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/string/toStringOverloads.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quarn::log::sink {

namespace {

std::string asciiLower(string::Str text) {
    // Changes only A to Z, whatever the locale: "NetServer" becomes "netserver".
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::string(std::move(text));
}

} // namespace

string::Str formatStructured(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                             const Fields& fields, const std::source_location& location, const TimeStamp& time,
                             const Fields& threadFields) {
    const Options& opts = options();
    nlohmann::json record = nlohmann::json::object();
    for (const auto& [key, value] : threadFields) record[key.std()] = value;

    record["message"] = sanitizeUtf8(message).std();
    // With the option off nothing is assigned, so a context field called "location" stays in the
    // record.
    if (opts.location.load()) record["location"] = toString(location).std();
    if (opts.timestamp.load()) record["timestamp"] = toString(time).std();
    if (level) record["log_level"] = asciiLower(toString(*level));
    if (topic) record["log_topic"] = asciiLower(toString(*topic));
    if (!fields.empty()) record["fields"] = json::convertToJson(fields).value();

    // The default error handler would throw on invalid UTF-8, which keys and context values may
    // still hold.
    string::Str line(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    line += '\n';
    return line;
}

} // namespace quarn::log::sink
