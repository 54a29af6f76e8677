// net::BufferedStream over a loopback Stream whose peer the test drives segment
// by segment: MLLP frames cut byte by byte and two to a segment, delimiters split
// over receives, a long connection through a small limit, readAll at its limit
// and the offsets of readExpect's mismatches.
#include "quarnLib/net/BufferedStream.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/Loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using quarn::net::BufferedStream;
using quarn::net::Stream;
using quarn::net::Timeouts;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::StreamPair;
using quarn::test::bytes;
using quarn::test::text;
using ::testing::StartsWith;
namespace code = quarn::error;

namespace {

// Drives one reader over a real socket pair and checks what each call returns, what it leaves
// unread and how large its buffer grows. The test sends pieces through the link, either directly
// or from a feeder running beside the reader, and readFrame() turns the received bytes back into
// messages. Consumed bytes leave the buffer while unread ones carry over into the next call, so
// the order of reads on one reader matters.
const std::string startBlock = "\x0b";
// Both bytes together end a message. Either of them alone is ordinary content.
const std::string endBlock = "\x1c\x0d";

std::string frame(std::string_view message) { return startBlock + std::string(message) + endBlock; }

/// One MLLP frame: the start block, then the message up to the end block.
quarn::ErrorOr<std::string> readFrame(BufferedStream& reader) {
    // A frame that does not open with the start block ends here with the reader's mismatch error,
    // before a search for the end block could swallow data.
    if (auto bad = reader.readExpect(bytes(startBlock))) return bad;
    // Gives the bytes before the end block and consumes the end block as well, so the next call
    // begins at the next start block.
    auto message = reader.readUntil(bytes(endBlock));
    if (!message.hasValue()) return std::move(message).error();
    // The result is a std::string of its own, so a test can read a second frame before it checks
    // the first.
    return text(*message);
}

TEST(BufferedStream, CutsMllpFramesArrivingByteByByte) {
    StreamPair link;
    // A lone end-block byte inside a message belongs to the message.
    const std::string wire = frame("MSH|first\x1c|x\rPID|1") + frame("MSH|second\r");
    std::vector<std::string> pieces;
    // Each piece is a string of one character, so the two bytes of an end block arrive in
    // different pieces too.
    for (char c : wire) pieces.emplace_back(1, c);
    auto feeder = link.feed(pieces);
    BufferedStream reader(link.stream, 1024);
    const auto first = readFrame(reader);
    const auto second = readFrame(reader);
    // Joined before the first ASSERT, which would return from the test and leave the feeder
    // unjoined.
    feeder.join();
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(*first, "MSH|first\x1c|x\rPID|1");
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(*second, "MSH|second\r");
    EXPECT_EQ(reader.unread().size(), 0u);
}

TEST(BufferedStream, CutsTwoFramesOfOneSegmentWithoutAnotherReceive) {
    // A read after the first segment would wait the whole read timeout and fail.
    StreamPair link({5s, 1s, 5s});
    // One send carries two whole frames and the start of a third, so both frames must be cut from
    // bytes already buffered.
    link.peerSends(frame("MSH|one") + frame("MSH|two") + startBlock + "MSH|thr");
    BufferedStream reader(link.stream, 1024);
    const auto one = readFrame(reader);
    const auto two = readFrame(reader);
    ASSERT_THAT(one, IsOk());
    EXPECT_EQ(*one, "MSH|one");
    ASSERT_THAT(two, IsOk());
    EXPECT_EQ(*two, "MSH|two");
    // What follows the second end block stays for the next frame.
    EXPECT_EQ(text(reader.unread()), startBlock + "MSH|thr");
    // Completes the kept bytes: "thr" and "ee" give "three".
    auto feeder = link.feed({"ee" + endBlock});
    const auto three = readFrame(reader);
    feeder.join();
    ASSERT_THAT(three, IsOk());
    EXPECT_EQ(*three, "MSH|three");
}

TEST(BufferedStream, FindsADelimiterSplitOverReceives) {
    struct Case {
        // The pieces are fed one after another. The call must return `before`, drop the delimiter
        // and keep `after` unread.
        std::string delimiter;
        std::vector<std::string> pieces;
        std::string before;
        std::string after;
    };
    // After each receive the search has to step back by up to the delimiter's length less one. In
    // "XYXYXYX" then "YZ" the match begins at offset 6, the last byte of the first piece, so
    // `before` is the six bytes "XYXYXY". Searching only the new bytes would miss it.
    const Case cases[] = {
        {endBlock, {"abc\x1c", "\x0d" "rest"}, "abc", "rest"},
        {"XYZ", {"ab", "cX", "YZ"}, "abc", ""},
        {"XYZ", {"abXY", "Z!"}, "ab", "!"},
        {"XYZ", {"X", "Y", "Z"}, "", ""},
        {"XYZ", {"aXY", "XYZ"}, "aXY", ""},    // a false start right before the real one
        {"XYZ", {"XYXYXYX", "YZ"}, "XYXYXY", ""}, // the overlap search must not skip it
        {"XX", {"aX", "aXX"}, "aXa", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces.front() + "|" + c.delimiter);
        StreamPair link;
        auto feeder = link.feed(c.pieces);
        BufferedStream reader(link.stream, 1024);
        const auto found = reader.readUntil(bytes(c.delimiter));
        feeder.join();
        ASSERT_THAT(found, IsOk());
        EXPECT_EQ(text(*found), c.before);
        EXPECT_EQ(text(reader.unread()), c.after);
    }
}

TEST(BufferedStream, ALongConnectionIsNotCutByTheLimit) {
    // The limit bounds the unread bytes, not the bytes received in total.
    constexpr int frames = 10000;
    // Length of a message without its framing. With three framing bytes each, the 10000 frames
    // make 10,270,000 bytes, sent through a reader limited to 5120.
    constexpr std::size_t frameSize = 1024;
    StreamPair link;
    // Sending needs its own thread: this much data overfills the socket buffers, and the send
    // would block with nobody reading.
    std::thread sender([&] {
        std::string wire;
        for (int i = 0; i < frames; ++i) {
            std::string message = std::to_string(i) + "|";
            // Number and fill letter differ from frame to frame, so a lost, repeated or shifted
            // frame shows. Message 27 is "27|" padded with 'b'.
            message.resize(frameSize, static_cast<char>('a' + i % 26));
            wire += frame(message);
        }
        // Pieces of 1448 bytes do not line up with frames of 1027. The first piece holds frame 0
        // and 421 bytes of frame 1, and the borders keep moving from there.
        for (std::size_t at = 0; at < wire.size(); at += 1448)
            if (!link.peerSends(std::string_view(wire).substr(at, 1448))) break;
    });
    BufferedStream reader(link.stream, 5 * 1024);
    int cut = 0;
    for (; cut < frames; ++cut) {
        const auto message = readFrame(reader);
        // Failures break out of the loop instead of using ASSERT, because returning with the
        // sender thread still joinable would terminate the program.
        if (!message.hasValue()) {
            ADD_FAILURE() << "frame " << cut << ": " << message.error().what();
            break;
        }
        std::string expected = std::to_string(cut) + "|";
        expected.resize(frameSize, static_cast<char>('a' + cut % 26));
        if (*message != expected) {
            ADD_FAILURE() << "frame " << cut << " differs";
            break;
        }
    }
    if (cut < frames) ::shutdown(link.peer.get(), SHUT_RDWR); // let a stuck sender end
    sender.join();
    EXPECT_EQ(cut, frames);
    EXPECT_LE(reader.capacity(), 5u * 1024);
}

TEST(BufferedStream, ReadAllTakesEverythingUpToTheLimit) {
    constexpr std::uint64_t limit = 10000;
    // Covers both edges: a peer that closes without sending gives an empty result, and exactly
    // 10000 bytes still fit.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{limit}}) {
        SCOPED_TRACE(size);
        StreamPair link;
        link.peerSends(std::string(size, 'r'));
        ::shutdown(link.peer.get(), SHUT_WR);
        BufferedStream reader(link.stream, limit);
        // Reads until the peer's end of stream, which is why the sending side was shut down first.
        const auto all = reader.readAll();
        ASSERT_THAT(all, IsOk());
        EXPECT_EQ(text(*all), std::string(size, 'r'));
    }
    StreamPair over;
    // One byte too many yields an error, not a result cut to 10000 bytes.
    over.peerSends(std::string(limit + 1, 'r'));
    ::shutdown(over.peer.get(), SHUT_WR);
    BufferedStream reader(over.stream, limit);
    EXPECT_THAT(reader.readAll(),
                HasError(code::Code::ReadLimitExceeded, "buffer is already at the max size of 10000"));
}

TEST(BufferedStream, ConsumedBytesDoNotCountAgainstTheLimit) {
    // A reply line cut off first leaves the whole limit to the body after it.
    StreamPair link;
    // Line and body make 108 bytes, more than the limit of 100. The body fits only because the 8
    // bytes of the line, delimiter included, no longer count once they are cut off.
    link.peerSends("OK 100\r\n" + std::string(100, 'b'));
    ::shutdown(link.peer.get(), SHUT_WR);
    BufferedStream reader(link.stream, 100, 16);
    const auto line = reader.readUntil(bytes("\r\n"));
    ASSERT_THAT(line, IsOk());
    EXPECT_EQ(text(*line), "OK 100");
    const auto body = reader.readAll();
    ASSERT_THAT(body, IsOk());
    EXPECT_EQ(text(*body), std::string(100, 'b'));
}

TEST(BufferedStream, ReadExpectReportsWhereItDiffers) {
    struct Case {
        std::string expected;
        std::vector<std::string> pieces;
        std::string message;
    };
    // The offset tells where the compared piece begins within the expected text, not which byte
    // differs: 'AX' against 'AB' reports 0, though the second byte is wrong. "Partial" means that
    // fewer bytes had arrived than were still expected. The pieces must arrive apart: "A" then
    // "XC" reports offset 1, while "AXC" at once would be compared from offset 0.
    const Case cases[] = {
        {"AB", {"XY"}, "Expected 'AB' but got 'XY' at offset=0"},
        {"ABC", {"A", "X"}, "Expected partial match of 'B' but got 'X' at offset=1"},
        {"ABC", {"A", "XC"}, "Expected 'BC' but got 'XC' at offset=1"},
        {"ABCD", {"AB", "C", "X"}, "Expected 'D' but got 'X' at offset=3"},
        {"ABCD", {"AX"}, "Expected partial match of 'AB' but got 'AX' at offset=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        StreamPair link;
        auto feeder = link.feed(c.pieces);
        BufferedStream reader(link.stream, 1024);
        const auto result = reader.readExpect(bytes(c.expected));
        feeder.join();
        EXPECT_THAT(result, HasError(code::Code::NotFound, c.message));
    }

    // Byte by byte it succeeds; the differing bytes stay unread after a mismatch.
    StreamPair link;
    auto feeder = link.feed({"A", "B", "C", "XY"});
    BufferedStream reader(link.stream, 1024);
    EXPECT_THAT(reader.readExpect(bytes("ABC")), IsOk());
    // Offsets start again at 0 with each call, though three bytes were consumed before.
    EXPECT_THAT(reader.readExpect(bytes("XZ")), HasError(code::Code::NotFound, "Expected 'XZ' but got 'XY' at offset=0"));
    feeder.join();
    EXPECT_EQ(text(reader.unread()), "XY");
    // An empty expectation is met at once, whatever lies unread.
    EXPECT_THAT(reader.readExpect(bytes("")), IsOk());
}

TEST(BufferedStream, StreamErrorsComeBackUnchanged) {
    StreamPair link;
    link.peerSends("A");
    ::shutdown(link.peer.get(), SHUT_WR);
    BufferedStream reader(link.stream, 1024);
    // The 'A' matches, but the stream ends before the 'B'. The caller gets the stream's own error,
    // not a mismatch.
    EXPECT_THAT(reader.readExpect(bytes("AB")), HasError(code::Code::EndOfFile, "Peer closed on read"));
    EXPECT_THAT(reader.readUntil(bytes("\n")), HasError(code::Code::EndOfFile, "Peer closed on read"));

    StreamPair silent({5s, 1s, 5s});
    silent.peerSends("partial");
    BufferedStream waiting(silent.stream, 1024);
    EXPECT_THAT(waiting.readUntil(bytes("\n")), HasError(code::Code::NetTimeout));
    // What arrived stays for the next call.
    silent.peerSends(" line\n");
    const auto line = waiting.readUntil(bytes("\n"));
    ASSERT_THAT(line, IsOk());
    EXPECT_EQ(text(*line), "partial line");
}

TEST(BufferedStream, EdgesOfTheLimitAndOfAMissingStream) {
    // Without a stream, calls that need more bytes fail with an error instead of dereferencing the
    // null pointer.
    BufferedStream none(nullptr, 1024);
    EXPECT_THAT(none.read(0), HasError(code::Code::InvalidState, "No socket"));
    EXPECT_THAT(none.readExpect(bytes("A")), HasError(code::Code::InvalidState, "No socket"));
    EXPECT_THAT(none.readUntil(bytes("A")), HasError(code::Code::InvalidState, "No socket"));
    EXPECT_THAT(none.readAll(), HasError(code::Code::InvalidState, "No socket"));
    // An empty delimiter is found before the first byte, so the missing stream does not matter.
    EXPECT_THAT(none.readUntil(bytes("")), IsOk());

    StreamPair link;
    BufferedStream zero(link.stream, 0);
    EXPECT_THAT(zero.read(0), HasError(code::Code::ReadLimitExceeded, "buffer is already at the max size of 0"));

    // The buffer doubles per read, up to the limit, and no further.
    link.peerSends(std::string(100, 'x'));
    // Starts at 16 bytes with a limit of 40. The first read fills the 16, the second doubles to
    // 32, and the third would reach 64 but is held at 40. The 100 waiting bytes are enough to fill
    // the buffer each time.
    BufferedStream small(link.stream, 40, 16);
    EXPECT_EQ(small.capacity(), 16u);
    EXPECT_THAT(small.read(0), IsOk());
    EXPECT_THAT(small.read(0), IsOk());
    EXPECT_EQ(small.capacity(), 32u);
    EXPECT_THAT(small.read(0), IsOk());
    EXPECT_EQ(small.capacity(), 40u);
    EXPECT_EQ(small.unread().size(), 40u);
    // The buffer is full and holds no newline, so the search can neither finish nor receive more.
    EXPECT_THAT(small.readUntil(bytes("\n")),
                HasError(code::Code::ReadLimitExceeded, "buffer is already at the max size of 40"));
}

} // namespace
