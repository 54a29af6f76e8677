#pragma once
// quarn::net::BufferedStream: a read buffer over a Stream with a hard size limit,
// and the reads that line protocols are cut with.
//
//   net::BufferedStream reader(stream, maxFrame, 4096);
//   if (auto bad = reader.readExpect(startBlock)) return bad;   // exact bytes
//   auto frame = reader.readUntil(endBlock);                     // up to a delimiter
//
// The buffer holds the bytes received and not yet consumed by readExpect or
// readUntil (the unread bytes). It starts at min(limit, initial size) bytes and
// grows by doubling, never beyond the limit; before it grows, the bytes already
// consumed are dropped and the unread ones moved to its front. The limit thus
// bounds the unread bytes, not the total a reader receives over its life: one
// reader can cut any number of frames from a long connection as long as no
// single frame (with what arrived after it) exceeds the limit.
//
// The views that readUntil and readAll return point into the buffer: they stay
// valid until the next read on the same reader (which may move or overwrite the
// bytes) or until the reader ends. After a failure the reader keeps its state:
// the bytes already received stay, and a later call goes on from there.
//
// A reader belongs to one thread at a time; nothing is locked. No member throws.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/memory/Data.h"
#include "quarnLib/memory/View.h"

#include <cstdint>

namespace quarn::net {

class Stream;

class BufferedStream {
public:
    /// Reads from `stream`, which must outlive the reader; a null stream makes
    /// every read fail with InvalidState "No socket". The buffer starts with
    /// min(limit, initialSize) bytes.
    BufferedStream(Stream* stream, std::uint64_t limit, std::uint64_t initialSize = 4096);
    BufferedStream(Stream& stream, std::uint64_t limit, std::uint64_t initialSize = 4096)
        : BufferedStream(&stream, limit, initialSize) {}

    BufferedStream(BufferedStream&&) noexcept = default;
    BufferedStream& operator=(BufferedStream&&) noexcept = default;
    BufferedStream(const BufferedStream&) = delete;
    BufferedStream& operator=(const BufferedStream&) = delete;
    ~BufferedStream() = default;

    /// One read from the stream into the buffer (Stream::read: it waits up to the
    /// stream's read timeout and takes what has arrived). When the free room is
    /// empty or smaller than `minimum`, the consumed bytes are dropped first and,
    /// if that is not enough, the buffer doubles (up to the limit), whether or not
    /// it then reaches the minimum; a buffer that is full of unread bytes at the
    /// limit fails with ReadLimitExceeded "buffer is already at the max size of"
    /// and the limit. The stream's errors come back unchanged.
    Error read(std::uint64_t minimum) noexcept;

    /// Consumes exactly `expected`, reading as much as it takes. A difference
    /// fails with NotFound: "Expected '<still expected>' but got '<received>' at
    /// offset=<bytes matched before>" once as many bytes are there as are still
    /// expected, or "Expected partial match of '...' but got '...' at offset=..."
    /// when fewer are; the bytes that differ are not consumed. Nothing expected
    /// succeeds at once.
    Error readExpect(memory::View<const unsigned char> expected) noexcept;

    /// The unread bytes before the next `delimiter`, which is consumed with them
    /// (bytes after it stay for the next call), reading until it arrives. Each
    /// pass searches only the bytes that arrived since the last one (and the end
    /// of the earlier bytes that a delimiter split over two receives starts in).
    /// An empty delimiter returns an empty view at once.
    ErrorOr<memory::View<const unsigned char>> readUntil(memory::View<const unsigned char> delimiter) noexcept;

    /// Reads until the peer ends the session (EndOfFile) and returns the unread
    /// bytes, without consuming them. When the limit is reached, one more byte is
    /// asked of the stream: EndOfFile then is success (the data ended exactly at
    /// the limit); a byte or any other failure gives the ReadLimitExceeded error.
    /// Other errors come back unchanged.
    ErrorOr<memory::View<const unsigned char>> readAll() noexcept;

    /// The bytes received and not yet consumed.
    memory::View<const unsigned char> unread() const noexcept;

    /// The buffer's allocated size (never beyond the limit).
    std::uint64_t capacity() const noexcept { return buffer_.size(); }
    std::uint64_t limit() const noexcept { return limit_; }

private:
    /// Drops the consumed bytes: the unread ones move to the front.
    void compact() noexcept;

    Stream* stream_;
    memory::Data<unsigned char> buffer_;
    std::uint64_t position_ = 0;
    std::uint64_t filled_ = 0;
    std::uint64_t limit_;
};

} // namespace quarn::net
