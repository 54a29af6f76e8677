#include "quarnLib/conn/requestLine.h"

#include "quarnLib/error/Error.h"

#include <nlohmann/json.hpp>

namespace quarn::conn {

namespace {

bool isControl(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

} // namespace

string::StrView lineValue(string::StrView role, string::StrView value, string::StrView alsoRefused) {
    const char* held = nullptr;
    string::Str other;
    for (const char c : value) {
        if (c == '|') held = "a \"|\"";
        else if (isControl(c)) held = "a control character";
        else if (alsoRefused.find(c) != string::StrView::npos) {
            other = string::Str("a \"") + c + "\"";
            held = other.c_str();
        }
        if (held != nullptr) break;
    }
    if (held == nullptr) return value;
    throw makeError(error::Code::InvalidParam,
                    string::Str("The ") + string::Str(role) + " cannot be sent to the cloud service: it holds " + held);
}

string::Str blankedLineText(string::StrView text) {
    string::Str out(text);
    for (char& c : out)
        if (c == '|' || isControl(c)) c = ' ';
    return out;
}

string::Str lineJson(const nlohmann::json& value) {
    const string::Str compact = value.dump();
    string::Str out;
    out.reserve(compact.size());
    // Outside strings JSON has no "|" and no DEL, so every one is inside a string,
    // where the escape stands for the same character. The other control
    // characters are escaped by the writer already.
    for (const char c : compact) {
        if (c == '|') out += "\\u007c";
        else if (c == '\x7f') out += "\\u007f";
        else out += c;
    }
    return out;
}

string::Str lineQuery(string::StrView query) {
    // The caller percent-encoded each value already; encoding again would turn
    // "%20" into "%2520". A "|" or control character can only forge the line.
    return string::Str(lineValue("worklist query", query));
}

} // namespace quarn::conn
