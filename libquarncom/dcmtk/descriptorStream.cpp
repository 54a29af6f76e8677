/*
 * Lets the toolkit read a DICOM file through a shared open descriptor instead of a file name. A
 * DescriptorInputStream passes its reads to its own DescriptorProducer, which fetches bytes by
 * position and keeps its own place, so streams over one descriptor do not disturb each other. For
 * values left in the file, newFactory records the descriptor and the current file position, and
 * the factory's create starts a fresh stream there. shareDescriptor duplicates a caller's
 * descriptor for this use. Failures are kept in the producer's status, and a bad status makes
 * later reads and skips return 0.
 */
#include "libquarncom/dcmtk/descriptorStream.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"

#include <dcmtk/dcmdata/dcerror.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace quarncom {

namespace {

/// A failure of the file as the toolkit's file streams report it (module
/// dcmdata, code 18), with the system's reason.
OFCondition fileFailure(int err) {
    const std::string text = "Failed to read the file: " + std::system_category().message(err);
    return makeOFCondition(OFM_dcmdata, 18, OF_error, text.c_str());
}

} // namespace

DescriptorProducer::DescriptorProducer(std::shared_ptr<const quarn::io::Fd> fd, offile_off_t offset)
    : fd_(std::move(fd)), status_(EC_Normal), position_(offset) {
    struct stat st {};
    if (!fd_ || !fd_->valid()) {
        systemError_ = EBADF;
        status_ = fileFailure(EBADF);
    } else if (::fstat(fd_->get(), &st) != 0) {
        systemError_ = errno;
        status_ = fileFailure(systemError_);
    } else if (offset < 0) {
        // systemError_ stays 0 here, as no system call failed. An offset behind the end is
        // accepted and simply gives a stream that is at its end.
        status_ = fileFailure(EINVAL);
    } else {
        size_ = static_cast<offile_off_t>(st.st_size);
    }
}

OFBool DescriptorProducer::good() const {
    return status_.good();
}

OFCondition DescriptorProducer::status() const {
    return status_;
}

OFBool DescriptorProducer::eos() {
    return status_.bad() || ended_ || position_ >= size_;
}

offile_off_t DescriptorProducer::avail() {
    if (status_.bad() || ended_ || position_ >= size_) return 0;
    return size_ - position_;
}

// Leaves position_ to the caller. A short count means the end of the file or a failure, and only
// status_ tells which; pread may also deliver less than asked, hence the loop.
offile_off_t DescriptorProducer::readFile(char* to, offile_off_t n) {
    offile_off_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd_->get(), to + done, static_cast<size_t>(n - done),
                                    static_cast<off_t>(position_ + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            systemError_ = errno;
            status_ = fileFailure(systemError_);
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

offile_off_t DescriptorProducer::read(void* buf, offile_off_t buflen) {
    if (status_.bad() || buf == nullptr || buflen <= 0) return 0;
    auto* to = static_cast<char*>(buf);
    offile_off_t done = 0;
    while (done < buflen && status_.good()) {
        const offile_off_t want = buflen - done;
        // The window is matched against position_ on each round, so skip and putback need not
        // touch it; moving back within it costs no new read.
        if (position_ >= windowStart_ && position_ < windowStart_ + windowLength_) {
            const offile_off_t n = std::min(want, windowStart_ + windowLength_ - position_);
            std::memcpy(to + done, window_.get() + (position_ - windowStart_), static_cast<std::size_t>(n));
            done += n;
            position_ += n;
        } else if (want >= bufferBytes) {
            // Reached only once the window has nothing for this position. With a window over 0 to
            // 8191 and position_ at 8000, a read of 10000 takes 192 bytes from the window and the
            // other 9808 straight from the file.
            const offile_off_t got = readFile(to + done, want);
            done += got;
            position_ += got;
            break;
        } else {
            if (!window_) window_ = std::make_unique<char[]>(static_cast<std::size_t>(bufferBytes));
            // As far as the file's size, where that is ahead.
            const offile_off_t ahead = position_ < size_ ? std::min(bufferBytes, size_ - position_) : bufferBytes;
            windowStart_ = position_;
            windowLength_ = 0;
            // If the read fails part way, the loop ends on the bad status before these bytes are
            // handed out.
            windowLength_ = readFile(window_.get(), ahead);
            if (windowLength_ == 0) break;
        }
    }
    // Shorter than it was when the producer was made.
    if (done < buflen && status_.good()) ended_ = true;
    return done;
}

offile_off_t DescriptorProducer::skip(offile_off_t skiplen) {
    if (status_.bad() || skiplen <= 0) return 0;
    const offile_off_t left = position_ < size_ ? size_ - position_ : 0;
    // Stops at the known size without reading: with a size of 1000 and position_ at 990, a skip of
    // 50 moves 10 and returns 10.
    const offile_off_t skipped = skiplen < left ? skiplen : left;
    position_ += skipped;
    return skipped;
}

void DescriptorProducer::putback(offile_off_t num) {
    if (status_.bad() || num == 0) return;
    // The limit is the start of the file, not the offset at which the stream began.
    if (num < 0 || num > position_) {
        status_ = EC_PutbackFailed;
        return;
    }
    position_ -= num;
    // There are bytes ahead again, so the end found by an earlier read no longer holds.
    ended_ = false;
}

// The base keeps only the producer's address until the producer is made.
DescriptorInputStream::DescriptorInputStream(std::shared_ptr<const quarn::io::Fd> fd, offile_off_t offset)
    : DcmInputStream(&producer_), fd_(fd), offset_(offset), producer_(std::move(fd), offset) {}

DescriptorInputStream::~DescriptorInputStream() = default;

DcmInputStreamFactory* DescriptorInputStream::newFactory() const {
    // Behind a compression filter a position in the stream is none in the file.
    if (currentProducer() != &producer_) return nullptr;
    // tell() counts from the stream's own start, so offset_ is added to get a file position: a
    // stream begun at 200 that has read 50 bytes gives 250.
    return new DescriptorInputStreamFactory(fd_, offset_ + tell());
}

DescriptorInputStreamFactory::DescriptorInputStreamFactory(std::shared_ptr<const quarn::io::Fd> fd, offile_off_t offset)
    : fd_(std::move(fd)), offset_(offset) {}

DcmInputStream* DescriptorInputStreamFactory::create() const {
    // Each stream gets its own position and window and shares only the descriptor, so one factory
    // can serve several streams.
    return new DescriptorInputStream(fd_, offset_);
}

DcmInputStreamFactory* DescriptorInputStreamFactory::clone() const {
    return new DescriptorInputStreamFactory(fd_, offset_);
}

DcmInputStreamFactoryType DescriptorInputStreamFactory::ident() const {
    return DFT_DcmInputFileStreamFactory;
}

quarn::ErrorOr<std::shared_ptr<const quarn::io::Fd>> shareDescriptor(int descriptor) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<std::shared_ptr<const quarn::io::Fd>> {
        // The duplicate has its own number and lifetime but shares the file offset with the
        // original, which does no harm because the streams read by position.
        quarn::io::Fd own(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
        if (!own.valid()) return quarn::Error(quarn::error::systemCode(), "Failed to share the open file");
        return std::make_shared<const quarn::io::Fd>(std::move(own));
    });
}

} // namespace quarncom
