/*
 * Wraps messages in start and end blocks for sending and unwraps them on reading. Both readFrame
 * forms consume the start block and leave the extraction to readUntil; the timed one first waits
 * until the whole end block is buffered, so that one deadline covers the frame. writeFrame joins
 * the blocks and the message into one buffer.
 */
#include "edgeLib/hl7/mllp.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/net/BufferedStream.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/string/format.h"

#include <chrono>
#include <string>

namespace edge::hl7::mllp {

namespace {
// The arrays have static storage, so the views from startBlock and endBlock stay valid for the
// whole run.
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

quarn::ErrorOr<quarn::memory::View<const unsigned char>>
readFrame(quarn::net::BufferedStream& reader, const quarn::net::Stream& stream, quarn::time::Duration frameTime) noexcept {
    if (quarn::Error e = reader.readExpect(startBlock()); e.failed()) return e;
    // Set once, after the start block has arrived. Later bytes do not move it, so a sender that
    // trickles its data gains no extra time.
    const auto deadline = std::chrono::steady_clock::now() + frameTime.chrono();
    const quarn::string::StrView end = asText(endBlock());
    // The unread bytes known to hold no end block that ends in them.
    std::uint64_t searched = 0;
    for (;;) {
        // Fetched anew in each round, because a view into the reader's buffer holds only until its
        // next read.
        const quarn::string::StrView have = asText(reader.unread());
        // Steps back one byte, since the two-byte end block may be split between reads. If 10
        // bytes were searched and the last was 0x1C, the search resumes at 9 and finds the pair
        // once 0x0D arrives at 10.
        const std::uint64_t from = searched >= end.size() - 1 ? searched - (end.size() - 1) : 0;
        if (have.find(end, from) != quarn::string::StrView::npos) return reader.readUntil(endBlock());
        searched = have.size();

        quarn::ErrorOr<bool> readable = stream.socket().waitReadableBefore(deadline);
        if (!readable.hasValue()) return std::move(readable).error();
        if (!*readable)
            return quarn::makeError(quarn::error::Code::NetTimeout,
                                    quarn::string::format("Frame not complete within {} of its first byte", frameTime));
        if (quarn::Error e = reader.read(0); e.failed()) return e;
    }
}

quarn::Error writeFrame(quarn::net::Stream& stream, quarn::memory::View<const unsigned char> message) noexcept {
    // One write, not three: many senders read their ACK with a single receive,
    // and a start block sent alone would arrive as a reply of its own.
    return quarn::guarded([&]() -> quarn::Error {
        std::string frame;
        // Three more bytes for the framing, one before and two after: a 100-byte message makes a
        // 103-byte frame.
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
