// The exit status of a failure: a library code as it is, any other failure the
// one fixed status, and never 0.
#include "FerrowService/FerrowService.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace edge {
namespace {

using quarn::error::Code;

// Checks how a failure becomes the process's exit status. One service object maps a table of
// errors through exitException(): library codes come back unchanged, while other errors share
// foreignFailureStatus. A second test covers an error built without a code, which ends the process
// instead of returning.
TEST(ExitStatus, LibraryCodesPassAndForeignOnesShareOneStatus) {
    const char* argv[1] = {"FerrowService"};
    FerrowService service(1, argv);
    struct Case {
        const char* what;
        quarn::Error error;
        int status;
    };
    // Neither number nor category alone marks a library code: 20 from the generic category equals
    // InvalidParam's status, and 200 in the library's own category lies above lastCode.
    const Case cases[] = {
        {"first library code", quarn::Error(Code::Cancelled, "stopped"), 1},
        {"missing argument", quarn::Error(Code::InvalidParam, "Missing argument --dataDir"), 20},
        {"not found", quarn::Error(Code::NotFound, "Missing configuration file"), 32},
        {"elevation", quarn::Error(Code::ElevationRequired, ""), 70},
        {"last library code", quarn::Error(Code::Com, ""), quarn::error::lastCode},
        {"a system error", quarn::Error(std::error_code(ENOENT, std::system_category()), "gone"),
         foreignFailureStatus},
        // A foreign code that would read as success or as a library code.
        {"system 256", quarn::Error(std::error_code(256, std::system_category()), "wraps to 0"), foreignFailureStatus},
        {"system 20", quarn::Error(std::error_code(20, std::generic_category()), "looks like 20"),
         foreignFailureStatus},
        {"library value outside the codes", quarn::Error(std::error_code(200, quarn::error::category()), "?"),
         foreignFailureStatus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(service.exitException(c.error), c.status);
    }
    // Shells use 126 and up for their own reports and for deaths by signal, so the shared status
    // has to stay below.
    static_assert(foreignFailureStatus > quarn::error::lastCode && foreignFailureStatus < 126);
}

TEST(ExitStatusDeathTest, AnErrorWithoutACodeNeverEndsWithZero) {
    // The statement runs in a child process, whose stderr is matched against the pattern.
    EXPECT_DEATH(
        {
            const char* argv[1] = {"FerrowService"};
            FerrowService service(1, argv);
            static_cast<void>(service.exitException(quarn::Error(std::source_location::current())));
        },
        "exited due to error with 0 code value");
}

} // namespace
} // namespace edge
