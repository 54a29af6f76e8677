#pragma once
// Small helpers for the file-system operation tests to fill and inspect their
// temporary folder (quarn::test::TempFolder).

#include "quarnLib/file/Path.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fsopstest {

namespace fs = std::filesystem;
using quarn::test::TempFolder;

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
