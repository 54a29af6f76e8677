#pragma once
// The descriptors this process holds, as a test counts them from /proc/self/fd.
//
//     quarn::test::OpenFiles now = quarn::test::openFiles(watchedFolder);
//     EXPECT_LE(now.inFolder, bound);
//
// The listing is no snapshot: a descriptor closed while it is read and another
// opened further on would both be seen. So each descriptor found below the
// folder is read a second time after the whole listing, and counts only when it
// still names the same file then.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace quarn::test {

struct OpenFiles {
    /// Every open descriptor; false `listed` when /proc/self/fd could not be read
    /// (no descriptor left to read it with, for one).
    std::size_t all = 0;
    bool listed = false;
    /// The regular files below the folder.
    std::size_t inFolder = 0;
};

/// What this process holds open now: see OpenFiles.
inline OpenFiles openFiles(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    OpenFiles found;
    const std::string prefix = folder.native() + "/";
    std::map<fs::path, fs::path> below;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        ++found.all;
        std::error_code linkEc;
        fs::path target = fs::read_symlink(it->path(), linkEc);
        struct stat info {};
        if (!linkEc && target.native().starts_with(prefix) && ::stat(it->path().c_str(), &info) == 0 &&
            S_ISREG(info.st_mode))
            below.emplace(it->path(), std::move(target));
    }
    found.listed = !ec;
    for (const auto& [link, target] : below) {
        std::error_code linkEc;
        if (fs::read_symlink(link, linkEc) == target && !linkEc) ++found.inFolder;
    }
    return found;
}

} // namespace quarn::test
