/*
 * Puts one converted pair into a record's fields and falls back to the error's text when there is
 * no value.
 */
#include "quarnLib/log/fields.h"

#include "quarnLib/string/format.h"
#include "quarnLib/string/render.h"
#include "quarnLib/string/toString.h"

#include <fmt/compile.h>

namespace quarn::log::internal {

void addField(Fields& fields, string::StrView key, ErrorOr<nlohmann::json> converted) {
    if (converted.hasValue()) {
        fields[string::Str(key)] = std::move(converted).value();
        return;
    }
    ErrorOr<string::Str> text = toStringChecked(converted.error());
    // Turning the error into text can fail as well; the stored text then describes that second
    // failure.
    string::Str errorText = text.hasValue() ? std::move(text).value() : string::renderErrorText(text.error());
    fields[string::format(FMT_COMPILE("[error-{}]"), key)] = nlohmann::json(static_cast<std::string&&>(errorText));
}

} // namespace quarn::log::internal
