/*
 * Turns text into log enums and topic lists. The single-name readers share one template that looks
 * the name up and throws when nothing matches. The list reader cuts its text at commas and sends
 * each piece through the general text conversion, whose returned error it throws again.
 */
#include "quarnLib/log/parse.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/string/enumNames.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"
#include "quarnLib/util/typeName.h"

#include <source_location>

namespace quarn::log {

namespace {
template <class E>
void fromName(string::StrView text, E& out, const std::source_location& location) {
    // The result is assigned only after a match, so a failed lookup leaves the caller's value as
    // it was.
    const auto value = string::enumFromName<E>(text);
    if (!value)
        throw makeError(error::Code::FromString,
                        toMessage("Failed to translate", text, "to enum", util::typeName<E, false>()), std::nullopt,
                        location);
    out = *value;
}
} // namespace

void __fromString(string::StrView text, Level& out) { fromName(text, out, std::source_location::current()); }
void __fromString(string::StrView text, Topic& out) { fromName(text, out, std::source_location::current()); }
void __fromString(string::StrView text, ConsoleFormat& out) {
    fromName(text, out, std::source_location::current());
}

void parseTopics(const string::Str& text, std::vector<Topic>& out) {
    const string::StrView list = string::trim(text, "\t\n\r{}");
    if (list.empty()) return;
    string::StrView rest = list;
    while (true) {
        const auto comma = rest.find(',');
        // For the last name comma is npos, and substr then takes all that is left. "{Conn, DICOM}"
        // gives "Conn", then " DICOM", which is trimmed to "DICOM".
        const string::StrView piece = string::trim(rest.substr(0, comma), " \t\n\r");
        Topic topic{};
        if (Error e = string::convertFromString(topic, piece); e.failed()) throw e;
        out.push_back(topic);
        if (comma == string::StrView::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

} // namespace quarn::log

namespace quarn {
void __fromString(string::StrView text, std::vector<log::Topic>& out, DisambigTag) {
    log::parseTopics(string::Str(text), out);
}
} // namespace quarn
