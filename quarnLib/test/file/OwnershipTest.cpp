/*
 * Checks takeOwnership, by path and by open descriptor, on real files in a fresh folder per test.
 * A successful call leaves a regular file with the process's effective user and group, mode 0600
 * and unchanged contents, while links, folders and fifos are refused. The user running the tests
 * matters: root first gives a file to other ids, and other users get a reduced check or a file
 * that is already foreign. The last test does its work in a child process whose exit status names
 * the failed check.
 */
#include "quarnLib/file/ownership.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/test/file/FsTempFolder.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fsopstest {

using quarn::test::IsOk;
using quarn::error::Code;
using quarn::file::takeOwnership;

class Ownership : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can use tmp without
    // checking it.
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }
    TempFolder tmp;
};

TEST_F(Ownership, MakesAFileOursWithMode0600) {
    const fs::path f = tmp / "f";
    writeText(f, "data");
    ::chmod(f.c_str(), 0664);
    // Changing the owner needs root. For other users the file is theirs already, and the test then
    // covers just the mode going from 0664 to 0600.
    if (::geteuid() == 0) { // someone else's file
        ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    }

    EXPECT_THAT(takeOwnership(P(f)), IsOk());
    const struct stat info = lstatOf(f);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_gid, ::getegid());
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(readText(f), "data");
}

TEST_F(Ownership, RefusesEverythingButRegularFiles) {
    writeText(tmp / "target", "");
    ::chmod((tmp / "target").c_str(), 0644);
    fs::create_symlink(tmp / "target", tmp / "link");
    fs::create_directory(tmp / "dir");
    ::chmod((tmp / "dir").c_str(), 0751);
    // Opening a fifo for reading normally waits for a writer, and none exists here, so a blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0); // must not block the open either

    for (const char* name : {"link", "dir", "fifo"}) {
        SCOPED_TRACE(name);
        const quarn::Error e = takeOwnership(P(tmp / name));
        EXPECT_TRUE(e.is(Code::InvalidParam));
        EXPECT_EQ(e.message(), "Not a regular file " + (tmp / name).native());
    }
    EXPECT_EQ(lstatOf(tmp / "target").st_mode & 07777, 0644U); // the link's target is untouched
    EXPECT_EQ(lstatOf(tmp / "dir").st_mode & 07777, 0751U);

    const quarn::Error missing = takeOwnership(P(tmp / "missing"));
    EXPECT_EQ(missing.code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(missing.message(), "Failed to open " + (tmp / "missing").native());
}

TEST_F(Ownership, OnAnOpenDescriptorChangesThatVeryFile) {
    const fs::path f = tmp / "f";
    writeText(f, "data");
    ::chmod(f.c_str(), 0664);
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name now leads elsewhere: only the open file is changed.
    fs::rename(f, tmp / "moved");
    writeText(f, "other");
    ::chmod(f.c_str(), 0644);
    // The path still names f, which is now a different file. Mode 0600 on the moved file and 0644
    // on f show that the descriptor decides what is changed.
    EXPECT_THAT(takeOwnership(fd, P(f)), IsOk());
    EXPECT_EQ(lstatOf(tmp / "moved").st_mode & 07777, 0600U);
    EXPECT_EQ(lstatOf(f).st_mode & 07777, 0644U);
    ::close(fd);

    fs::create_directory(tmp / "dir");
    const int dirFd = ::open((tmp / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    const quarn::Error e = takeOwnership(dirFd, P(tmp / "dir"));
    EXPECT_TRUE(e.is(Code::InvalidParam));
    EXPECT_EQ(e.message(), "Not a regular file " + (tmp / "dir").native());
    ::close(dirFd);
}

// Without the right to change owners nothing changes, the call succeeds and a
// warning says so once. Root gives up its effective ids (and so CAP_CHOWN) in
// the child process for this.
TEST_F(Ownership, WithoutTheRightNothingChangesAndOneWarning) {
    fs::path foreign = "/etc/passwd"; // not ours when we are not root
    if (::geteuid() == 0) {
        foreign = tmp / "rootsFile";
        writeText(foreign, "root");
        ::chmod(foreign.c_str(), 0644);
        ::chmod(tmp.path().c_str(), 0755);
    }
    const struct stat before = lstatOf(foreign);
    // Skips when the file is not a regular one or, for a user other than root, already belongs to
    // that user, since nothing would be foreign then.
    if (!S_ISREG(before.st_mode) || (::geteuid() != 0 && before.st_uid == ::geteuid()))
        GTEST_SKIP() << "no file of another user";

    // Exit status 10 means the ids could not be dropped, 11 a failed call, 12 a warning count
    // other than one after two calls, 13 a changed owner or mode, 14 ids not restored. The group
    // is dropped before the user because the right to change it goes with the user id; restoring
    // runs the other way round. The cleanup replaces a parent of /etc with an empty path, so
    // remove_all has nothing to delete there.
    EXPECT_EXIT(
        {
            const bool wasRoot = ::geteuid() == 0;
            if (wasRoot && (::setegid(65534) != 0 || ::seteuid(65534) != 0)) std::_Exit(10);
            int status = 0;
            {
                quarn::test::ScopedCapture capture;
                quarn::log::options().level = quarn::log::Level::Debug;
                if (takeOwnership(P(foreign)).failed() || takeOwnership(P(foreign)).failed()) status = 11;
                const auto records = capture.records();
                const auto warnings = std::count_if(records.begin(), records.end(), [](const auto& r) {
                    return r.level == quarn::log::Level::Warn &&
                           r.message.find("No right to change file owners") != std::string::npos;
                });
                if (warnings != 1) status = 12;
            }
            const struct stat after = lstatOf(foreign);
            if (after.st_uid != before.st_uid || after.st_mode != before.st_mode) status = 13;
            if (wasRoot && (::seteuid(0) != 0 || ::setegid(0) != 0)) status = 14;
            std::error_code ec;
            fs::remove_all(fs::path(foreign).parent_path() == "/etc" ? fs::path() : foreign.parent_path(), ec);
            std::_Exit(status);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace fsopstest
