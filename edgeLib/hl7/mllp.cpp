#include "edgeLib/hl7/mllp.h"

#include "quarnLib/net/BufferedStream.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/net/Stream.h"

#include <string>

namespace edge::hl7::mllp {

namespace {
constexpr unsigned char mllpStartBytes[] = {0x0B};
constexpr unsigned char mllpEndBytes[] = {0x1C, 0x0D};
} // namespace

quarn::memory::View<const unsigned char> startBlock() noexcept {
    return {mllpStartBytes, sizeof mllpStartBytes};
}

quarn::memory::View<const unsigned char> endBlock() noexcept {
    return {mllpEndBytes, sizeof mllpEndBytes};
}

quarn::ErrorOr<quarn::memory::View<const unsigned char>> readFrame(quarn::net::BufferedStream& reader) noexcept {
    if (quarn::Error e = reader.readExpect(startBlock()); e.failed()) return e;
    return reader.readUntil(endBlock());
}

quarn::Error writeFrame(quarn::net::Stream& stream, quarn::memory::View<const unsigned char> message) noexcept {
    // One write, not three: many senders read their ACK with a single receive,
    // and a start block sent alone would arrive as a reply of its own.
    return quarn::guarded([&]() -> quarn::Error {
        std::string frame;
        frame.reserve(message.size() + 3);
        frame += static_cast<char>(mllpStartBytes[0]);
        frame += asText(message);
        frame.append(reinterpret_cast<const char*>(mllpEndBytes), sizeof mllpEndBytes);
        return stream.write(asBytes(frame));
    });
}

quarn::Error writeFrame(quarn::net::Stream& stream, quarn::string::StrView message) noexcept {
    return writeFrame(stream, asBytes(message));
}

quarn::string::StrView asText(quarn::memory::View<const unsigned char> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

quarn::memory::View<const unsigned char> asBytes(quarn::string::StrView text) noexcept {
    return {text.data(), text.size()};
}

} // namespace edge::hl7::mllp
