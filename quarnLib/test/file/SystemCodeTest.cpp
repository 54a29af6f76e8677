// A failed file operation reports the errno of the call that failed, in the
// system category, whichever way the failure reached it (a returned errno, a
// std::error_code or a std::filesystem::filesystem_error).

#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/nativeStream.h"
#include "quarnLib/file/ops.h"
#include "quarnLib/test/file/FsTempFolder.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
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

const Operation list = [](const file::Path& p) { return errorOf(file::list(p)); };
const Operation readAll = [](const file::Path& p) { return errorOf(file::readAll(p.fsPath())); };
const Operation removeOne = [](const file::Path& p) { return file::remove(p, false); };
const Operation removeTree = [](const file::Path& p) { return file::remove(p, true); };

TEST_F(SystemCodes, FailedCallsReportTheirErrno) {
    struct Case {
        const char* what;
        const Operation* operation;
        const char* path; // inside the temporary folder
        int err;          // 0: no failure
        bool asRootToo;   // false: root is not refused, the case needs another user
    };
    const Case cases[] = {
        {"list of a missing folder", &list, "missing", ENOENT, true},
        {"list of a file", &list, "file", ENOTDIR, true},
        {"list below a file", &list, "file/sub", ENOTDIR, true},
        {"list of a folder without permission", &list, "locked", EACCES, false},
        {"readAll of a missing file", &readAll, "missing", ENOENT, true},
        {"readAll below a file", &readAll, "file/f", ENOTDIR, true},
        {"readAll in a folder without permission", &readAll, "locked/f", EACCES, false},
        // A missing path is no error for remove: there is nothing left to remove.
        {"remove of a missing file", &removeOne, "missing", 0, true},
        {"remove of a missing tree", &removeTree, "missing", 0, true},
        {"remove below a file", &removeOne, "file/f", ENOTDIR, true},
        {"recursive remove below a file", &removeTree, "file/f", ENOTDIR, true},
        {"remove in a folder without permission", &removeOne, "locked/f", EACCES, false},
        {"recursive remove in a folder without permission", &removeTree, "locked/f", EACCES, false},
    };
    const bool root = ::geteuid() == 0;
    int skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (root && !c.asRootToo) {
            ++skipped;
            continue;
        }
        const Error e = (*c.operation)(P(tmp / c.path));
        if (c.err == 0)
            EXPECT_THAT(e, IsOk());
        else
            EXPECT_THAT(e, HasError(systemCode(c.err), testing::HasSubstr((tmp / c.path).native())));
    }
    if (skipped > 0) GTEST_SKIP() << skipped << " cases without permission need a user other than root";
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
