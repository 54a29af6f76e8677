#include "quarnLib/conn/rpc/internal/fields.h"

#include "quarnLib/error/Error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarn::conn::rpc::internal {

std::vector<string::StrView> splitFields(string::StrView text, char separator) {
    std::vector<string::StrView> fields;
    if (text.empty()) return fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        fields.push_back(text.substr(start, end == string::StrView::npos ? string::StrView::npos : end - start));
        if (end == string::StrView::npos) return fields;
        start = end + 1;
    }
}

string::Str idText(const nlohmann::json& id, string::StrView wrongType) {
    if (id.is_string()) return id.get_ref<const std::string&>();
    // A value built in code may hold a non-negative number as a signed one;
    // parsed text always gives the unsigned kind.
    if (id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0))
        return fmt::format("{}", id.get<std::uint64_t>());
    throw makeError(error::Code::JsonType, string::Str(wrongType));
}

} // namespace quarn::conn::rpc::internal
