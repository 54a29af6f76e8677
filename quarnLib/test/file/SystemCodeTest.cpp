// A failed file operation reports the errno of the call that failed, in the
// system category, whichever way the failure reached it (a returned errno, a
// std::error_code or a std::filesystem::filesystem_error).

#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/nativeStream.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/test/file/FsTempFolder.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace fsopstest {
namespace {

namespace file = quarn::file;
using quarn::Error;
using quarn::error::systemCode;
using quarn::test::HasError;
using quarn::test::IsOk;

constexpr uid_t nobody = 65534;

class SystemCodes : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        writeText(tmp / "file", "x");
        fs::create_directory(tmp / "locked");
        writeText(tmp / "locked/f", "x");
        ::chmod((tmp / "locked").c_str(), 0);
    }
    void TearDown() override { ::chmod((tmp / "locked").c_str(), 0700); }
    TempFolder tmp;
};

/// Runs one operation on a path and gives its result as an Error.
using Operation = std::function<Error(const file::Path&)>;

Error errorOf(auto result) {
    if (result.hasValue()) return Error();
    return std::move(result).error();
}

const Operation listOp = [](const file::Path& p) { return errorOf(file::list(p)); };
const Operation readAllOp = [](const file::Path& p) { return errorOf(file::readAll(p.fsPath())); };
const Operation removeOneOp = [](const file::Path& p) { return file::remove(p, false); };
const Operation removeTreeOp = [](const file::Path& p) { return file::remove(p, true); };

TEST_F(SystemCodes, FailedCallsReportTheirErrno) {
    struct Case {
        const char* what;
        const Operation* operation;
        const char* path; // inside the temporary folder
        int err;          // 0: no failure
        bool asRootToo;   // false: root is not refused, the case needs another user
    };
    const Case cases[] = {
        {"list of a missing folder", &listOp, "missing", ENOENT, true},
        {"list of a file", &listOp, "file", ENOTDIR, true},
        {"list below a file", &listOp, "file/sub", ENOTDIR, true},
        {"list of a folder without permission", &listOp, "locked", EACCES, false},
        {"readAll of a missing file", &readAllOp, "missing", ENOENT, true},
        {"readAll below a file", &readAllOp, "file/f", ENOTDIR, true},
        {"readAll in a folder without permission", &readAllOp, "locked/f", EACCES, false},
        // A missing path is no error for remove: there is nothing left to remove.
        {"remove of a missing file", &removeOneOp, "missing", 0, true},
        {"remove of a missing tree", &removeTreeOp, "missing", 0, true},
        {"remove below a file", &removeOneOp, "file/f", ENOTDIR, true},
        {"recursive remove below a file", &removeTreeOp, "file/f", ENOTDIR, true},
        {"remove in a folder without permission", &removeOneOp, "locked/f", EACCES, false},
        {"recursive remove in a folder without permission", &removeTreeOp, "locked/f", EACCES, false},
    };
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.what);
        const Error e = (*c.operation)(P(tmp / c.path));
        if (c.err == 0)
            EXPECT_THAT(e, IsOk());
        else
            EXPECT_THAT(e, HasError(systemCode(c.err), testing::HasSubstr((tmp / c.path).native())));
    };
    for (const Case& c : cases)
        if (c.asRootToo || ::geteuid() != 0) check(c);
    if (::geteuid() != 0) return;

    // Root is refused nothing: the other cases run in a child as the user nobody,
    // which prints its failures and ends with status 1 when it had any.
    ::chmod(tmp.path().c_str(), 0755);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
        for (const Case& c : cases)
            if (!c.asRootToo) check(c);
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a case failed as the user nobody (see above); 2: the user was not set";
}

TEST_F(SystemCodes, RefusedOffsetsAreSystemCodesToo) {
    const auto opened = file::stream::open(P(tmp / "file"), file::Mode{.read = true, .write = true});
    ASSERT_THAT(opened, IsOk());
    const file::stream::Handle handle = *opened;
    const std::uint64_t beyond = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) + 1;
    EXPECT_THAT(file::stream::seek(handle, beyond),
                HasError(systemCode(EINVAL), "Failed to seek " + std::to_string(beyond)));
    const std::string bytes = "xy";
    const quarn::memory::View<const unsigned char> data(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                        bytes.size());
    EXPECT_THAT(file::stream::write(handle, beyond - 1, data), HasError(systemCode(EFBIG), "Failed to write 2"));
    file::stream::close(handle);
}

} // namespace
} // namespace fsopstest
