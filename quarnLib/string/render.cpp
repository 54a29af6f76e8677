/*
 * Holds the JSON display form, the text that stands for an unrenderable value, and the debugger
 * stop used when a member hook throws.
 */
#include "quarnLib/string/render.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <string>

namespace quarn {

template <class J>
    requires std::same_as<J, nlohmann::json>
string::Str __render(const J& j, DisambigTag) {
    // With strict, a string that is not valid UTF-8 throws, which render returns as an Error.
    return string::Str(j.dump(4, ' ', false, nlohmann::json::error_handler_t::strict));
}
template string::Str __render<nlohmann::json>(const nlohmann::json&, DisambigTag);

namespace string {
Str renderErrorText(const Error& e) noexcept {
    Str out = "[render error] ";
    out += e.__toString();
    return out;
}
} // namespace string

namespace internal {
void breakIfDebugged() noexcept {
    try {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("TracerPid:", 0) != 0) continue;
            // The prefix is 10 characters long and stol skips the white space after it; a tracer
            // id of 0 means no debugger.
            if (std::stol(line.substr(10)) != 0) std::raise(SIGTRAP);
            return;
        }
    } catch (...) {
        // No way to tell: carry on as without a debugger.
    }
}
} // namespace internal

} // namespace quarn
