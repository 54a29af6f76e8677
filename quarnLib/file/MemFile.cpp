#include "quarnLib/file/MemFile.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/util/Uuid.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace quarn::file {

namespace {

Error systemError(int err, string::StrView step, const std::filesystem::path& path,
                  const std::source_location& location) {
    return Error(error::systemCode(err), toMessage(step, path), std::nullopt, location);
}

Error notOpen(const std::source_location& location) {
    return makeError(error::Code::InvalidState, "File is not open", std::nullopt, location);
}

} // namespace

ErrorOr<MemFile> MemFile::allocate(std::uint64_t size, std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<MemFile> {
        // A folder of our own (mode 0700) keeps the name out of other users' reach
        // while it exists.
        std::string folderTemplate = (std::filesystem::temp_directory_path() / "memfile-XXXXXX").native();
        if (::mkdtemp(folderTemplate.data()) == nullptr)
            return systemError(errno, "Failed to create folder", folderTemplate, location);
        const std::filesystem::path folder = folderTemplate;
        const std::filesystem::path path =
            folder / string::format(FMT_COMPILE("{}_{}.dat"), ::getpid(), Uuid::generate().__toString());

        io::Fd fd;
        do {
            fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        } while (!fd.valid() && errno == EINTR);
        const int openErr = errno;
        // The file lives on through its descriptor; with the name and the folder
        // gone at once, it disappears when the descriptor closes, whatever happens.
        const bool unlinked = !fd.valid() || ::unlink(path.c_str()) == 0;
        const int unlinkErr = errno;
        ::rmdir(folder.c_str());
        if (!fd.valid()) return systemError(openErr, "Failed to open", path, location);
        if (!unlinked) return systemError(unlinkErr, "Failed to remove", path, location);

        // Reserve the expected size without changing the file's length, so that
        // writes up to it do not need new blocks. A refusal is harmless: the file
        // grows as it is written.
        if (size > 0 && size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            (void)::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));

        MemFile memFile;
        memFile.file_.reset(::fdopen(fd.get(), "r+b"));
        if (!memFile.file_) return systemError(errno, "Failed to open", path, location);
        // The stream owns the descriptor now.
        (void)fd.release();
        if (Error e = memFile.reset(location); e.failed()) return e;
        return memFile;
    }, location);
}

ErrorOr<memory::View<const unsigned char>> MemFile::buffer(std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<memory::View<const unsigned char>> {
        if (!file_) return notOpen(location);
        if (std::fflush(file_.get()) != 0)
            return Error(error::systemCode(), "Failed to flush stream", std::nullopt, location);
        const off_t position = ::ftello(file_.get());
        if (position < 0)
            return Error(error::systemCode(), "Failed to get position", std::nullopt, location);
        const auto length = static_cast<std::uint64_t>(position);

        // An empty map hands out no memory, so it can be replaced freely; a real
        // one is kept, since views into it may still be in use.
        if (!map_.hasValue() || (map_.value().empty() && length > 0)) {
            ErrorOr<Map> map = openMap(::fileno(file_.get()), 0, 0, location);
            if (!map.hasValue()) return map.error();
            map_ = std::move(map);
        }
        const Map& map = map_.value();
        if (length > map.size())
            return makeError(error::Code::InvalidState,
                             toMessage("Written", length, "bytes, beyond the map of", map.size(),
                                       "bytes; reset before writing more"),
                             std::nullopt, location);
        return memory::View<const unsigned char>(map.data(), length);
    }, location);
}

Error MemFile::reset(std::source_location location) noexcept {
    return guarded([&]() -> Error {
        if (!file_) return notOpen(location);
        if (std::fflush(file_.get()) != 0)
            return Error(error::systemCode(), "Failed to flush stream", std::nullopt, location);
        if (::fseeko(file_.get(), 0, SEEK_SET) != 0)
            return Error(error::systemCode(), toMessage("Failed to seek", 0), std::nullopt, location);
        map_ = Error(location);
        return Error(location);
    }, location);
}

} // namespace quarn::file
