// MLLP framing over a real loopback connection: frames cut from one receive or
// from many, bytes of the blocks inside a message, peers that close before, in
// or between frames, a wrong first byte, a frame beyond the reader's limit, a
// long connection whose total exceeds that limit many times, a frame that must
// arrive whole in time from its first byte, and the writes of a frame.

#include "edgeLib/hl7/mllp.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/net/BufferedStream.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/Loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace hl7_mllp_test {

using edge::hl7::mllp::readFrame;
using edge::hl7::mllp::writeFrame;
using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::StreamPair;

std::string framed(const std::string& message) { return "\x0b" + message + "\x1c\r"; }

std::string frameText(const quarn::ErrorOr<quarn::memory::View<const unsigned char>>& frame) {
    if (!frame.hasValue()) return "<error> " + std::string(frame.error().what());
    return std::string(edge::hl7::mllp::asText(*frame));
}

TEST(HL7MllpTest, ReadsOneFrameAndStopsAfterItsEndBlock) {
    StreamPair pair;
    quarn::net::BufferedStream reader(pair.stream, 1 << 20);
    pair.peerSends("\x0bMSH|a\x1c\r\x0b");
    EXPECT_EQ(frameText(readFrame(reader)), "MSH|a");
    EXPECT_EQ(quarn::test::text(reader.unread()), "\x0b");
}

TEST(HL7MllpTest, CutsFramesApartWhateverTheSegments) {
    StreamPair pair;
    quarn::net::BufferedStream reader(pair.stream, 1 << 20);
    // Two frames in one segment, then a frame split inside its end block and
    // followed by bytes that are no frame.
    pair.peerSends(framed("MSH|1") + framed("MSH|2"));
    EXPECT_EQ(frameText(readFrame(reader)), "MSH|1");
    EXPECT_EQ(frameText(readFrame(reader)), "MSH|2");

    std::thread feeder = pair.feed({"\x0bMSH|3\x1c", "\rtail"});
    EXPECT_EQ(frameText(readFrame(reader)), "MSH|3");
    EXPECT_THAT(readFrame(reader), HasError(Code::NotFound, testing::HasSubstr("Expected")));
    feeder.join();
    // The refused byte stays; the stream is useless for framing from here on.
    EXPECT_EQ(quarn::test::text(reader.unread()).substr(0, 4), "tail");
}

TEST(HL7MllpTest, BlockBytesInsideAMessageBelongToIt) {
    StreamPair pair;
    quarn::net::BufferedStream reader(pair.stream, 1 << 20);
    pair.peerSends(framed("MSH|\x1cx\x0b\ry") + framed(""));
    EXPECT_EQ(frameText(readFrame(reader)), "MSH|\x1cx\x0b\ry");
    EXPECT_EQ(frameText(readFrame(reader)), "");
}

TEST(HL7MllpTest, PeerClosingGivesEndOfFile) {
    for (const std::string& sent : {std::string(), framed("MSH|a"), std::string("\x0bMSH|partial\x1c")}) {
        StreamPair pair;
        quarn::net::BufferedStream reader(pair.stream, 1 << 20);
        pair.peerSends(sent);
        (void)pair.peer.close();
        if (!sent.empty() && sent.back() == '\r') {
            EXPECT_EQ(frameText(readFrame(reader)), "MSH|a");
        }
        EXPECT_THAT(readFrame(reader), HasError(Code::EndOfFile)) << testing::PrintToString(sent);
    }
}

TEST(HL7MllpTest, WrongFirstByteIsRefused) {
    StreamPair pair;
    quarn::net::BufferedStream reader(pair.stream, 1 << 20);
    pair.peerSends("MSH|a\x1c\r");
    EXPECT_THAT(readFrame(reader), HasError(Code::NotFound, testing::StartsWith("Expected")));
}

TEST(HL7MllpTest, FrameBeyondTheLimitFailsWithoutAnEndBlock) {
    StreamPair pair;
    quarn::net::BufferedStream reader(pair.stream, 64 * 1024 + 1024, 4096);
    // 2 MiB without an end block: the reader stops at its limit.
    std::thread sender([&] {
        const std::string chunk(64 * 1024, 'A');
        (void)::send(pair.peer.get(), "\x0b", 1, MSG_NOSIGNAL);
        for (int i = 0; i < 32; ++i)
            if (::send(pair.peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    });
    EXPECT_THAT(readFrame(reader), HasError(Code::ReadLimitExceeded));
    EXPECT_LE(reader.capacity(), reader.limit());
    pair.stream.close(false);
    sender.join();
}

TEST(HL7MllpTest, LimitHoldsPerFrameNotPerConnection) {
    StreamPair pair;
    const std::string message = "MSH|^~\\&|" + std::string(900, 'x');
    quarn::net::BufferedStream reader(pair.stream, 2 * (message.size() + 3), 4096);
    // 2000 frames, about 1.8 MB in all: a thousand times the limit.
    std::thread sender([&] {
        for (int i = 0; i < 2000; ++i) pair.peerSends(framed(message));
    });
    int read = 0;
    for (; read < 2000; ++read) {
        const auto frame = readFrame(reader);
        if (!frame.hasValue()) {
            ADD_FAILURE() << "frame " << read << ": " << frame.error().what();
            break;
        }
        ASSERT_EQ(frame->size(), message.size());
    }
    EXPECT_EQ(read, 2000);
    sender.join();
}

TEST(HL7MllpTest, AFrameMustArriveWholeWithinItsTimeFromItsFirstByte) {
    using namespace std::chrono_literals;
    const quarn::time::Duration frameTime(1s);
    {
        // The wait for the start block is the read timeout's (5 s), not the
        // frame's; a frame in pieces that ends in time is read whole (the pieces
        // have most of the 2 s, for a busy machine).
        StreamPair pair;
        quarn::net::BufferedStream reader(pair.stream, 1 << 20);
        std::thread sender([&] {
            std::this_thread::sleep_for(2500ms);
            pair.segment("\x0bMSH|");
            std::this_thread::sleep_for(100ms);
            pair.segment("a\x1c");
            std::this_thread::sleep_for(100ms);
            pair.segment("\r\x0b");
        });
        EXPECT_EQ(frameText(readFrame(reader, pair.stream, quarn::time::Duration(2s))), "MSH|a");
        sender.join();
        EXPECT_EQ(quarn::test::text(reader.unread()), "\x0b");
    }
    {
        // A sender that trickles one byte at a time is cut at the frame's time,
        // long before the read timeout (5 s) would end a single wait.
        StreamPair pair;
        quarn::net::BufferedStream reader(pair.stream, 1 << 20);
        std::atomic<bool> done{false};
        std::thread sender([&] {
            (void)::send(pair.peer.get(), "\x0b", 1, MSG_NOSIGNAL);
            while (!done && ::send(pair.peer.get(), "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(50ms);
        });
        const auto before = std::chrono::steady_clock::now();
        EXPECT_THAT(readFrame(reader, pair.stream, frameTime),
                    HasError(Code::NetTimeout, testing::StartsWith("Frame not complete within 1s of its first byte")));
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 4s);
        done = true;
        sender.join();
    }
    {
        // Silence within a frame still ends at the read timeout, with its error.
        StreamPair pair({5s, 1s, 5s});
        quarn::net::BufferedStream reader(pair.stream, 1 << 20);
        pair.peerSends("\x0bMSH|");
        EXPECT_THAT(readFrame(reader, pair.stream, quarn::time::Duration(30s)),
                    HasError(Code::NetTimeout, testing::HasSubstr("Timed out waiting for")));
    }
}

TEST(HL7MllpTest, WritesAFrame) {
    StreamPair pair;
    ASSERT_THAT(writeFrame(pair.stream, std::string_view("MSH|a\rMSA|AA|1\r")), IsOk());
    ASSERT_THAT(writeFrame(pair.stream, std::string_view()), IsOk());
    const std::string expected = framed("MSH|a\rMSA|AA|1\r") + framed("");
    EXPECT_EQ(pair.peerReads(expected.size()), expected);
}

} // namespace hl7_mllp_test
