#pragma once
// Writing a record whose message is built from pieces (toMessage: each piece
// rendered, trimmed, empty ones dropped, joined by one blank), with the pieces
// rendered only when the selector passes.

#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp> // the empty Fields

#include <source_location>

namespace quarn::log {

template <class... Pieces>
void writeMessage(const Selector& selector, const std::source_location& location, const Pieces&... pieces) noexcept {
    if (isEnabled(selector)) write(selector, toMessage(pieces...), {}, location);
}

} // namespace quarn::log
