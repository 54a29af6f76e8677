#include "quarnLib/json/document.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace quarn::json {

namespace {

/// The non-empty segments of a dotted key path, as views into `path`.
std::vector<string::StrView> splitPath(string::StrView path) {
    std::vector<string::StrView> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        const string::StrView segment = path.substr(start, dot == string::StrView::npos ? dot : dot - start);
        if (!segment.empty()) segments.push_back(segment);
        if (dot == string::StrView::npos) break;
        start = dot + 1;
    }
    return segments;
}

/// The node at `path`, or null when a member is missing or null or a node on
/// the way is not an object.
const nlohmann::json* findPath(const nlohmann::json& root, string::StrView path) {
    const nlohmann::json* node = &root;
    for (const string::StrView segment : splitPath(path)) {
        if (!node->is_object()) return nullptr;
        const auto member = node->find(segment);
        if (member == node->end() || member->is_null()) return nullptr;
        node = &*member;
    }
    return node;
}

Error notFound(string::StrView path, const std::source_location& location) {
    return makeError(error::Code::JsonCompNotFound, toMessage(path), std::nullopt, location);
}

} // namespace

ErrorOr<std::reference_wrapper<const nlohmann::json>> lookupPath(const nlohmann::json& root,
                                                                 string::StrView path) noexcept {
    return guarded([&]() -> ErrorOr<std::reference_wrapper<const nlohmann::json>> {
        if (const nlohmann::json* node = findPath(root, path)) return std::cref(*node);
        return notFound(path, std::source_location::current());
    });
}

ErrorOr<nlohmann::json> lookupPath(nlohmann::json& root, string::StrView path) noexcept {
    return guarded([&]() -> ErrorOr<nlohmann::json> {
        if (const nlohmann::json* node = findPath(root, path)) return *node;
        return notFound(path, std::source_location::current());
    });
}

ErrorOr<std::reference_wrapper<nlohmann::json>> buildPath(nlohmann::json& root, string::StrView path) noexcept {
    return guarded([&]() -> ErrorOr<std::reference_wrapper<nlohmann::json>> {
        nlohmann::json* node = &root;
        for (const string::StrView segment : splitPath(path)) {
            // A null node becomes an object and a missing member is inserted as null;
            // any other kind throws the library's type error 305 before anything changes.
            // Only new nodes follow a change, so a failure leaves the document as it was.
            node = &(*node)[segment];
        }
        return std::ref(*node);
    });
}

} // namespace quarn::json
