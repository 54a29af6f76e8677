/*
 * Turns toolkit conditions into Error values, returned or thrown, with one conversion behind both:
 * a good condition gives an Error that tests false, so nothing is thrown for it.
 */
#include "libquarncom/dcmtk/error.h"

#include "quarnLib/string/toMessage.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/ofstd/ofcond.h>

#include <fmt/format.h>

#include <algorithm>

namespace quarncom {

quarn::Error makeDcmtkErr(const OFCondition& condition, std::source_location location) noexcept {
    if (condition.good()) return quarn::Error(location);
    return quarn::makeError(quarn::error::Code::DcmtkLib, quarn::toMessage(condition), std::nullopt, location);
}

void throwIfDcmtkErr(const OFCondition& condition, std::source_location location) {
    if (quarn::Error e = makeDcmtkErr(condition, location)) throw e;
}

bool isTagNotFound(const OFCondition& condition) noexcept {
    // Status, module and code decide; the text is not compared, so a condition with other wording
    // still matches.
    static const OFCondition notFound(EC_TagNotFound);
    return condition.status() == OF_error && condition.module() == notFound.module() &&
           condition.code() == notFound.code();
}

} // namespace quarncom

namespace quarn {

string::Str __render(const OFCondition& condition, DisambigTag) {
    // A null text becomes an empty one, as a string must not be built from a null pointer.
    string::Str text = condition.text() != nullptr ? condition.text() : "";
    std::replace(text.begin(), text.end(), '\n', '\t');
    return fmt::format("{:04x}:{:04x} {}", condition.module(), condition.code(), text);
}

} // namespace quarn
