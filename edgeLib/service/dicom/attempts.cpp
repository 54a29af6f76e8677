/*
 * Keeps a count per instance on disk that goes up before an attempt and back down after it, so an
 * attempt that never returns leaves the higher number behind. begin reads the count through
 * unfinished, remembers it in before_ and writes one more; end puts the remembered value back or
 * removes the record. The same object must therefore see begin before end.
 */
#include "edgeLib/service/dicom/attempts.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/file/writeFile.h"
#include "quarnLib/string/format.h"

#include <charconv>

namespace edge::service::dcm {

AttemptRecord::AttemptRecord(const quarn::file::Path& attemptsDir, const quarn::file::Path& instance)
    : path_(attemptsDir / (quarn::string::Str(instance.filename().fsPath().native()) + ".attempts")) {}

quarn::ErrorOr<std::uint64_t> AttemptRecord::unfinished() const noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<std::uint64_t> {
        if (!quarn::file::exists(path_)) return std::uint64_t{0};
        auto text = quarn::file::readAll(path_.fsPath());
        if (!text.hasValue()) return std::move(text).error();
        std::uint64_t count = 0;
        const char* first = text->data();
        const char* last = first + text->size();
        const auto [end, ec] = std::from_chars(first, last, count);
        // An empty file, "x" or a number beyond 64 bits is an error rather than 0, and begin then
        // stops without writing. "2" and "2\n" both give 2, while "2x" fails.
        if (ec != std::errc() || end == first || (end != last && *end != '\n'))
            return quarn::makeError(quarn::error::Code::InvalidState,
                                    quarn::string::format("Processing attempt record {} holds no count", path_));
        return count;
    });
}

quarn::Error AttemptRecord::begin() noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        auto count = unfinished();
        if (!count.hasValue()) return std::move(count).error();
        before_ = *count;
        return quarn::file::writeFileAtomic(path_.fsPath(), quarn::string::format("{}\n", before_ + 1));
    });
}

void AttemptRecord::end() noexcept {
    // With 1 on disk, begin keeps 1 and writes 2, and end writes 1 again. Without a record before_
    // is 0, and the file goes instead of holding "0".
    if (before_ == 0) {
        remove();
        return;
    }
    quarn::ignore(quarn::file::writeFileAtomic(path_.fsPath(), quarn::string::format("{}\n", before_)),
                  "a count left too high only sends the instance unprocessed sooner");
}

void AttemptRecord::remove() noexcept {
    if (!quarn::file::exists(path_)) return;
    quarn::ignore(quarn::file::remove(path_, false),
                  "a record left behind names a file name that no later instance gets");
}

} // namespace edge::service::dcm
