#pragma once
// The output streams that a received data set is written to unparsed, byte for
// byte, by the toolkit's DIMSE_receiveDataSetInFile: over a descriptor (the
// C-STORE's file, receiveFile.h) or into memory of a bounded size (the worklist
// C-FIND's identifier, checked before the toolkit parses it).
//
// The toolkit is never told of a failure: it would stop reading the data set and
// leave the association out of step. The first failure is kept, later bytes are
// dropped, and the caller looks at failure() once the data set is read.
//
//     internal::ReceiveStream<internal::MemoryConsumer> stream(std::size_t(1) << 20);
//     T_ASC_PresentationContextID id = 0;
//     const OFCondition cond = DIMSE_receiveDataSetInFile(&association, DIMSE_NONBLOCKING, 120, &id, &stream,
//                                                         nullptr, nullptr);
//     if (cond.good() && stream.consumer().failure() == 0) use(stream.consumer().bytes());

#include "quarnLib/memory/Data.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcostrma.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace edge::service::dcm::internal {

/// The end of a receiving stream: takes every write, checked and counted by the
/// derived class's put(), and always tells the toolkit that all went well.
class ReceiveConsumer : public DcmConsumer {
public:
    OFBool good() const override { return OFTrue; }
    OFCondition status() const override { return EC_Normal; }
    OFBool isFlushed() const override { return OFTrue; }
    offile_off_t avail() const override { return offile_off_t(1) << 30; }
    void flush() override {}

    /// Hands the bytes to put() unless an earlier write failed; reports them all
    /// written either way.
    offile_off_t write(const void* buf, offile_off_t buflen) final;

    /// The errno of the first failed write, or 0.
    int failure() const noexcept { return failure_; }
    /// Bytes that reached their destination.
    std::uint64_t written() const noexcept { return written_; }

protected:
    /// Takes `count` (at least 1) bytes, calling kept() for those that reached
    /// their destination; returns 0, or the errno of its failure.
    virtual int put(const char* bytes, std::size_t count) noexcept = 0;
    void kept(std::size_t count) noexcept { written_ += count; }

private:
    int failure_ = 0;
    std::uint64_t written_ = 0;
};

/// Writes straight to a descriptor (which it does not own); a failed write's
/// errno is the failure.
class FdConsumer final : public ReceiveConsumer {
public:
    explicit FdConsumer(int fd) noexcept : fd_(fd) {}

private:
    int put(const char* bytes, std::size_t count) noexcept override;
    int fd_;
};

/// Keeps the bytes in memory, at most `limit` of them: the write that would go
/// beyond is dropped whole with the failure EFBIG (ENOMEM where memory runs out).
class MemoryConsumer final : public ReceiveConsumer {
public:
    explicit MemoryConsumer(std::size_t limit) noexcept : limit_(limit) {}
    /// The bytes kept.
    const quarn::memory::Data<unsigned char>& bytes() const noexcept { return bytes_; }

private:
    int put(const char* bytes, std::size_t count) noexcept override;
    std::size_t limit_;
    quarn::memory::Data<unsigned char> bytes_;
};

/// The output stream over a consumer of its own (the toolkit's stream base class
/// only takes its consumer from a derived class), made from `args`.
template <class Consumer>
class ReceiveStream final : public DcmOutputStream {
public:
    template <class... Args>
    explicit ReceiveStream(Args&&... args) : DcmOutputStream(&consumer_), consumer_(std::forward<Args>(args)...) {}
    const Consumer& consumer() const noexcept { return consumer_; }

private:
    Consumer consumer_;
};

} // namespace edge::service::dcm::internal
