/*
 * Cuts exact sequences and delimited frames out of a Stream through one growable buffer. The
 * unread bytes lie between position_ and filled_, with position_ <= filled_ <= buffer size. read
 * appends at filled_ and makes room when needed; readExpect and readUntil loop over it and consume
 * by advancing position_, while readAll leaves what it gathered unread.
 */
#include "quarnLib/net/BufferedStream.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quarn::net {

namespace {

std::string_view chars(memory::View<const unsigned char> bytes) noexcept { return string::StrView(bytes); }

memory::View<const unsigned char> viewOf(const unsigned char* at, std::uint64_t size) noexcept {
    return {at, size};
}

} // namespace

BufferedStream::BufferedStream(Stream* stream, std::uint64_t limit, std::uint64_t initialSize)
    : stream_(stream), buffer_(std::min(limit, initialSize)), limit_(limit) {}

memory::View<const unsigned char> BufferedStream::unread() const noexcept {
    return viewOf(buffer_.data() + position_, filled_ - position_);
}

// With position_ 6 and filled_ 10, the four unread bytes move to the front and the marks become 0
// and 4. The ranges can overlap, hence memmove; views handed out earlier no longer show their
// bytes afterwards.
void BufferedStream::compact() noexcept {
    if (position_ == 0) return;
    const std::uint64_t unreadCount = filled_ - position_;
    if (unreadCount > 0) std::memmove(buffer_.data(), buffer_.data() + position_, unreadCount);
    position_ = 0;
    filled_ = unreadCount;
}

Error BufferedStream::read(std::uint64_t minimum) noexcept {
    if (stream_ == nullptr) return makeError(error::Code::InvalidState, "No socket");

    // Nothing unread: start at the front again, which costs nothing.
    if (position_ == filled_) position_ = filled_ = 0;
    // The test for room > 0 matters when minimum is 0: a full buffer would otherwise pass and
    // leave the stream nothing to write into.
    auto roomFits = [&] {
        const std::uint64_t room = buffer_.size() - filled_;
        return room > 0 && room >= minimum;
    };
    if (!roomFits()) {
        compact();
        if (!roomFits()) {
            const std::uint64_t size = buffer_.size();
            if (size >= limit_)
                return makeError(error::Code::ReadLimitExceeded,
                                 string::format("buffer is already at the max size of {}", limit_));
            // Compares with limit_ - size so that doubling cannot overflow. With a limit of 10000,
            // 4096 grows to 8192 and then to 10000; the floor of 1 gets an empty buffer started.
            const std::uint64_t grown = size >= limit_ - size ? limit_ : std::max<std::uint64_t>(size * 2, 1);
            // resize can throw, and an exception leaving this noexcept member would end the
            // program, so the failure is turned into an Error.
            if (auto failed = guarded([&] { buffer_.resize(grown); })) return failed;
        }
    }

    auto got = stream_->read({buffer_.data() + filled_, buffer_.size() - filled_});
    if (!got.hasValue()) return std::move(got).error();
    filled_ += got->size();
    return Error();
}

// Matching is incremental: for "ABCD" with "AB" unread, two bytes are consumed and "CD" is
// awaited. If "CX" follows, the error reports offset 2 and leaves "CX" unread, but "AB" stays
// consumed.
Error BufferedStream::readExpect(memory::View<const unsigned char> expected) noexcept {
    std::uint64_t matched = 0;
    auto remaining = chars(expected);
    while (!remaining.empty()) {
        const auto have = chars(unread());
        const std::uint64_t n = std::min<std::uint64_t>(have.size(), remaining.size());
        const auto got = have.substr(0, n);
        if (n == remaining.size()) {
            if (got != remaining)
                return makeError(error::Code::NotFound,
                                 string::format("Expected '{}' but got '{}' at offset={}", remaining, got, matched));
            position_ += n;
            return Error();
        }
        if (got != remaining.substr(0, n))
            return makeError(error::Code::NotFound,
                             string::format("Expected partial match of '{}' but got '{}' at offset={}",
                                            remaining.substr(0, n), got, matched));
        position_ += n;
        remaining.remove_prefix(n);
        matched += n;
        if (auto failed = read(remaining.size())) return failed;
    }
    return Error();
}

ErrorOr<memory::View<const unsigned char>>
BufferedStream::readUntil(memory::View<const unsigned char> delimiter) noexcept {
    const auto wanted = chars(delimiter);
    if (wanted.empty()) return memory::View<const unsigned char>();
    // Unread bytes known to hold no delimiter that starts early enough to end in them.
    std::uint64_t searched = 0;
    for (;;) {
        const auto have = chars(unread());
        // Steps back by the delimiter's length less one: after 100 searched bytes a two-byte
        // delimiter is sought from 99, so one split across two reads is found. The offset counts
        // from the first unread byte, so it still holds after read moves the bytes.
        const std::uint64_t from = searched >= wanted.size() - 1 ? searched - (wanted.size() - 1) : 0;
        if (const auto at = have.find(wanted, from); at != std::string_view::npos) {
            // Taken before position_ moves, so the view starts at the frame and ends ahead of the
            // delimiter; it is empty when the delimiter comes first.
            const auto found = viewOf(buffer_.data() + position_, at);
            position_ += at + wanted.size();
            return found;
        }
        searched = have.size();
        if (auto failed = read(0)) return failed;
    }
}

ErrorOr<memory::View<const unsigned char>> BufferedStream::readAll() noexcept {
    for (;;) {
        Error failed = read(0);
        if (!failed) continue;
        // The end of the stream is the normal way out, also when nothing was received; the result
        // is then empty.
        if (failed.is(error::Code::EndOfFile)) break;
        if (!failed.is(error::Code::ReadLimitExceeded) || stream_ == nullptr) return failed;
        // Full at the limit: the data may end exactly here.
        unsigned char probe = 0;
        auto more = stream_->read({&probe, 1});
        if (!more.hasValue() && more.error().is(error::Code::EndOfFile)) break;
        return failed;
    }
    return unread();
}

} // namespace quarn::net
