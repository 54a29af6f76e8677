/*
 * Reads whole files into a string, with the reported length as a first guess and the end of the
 * file as the final word. readAll continues in chunks past that length, while readRegularBounded
 * tests its limit on the length and again after each read. Both call readAt rather than
 * stream::read, so the end of the file is a plain count and a read error can name the path.
 */
#include "quarnLib/file/readAll.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/file/nativeStream.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/toMessage.h"

#include <array>
#include <system_error>

namespace quarn::file {

namespace {

Error readError(const std::error_code& code, const Path& path, const std::source_location& location) {
    return Error(code, toMessage("Failed to read", path), std::nullopt, location);
}

} // namespace

ErrorOr<string::Str> readAll(const Path& path, Mode mode, std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        ErrorOr<stream::Handle> opened = stream::open(path, mode, location);
        if (!opened.hasValue()) return opened.error();
        // Closed when the read ends, whichever way it ends.
        const io::Fd file(*opened);

        ErrorOr<std::uint64_t> size = stream::length(file.get(), location);
        if (!size.hasValue()) return size.error();

        // One allocation for the length the file has now.
        string::Str content(*size, '\0');
        std::uint64_t got = 0;
        if (const std::error_code code =
                stream::internal::readAt(file.get(), 0, memory::View<unsigned char>(content.data(), content.size()), got))
            return readError(code, path, location);
        // readAt stops short without an error only at the end of the file: with a length of 10 and
        // 7 bytes read, the text is cut to 7. A full read proves nothing about the end, so it goes
        // on to the loop below.
        if (got < content.size()) {
            content.resize(got);
            return content;
        }

        // The rest of a file that grew, or of a special file that reports no length.
        std::array<unsigned char, 64 * 1024> chunk{};
        // The text's size is also the next file offset. A special file that reports length 0 but
        // holds 70000 bytes arrives as 65536, then 4464, then 0, which ends the loop.
        for (;;) {
            std::uint64_t more = 0;
            if (const std::error_code code = stream::internal::readAt(
                    file.get(), content.size(), memory::View<unsigned char>(chunk.data(), chunk.size()), more))
                return readError(code, path, location);
            if (more == 0) break;
            content.append(reinterpret_cast<const char*>(chunk.data()), more);
        }
        return content;
    }, location);
}

ErrorOr<string::Str> readAll(const std::filesystem::path& path, std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        return readAll(Path(path), Mode{.read = true, .shareRead = true, .shareWrite = true}, location);
    }, location);
}

ErrorOr<string::Str> readRegularBounded(const Path& path, std::uint64_t limit, std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        Stream file;
        if (Error e = file.openRegular(path, location)) return e;
        const auto tooLong = [&] {
            return Error(error::Code::ReadLimitExceeded, toMessage("File is longer than", limit, "bytes:", path),
                         location);
        };
        ErrorOr<std::uint64_t> size = stream::length(file.handle(), location);
        if (!size.hasValue()) return size.error();
        // Refused before anything is allocated for the content.
        if (*size > limit) return tooLong();
        // One byte more than the length read tells a file that grew meanwhile.
        string::Str content(static_cast<std::size_t>(*size + 1), '\0');
        std::uint64_t got = 0;
        if (const std::error_code code = stream::internal::readAt(
                file.handle(), 0, memory::View<unsigned char>(content.data(), content.size()), got))
            return readError(code, path, location);
        // Reached when the file was exactly at the limit and grew: with limit and length both 100,
        // the buffer is 101 bytes, and filling it shows the excess.
        if (got > limit) return tooLong();
        if (got < content.size()) {
            content.resize(got);
            return content;
        }
        // It grew: the rest, up to one byte past the limit.
        string::Str rest(static_cast<std::size_t>(limit + 1 - got), '\0');
        // With limit 100 and length 40, the first read filled 41 bytes, so the rest has room for
        // 60. Finding 59 makes 100 and is accepted; finding 60 makes 101 and is refused.
        std::uint64_t more = 0;
        if (const std::error_code code =
                stream::internal::readAt(file.handle(), got, memory::View<unsigned char>(rest.data(), rest.size()), more))
            return readError(code, path, location);
        if (got + more > limit) return tooLong();
        content.resize(got);
        // Only the bytes read are appended, not the zero padding behind them.
        content.append(rest.data(), more);
        return content;
    }, location);
}

} // namespace quarn::file
