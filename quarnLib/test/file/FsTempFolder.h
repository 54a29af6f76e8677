#pragma once
// A private temporary folder for the file-system operation tests, removed with
// everything in it when the test ends, and small helpers to fill it.

#include "quarnLib/file/Path.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fsopstest {

namespace fs = std::filesystem;

class TempFolder {
public:
    explicit TempFolder(const char* base = "/tmp") {
        std::string pattern = std::string(base) + "/fsops-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }
    /// The path of `name` inside the folder.
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

/// A path of the library for a standard path.
inline quarn::file::Path P(const fs::path& p) { return quarn::file::Path(p.native()); }

inline void writeText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Sets the last-write (and access) time of `p` without following a link.
inline void setMtime(const fs::path& p, time_t seconds, long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline struct stat lstatOf(const fs::path& p) {
    struct stat info {};
    ::lstat(p.c_str(), &info);
    return info;
}

} // namespace fsopstest
