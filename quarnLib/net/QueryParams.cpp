/*
 * Converts between a sorted key/value map and its query text. Packing writes raw text while
 * __fromString decodes, so a value set as "50%" has to be encoded beforehand to survive the round
 * trip.
 */
#include "quarnLib/net/QueryParams.h"

#include "quarnLib/net/urlEncoding.h"

namespace quarn::net {

string::Str packQueryString(const QueryMap& params) {
    string::Str out;
    for (const auto& [key, value] : params) {
        if (!out.empty()) out += '&';
        out += key;
        out += '=';
        out += value;
    }
    return out;
}

QueryMap unpackQueryString(string::StrView text, bool decode) {
    // Cutting before the split drops every pair after a NUL; with no NUL, find gives npos and
    // substr keeps the whole text.
    if (decode) text = text.substr(0, text.find('\0'));
    auto take = [decode](string::StrView part) { return decode ? urlDecode(part) : string::Str(part); };
    QueryMap out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const string::StrView piece = text.substr(0, amp);
        // The npos test is needed because npos + 1 wraps to 0 and would restart the same text.
        // "a=1&&b" yields "a=1", an empty piece that is skipped, and "b" with an empty value.
        text = amp == string::StrView::npos ? string::StrView() : text.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const string::StrView key = piece.substr(0, eq);
        const string::StrView value = eq == string::StrView::npos ? string::StrView() : piece.substr(eq + 1);
        out.insert_or_assign(take(key), take(value));
    }
    return out;
}

QueryParams::QueryParams(std::initializer_list<QueryMap::value_type> pairs) {
    for (const auto& [key, value] : pairs) set(key, value);
}

void QueryParams::set(string::Str key, string::Str value) { params_.insert_or_assign(std::move(key), std::move(value)); }

string::Str QueryParams::__toString() const { return packQueryString(params_); }

void QueryParams::__fromString(string::StrView text, QueryParams& out) { out.params_ = unpackQueryString(text, true); }

} // namespace quarn::net
