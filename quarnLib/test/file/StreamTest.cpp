/*
 * Runs quarn::file::Stream, the handle functions below it, the whole-file helpers and io::copy
 * against real files in a temporary folder. Input files are mostly laid out with std::ofstream and
 * results read back with std::ifstream, so what is on disk is judged apart from the code under
 * test. Modes are given as raw bits, which pins their numeric values. Calls that return an Error
 * are compared by code and often by exact message, while the constructor, __ioRead, __ioWrite and
 * io::copy report by throwing. A stream has to be closed before it can be opened on another file.
 */
#include "quarnLib/file/Stream.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/file/nativeStream.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/file/writeFile.h"
#include "quarnLib/io/copy.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace streamtest {

using quarn::test::IsOk;
using quarn::Error;
using quarn::error::Code;
using quarn::file::Mode;
using quarn::file::Path;
using quarn::file::Stream;
using Bytes = quarn::memory::View<unsigned char>;
using ConstBytes = quarn::memory::View<const unsigned char>;
namespace fs = std::filesystem;
namespace stream = quarn::file::stream;

// Temporaries such as view(std::string("abc")) bind here, since the other overload needs a
// modifiable variable. The view does not keep the string alive, so it has to be used within the
// same full expression.
ConstBytes view(const std::string& s) { return ConstBytes(s.data(), s.size()); }
// Gives a read the string's own storage to fill. The view is as long as the string is now, so a
// buffer must be sized beforehand, and an empty string makes an empty request.
Bytes view(std::string& s) { return Bytes(s.data(), s.size()); }
// Copies the bytes, so the result stays valid when the next read reuses the buffer.
std::string text(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// An error_code comparison includes the category, so the same number in another category would not
// match.
std::error_code sys(int e) { return {e, std::system_category()}; }

// GoogleTest builds a new fixture, and with it a new folder, for each test, so equal file names in
// different tests do not meet.
class StreamFiles : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a folder.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    Path path(const std::string& name) const { return Path(dir_ / name); }
    // The unnamed ofstream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is handed out. An existing file of that name is replaced.
    Path put(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return path(name);
    }
    // Binary mode and rdbuf() bring the bytes over unchanged. A file that cannot be opened also
    // gives an empty string, so existence has to be asked separately.
    static std::string content(const Path& p) {
        std::ifstream in(p.fsPath(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    quarn::test::TempFolder dir_{{}, "streamtest"};
};

// openRegular takes regular files only, never follows a link and never blocks on a FIFO.
TEST_F(StreamFiles, OpenRegularRefusesLinksAndSpecialFiles) {
    const Path file = put("file", "content");
    Stream stream;
    ASSERT_THAT(stream.openRegular(file), IsOk());
    EXPECT_EQ(stream.mode(), Mode::fromBits(8));
    EXPECT_EQ(stream.path(), file);
    std::string buffer(7, '\0');
    EXPECT_EQ(text(stream.__ioRead(view(buffer))), "content");
    EXPECT_TRUE(stream.openRegular(file).is(Code::InvalidParam)); // already open
    // An open stream answers openRegular with InvalidParam as well, the same code as the refusals
    // below, so it must be closed before those are tried.
    stream.close();

    fs::create_symlink(dir_ / "file", dir_ / "link");
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");
    // The link leads to the regular file that opened above, so its refusal shows that the link
    // itself is judged and not its target.
    for (const char* name : {"link", "fifo", "dir"}) {
        SCOPED_TRACE(name);
        const Error e = stream.openRegular(path(name));
        EXPECT_TRUE(e.is(Code::InvalidParam));
        EXPECT_EQ(e.message(), "Not a regular file " + (dir_ / name).native());
        EXPECT_FALSE(stream.isOpen());
    }
    // A missing path is told apart from a wrong kind of file: it carries the system's ENOENT
    // instead of InvalidParam.
    const Error missing = stream.openRegular(path("missing"));
    EXPECT_EQ(missing.code(), sys(ENOENT));
    EXPECT_EQ(missing.message(), "Failed to open " + (dir_ / "missing").native());
}

// What each mode does to an existing or a missing file.
TEST_F(StreamFiles, ModesCreateTruncateOrKeep) {
    struct Case {
        std::uint8_t bits;
        bool exists;
        bool opens;
        const char* after; // content afterwards; null: no file
    };
    const Case cases[] = {
        {19, true, true, ""},          // create, truncate, write: emptied
        {19, false, true, ""},         // ... or created
        {25, true, true, "old"},       // create, read, write: kept
        {1, true, true, "old"},        // create alone: kept
        {2, true, true, "old"},        // truncate alone: kept
        {2 | 16, true, true, "old"},   // truncate with write but no create: kept
        {2 | 16, false, false, nullptr}, // ... and the file must exist
        {8, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.bits) << (c.exists ? " existing" : " missing"));
        // The name holds the bits and the starting state, for example "m19e" for mode 19 on an
        // existing file and "m19n" on a missing one, so no case sees a file left by another.
        const Path p = path("m" + std::to_string(c.bits) + (c.exists ? "e" : "n"));
        if (c.exists) put(p.filename().toGenericUtf8(), "old");
        Stream s;
        const Error e = s.open(p, Mode::fromBits(c.bits));
        EXPECT_EQ(!e.failed(), c.opens) << e.what();
        EXPECT_EQ(s.isOpen(), c.opens);
        // Also reached in the two cases where open failed, so close has to accept a stream that
        // holds nothing.
        s.close();
        // A failed open must not leave a new file behind, which the null cases check.
        if (c.after)
            EXPECT_EQ(content(p), c.after);
        else
            EXPECT_FALSE(fs::exists(p.fsPath()));
    }
}

TEST_F(StreamFiles, OpenFailureNamesThePath) {
    const Path missing = path("missing");
    Stream s;
    const Error e = s.open(missing, Mode::fromBits(8));
    EXPECT_EQ(e.code(), sys(ENOENT));
    EXPECT_EQ(e.message(), "Failed to open " + missing.toGenericUtf8());
    EXPECT_FALSE(s.isOpen());
    // A constructor has no result to return, so the failure that open gives back as an Error is
    // thrown here.
    EXPECT_THROW(Stream(missing, Mode::fromBits(8)), Error);

    const auto r = quarn::file::readAll(missing, Mode::fromBits(104));
    ASSERT_FALSE(r.hasValue());
    EXPECT_EQ(r.error().message(), "Failed to open " + missing.toGenericUtf8());
}

// The mask 0007 covers read, write and execute for others. The close-on-exec flag keeps the
// descriptor from passing to a program started with exec.
TEST_F(StreamFiles, CreatedFilesAreNotWorldReadable) {
    Stream s(path("new"), Mode::fromBits(19));
    struct stat info {};
    ASSERT_EQ(::fstat(s.handle(), &info), 0);
    EXPECT_EQ(info.st_mode & 0007, 0U);
    EXPECT_NE(::fcntl(s.handle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(StreamFiles, ReadsAtOffsetsUpToTheEnd) {
    const Path p = put("data", "0123456789");
    // The plain handle has no owner that closes it, hence the stream::close at the end. Each read
    // names its own offset, so the reads can jump from 2 to 8 and back to 0 without a seek.
    const auto h = stream::open(p, Mode::fromBits(8));
    ASSERT_THAT(h, IsOk());
    std::string buffer(4, '\0');

    auto got = stream::read(*h, 2, view(buffer));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(text(*got), "2345");

    got = stream::read(*h, 8, view(buffer)); // reaches the end after two bytes
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(text(*got), "89");

    // Offset 10 is the file's length and so the first one without a byte; 1000 lies far behind it.
    // Both count as the end, not as a system error, and carry no message.
    for (const std::uint64_t atEnd : {std::uint64_t{10}, std::uint64_t{1000}}) {
        got = stream::read(*h, atEnd, view(buffer));
        ASSERT_FALSE(got.hasValue());
        EXPECT_TRUE(got.error().is(Code::EndOfFile));
        EXPECT_EQ(got.error().message(), "");
    }
    // A file that shrinks gives what is there, never zero padding.
    ASSERT_EQ(::truncate(p.fsPath().c_str(), 3), 0);
    // Four bytes are asked for and three exist, so the returned view has size 3. Callers must go
    // by that size and not by the buffer's.
    got = stream::read(*h, 0, view(buffer));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(text(*got), "012");

    // An empty request succeeds even on an invalid handle, and is not taken for the end of the
    // file.
    std::string none;
    got = stream::read(stream::invalidHandle, 0, view(none)); // no call at all
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->size(), 0U);
    stream::close(*h);
}

// The invalid handle makes each step fail in the system. The number in a message is the byte count
// for read and write (5 and 3) and the offset for seek (7); flush and length have none.
TEST_F(StreamFiles, NativeFailuresNameTheirStep) {
    std::string buffer(5, '\0');
    const auto r = stream::read(stream::invalidHandle, 0, view(buffer));
    ASSERT_FALSE(r.hasValue());
    EXPECT_EQ(r.error().code(), sys(EBADF));
    EXPECT_EQ(r.error().message(), "Failed to read 5");

    const Error w = stream::write(stream::invalidHandle, 0, view(std::string("abc")));
    EXPECT_EQ(w.code(), sys(EBADF));
    EXPECT_EQ(w.message(), "Failed to write 3");
    // An empty write succeeds at this level without a usable handle, whereas Stream::write refuses
    // it with "Write of 0".
    EXPECT_THAT(stream::write(stream::invalidHandle, 0, ConstBytes()), IsOk());

    EXPECT_EQ(stream::seek(stream::invalidHandle, 7).message(), "Failed to seek 7");
    EXPECT_EQ(stream::flush(stream::invalidHandle).message(), "Failed to flush");
    EXPECT_EQ(stream::length(stream::invalidHandle).error().message(), "Failed to get file length");
}

TEST_F(StreamFiles, StreamStateErrors) {
    Stream closed;
    // flush and seek report the closed state themselves, while the write below ends in the
    // system's EBADF.
    for (const Error& e : {closed.flush(), closed.seek(3)}) {
        EXPECT_TRUE(e.is(Code::InvalidState));
        EXPECT_EQ(e.message(), "File is not open");
    }
    const Error w = closed.write(view(std::string("x")));
    EXPECT_EQ(w.code(), sys(EBADF));
    EXPECT_EQ(closed.file(), nullptr);

    const Path p = put("f", "abc");
    Stream s(p, Mode::fromBits(25));
    // Passing the location in shows that the error names the caller's line and not one inside
    // Stream.
    const auto here = std::source_location::current();
    const Error empty = s.write(ConstBytes(), here);
    EXPECT_TRUE(empty.is(Code::InvalidParam));
    EXPECT_EQ(empty.message(), "Write of 0");
    EXPECT_EQ(empty.location().line(), here.line());
    // __ioWrite throws the refusal that write returns.
    EXPECT_THROW(s.__ioWrite(ConstBytes()), Error);

    // Mode 25 contains the create bit, so the missing "other" afterwards proves that the refusal
    // comes before the file system is touched. The stream keeps its first file.
    const Error again = s.open(path("other"), Mode::fromBits(25));
    EXPECT_TRUE(again.is(Code::InvalidParam));
    EXPECT_EQ(again.message(), "File already open");
    EXPECT_EQ(s.path(), p);
    EXPECT_FALSE(fs::exists(dir_ / "other"));
    EXPECT_EQ(content(p), "abc");
}

TEST_F(StreamFiles, PositionFollowsWritesReadsAndSeeks) {
    const Path p = path("pos");
    Stream s(p, Mode::fromBits(25));
    ASSERT_THAT(s.write(view(std::string("hello"))), IsOk());
    ASSERT_THAT(s.write(view(std::string(" world"))), IsOk());
    // 5 bytes and then 6 bytes bring the position to 11.
    EXPECT_EQ(s.position(), 11U);

    ASSERT_THAT(s.seek(6), IsOk());
    std::string buffer(3, '\0');
    // From 6, the first read takes three bytes to 9 and the second gets only the two left, ending
    // at 11. The third finds nothing, throws and leaves the position alone.
    EXPECT_EQ(text(s.__ioRead(view(buffer))), "wor");
    EXPECT_EQ(text(s.__ioRead(view(buffer))), "ld");
    EXPECT_EQ(s.position(), 11U);
    try {
        s.__ioRead(view(buffer));
        ADD_FAILURE() << "no end of file";
    } catch (const Error& e) {
        EXPECT_TRUE(e.is(Code::EndOfFile));
    }
    EXPECT_EQ(s.position(), 11U);
    std::string none;
    // At the end of the file an empty buffer still gives an empty result instead of EndOfFile.
    EXPECT_EQ(s.__ioRead(view(none)).size(), 0U);

    // The same through a C stream, once one exists.
    ASSERT_NE(s.file(), nullptr);
    // Once the C stream exists, a seek has to move it too: index 1 of "hello world" is the 'e'
    // read next.
    ASSERT_THAT(s.seek(1), IsOk());
    EXPECT_EQ(std::fgetc(s.file()), 'e');
    // The position counts what goes through Stream. The byte taken directly with fgetc is not
    // seen, so it still stands at the 1 set by seek.
    EXPECT_EQ(s.position(), 1U);
    EXPECT_THAT(s.flush(), IsOk());
    s.close();
    EXPECT_EQ(content(p), "hello world");
}

TEST_F(StreamFiles, AppendStartsAtTheEndOnlyWithAppend) {
    const Path p = put("log", "one\n");
    // 29 is 25 plus the bit 4 that makes the stream start at the end, here behind the 4 bytes of
    // "one\n".
    Stream s(p, Mode::fromBits(29));
    EXPECT_EQ(s.position(), 4U);
    ASSERT_THAT(s.write(view(std::string("two\n"))), IsOk());
    s.close();
    EXPECT_EQ(s.position(), 0U);
    EXPECT_TRUE(s.path().empty());

    // Without that bit the same file is opened at 0 and not truncated, so "ONE" overwrites three
    // bytes and the rest stays. It also shows that a closed stream can be used again.
    ASSERT_THAT(s.open(p, Mode::fromBits(25)), IsOk());
    EXPECT_EQ(s.position(), 0U);
    ASSERT_THAT(s.write(view(std::string("ONE"))), IsOk());
    s.close();
    EXPECT_EQ(content(p), "ONE\ntwo\n");
}

TEST_F(StreamFiles, CStreamForEveryAccess) {
    const Path p = put("c", "xyz");
    for (const std::uint8_t bits : {8, 19 | 8, 25, 29, 53, 104}) {
        SCOPED_TRACE(int(bits));
        Stream s(p, Mode::fromBits(bits));
        const int fd = s.handle();
        std::FILE* f = s.file();
        ASSERT_NE(f, nullptr);
        // A second call returns the stream made by the first; two C streams on one descriptor
        // would close it twice.
        EXPECT_EQ(s.file(), f);
        EXPECT_EQ(::fileno(f), fd);
        s.close(); // through the C stream, which owns the descriptor
        EXPECT_EQ(s.handle(), stream::invalidHandle);
        // Cleared so that the EBADF checked below can only come from this fcntl call.
        errno = 0;
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
    }
    // A write-only file (19) also gets a C stream it can write through.
    Stream w(p, Mode::fromBits(19));
    ASSERT_NE(w.file(), nullptr);
    EXPECT_GE(std::fputs("abc", w.file()), 0);
    w.close();
    EXPECT_EQ(content(p), "abc");
}

TEST_F(StreamFiles, MoveHandsOverTheOpenFile) {
    const Path p = put("mv", "abcdef");
    Stream a(p, Mode::fromBits(29));
    const int fd = a.handle();
    Stream b(std::move(a));
    EXPECT_EQ(b.handle(), fd);
    EXPECT_EQ(b.position(), 6U);
    EXPECT_EQ(b.path(), p);
    // The source is left closed, with position and mode reset, so its destructor cannot close the
    // descriptor that b now owns.
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(a.position(), 0U);
    EXPECT_EQ(a.mode().bits(), 0);

    // The target already has a file open, so the assignment has to replace one open file by
    // another. The position 6 comes along, which puts the 'g' behind "abcdef".
    Stream c(put("other", ""), Mode::fromBits(8));
    c = std::move(b);
    EXPECT_EQ(c.handle(), fd);
    ASSERT_THAT(c.write(view(std::string("g"))), IsOk());
    c.close();
    EXPECT_EQ(content(p), "abcdefg");
}

TEST_F(StreamFiles, DeleteOnCloseLeavesNoFile) {
    const Path p = path("temp");
    // 153 is 25 plus the bit 128 for deletion. On POSIX a file without a name lives on until its
    // last descriptor is closed, so writing and reading back still work.
    Stream s(p, Mode::fromBits(153));
    EXPECT_FALSE(fs::exists(p.fsPath())); // gone from the folder at once
    ASSERT_THAT(s.write(view(std::string("scratch"))), IsOk());
    std::string buffer(7, '\0');
    ASSERT_THAT(s.seek(0), IsOk());
    EXPECT_EQ(text(s.__ioRead(view(buffer))), "scratch");
    s.close();
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(StreamFiles, ReadAllAndWriteFile) {
    std::string big(3 * 1024 * 1024 + 11, '\0'); // several reads, with NUL bytes
    // The pattern repeats every 251 bytes. No power of two is a multiple of that, so a block of
    // such a size that is lost, doubled or misplaced shows in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    const Path p = path("big");
    ASSERT_THAT(quarn::file::writeFile(p, view(big), Mode::fromBits(19)), IsOk());
    auto r = quarn::file::readAll(p, Mode::fromBits(104));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, big);

    // A shorter content with mode 19 replaces the longer one entirely.
    ASSERT_THAT(quarn::file::writeFile(p, view(std::string("short")), Mode::fromBits(19)), IsOk());
    EXPECT_EQ(*quarn::file::readAll(p, Mode::fromBits(8)), "short");

    EXPECT_EQ(*quarn::file::readAll(put("empty", ""), Mode::fromBits(8)), "");
    // A file that reports no length is read to its end.
    r = quarn::file::readAll(Path("/proc/self/status"), Mode::fromBits(8));
    ASSERT_THAT(r, IsOk());
    EXPECT_NE(r->find("Name:"), std::string::npos);

    // Missing parent folders are not created, so the failure is that of open.
    const Error e = quarn::file::writeFile(path("no/such/folder"), view(std::string("x")), Mode::fromBits(19));
    EXPECT_EQ(e.code(), sys(ENOENT));
    EXPECT_EQ(e.message(), "Failed to open " + path("no/such/folder").toGenericUtf8());
}

TEST_F(StreamFiles, CopyMovesTheCountAndStopsAtTheEnd) {
    std::string data(2 * 1024 * 1024 + 5, '\0'); // more than one buffer of 1 MiB
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
    const Path source = path("src");
    ASSERT_THAT(quarn::file::writeFile(source, view(data), Mode::fromBits(19)), IsOk());
    {
        Stream in(source, Mode::fromBits(8));
        Stream out(path("dst"), Mode::fromBits(19));
        // The count is 2 MiB + 2, so with buffers of 1 MiB the last piece is only 2 bytes. The
        // enclosing block destroys both streams before the target is read back.
        quarn::io::copy(in, out, data.size() - 3);
        EXPECT_EQ(out.position(), data.size() - 3);
    }
    EXPECT_EQ(content(path("dst")), data.substr(0, data.size() - 3));

    // Asking for more than the source holds: EndOfFile after all it had.
    {
        Stream in(source, Mode::fromBits(8));
        Stream out(path("dst2"), Mode::fromBits(19));
        try {
            // One byte more than the source holds: the error comes only after everything available
            // was written, so the target keeps a full copy.
            quarn::io::copy(in, out, data.size() + 1);
            ADD_FAILURE() << "copied past the end";
        } catch (const Error& e) {
            EXPECT_TRUE(e.is(Code::EndOfFile));
        }
    }
    EXPECT_EQ(content(path("dst2")), data);
}

TEST_F(StreamFiles, CopyFromViewsAndEmptySources) {
    const std::string data = "abcdef";
    {
        Stream out(path("v"), Mode::fromBits(19));
        quarn::io::copy(view(data), out, 4);
        // A count of 0 must not reach the target, because a file stream refuses an empty write.
        quarn::io::copy(view(data), out, 0);
        try {
            // 7 exceeds the 6 bytes of the view and is refused before anything is written, which
            // is why the file still holds only "abcd".
            quarn::io::copy(view(data), out, 7);
            ADD_FAILURE() << "count beyond the view";
        } catch (const Error& e) {
            EXPECT_TRUE(e.is(Code::InvalidParam));
            EXPECT_EQ(e.message(), "");
        }
    }
    EXPECT_EQ(content(path("v")), "abcd");

    // A source whose read yields nothing ends the copy: a file target refuses
    // the empty write, any other target gets EndOfFile instead of a endless loop.
    struct Dry {
        Bytes __ioRead(Bytes) { return {}; }
    } dry;
    struct Sink {
        std::uint64_t writes = 0;
        // Accepts empty writes without complaint, so the copy itself has to notice that no
        // progress is made.
        void __ioWrite(ConstBytes) { ++writes; }
    } sink;
    Stream out(path("dry"), Mode::fromBits(19));
    try {
        quarn::io::copy(dry, out, 10);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Write of 0");
    }
    EXPECT_THROW(quarn::io::copy(dry, sink, 10), Error);
    // The empty piece is handed to the target once before the copy gives up; that is how a file
    // target gets to report its own error above.
    EXPECT_EQ(sink.writes, 1U);
}

TEST_F(StreamFiles, BoundedReadsRefuseLongFilesAndLinks) {
    // The limit is inclusive: 10 bytes pass with a limit of 10, and 11 give an error, not a
    // shortened text.
    EXPECT_EQ(*quarn::file::readRegularBounded(put("fits", "0123456789"), 10), "0123456789");
    EXPECT_EQ(*quarn::file::readRegularBounded(put("none", ""), 10), "");
    const auto over = quarn::file::readRegularBounded(put("over", "0123456789A"), 10);
    ASSERT_FALSE(over.hasValue());
    EXPECT_TRUE(over.error().is(Code::ReadLimitExceeded)) << over.error().message();
    // A link is not followed, whatever it leads to.
    fs::create_symlink(path("fits").fsPath(), path("link").fsPath());
    const auto linked = quarn::file::readRegularBounded(path("link"), 10);
    ASSERT_FALSE(linked.hasValue());
    EXPECT_TRUE(linked.error().is(Code::InvalidParam)) << linked.error().message();
    // A file that reports no length is read only up to one byte past the limit.
    const auto special = quarn::file::readRegularBounded(Path("/proc/self/status"), 16);
    ASSERT_FALSE(special.hasValue());
    EXPECT_TRUE(special.error().is(Code::ReadLimitExceeded)) << special.error().message();
    EXPECT_FALSE(quarn::file::readRegularBounded(path("missing"), 10).hasValue());
}

} // namespace streamtest
