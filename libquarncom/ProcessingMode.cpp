/*
 * Converts the processing mode to and from its text. Reading goes through one table of accepted
 * spellings, writing through a switch that gives the first spelling of each mode, so written text
 * reads back as the same mode.
 */
#include "libquarncom/ProcessingMode.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <array>
#include <string_view>
#include <utility>

namespace quarncom {

namespace {
// In the order they are tried; the first match decides.
constexpr std::array<std::pair<std::string_view, ProcessingMode>, 4> accepted{{
    {"retain_original", ProcessingMode::retain_original},
    {"retain original", ProcessingMode::retain_original},
    {"optimize", ProcessingMode::optimize},
    {"optimized", ProcessingMode::optimize},
}};
} // namespace

// Each comparison covers the whole text, so "Optimized" fails on "optimize" and matches the fourth
// entry. On a throw, out keeps its old value.
void __fromString(quarn::string::StrView text, ProcessingMode& out) {
    for (const auto& [name, mode] : accepted) {
        if (quarn::string::equalsNoCase(text, name)) {
            out = mode;
            return;
        }
    }
    throw quarn::makeError(quarn::error::Code::FromString, quarn::toMessage("Failed to parse ProcessingMode", text),
                           quarn::log::Level::Error);
}

quarn::string::Str __toString(ProcessingMode mode) {
    switch (mode) {
    case ProcessingMode::retain_original: return "retain_original";
    case ProcessingMode::optimize: return "optimize";
    }
    // Reached only by a number without an enumerator, such as 2.
    quarn::error::fatality(quarn::toMessage("Corrupt processing mode", static_cast<std::int32_t>(mode)),
                           std::source_location::current());
}

} // namespace quarncom
