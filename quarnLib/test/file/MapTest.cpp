/*
 * Opens temporary files and maps them with openMap to pin down which byte ranges are accepted,
 * what a failure carries and who owns a mapping. putFile writes the bytes, openFd supplies the
 * descriptor, and text turns the view back into a string to compare with the matching part of the
 * pattern. Failures are checked by code, by a message holding offset and length in hex, and by log
 * record. The last test asks the kernel through pageMapped whether a mapping still exists after
 * moves and destruction.
 */
#include "quarnLib/file/Map.h"

#include "quarnLib/io/Fd.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace maptest {

using quarn::test::IsOk;
using quarn::file::Map;
using quarn::file::openMap;

using quarn::test::TempFolder;

/// A file of these bytes in `folder`; an empty path when there is no folder.
std::filesystem::path putFile(const TempFolder& folder, const std::string& name, const std::string& content) {
    // Opening the empty path fails, so the range tests then stop at their ASSERT_GE on the
    // descriptor.
    if (!folder.ok()) return {};
    const auto p = folder / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller opens it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

/// `p` opened close-on-exec with `flags`.
quarn::io::Fd openFd(const std::filesystem::path& p, int flags) {
    return quarn::io::Fd(::open(p.c_str(), flags | O_CLOEXEC));
}

/// Bytes that differ from page to page, so a view of the wrong range shows.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // i * 7 alone repeats every 256 bytes, so all pages would look alike. Adding i / 4096 shifts
    // each page: byte 0 is 0, while byte 4096 is (28672 + 1) % 256 = 1.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) % 256);
    return s;
}

std::string text(const Map& m) { return std::string(quarn::string::StrView(m.view())); }

/// Whether the page holding `address` is mapped in this process.
bool pageMapped(const void* address) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // mincore accepts only a page-aligned start, and a view may begin inside a page. With
    // 4096-byte pages, 0x5001 is rounded down to 0x5000.
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    unsigned char residency = 0;
    // Only success or failure counts: mincore fails for an unmapped page, whereas a mapped page
    // that is not in memory still succeeds. The residency byte is therefore ignored.
    return ::mincore(start, 1, &residency) == 0;
}

TEST(Map, RangesWithinTheFile) {
    const TempFolder folder({}, "maptest");
    const std::string content = pattern(10000);
    const quarn::io::Fd fd = openFd(putFile(folder, "f", content), O_RDONLY);
    ASSERT_GE(fd.get(), 0);

    struct Case {
        std::uint64_t offset, length;
        std::size_t expectedStart, expectedLength;
    };
    const Case cases[] = {
        {0, 0, 0, 10000},       // length 0: to the end
        {0, 10000, 0, 10000},   // exactly the file
        {0, 10, 0, 10},
        {4096, 0, 4096, 5904},  // page-aligned offset
        {4097, 100, 4097, 100}, // unaligned offset: the view starts at the byte asked for
        {9990, 0, 9990, 10},
        {8191, 2, 8191, 2},     // straddles a page boundary
        {10000, 0, 10000, 0},   // at the end: empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << ":" << c.length);
        auto map = openMap(fd.get(), c.offset, c.length);
        ASSERT_THAT(map, IsOk());
        EXPECT_EQ(map->size(), c.expectedLength);
        EXPECT_EQ(text(*map), content.substr(c.expectedStart, c.expectedLength));
        // mmap rejects a length of zero, so an empty range has no mapping behind it and its data
        // pointer is null.
        if (c.expectedLength == 0) {
            EXPECT_EQ(map->data(), nullptr);
        }
    }
}

TEST(Map, RangesBeyondTheEndFailWithBothValuesInHex) {
    const TempFolder folder({}, "maptest");
    const quarn::io::Fd fd = openFd(putFile(folder, "f", pattern(100)), O_RDONLY);
    const quarn::io::Fd empty = openFd(putFile(folder, "e", ""), O_RDONLY);
    ASSERT_GE(fd.get(), 0);
    ASSERT_GE(empty.get(), 0);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();

    struct Case {
        int fd;
        std::uint64_t offset, length;
        const char* values;
    };
    // The file has 100 bytes. 50 + 51 = 101 is one byte too many, and 50 and 51 appear as 32 and
    // 33 in hex. The cases with max would wrap around to a small end if offset and length were
    // simply added: 1 + max gives 0.
    const Case cases[] = {
        {fd.get(), 4096, 16, "1000:10"},
        {fd.get(), 101, 0, "65:0"},
        {fd.get(), 0, 101, "0:65"},
        {fd.get(), 50, 51, "32:33"},
        {fd.get(), max, 2, "ffffffffffffffff:2"}, // offset + length overflows
        {fd.get(), 1, max, "1:ffffffffffffffff"},
        {empty.get(), 0, 1, "0:1"},
        {empty.get(), 1, 0, "1:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        // Passed on explicitly, so the error must report this line as its location and not one
        // inside the library.
        const auto here = std::source_location::current();
        auto map = openMap(c.fd, c.offset, c.length, here);
        ASSERT_FALSE(map.hasValue());
        EXPECT_EQ(map.error().code(), std::errc::invalid_argument);
        EXPECT_EQ(map.error().message(), std::string("Failed create map at: ") + c.values);
        EXPECT_EQ(map.error().location().line(), here.line());
    }

    // The whole of an empty file is an empty view, not an error.
    auto whole = openMap(empty.get());
    ASSERT_THAT(whole, IsOk());
    EXPECT_TRUE(whole->empty());
    EXPECT_EQ(whole->data(), nullptr);
}

TEST(Map, UnusableDescriptorsFail) {
    const TempFolder folder({}, "maptest");
    const auto file = putFile(folder, "f", pattern(10));
    // A file mapping needs a descriptor open for reading, even if nothing is read through it,
    // hence permission_denied below.
    const quarn::io::Fd writeOnly = openFd(file, O_WRONLY);
    const quarn::io::Fd directory = openFd(folder.path(), O_RDONLY | O_DIRECTORY);
    quarn::io::Fd closed = openFd(file, O_RDONLY);
    // The number is kept because the descriptor is closed next. Opening anything between here and
    // the loop could reuse the number and turn the case into a valid descriptor.
    const int closedNumber = closed.get();
    closed.close();

    struct Case {
        const char* what;
        int fd;
        std::errc expected;
    };
    const Case cases[] = {
        {"no descriptor", -1, std::errc::bad_file_descriptor},
        {"closed descriptor", closedNumber, std::errc::bad_file_descriptor},
        {"folder", directory.get(), std::errc::no_such_device},
        {"write-only", writeOnly.get(), std::errc::permission_denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto map = openMap(c.fd);
        ASSERT_FALSE(map.hasValue());
        EXPECT_EQ(map.error().code(), c.expected);
        // Offset and length default to 0, which the message prints as 0:0.
        EXPECT_EQ(map.error().message(), "Failed create map at: 0:0");
    }
}

TEST(Map, FailureIsLoggedOnceUnderTheErrorTopic) {
    quarn::test::ScopedCapture capture;
    quarn::log::setTopic(quarn::log::Topic::Error, true);
    auto map = openMap(-1, 4096, 16);
    ASSERT_FALSE(map.hasValue());
    const auto records = capture.records();
    // The test logs nothing itself, so the single record comes from openMap; a second would mean
    // the same failure is logged at two levels.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find("Failed create map at: 1000:10"), std::string::npos) << records[0].message;
}

TEST(Map, OutlivesItsDescriptorMovesWithoutRemappingAndUnmapsOnce) {
    const TempFolder folder({}, "maptest");
    // Three full pages and five bytes, 12293 in total. Mapping from offset 1 gives 12292 bytes
    // whose first address is not page-aligned.
    const std::string content = pattern(3 * 4096 + 5);
    quarn::io::Fd fd = openFd(putFile(folder, "f", content), O_RDONLY);
    auto first = openMap(fd.get(), 1, 0);
    ASSERT_THAT(first, IsOk());
    fd.close(); // the map keeps the file's pages by itself
    EXPECT_EQ(text(*first), content.substr(1));

    const unsigned char* const firstData = first->data();
    // An unchanged address shows that the mapping was handed over rather than made again. The
    // source must end up empty, or both objects would unmap the same pages.
    Map moved(std::move(*first));
    EXPECT_EQ(moved.data(), firstData);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(first->data(), nullptr);
    EXPECT_EQ(text(moved), content.substr(1));

    // Moving onto a map releases the mapping it held; destroying releases the other.
    const quarn::io::Fd again = openFd(putFile(folder, "g", content), O_RDONLY);
    auto second = openMap(again.get());
    ASSERT_THAT(second, IsOk());
    const unsigned char* const secondData = second->data();
    bool secondMappedAfterAssign = true;
    bool movedMappedAfterEnd = true;
    {
        Map target(std::move(*second));
        target = std::move(moved);
        // Asked straight after the assignment, because pageMapped looks at an address and not at a
        // particular mapping: anything mapped there later would count as still mapped.
        secondMappedAfterAssign = pageMapped(secondData);
        EXPECT_EQ(target.data(), firstData);
        EXPECT_EQ(text(target), content.substr(1));
    }
    movedMappedAfterEnd = pageMapped(firstData);
    EXPECT_FALSE(secondMappedAfterAssign);
    EXPECT_FALSE(movedMappedAfterEnd);
}

} // namespace maptest
