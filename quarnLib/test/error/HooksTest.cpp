// The base layer without the layers above it: what fatality and the text of a
// system error code do when no upper layer has installed its hook, and that the
// linked library does install them.

#include "quarnLib/error/fatality.h"
#include "quarnLib/string/systemText.h"
#include "quarnLib/string/toString.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <source_location>
#include <string>
#include <system_error>

namespace {

TEST(BaseHooks, FatalityWithoutHandlerWritesMessageAndLocationAndAborts) {
    EXPECT_EXIT(
        {
            quarn::error::setFatalityHandler(nullptr);
            quarn::error::fatality("no handler here", std::source_location::current());
        },
        testing::KilledBySignal(SIGABRT), "no handler here at .*error/HooksTest\\.cpp:[0-9]+");
}

void tellOnce(quarn::string::StrView message, const std::source_location&) noexcept {
    std::fprintf(stderr, "told: %.*s\n", static_cast<int>(message.size()), message.data());
}

TEST(BaseHooks, FatalityRunsTheInstalledHandlerThenAborts) {
    // The developer layer's handler is installed when the library is linked.
    const quarn::error::FatalityHandler linked = quarn::error::setFatalityHandler(nullptr);
    EXPECT_NE(linked, nullptr);
    quarn::error::setFatalityHandler(linked);

    EXPECT_EXIT(
        {
            quarn::error::setFatalityHandler(&tellOnce);
            quarn::error::fatality("replaced", std::source_location::current());
        },
        testing::KilledBySignal(SIGABRT), "told: replaced");
}

TEST(BaseHooks, SystemCodeTextFallsBackToTheStandardMessage) {
    const std::error_code missing(ENOENT, std::system_category());
    // The platform layer's form, installed when the library is linked.
    EXPECT_EQ(quarn::toString(missing), "system:0002-No such file or directory");

    const quarn::string::SystemText linked = quarn::string::setSystemText(nullptr);
    EXPECT_EQ(quarn::toString(missing), "system:" + std::system_category().message(ENOENT));
    quarn::string::setSystemText(linked);
}

} // namespace
