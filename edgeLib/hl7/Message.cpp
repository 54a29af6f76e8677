/*
 * Splits a message into segment texts once, at parsing, and splits a segment into fields only when
 * getField asks for one. Each lookup takes the separator from the first segment and walks the
 * segments in order until the name matches.
 */
#include "edgeLib/hl7/Message.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"

#include <fmt/format.h>

namespace edge::hl7 {

using quarn::string::Str;
using quarn::string::StrView;

namespace {

constexpr char segmentEnd = '\r';

/// The pieces of `segment` between separators, empty ones kept.
std::vector<StrView> hl7FieldsOf(StrView segment, char separator) {
    // There is at least one piece, even for an empty text, so callers may use front(). "MSA|AA|"
    // gives "MSA", "AA" and an empty third piece.
    std::vector<StrView> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t next = segment.find(separator, start);
        if (next == StrView::npos) {
            fields.push_back(segment.substr(start));
            return fields;
        }
        fields.push_back(segment.substr(start, next - start));
        start = next + 1;
    }
}

} // namespace

void Message::__fromString(StrView text, Message& out) {
    std::vector<Str> segments;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(segmentEnd, start);
        if (end == StrView::npos) end = text.size();
        // Two CRs in a row give end == start and add nothing. getField and __render count on
        // stored segments not being empty.
        if (end > start) segments.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    out.segments_ = std::move(segments);
}

quarn::ErrorOr<StrView> Message::getField(StrView segment, std::uint64_t index) const noexcept {
    using quarn::error::Code;
    if (segments_.empty()) return quarn::makeError(Code::NotFound, "the message has no segments");
    const Str& first = segments_.front();
    // The separator is read from byte 3, so at least four bytes are needed.
    if (first.size() <= 3)
        return quarn::makeError(Code::NotFound,
                                fmt::format("the first segment (MSH) is not long enough length={}", first.size()));
    const char separator = first[3];
    // MSH-1 is the separator itself, so the pieces of MSH are numbered one lower.
    const std::uint64_t wanted = segment == "MSH" ? index - 1 : index;
    // The function is noexcept, so an exception from building the field list has to become a
    // returned error.
    try {
        for (const Str& text : segments_) {
            const std::vector<StrView> fields = hl7FieldsOf(text, separator);
            if (fields.front() != segment) continue;
            // The piece points into segments_, not into the local vector, so it outlives this
            // call.
            if (wanted < fields.size()) return fields[wanted];
            // The first segment of that name decides; a later one with more fields is not tried.
            return quarn::makeError(Code::NotFound,
                                    fmt::format("requested field {} out of {} fields", wanted, fields.size()));
        }
    } catch (const std::exception& e) {
        return quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
    }
    return quarn::makeError(Code::NotFound, "no corresponding segment");
}

Str Message::__render() const {
    Str out;
    for (const Str& text : segments_) {
        if (!out.empty()) out += "\\r"; // segments are never empty
        out += text;
    }
    return out;
}

} // namespace edge::hl7
