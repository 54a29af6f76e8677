#include "quarnLib/file/MemFile.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <utility>

namespace memfiletest {

using quarn::test::IsOk;
using quarn::file::MemFile;

std::string pattern(std::size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed + i / 4096) % 256);
    return s;
}

void put(MemFile& m, const std::string& bytes) {
    ASSERT_NE(m.file(), nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), m.file()), bytes.size());
}

std::string text(quarn::memory::View<const unsigned char> v) { return std::string(quarn::string::StrView(v)); }

/// Points the system's temporary folder (TMPDIR) at a fresh folder of the test's
/// own for the test's duration.
class MemFileTest : public testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) oldTmpDir_ = old;
        ASSERT_TRUE(tmp_.ok());
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override {
        if (oldTmpDir_) ::setenv("TMPDIR", oldTmpDir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    MemFile allocate(std::uint64_t size) {
        auto m = MemFile::allocate(size);
        if (!m.hasValue()) ADD_FAILURE() << m.error().what();
        return m.hasValue() ? std::move(m.value()) : MemFile();
    }

    quarn::test::TempFolder tmp_{{}, "memfiletest"};
    std::optional<std::string> oldTmpDir_;
};

TEST_F(MemFileTest, TemporaryFilesArePrivateSeparateAndLeaveNothingBehind) {
    MemFile a = allocate(4096);
    MemFile b = allocate(0);
    ASSERT_NE(a.file(), nullptr);
    ASSERT_NE(b.file(), nullptr);

    // Created in a private folder under the temporary folder, named by process
    // and identifier, and already without a name: nothing can open or shrink it,
    // and it is gone with its descriptor.
    const std::regex name(tmp_.path().native() + "/memfile-[^/]{6}/" + std::to_string(::getpid()) +
                          R"(_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.dat \(deleted\))");
    struct stat infos[2]{};
    int i = 0;
    for (MemFile* m : {&a, &b}) {
        const int fd = ::fileno(m->file());
        const std::filesystem::path link = "/proc/self/fd/" + std::to_string(fd);
        EXPECT_TRUE(std::regex_match(std::filesystem::read_symlink(link).native(), name))
            << std::filesystem::read_symlink(link);
        struct stat& info = infos[i++];
        ASSERT_EQ(::fstat(fd, &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_nlink, 0u);
        EXPECT_EQ(info.st_size, 0); // the expected size is reserved, not written
        EXPECT_EQ(::ftello(m->file()), 0);
    }
    EXPECT_NE(infos[0].st_ino, infos[1].st_ino);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())); // no file and no folder left
}

TEST_F(MemFileTest, BufferIsExactlyWhatWasWritten) {
    struct Case {
        std::uint64_t allocated;
        std::size_t written;
    };
    const Case cases[] = {
        {0, 0},         // never written: an empty view, not an error
        {4096, 0},
        {0, 5000},      // grows past an expected size of 0
        {1 << 20, 10},  // far less than expected
        {10, 10},
        {4096, 4097},   // one byte more than expected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.allocated << " " << c.written);
        MemFile m = allocate(c.allocated);
        const std::string content = pattern(c.written);
        put(m, content);
        auto view = m.buffer();
        ASSERT_THAT(view, IsOk());
        EXPECT_EQ(view->size(), c.written);
        EXPECT_EQ(text(*view), content);
    }
}

TEST_F(MemFileTest, BufferReusesItsMapAndNeverReachesPastIt) {
    MemFile m = allocate(64 * 1024);

    // Nothing mapped yet while nothing is written; writing then maps.
    auto none = m.buffer();
    ASSERT_THAT(none, IsOk());
    EXPECT_EQ(none->size(), 0u);
    const std::string first = pattern(100, 1);
    put(m, first);
    auto v1 = m.buffer();
    ASSERT_THAT(v1, IsOk());
    EXPECT_EQ(text(*v1), first);

    // The same map again; the length follows the position.
    ASSERT_EQ(std::fseek(m.file(), 40, SEEK_SET), 0);
    auto v2 = m.buffer();
    ASSERT_THAT(v2, IsOk());
    EXPECT_EQ(v2->data(), v1->data());
    EXPECT_EQ(text(*v2), first.substr(0, 40));

    // Written past the map: refused, and the earlier view is still good.
    ASSERT_EQ(std::fseek(m.file(), 0, SEEK_END), 0);
    put(m, pattern(50, 2));
    auto beyond = m.buffer();
    ASSERT_FALSE(beyond.hasValue());
    EXPECT_TRUE(beyond.error().is(quarn::error::Code::InvalidState));
    EXPECT_EQ(beyond.error().message(), "Written 150 bytes, beyond the map of 100 bytes; reset before writing more");
    EXPECT_EQ(text(*v1), first);

    // reset rewinds and drops the map; the next buffer maps the new length.
    const quarn::Error reset = m.reset();
    ASSERT_THAT(reset, IsOk());
    EXPECT_EQ(std::ftell(m.file()), 0);
    const std::string second = pattern(9000, 3);
    put(m, second);
    auto v3 = m.buffer();
    ASSERT_THAT(v3, IsOk());
    EXPECT_EQ(text(*v3), second);
}

TEST_F(MemFileTest, MovesKeepTheFileAndMapWhileEmptyOnesHaveNoFile) {
    MemFile a = allocate(0);
    put(a, "abc");
    auto view = a.buffer();
    ASSERT_THAT(view, IsOk());
    std::FILE* const file = a.file();

    MemFile b(std::move(a));
    EXPECT_EQ(b.file(), file);
    auto again = b.buffer();
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->data(), view->data());
    EXPECT_EQ(text(*again), "abc");

    MemFile empty;
    for (MemFile* m : {&a, &empty}) {
        EXPECT_EQ(m->file(), nullptr);
        auto buffer = m->buffer();
        ASSERT_FALSE(buffer.hasValue());
        EXPECT_TRUE(buffer.error().is(quarn::error::Code::InvalidState));
        EXPECT_EQ(buffer.error().message(), "File is not open");
        const quarn::Error reset = m->reset();
        EXPECT_TRUE(reset.is(quarn::error::Code::InvalidState));
        EXPECT_EQ(reset.message(), "File is not open");
    }
}

TEST_F(MemFileTest, MissingTemporaryFolderIsAnErrorNotAnException) {
    ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
    auto m = MemFile::allocate(10);
    ASSERT_FALSE(m.hasValue());
    EXPECT_TRUE(m.error().failed());
}

} // namespace memfiletest
