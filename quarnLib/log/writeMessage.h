#pragma once
// The one way code writes a log record: QUARN_LOG and QUARN_LOG_AT.
//
//     QUARN_LOG(log::Level::Warn, "Failed to watch", path, code);
//     QUARN_LOG_AT(std::pair(log::Level::Error, log::Topic::Conn), location, "Lost", peer);
//
// The selector is tested first (log::isEnabled). Only when it passes are the
// location and the message pieces evaluated, the pieces joined into the message
// by toMessage (each rendered, trimmed, empty ones dropped, joined by one blank)
// and the record written, without fields (log::write). A record that does not
// pass costs the test alone: no piece is rendered, no function in the argument
// list is called. A single piece that is already a text (string::Str) is the
// message as it stands.

#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp> // the empty Fields

#include <source_location>

/// Writes a record at the source line of the call when `selector` passes; the
/// pieces are evaluated only then.
#define QUARN_LOG(selector, ...) QUARN_LOG_AT(selector, ::std::source_location::current(), __VA_ARGS__)

/// QUARN_LOG with the record's source location given (a std::source_location),
/// for helpers that log on behalf of their caller.
#define QUARN_LOG_AT(selector, location, ...)                                                                  \
    do {                                                                                                       \
        if (const ::quarn::log::Selector quarnLogSelector_{selector}; ::quarn::log::isEnabled(quarnLogSelector_)) \
            ::quarn::log::internal::writePieces(quarnLogSelector_, location, __VA_ARGS__);                     \
    } while (false)

namespace quarn::log::internal {

/// The write behind QUARN_LOG, made after the selector has passed.
template <class... Pieces>
void writePieces(const Selector& selector, const std::source_location& location, const Pieces&... pieces) noexcept {
    write(selector, toMessage(pieces...), {}, location);
}

inline void writePieces(const Selector& selector, const std::source_location& location,
                        const string::Str& message) noexcept {
    write(selector, message, {}, location);
}

} // namespace quarn::log::internal
