// Flushing a file written by someone else, and a folder's entries.

#include "quarnLib/file/sync.h"

#include "quarnLib/test/file/FsTempFolder.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace fsopstest {

using quarn::test::HasError;
using quarn::test::IsOk;
namespace file = quarn::file;

TEST(FsSync, FilesAndFolders) {
    TempFolder tmp;
    ASSERT_TRUE(tmp.ok());
    writeText(tmp / "file", "abc");
    fs::create_directory(tmp / "dir");
    fs::create_symlink(tmp / "file", tmp / "link");

    EXPECT_THAT(file::syncFile(P(tmp / "file")), IsOk());
    EXPECT_THAT(file::syncFolder(P(tmp / "dir")), IsOk());
    EXPECT_THAT(file::syncFolder(P(tmp.path())), IsOk());

    struct Case {
        quarn::Error result;
        int err;
        const char* message;
    };
    // All four calls run while this list is built, before the first check. The link leads to a
    // file that exists, so ELOOP can come only from refusing the link itself; following it would
    // succeed. ENOTDIR likewise shows that syncFolder turns down a plain file instead of flushing
    // it.
    for (const Case& c : {
             Case{file::syncFile(P(tmp / "missing")), ENOENT, "Failed to flush"},
             Case{file::syncFile(P(tmp / "link")), ELOOP, "Failed to flush"},
             Case{file::syncFolder(P(tmp / "file")), ENOTDIR, "Failed to flush folder"},
             Case{file::syncFolder(P(tmp / "missing")), ENOENT, "Failed to flush folder"},
         }) {
        // The matcher compares the errno value in the system category. Only the start of the
        // message is fixed, so text after the prefix may vary.
        EXPECT_THAT(c.result, HasError(std::error_code(c.err, std::system_category()),
                                       ::testing::StartsWith(c.message)));
    }
}

} // namespace fsopstest
