/*
 * Exercises the quarn::file operations on real files, folders, links and FIFOs. Each test gets its
 * own temporary folder from the fixture, builds the entries it needs with std::filesystem and
 * POSIX calls, runs the operation on them, and checks the returned value or error. Where an
 * operation changes something, the test also checks what is left on disk, including what must stay
 * untouched. Many tests walk a table of cases in order, and some of those reuse entries from
 * earlier rows. Errors are often compared by system code and full message text, so a change of
 * wording breaks tests.
 */
#include "quarnLib/file/ops.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/test/file/FsTempFolder.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace fsopstest {

using quarn::test::IsOk;
using quarn::error::Code;
namespace file = quarn::file;

// Two std::error_code values are equal only if both number and category match, so an ENOENT
// reported in another category would fail the comparisons that use this.
std::error_code sysCode(int err) { return {err, std::system_category()}; }

class FsOps : public testing::Test {
protected:
    // A fatal failure in SetUp keeps googletest from running the test body, so no test works on a
    // folder that could not be made. googletest builds a new fixture object for each test, so no
    // entries carry over between tests.
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }
    TempFolder tmp;
};

TEST_F(FsOps, ExistenceAndStatus) {
    writeText(tmp / "file", "abc");
    fs::create_directory(tmp / "dir");
    fs::create_symlink(tmp / "file", tmp / "linkToFile");
    fs::create_symlink(tmp / "dir", tmp / "linkToDir");
    fs::create_symlink(tmp / "gone", tmp / "dangling");

    // Existence tests look at the entry itself; stat follows links.
    struct Case {
        const char* name;
        bool exists;
        bool isFile;
        fs::file_type statType; // none: stat fails with ENOENT
    };
    // The link rows tell the two views apart: linkToFile is not a file to isFile, yet stat reports
    // a regular file. For dangling, exists is true while stat fails, because the entry is there
    // and its target is not.
    const Case cases[] = {
        {"missing", false, false, fs::file_type::none},
        {"file", true, true, fs::file_type::regular},
        {"dir", true, false, fs::file_type::directory},
        {"linkToFile", true, false, fs::file_type::regular},
        {"linkToDir", true, false, fs::file_type::directory},
        {"dangling", true, false, fs::file_type::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const file::Path p = P(tmp / c.name);
        EXPECT_EQ(file::exists(p), c.exists);
        EXPECT_EQ(file::isFile(p), c.isFile);
        const auto status = file::stat(p);
        if (c.statType == fs::file_type::none) {
            ASSERT_FALSE(status.hasValue());
            EXPECT_EQ(status.error().code(), sysCode(ENOENT));
            // The message carries the path that was asked for, so for dangling it names the link
            // and not the target "gone".
            EXPECT_EQ(status.error().message(), "Failed to stat " + (tmp / c.name).native());
        } else {
            ASSERT_THAT(status, IsOk());
            EXPECT_EQ(status->type(), c.statType);
        }
    }
}

TEST_F(FsOps, EmptinessAndLength) {
    writeText(tmp / "empty", "");
    writeText(tmp / "three", "abc");
    fs::create_directory(tmp / "emptyDir");
    fs::create_directory(tmp / "fullDir");
    // A file of zero bytes still makes its folder non-empty: a folder is judged by its entries, a
    // file by its length.
    writeText(tmp / "fullDir/x", "");

    EXPECT_TRUE(file::isEmpty(P(tmp / "empty")).value());
    EXPECT_FALSE(file::isEmpty(P(tmp / "three")).value());
    EXPECT_TRUE(file::isEmpty(P(tmp / "emptyDir")).value());
    EXPECT_FALSE(file::isEmpty(P(tmp / "fullDir")).value());
    EXPECT_EQ(file::length(P(tmp / "empty")).value(), 0U);
    EXPECT_EQ(file::length(P(tmp / "three")).value(), 3U);

    const auto empty = file::isEmpty(P(tmp / "missing"));
    ASSERT_FALSE(empty.hasValue());
    EXPECT_EQ(empty.error().code(), sysCode(ENOENT));
    // This message holds no path, unlike the one from length below, so a caller that wants to
    // report the path must add it.
    EXPECT_EQ(empty.error().message(), "Failed to is_empty");

    const auto missing = file::length(P(tmp / "missing"));
    ASSERT_FALSE(missing.hasValue());
    EXPECT_EQ(missing.error().code(), sysCode(ENOENT));
    EXPECT_EQ(missing.error().message(), "Failed to get length " + (tmp / "missing").native());
    // A folder has no length even though it exists; the call gives an error and not a size.
    EXPECT_FALSE(file::length(P(tmp / "fullDir")).hasValue());
}

TEST_F(FsOps, MtimeHasWholeSeconds) {
    using std::chrono::seconds;
    using std::chrono::system_clock;
    writeText(tmp / "f", "x");
    fs::create_directory(tmp / "d");
    fs::create_symlink(tmp / "f", tmp / "link");

    struct Case {
        const char* name;
        time_t setSeconds;
        long setNanos;
        long long expectedSeconds;
    };
    // The rows run in order and the third sets the time of f again. Its -5000 lies 5000 s before
    // the epoch and is expected to read as 0, while 1'700'000'000.7 loses its fraction and reads
    // as 1'700'000'000.
    const Case cases[] = {
        {"f", 1'700'000'000, 700'000'000, 1'700'000'000}, // 0.7 s dropped
        {"d", 1'600'000'000, 0, 1'600'000'000},
        {"f", -5000, 0, 0}, // before 1970 reads as 1970
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setSeconds);
        setMtime(tmp / c.name, c.setSeconds, c.setNanos);
        EXPECT_EQ(file::mtime(P(tmp / c.name)).value(), system_clock::time_point(seconds(c.expectedSeconds)));
    }
    // A link reports its target's time.
    setMtime(tmp / "f", 1'500'000'000);
    // The link's own time is the moment this test created it, so 1'500'000'000 can only come from
    // following it to f.
    EXPECT_EQ(file::mtime(P(tmp / "link")).value(), system_clock::time_point(seconds(1'500'000'000)));

    const auto missing = file::mtime(P(tmp / "missing"));
    ASSERT_FALSE(missing.hasValue());
    EXPECT_EQ(missing.error().message(), "Failed to get mtime " + (tmp / "missing").native());
}

TEST_F(FsOps, LastModifiedAtLeast) {
    using namespace std::chrono_literals;
    writeText(tmp / "past", "");
    writeText(tmp / "future", "");
    // Far enough from now that the time the test takes cannot matter.
    const time_t now = ::time(nullptr);
    setMtime(tmp / "past", now - 1000);
    setMtime(tmp / "future", now + 1000);

    struct Case {
        const char* name;
        quarn::time::Duration age;
        bool expected;
    };
    // The answer is whether the file's age is at least the given one, and a time in the future
    // counts as a negative age. The future file is about -1000 s old: that is at least -2000 s,
    // but not -500 s or 0 s. The past file passes at exactly 1000 s because the clock has moved
    // on, if at all, since now was read.
    const Case cases[] = {
        {"past", 0s, true},     {"past", 1000s, true},  {"past", 2000s, false},
        {"future", 0s, false},  {"future", -500s, false}, {"future", -2000s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.age.count());
        EXPECT_EQ(file::lastModifiedAtLeast(P(tmp / c.name), c.age).value(), c.expected);
    }
    const auto missing = file::lastModifiedAtLeast(P(tmp / "missing"), 0s);
    ASSERT_FALSE(missing.hasValue());
    EXPECT_EQ(missing.error().code(), sysCode(ENOENT));
    EXPECT_EQ(missing.error().message(), "Failed to last_write_time");
}

TEST_F(FsOps, ListKeepsRegularFilesOnly) {
    writeText(tmp / "a.dcm", "");
    writeText(tmp / "b.txt", "");
    writeText(tmp / "n\xff.dcm", ""); // a name that is not UTF-8 is listed, not fatal
    fs::create_directory(tmp / "c.dcm");
    // The inner file matches the .dcm filter used below but must not show up, since listing does
    // not go down into subfolders.
    writeText(tmp / "c.dcm/inner.dcm", "");
    // Links are left out even when they lead to a regular file, so a listing holds only entries
    // that are themselves regular files.
    fs::create_symlink(tmp / "a.dcm", tmp / "link.dcm");
    fs::create_symlink("/etc/passwd", tmp / "planted.dcm");
    fs::create_symlink(tmp / "gone", tmp / "dangling.dcm");
    ASSERT_EQ(::mkfifo((tmp / "pipe.dcm").c_str(), 0600), 0);

    const auto names = [&](const std::optional<std::regex>& filter) {
        std::vector<std::string> out;
        // The result is kept in a named variable because the loop below walks a vector inside it;
        // a temporary here could be destroyed before the first pass.
        const auto listed = file::list(P(tmp.path()), filter);
        for (const file::Path& p : listed.value()) {
            EXPECT_EQ(p.parent(), P(tmp.path()));
            out.push_back(p.filename().fsPath().native());
        }
        // Directory order is unspecified, so the names are sorted before they are compared with a
        // fixed list.
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"a.dcm", "b.txt", "n\xff.dcm"}));
    // The filter narrows the choice of regular files and never widens it: c.dcm, link.dcm,
    // planted.dcm, dangling.dcm and pipe.dcm match the pattern and still stay out.
    EXPECT_EQ(names(std::regex("\\.dcm$")), (std::vector<std::string>{"a.dcm", "n\xff.dcm"}));
    // The anchor shows that the pattern is applied to the bare file name, as an absolute path
    // would begin with a slash.
    EXPECT_EQ(names(std::regex("^a")), (std::vector<std::string>{"a.dcm"}));
    EXPECT_EQ(names(std::regex("x")), (std::vector<std::string>{"b.txt"})); // a partial match is enough
}

TEST_F(FsOps, ListOfAMissingFolderIsAnError) {
    // Listing a regular file must give an error too, not an empty list, so a caller can tell
    // "nothing there" from "not a folder".
    const std::pair<const char*, int> cases[] = {{"missing", ENOENT}, {"file", ENOTDIR}};
    for (const auto& [name, err] : cases) {
        SCOPED_TRACE(name);
        writeText(tmp / "file", "");
        const auto r = file::list(P(tmp / name));
        ASSERT_FALSE(r.hasValue());
        EXPECT_EQ(r.error().code(), sysCode(err)) << r.error().what();
        // Only the presence of the path is required here, so the rest of the wording may change
        // freely.
        EXPECT_NE(r.error().message().find((tmp / name).native()), std::string::npos) << r.error().message();
    }
}

TEST_F(FsOps, MakePath) {
    writeText(tmp / "file", "");
    fs::create_directory(tmp / "existing");
    struct Case {
        const char* path; // inside the folder unless absolute
        // When false, the last part of the path names a file: only the folders above it are made.
        // For p/q/file that means p/q exists afterwards and p/q/file does not.
        bool isFolder;
        int err;                // 0: success
        const char* mustBeDir;  // a folder that exists afterwards
        const char* mustNotExist;
    };
    // An existing folder counts as success, with or without a trailing slash. In the last two rows
    // a regular file stands where a folder is needed, so the call must fail and leave that file in
    // place.
    const Case cases[] = {
        {"x/y/z", true, 0, "x/y/z", nullptr},
        {"p/q/file", false, 0, "p/q", "p/q/file"},
        {"existing", true, 0, "existing", nullptr},
        {"existing/", true, 0, "existing", nullptr},
        {"file/sub", true, EEXIST, nullptr, "file/sub"},
        {"file/sub/f", false, EEXIST, nullptr, "file/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const file::Path p = P(tmp / c.path);
        const quarn::Error e = file::makePath(p, c.isFolder);
        if (c.err == 0) {
            EXPECT_THAT(e, IsOk());
        } else {
            EXPECT_TRUE(e.failed());
            EXPECT_EQ(e.message(), "Failed make path " + (tmp / c.path).native());
        }
        if (c.mustBeDir) {
            EXPECT_TRUE(fs::is_directory(tmp / c.mustBeDir));
        }
        if (c.mustNotExist) {
            // symlink_status does not follow links, so even a dangling link at this path would
            // count as something created.
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / c.mustNotExist)));
        }
    }
    // A bare name has no folder to create.
    const quarn::Error bare = file::makePath("name", false);
    // The parent of a bare relative name is empty, and that is reported as a failure, not taken to
    // mean the working folder.
    EXPECT_TRUE(bare.failed());
    EXPECT_EQ(bare.message(), "Failed make path name");
}

// New folders are 0700 whatever the umask lets through; the folder asked for is
// set to 0700 when it exists; existing folders above it keep their mode.
TEST_F(FsOps, MakePrivateFolder) {
    // The modes are set by chmod after creation because the process umask can strip bits from a
    // mode given when the folder is made.
    fs::create_directory(tmp / "shared");
    ::chmod((tmp / "shared").c_str(), 0755);
    fs::create_directory(tmp / "shared/open");
    ::chmod((tmp / "shared/open").c_str(), 0777);
    writeText(tmp / "file", "");
    const auto modeOf = [](const fs::path& p) {
        struct stat st {};
        // A failed stat gives 0, which matches none of the modes expected below, so a folder that
        // was not created cannot pass.
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0U;
    };
    // With an empty umask, the modes seen below come from the operation alone. The mask belongs to
    // the whole process, so the three calls run back to back and their results are checked only
    // after it has been restored.
    const mode_t oldMask = ::umask(0);
    const quarn::Error made = file::makePrivateFolder(P(tmp / "shared/a/b"));
    const quarn::Error tightened = file::makePrivateFolder(P(tmp / "shared/open"));
    const quarn::Error blocked = file::makePrivateFolder(P(tmp / "file/sub"));
    ::umask(oldMask);
    EXPECT_THAT(made, IsOk());
    EXPECT_EQ(modeOf(tmp / "shared/a"), 0700U);
    EXPECT_EQ(modeOf(tmp / "shared/a/b"), 0700U);
    EXPECT_EQ(modeOf(tmp / "shared"), 0755U);
    EXPECT_THAT(tightened, IsOk());
    // The folder asked for goes from 0777 to 0700, while its parent "shared" keeps 0755 in both
    // successful calls.
    EXPECT_EQ(modeOf(tmp / "shared/open"), 0700U);
    EXPECT_TRUE(blocked.failed());
    EXPECT_EQ(blocked.code().value(), ENOTDIR);
    // The path in the message is the component that blocked the way, "file", and not the requested
    // "file/sub".
    EXPECT_EQ(blocked.message(), "Failed make private folder " + (tmp / "file").native());
}

TEST_F(FsOps, TouchCreatesButNeverChanges) {
    const fs::path fresh = tmp / "fresh";
    EXPECT_THAT(file::touch(P(fresh)), IsOk());
    EXPECT_TRUE(fs::is_regular_file(fresh));
    EXPECT_EQ(fs::file_size(fresh), 0U);

    const fs::path old = tmp / "old";
    writeText(old, "content");
    // The odd 123 ns makes any update of the time visible, even one that rewrites the same whole
    // second.
    setMtime(old, 1'600'000'000, 123);
    EXPECT_THAT(file::touch(P(old)), IsOk());
    EXPECT_EQ(readText(old), "content");
    EXPECT_EQ(lstatOf(old).st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(lstatOf(old).st_mtim.tv_nsec, 123);

    const quarn::Error noParent = file::touch(P(tmp / "none/f"));
    EXPECT_TRUE(noParent.is(Code::InvalidParam));
    EXPECT_EQ(noParent.message(), "Cannot touch path " + (tmp / "none/f").native());
    // touch does not create missing parent folders, and a refused call must leave none behind.
    EXPECT_FALSE(fs::exists(tmp / "none"));
    // A name without a folder part is refused like a missing parent. The next check looks in the
    // working folder, where such a file would have landed.
    EXPECT_TRUE(file::touch("bare").is(Code::InvalidParam));
    EXPECT_FALSE(fs::exists("bare"));

    fs::create_directory(tmp / "dir");
    const quarn::Error onFolder = file::touch(P(tmp / "dir"));
    EXPECT_EQ(onFolder.code(), sysCode(EISDIR));
    EXPECT_EQ(onFolder.message(), "Failed to open " + (tmp / "dir").native());
}

TEST_F(FsOps, RemoveCases) {
    struct Case {
        const char* name;
        bool recursive;
        int err; // 0: success, and nothing is left at the path
    };
    // Removing something that is not there is a success, even below a folder that does not exist.
    // A folder with content needs the recursive flag; without it the call gives ENOTEMPTY.
    const Case cases[] = {
        {"missing", false, 0}, {"missing", true, 0},     {"missing/deeper", true, 0},
        {"file", false, 0},    {"file", true, 0},        {"emptyDir", false, 0},
        {"tree", false, ENOTEMPTY}, {"tree", true, 0},   {"tree/", true, 0},
        {"link", false, 0},    {"link", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << (c.recursive ? " recursive" : ""));
        // Earlier rows delete these entries, so every pass builds them again and each row starts
        // from the same state.
        writeText(tmp / "file", "x");
        fs::create_directories(tmp / "emptyDir");
        fs::create_directories(tmp / "tree/a/b");
        writeText(tmp / "tree/a/b/f", "x");
        writeText(tmp / "tree/g", "x");
        // The link survives until the rows that remove it, so creating it again usually fails
        // because it already exists. The error is dropped on purpose; the throwing overload would
        // end the test.
        std::error_code ignored;
        fs::create_symlink(tmp / "tree", tmp / "link", ignored);

        const quarn::Error e = file::remove(P(tmp / c.name), c.recursive);
        if (c.err == 0) {
            EXPECT_THAT(e, IsOk());
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / c.name)));
        } else {
            EXPECT_EQ(e.code(), sysCode(c.err));
            EXPECT_EQ(e.message(), "Failed to remove " + (tmp / c.name).native());
            // The failed call must not have removed part of the tree: the deepest file is still
            // there.
            EXPECT_TRUE(fs::exists(tmp / "tree/a/b/f"));
        }
        if (std::string(c.name) == "link") {
            EXPECT_TRUE(fs::exists(tmp / "tree/a/b/f")); // the target stays
        }
    }
    // Two paths are refused outright in recursive mode: the root, and one ending in "..", which
    // here resolves to the test's own temporary folder.
    EXPECT_TRUE(file::remove("/", true).failed());
    EXPECT_TRUE(file::remove(P(tmp / "tree/.."), true).failed());
    EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST_F(FsOps, RecursiveRemoveNeverFollowsLinks) {
    // Outside the tree: a folder and a file that links inside the tree point at.
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside / "sub");
    writeText(outside / "keep", "keep");
    writeText(outside / "sub/keep", "keep");
    ::chmod((outside / "keep").c_str(), 0640);

    const fs::path tree = tmp / "tree";
    fs::create_directories(tree / "a/b");
    writeText(tree / "a/b/f", "x");
    // The links sit at different depths and lead to folders, a file and nothing, so the walk meets
    // each kind while it descends. Each link must be unlinked as an entry; entering linkToFolder
    // would delete the contents of outside.
    fs::create_directory_symlink(outside, tree / "linkToFolder");
    fs::create_directory_symlink(outside / "sub", tree / "a/b/deepLink");
    fs::create_symlink(outside / "keep", tree / "a/linkToFile");
    fs::create_symlink(tmp / "gone", tree / "dangling");

    EXPECT_THAT(file::remove(P(tree), true), IsOk());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(readText(outside / "keep"), "keep");
    EXPECT_EQ(readText(outside / "sub/keep"), "keep");
    // The mode is checked as well as the content, since changing permissions through a link would
    // alter the target without touching its bytes.
    EXPECT_EQ(lstatOf(outside / "keep").st_mode & 07777, 0640U);
}

TEST_F(FsOps, RemoveStopsAtAFolderItCannotEmpty) {
    // Permission bits do not normally stop root, so the removal below would succeed and the
    // expected error would not appear.
    if (::geteuid() == 0) GTEST_SKIP() << "root may remove from a read-only folder";
    fs::create_directories(tmp / "tree/locked");
    writeText(tmp / "tree/locked/f", "x");
    ::chmod((tmp / "tree/locked").c_str(), 0500);
    // Mode 0500 lets the folder be listed and entered but not changed, so unlinking f gives
    // EACCES. The mode goes back to 0700 before the checks, so the folder can be cleaned up
    // whatever they find.
    const quarn::Error e = file::remove(P(tmp / "tree"), true);
    ::chmod((tmp / "tree/locked").c_str(), 0700);
    EXPECT_EQ(e.code(), sysCode(EACCES));
    // The message names the tree that was asked for, not the locked folder inside it where the
    // removal stopped.
    EXPECT_EQ(e.message(), "Failed to remove " + (tmp / "tree").native());
    EXPECT_TRUE(fs::exists(tmp / "tree/locked/f"));
}

TEST_F(FsOps, RenameWithinAFileSystem) {
    writeText(tmp / "a", "new");
    writeText(tmp / "b", "old");
    // An existing target file is replaced without an error; moveNoReplace is the variant that
    // keeps it.
    EXPECT_THAT(file::rename(P(tmp / "a"), P(tmp / "b")), IsOk());
    EXPECT_FALSE(fs::exists(tmp / "a"));
    EXPECT_EQ(readText(tmp / "b"), "new");

    fs::create_directories(tmp / "d/e");
    EXPECT_THAT(file::rename(P(tmp / "d"), P(tmp / "moved")), IsOk());
    EXPECT_TRUE(fs::is_directory(tmp / "moved/e"));

    const quarn::Error missing = file::rename(P(tmp / "missing"), P(tmp / "x"));
    EXPECT_EQ(missing.code(), sysCode(ENOENT));
    EXPECT_EQ(missing.message(),
              "Failed to rename " + (tmp / "missing").native() + " => " + (tmp / "x").native());
}

TEST_F(FsOps, RenameAcrossFileSystems) {
    TempFolder shm("/dev/shm");
    // A plain rename cannot cross file systems, so different device numbers are what force the
    // copying path. On one shared device the test would pass without reaching it, and is skipped
    // instead.
    if (!shm.ok() || lstatOf(shm.path()).st_dev == lstatOf(tmp.path()).st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than /tmp";

    // The extra 17 bytes make the size, 3'145'745, no multiple of a power-of-two buffer, so the
    // last chunk of a copy is a short one.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // i * 7 alone repeats every 256 bytes; i / 4096 shifts the pattern by one from block to block.
    // Byte 0 is 0 and byte 4096 is 1, so swapping neighbouring blocks changes the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    const fs::path source = shm / "source";
    writeText(source, content);
    ::chmod(source.c_str(), 0604);
    // The time is set after the content is written, because writing would set it to now.
    setMtime(source, 1'600'000'000, 5);
    writeText(tmp / "target", "old");

    EXPECT_THAT(file::rename(P(source), P(tmp / "target")), IsOk());
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(readText(tmp / "target"), content);
    const struct stat moved = lstatOf(tmp / "target");
    // A move must look the same whether or not it copies, so mode and modification time, down to
    // the nanosecond, have to arrive with the content.
    EXPECT_EQ(moved.st_mode & 07777, 0604U);
    EXPECT_EQ(moved.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(moved.st_mtim.tv_nsec, 5);
    // No temporary file is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

    // Folders and links do not cross: the error says so and the source stays.
    fs::create_directory(shm / "folder");
    // The source has already been moved away, so this link dangles. That does not matter to the
    // call, which refuses the link itself.
    fs::create_symlink(source, shm / "link");
    for (const char* name : {"folder", "link"}) {
        SCOPED_TRACE(name);
        const quarn::Error e = file::rename(P(shm / name), P(tmp / name));
        EXPECT_EQ(e.code(), sysCode(EXDEV));
        EXPECT_TRUE(fs::exists(fs::symlink_status(shm / name)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / name)));
    }
}

TEST_F(FsOps, DirectoryAndRegularFileFollowLinks) {
    writeText(tmp / "file", "x");
    fs::create_directory(tmp / "dir");
    fs::create_symlink(tmp / "file", tmp / "fileLink");
    fs::create_symlink(tmp / "dir", tmp / "dirLink");
    fs::create_symlink(tmp / "missing", tmp / "dangling");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // In contrast to isFile, isRegularFile is true for a link to a file. Dangling links and
    // missing paths give plain false, with no separate error to handle.
    const struct {
        const char* name;
        bool directory, regular;
    } cases[] = {{"file", false, true},      {"dir", true, false},    {"fileLink", false, true},
                 {"dirLink", true, false},   {"dangling", false, false}, {"fifo", false, false},
                 {"missing", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(file::isDirectory(P(tmp / c.name)), c.directory) << c.name;
        EXPECT_EQ(file::isRegularFile(P(tmp / c.name)), c.regular) << c.name;
    }
}

TEST_F(FsOps, MoveNoReplaceKeepsEveryFile) {
    fs::create_directory(tmp / "to");
    writeText(tmp / "to/a.dcm", "first");
    // Both the wanted name and its first alternative are taken, so the search has to go on to
    // a_2.dcm. The number goes before the extension, which keeps the file type readable from the
    // name.
    writeText(tmp / "to/a_1.dcm", "second");
    writeText(tmp / "a.dcm", "third");
    const auto moved = file::moveNoReplace(P(tmp / "a.dcm"), P(tmp / "to/a.dcm"));
    ASSERT_TRUE(moved.hasValue()) << moved.error().message();
    // The returned path is the one really used, which a caller cannot work out from the target it
    // passed.
    EXPECT_EQ(moved->toGenericUtf8(), (tmp / "to/a_2.dcm").native());
    EXPECT_EQ(readText(tmp / "to/a.dcm"), "first");
    EXPECT_EQ(readText(tmp / "to/a_1.dcm"), "second");
    EXPECT_EQ(readText(tmp / "to/a_2.dcm"), "third");

    // A link and a FIFO move as themselves; names without an extension get the suffix at the end.
    fs::create_symlink("/etc/shadow", tmp / "link");
    writeText(tmp / "to/link", "taken");
    const auto link = file::moveNoReplace(P(tmp / "link"), P(tmp / "to/link"));
    ASSERT_TRUE(link.hasValue());
    EXPECT_EQ(link->toGenericUtf8(), (tmp / "to/link_1").native());
    // The link's text is unchanged, so the link was moved and its target was neither opened nor
    // copied.
    EXPECT_EQ(fs::read_symlink(tmp / "to/link_1"), "/etc/shadow");

    const auto missing = file::moveNoReplace(P(tmp / "missing"), P(tmp / "to/x"));
    ASSERT_FALSE(missing.hasValue());
    EXPECT_EQ(missing.error().code(), sysCode(ENOENT));
    EXPECT_EQ(missing.error().message(), "Failed to move " + (tmp / "missing").native() + " => " + (tmp / "to/x").native());
}

TEST_F(FsOps, MoveNoReplaceFromManyThreadsToOneName) {
    constexpr int threads = 8;
    // There are 8 * 25 = 200 sources, each with its own content: t * 1000 + i cannot repeat while
    // i stays below 1000. File 3 of thread 2 holds "2003".
    constexpr int perThread = 25;
    fs::create_directory(tmp / "to");
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i) writeText(tmp / ("s" + std::to_string(t) + "_" + std::to_string(i)), std::to_string(t * 1000 + i));
    std::vector<std::thread> movers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t)
        movers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const auto moved = file::moveNoReplace(P(tmp / ("s" + std::to_string(t) + "_" + std::to_string(i))),
                                                      P(tmp / "to/same.hl7"));
                if (!moved.hasValue()) failures.fetch_add(1);
            }
        });
    for (auto& m : movers) m.join();
    EXPECT_EQ(failures.load(), 0);
    // A set shows both ways of going wrong: an overwritten file is missing from it, and a file
    // that arrived twice counts once. Only 200 distinct contents mean that each source arrived.
    std::set<std::string> contents;
    for (const auto& e : fs::directory_iterator(tmp / "to")) contents.insert(readText(e.path()));
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(threads * perThread));
}

TEST_F(FsOps, MoveNoReplaceAcrossFileSystems) {
    TempFolder shm("/dev/shm");
    if (!shm.ok() || lstatOf(shm.path()).st_dev == lstatOf(tmp.path()).st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than /tmp";
    writeText(shm / "source", "moved across");
    writeText(tmp / "target", "old");
    const auto moved = file::moveNoReplace(P(shm / "source"), P(tmp / "target"));
    ASSERT_TRUE(moved.hasValue()) << moved.error().message();
    EXPECT_EQ(moved->toGenericUtf8(), (tmp / "target_1").native());
    EXPECT_FALSE(fs::exists(shm / "source"));
    EXPECT_EQ(readText(tmp / "target"), "old");
    EXPECT_EQ(readText(tmp / "target_1"), "moved across");
    // No temporary file is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST_F(FsOps, CopyMakesANewFileOnly) {
    const std::string content(200'000, 'q');
    writeText(tmp / "src", content);
    ::chmod((tmp / "src").c_str(), 0640);
    fs::create_symlink(tmp / "src", tmp / "srcLink");

    EXPECT_THAT(file::copy(P(tmp / "src"), P(tmp / "copy")), IsOk());
    EXPECT_EQ(readText(tmp / "copy"), content);
    // The copy takes over the source's mode, unlike copyOpen, which gives its new file 0600.
    EXPECT_EQ(lstatOf(tmp / "copy").st_mode & 07777, 0640U);
    EXPECT_THAT(file::copy(P(tmp / "srcLink"), P(tmp / "viaLink")), IsOk());
    // Copying through a link gives a regular file with the target's content, not a second link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "viaLink")));

    // An existing target, even a dangling link, is an error and stays as it was.
    writeText(tmp / "existing", "mine");
    fs::create_symlink(tmp / "elsewhere", tmp / "dangling");
    struct Case {
        const char* source;
        const char* target;
        int err;
    };
    const Case cases[] = {
        {"src", "existing", EEXIST},
        {"src", "dangling", EEXIST},
        {"missing", "new", ENOENT},
        {"src", "noFolder/new", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const quarn::Error e = file::copy(P(tmp / c.source), P(tmp / c.target));
        EXPECT_EQ(e.code(), sysCode(c.err));
        EXPECT_EQ(e.message(),
                  "Failed to copy " + (tmp / c.source).native() + " => " + (tmp / c.target).native());
    }
    EXPECT_EQ(readText(tmp / "existing"), "mine");
    // Opening the dangling target in the ordinary way would have created "elsewhere" through the
    // link; its absence shows that the link was not followed.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
    EXPECT_FALSE(fs::exists(tmp / "new"));
}

// The copy of an open file holds its bytes from the start whatever the
// descriptor's position, never more than asked (a writer may still be adding to
// it), and is a new file of this user's only.
TEST_F(FsOps, CopyOpenTakesTheHeldFileIntoANewPrivateFile) {
    const std::string content(200'000, 'q');
    writeText(tmp / "src", content);
    const quarn::io::Fd source(::open((tmp / "src").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source.valid());
    // The descriptor is moved away from the start on purpose: a copy that read from the current
    // position would hold 199'000 bytes, not 200'000.
    ASSERT_EQ(::lseek(source.get(), 1000, SEEK_SET), 1000);
    // Renamed and replaced: the descriptor still reads the file it holds.
    fs::rename(tmp / "src", tmp / "moved");
    writeText(tmp / "src", "another file");

    // The limit is 10 bytes above the file's size, and reaching the end of the file first is still
    // a success.
    EXPECT_THAT(file::copyOpen(source.get(), P(tmp / "whole"), content.size() + 10), IsOk());
    EXPECT_EQ(readText(tmp / "whole"), content);
    EXPECT_EQ(lstatOf(tmp / "whole").st_mode & 07777, 0600U);
    // The position is still 1000 after the copy, so code sharing this descriptor can go on reading
    // where it was.
    EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), 1000);
    EXPECT_THAT(file::copyOpen(source.get(), P(tmp / "front"), 70'000), IsOk());
    EXPECT_EQ(readText(tmp / "front"), content.substr(0, 70'000));

    writeText(tmp / "existing", "mine");
    fs::create_symlink(tmp / "elsewhere", tmp / "dangling");
    struct Case {
        int source;
        const char* target;
        int err;
    };
    // The first three rows fail on the target and the last on the source. Taken targets are
    // refused as in copy, and -1 gives EBADF as an ordinary error.
    const Case cases[] = {
        {source.get(), "existing", EEXIST},
        {source.get(), "dangling", EEXIST},
        {source.get(), "noFolder/new", ENOENT},
        {-1, "new", EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const quarn::Error e = file::copyOpen(c.source, P(tmp / c.target), content.size());
        EXPECT_EQ(e.code(), sysCode(c.err));
        EXPECT_EQ(e.message(),
                  "Failed to copy descriptor " + std::to_string(c.source) + " => " + (tmp / c.target).native());
    }
    EXPECT_EQ(readText(tmp / "existing"), "mine");
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
    // A copy that fails on its source must not leave an empty target behind.
    EXPECT_FALSE(fs::exists(tmp / "new"));
}

} // namespace fsopstest
