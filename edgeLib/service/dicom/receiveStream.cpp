/*
 * Passes each chunk of a received data set to the derived put() until one fails, and reports every
 * chunk as written.
 */
#include "edgeLib/service/dicom/receiveStream.h"

#include "quarnLib/error/guard.h"

#include <unistd.h>

#include <cerrno>

namespace edge::service::dcm::internal {

offile_off_t ReceiveConsumer::write(const void* buf, offile_off_t buflen) {
    if (failure_ == 0 && buflen > 0) failure_ = put(static_cast<const char*>(buf), static_cast<std::size_t>(buflen));
    return buflen;
}

int FdConsumer::put(const char* bytes, std::size_t count) noexcept {
    while (count > 0) {
        const ssize_t n = ::write(fd_, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero sets no errno, so EIO stands in and ends the loop.
        if (n <= 0) return n < 0 ? errno : EIO;
        bytes += n;
        count -= static_cast<std::size_t>(n);
        kept(static_cast<std::size_t>(n));
    }
    return 0;
}

int MemoryConsumer::put(const char* bytes, std::size_t count) noexcept {
    // Subtracting cannot wrap, since bytes_ never outgrows limit_: with limit 10 and 8 kept, 3
    // more give EFBIG.
    if (count > limit_ - bytes_.size()) return EFBIG;
    if (quarn::guarded([&] { bytes_.insert(bytes_.end(), bytes, bytes + count); })) return ENOMEM;
    kept(count);
    return 0;
}

} // namespace edge::service::dcm::internal
