/*
 * Copies an open file into a folder of its own and deletes the copy when its owner goes. A
 * non-empty path_ is the mark of ownership: take sets it once the copy exists, and a move empties
 * it in the source. clearPrivateCopies wipes the whole folder, so it must run before any copy
 * there is in use.
 */
#include "edgeLib/service/dicom/privateCopy.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/util/Uuid.h"

#include <sys/stat.h>

#include <cstdint>
#include <utility>

namespace edge::service::dcm {

quarn::ErrorOr<PrivateCopy> PrivateCopy::take(const quarn::file::Path& folder, int descriptor) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<PrivateCopy> {
        if (quarn::Error e = quarn::file::makePrivateFolder(folder)) return e;
        struct stat info {};
        // The size is fixed here, so bytes appended to the source later are not asked for.
        if (::fstat(descriptor, &info) != 0)
            return quarn::Error(quarn::error::systemCode(), quarn::toMessage("Failed to stat descriptor", descriptor));
        PrivateCopy copy;
        const quarn::file::Path target = folder / (quarn::toString(quarn::Uuid::generate()) + ".dcm");
        if (quarn::Error e = quarn::file::copyOpen(descriptor, target, static_cast<std::uint64_t>(info.st_size)))
            return e;
        // Set before the open, so that if opening fails the destructor of `copy` removes the file.
        copy.path_ = target;
        if (quarn::Error e = copy.stream_.openRegular(target)) return e;
        return copy;
    });
}

PrivateCopy::PrivateCopy(PrivateCopy&& other) noexcept
    : path_(std::exchange(other.path_, quarn::file::Path())), stream_(std::move(other.stream_)) {}

PrivateCopy& PrivateCopy::operator=(PrivateCopy&& other) noexcept {
    if (this != &other) {
        // The copy held so far is removed first, as its path is about to be overwritten.
        discard();
        path_ = std::exchange(other.path_, quarn::file::Path());
        stream_ = std::move(other.stream_);
    }
    return *this;
}

PrivateCopy::~PrivateCopy() { discard(); }

void PrivateCopy::discard() noexcept {
    stream_.close();
    if (path_.empty()) return;
    quarn::ignore(quarn::file::remove(path_, false), "a copy left behind is removed at the next start");
    path_ = quarn::file::Path();
}

quarn::Error clearPrivateCopies(const quarn::file::Path& folder) noexcept {
    if (quarn::Error e = quarn::file::remove(folder, true)) return e;
    return quarn::file::makePrivateFolder(folder);
}

} // namespace edge::service::dcm
