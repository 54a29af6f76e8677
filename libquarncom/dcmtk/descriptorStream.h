#pragma once
// Toolkit input streams over an open file.
//
// The toolkit's own file streams open a file by its name, and so does every
// stream they make later to read a value that the load left in the file (values
// over the load's read length, pixel data): each reads whatever file holds the
// name at that moment. The streams here read one open file by position (pread),
// never by name and without moving the descriptor's offset, so that any number
// of them can read one descriptor at once. A check, the load and every value
// read later thus see the bytes of the very file that was opened, whatever
// became of its name since. The descriptor is shared: it stays open while a
// stream, a factory or a loaded object's value that is still in the file needs
// it, also after the load returned.
//
//     auto fd = std::make_shared<const quarn::io::Fd>(::open(name, O_RDONLY |
//     O_CLOEXEC)); quarncom::DescriptorInputStream in(fd); file.transferInit();
//     OFCondition c = file.read(in, EXS_Unknown, EGL_noChange, 4096);
//     file.transferEnd();

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/io/Fd.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>

#include <memory>

namespace quarncom {

/// The end of a stream chain: reads the open file `fd` from `offset` on, by
/// position. Its size is taken when it is made, as the toolkit's file producer
/// does. A failed read makes its status bad ("Failed to read the file:
/// <reason>"). Small reads (the toolkit reads element headers a few bytes at a
/// time) are served from a window of the file read ahead once (bufferBytes); a
/// read at least as long as that goes to the file directly.
class DescriptorProducer : public DcmProducer {
public:
    DescriptorProducer(std::shared_ptr<const quarn::io::Fd> fd, offile_off_t offset);

    OFBool good() const override;
    OFCondition status() const override;
    OFBool eos() override;
    offile_off_t avail() override;
    offile_off_t read(void* buf, offile_off_t buflen) override;
    offile_off_t skip(offile_off_t skiplen) override;
    /// Moves back `num` bytes; before the start of the file the status becomes
    /// bad.
    void putback(offile_off_t num) override;
    /// The errno of the system call whose failure made the status bad; 0 while
    /// none failed (also when the status went bad for another reason).
    int systemError() const noexcept { return systemError_; }

    /// The length of the read-ahead window.
    static constexpr offile_off_t bufferBytes = 8192;

private:
    /// Reads up to `n` bytes at position_ into `to`, by position; how many.
    offile_off_t readFile(char* to, offile_off_t n);

    std::shared_ptr<const quarn::io::Fd> fd_;
    OFCondition status_;
    int systemError_ = 0;
    /// The position in the file and the file's size.
    offile_off_t position_ = 0;
    offile_off_t size_ = 0;
    /// Set when a read found the file shorter than its size said.
    bool ended_ = false;
    /// The bytes of the file from windowStart_ on, as far as windowLength_
    /// (allocated on the first small read).
    std::unique_ptr<char[]> window_;
    offile_off_t windowStart_ = 0;
    offile_off_t windowLength_ = 0;
};

/// An input stream over the open file `fd` that begins at `offset` of the file
/// (tell() counts from there, as in every toolkit stream). Its factories read
/// the same descriptor; none is made once a compression filter is installed
/// (the toolkit then keeps inflated values in memory).
class DescriptorInputStream : public DcmInputStream {
public:
    explicit DescriptorInputStream(std::shared_ptr<const quarn::io::Fd> fd, offile_off_t offset = 0);
    DescriptorInputStream(const DescriptorInputStream&) = delete;
    DescriptorInputStream& operator=(const DescriptorInputStream&) = delete;
    ~DescriptorInputStream() override;

    /// A factory of streams over the same descriptor from the current position.
    DcmInputStreamFactory* newFactory() const override;
    /// The producer's systemError().
    int systemError() const noexcept { return producer_.systemError(); }

private:
    std::shared_ptr<const quarn::io::Fd> fd_;
    offile_off_t offset_;
    DescriptorProducer producer_;
};

/// Makes DescriptorInputStreams over one descriptor from one offset: the
/// toolkit keeps one for each value it leaves in the file. Its ident() is that
/// of the toolkit's file stream factory (a file read from an offset); the
/// toolkit does not look at it.
class DescriptorInputStreamFactory : public DcmInputStreamFactory {
public:
    DescriptorInputStreamFactory(std::shared_ptr<const quarn::io::Fd> fd, offile_off_t offset);

    DcmInputStream* create() const override;
    DcmInputStreamFactory* clone() const override;
    DcmInputStreamFactoryType ident() const override;

private:
    std::shared_ptr<const quarn::io::Fd> fd_;
    offile_off_t offset_;
};

/// A descriptor of its own (close-on-exec) for the open file `descriptor`, to
/// be shared by streams that may outlive the caller's: the same open file, read
/// by position, so the caller's offset is never moved. The system error when it
/// cannot be made. Never throws.
quarn::ErrorOr<std::shared_ptr<const quarn::io::Fd>> shareDescriptor(int descriptor) noexcept;

} // namespace quarncom
