#pragma once
// MLLP framing of HL7 messages on a TCP stream, both directions:
//
//   0x0B | the message bytes, unchanged | 0x1C 0x0D
//
// Several frames may follow one another on one connection. A lone 0x1C or 0x0D
// inside a message belongs to the message.
//
//   quarn::net::BufferedStream reader(stream, maxFrame + 1024, 4096);
//   auto message = edge::hl7::mllp::readFrame(reader);   // EndOfFile: peer closed
//   if (auto e = edge::hl7::mllp::writeFrame(stream, ack); e) ...

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

namespace quarn::net {
class BufferedStream;
class Stream;
} // namespace quarn::net

namespace edge::hl7::mllp {

/// The start block: the one byte 0x0B.
quarn::memory::View<const unsigned char> startBlock() noexcept;
/// The end block: the two bytes 0x1C 0x0D.
quarn::memory::View<const unsigned char> endBlock() noexcept;

/// Reads one frame and returns its message bytes: exactly the start block
/// (another byte fails with the reader's NotFound "Expected ..." error), then
/// everything up to the first end block, which is consumed; bytes after it stay
/// in the reader for the next frame. The view points into the reader's buffer and
/// stays valid until its next read. The reader's errors come back unchanged:
/// EndOfFile when the peer closed (before a frame, or within one: the partial
/// message is dropped), ReadLimitExceeded when one frame does not fit the
/// reader's limit, the stream's time-out and network errors.
quarn::ErrorOr<quarn::memory::View<const unsigned char>> readFrame(quarn::net::BufferedStream& reader) noexcept;

/// readFrame with a bound on the whole frame: from its start block on, the rest
/// of the frame must arrive within `frameTime`, however the sender spreads its
/// bytes; otherwise it fails with NetTimeout "Frame not complete within <time>
/// of its first byte" (the bytes received stay in the reader). The wait for the
/// start block, and for each further byte, is still bounded by the stream's
/// read timeout, with its error. `reader` reads from `stream`, a plain TCP
/// stream (the waits are on its socket).
quarn::ErrorOr<quarn::memory::View<const unsigned char>>
readFrame(quarn::net::BufferedStream& reader, const quarn::net::Stream& stream, quarn::time::Duration frameTime) noexcept;

/// Writes one frame: start block, message, end block, in a single write so
/// that the frame leaves together. The write's error is the result.
quarn::Error writeFrame(quarn::net::Stream& stream, quarn::memory::View<const unsigned char> message) noexcept;
quarn::Error writeFrame(quarn::net::Stream& stream, quarn::string::StrView message) noexcept;

/// The bytes of a view as text (no copy).
quarn::string::StrView asText(quarn::memory::View<const unsigned char> bytes) noexcept;
/// The bytes of a text as a view (no copy).
quarn::memory::View<const unsigned char> asBytes(quarn::string::StrView text) noexcept;

} // namespace edge::hl7::mllp
